// Requests of the REST services: each constructor fixes the API, the resource path and the
// query parameters, and BuildURL turns the record into the service URL:
//
//   RestRootUrl() + "v1/" + API path [+ "/" + resourcePath] + "?" + parameters joined by
//   separator + separator + "key=" + applicationKey
//
// The key is percent-encoded as a query value (every octet of its UTF-8 text but A-Z, a-z,
// 0-9 and "-._~"), so a key as the service issues it (letters, digits, '_') stands as it is,
// and no character of a key can add a parameter or break the URL.
//
// Numbers are written as a default wide stream writes them: doubles with 6 significant digits
// (47.6062095 as 47.6062, -122.0 as -122, 0.00005 as 5e-05), ints in plain decimal.
#pragma once

#include <aerotile/Export.h>
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::aerotile {

struct LocationResponse;

enum RestVersion : std::int32_t { V1 = 0 };

enum RestApi : std::int32_t {
  ImageryMap = 0,        // "Imagery/Map"
  ImageryMetadata = 1,   // "Imagery/Metadata"
  LocationsByQuery = 2,  // "Locations"
  LocationsByPoint = 3   // "Locations"
};

struct AEROTILE_API RestRequest {
  RestRequest();
  RestRequest(const RestRequest&);
  RestRequest& operator=(const RestRequest&);
  virtual ~RestRequest();

  // The service URL. Throws std::logic_error "kelvane::aerotile::RestRequest::BuildURL
  // (Version enum)" or "... (API enum)" for a version or API outside its enumeration.
  std::wstring BuildURL() const;

  RestVersion version = V1;
  RestApi api = ImageryMap;
  // Written after the API path, behind a "/", when not empty.
  std::wstring resourcePath;
  // Written between parameters and before "key="; "&", or "&amp;" for URLs placed in markup.
  std::wstring separator;
  // The ApplicationKey setting at construction.
  std::wstring applicationKey;
  // Complete name=value parameters, in the order they were added.
  std::vector<std::wstring> queryParameters;
};

// Metadata of an imagery style: ".../Imagery/Metadata/Aerial?&key=...".
class AEROTILE_API ImageryMetadataRequest : public RestRequest {
 public:
  explicit ImageryMetadataRequest(Bing_Imagery_Type imageryType);
  ~ImageryMetadataRequest() override;

  // Sends the request and reads the first resource of the answer. Every failure throws a
  // RestError (ServiceError.h; a std::runtime_error whose what() is "SendRestRequest") of its
  // kind: the service cannot be reached, refused the key, throttles it (after the retries of
  // ThrottleRetries(), Settings.h), answered with an error status, or gave an answer that
  // cannot be read. An answer that lacks members still reads them as 0 and empty.
  ImageryMetadataResponse SendRequestToServer();

  Bing_Imagery_Type imageryType;
};

// Metadata of an imagery style at a point:
// ".../Imagery/Metadata/Road?centerPoint=47.6062,-122.332&zoomLevel=12&key=...".
class AEROTILE_API ImageryMetadataRequestForPoint : public RestRequest {
 public:
  ImageryMetadataRequestForPoint(Bing_Imagery_Type imageryType, double latitude, double longitude,
                                 int zoomLevel);
  ~ImageryMetadataRequestForPoint() override;

  // As ImageryMetadataRequest::SendRequestToServer.
  ImageryMetadataResponse SendRequestToServer();

  Bing_Imagery_Type imageryType;
};

// The common base of the two location requests.
class AEROTILE_API LocationRequest : public RestRequest {
 public:
  LocationRequest();
  ~LocationRequest() override;

  // Sends the request and lists every location of the answer's first resource set; fails as
  // ImageryMetadataRequest::SendRequestToServer does. An empty list is a search that found
  // nothing, never a throttled answer.
  boost::shared_ptr<LocationResponse> SendRequestToServer();
};

// Locations at a point: ".../Locations/47.6062,-122.332?&key=...". Note the argument order:
// longitude first, written second.
class AEROTILE_API LocationPointRequest : public LocationRequest {
 public:
  LocationPointRequest(double longitude, double latitude);
  ~LocationPointRequest() override;
};

// Locations matching a free text: ".../Locations?q=Main%20Street&key=...". The text is sent
// as UTF-8, every octet but A-Z a-z 0-9 - . _ ~ percent-encoded.
class AEROTILE_API LocationQueryRequest : public LocationRequest {
 public:
  explicit LocationQueryRequest(const std::wstring& query);
  ~LocationQueryRequest() override;
};

// The URL of a static road map of a box; the library never sends it. The box is taken as
// west, south, east, north and written as south, west, north, east. With `escapeSeparator`
// the parameters are joined by "&amp;", for a URL placed in HTML or XML text.
class AEROTILE_API StaticMapRequest : public RestRequest {
 public:
  StaticMapRequest(double west, double south, double east, double north, int width, int height,
                   bool escapeSeparator);
  ~StaticMapRequest() override;
};

}  // namespace kelvane::aerotile
