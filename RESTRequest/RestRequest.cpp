/*
 * Builds the requests and their URLs. Each constructor fills in the API, resource path and query
 * parameters in Bing's form, and BuildURL later either joins them with BuildRestURL or has
 * AzureRequestURL translate them, depending on the service set at the time of the call. Parameters
 * are joined as they stand, so a constructor must encode free text before storing it. Numbers go
 * through Format, which keeps them independent of the locale.
 */
#include <aerotile/ImageryType.h>
#include <aerotile/RestRequest.h>
#include <aerotile/Settings.h>
#include <ktxt/Text.h>

#include <locale>
#include <sstream>
#include <stdexcept>

#include "RESTRequest/AzureMaps.h"
#include "RESTRequest/PercentEncoding.h"
#include "RESTRequest/RestTransport.h"

namespace kelvane::aerotile {
namespace {

// A default wide stream, but always with the classic locale: the service reads '.' as the
// decimal point whatever locale the host process runs in.
std::wostringstream NumberStream() {
  std::wostringstream out;
  out.imbue(std::locale::classic());
  return out;
}

// The stream's default precision of six significant digits applies: 47.606209 is written "47.6062"
// and -122.332071 is written "-122.332".
std::wstring Format(double value) {
  auto out = NumberStream();
  out << value;
  return out.str();
}

std::wstring Format(int value) {
  auto out = NumberStream();
  out << value;
  return out.str();
}

// An unknown style gives an empty name, for which BuildRestURL writes no path segment. Widening
// character by character is exact for ASCII names.
std::wstring ImagerySetName(Bing_Imagery_Type type) {
  const ImageryStyle* style = FindImageryStyle(type);
  if (style == nullptr) {
    return {};
  }
  return std::wstring(style->setName.begin(), style->setName.end());
}

// A value outside the enumeration reaches the nullptr at the end, which BuildRestURL turns into a
// logic_error.
const wchar_t* ApiPath(RestApi api) {
  switch (api) {
    case ImageryMap:
      return L"Imagery/Map";
    case ImageryMetadata:
      return L"Imagery/Metadata";
    case LocationsByQuery:
    case LocationsByPoint:
      return L"Locations";
  }
  return nullptr;
}

}  // namespace

// The key is read from the settings once, at construction. The URL and the redaction of error
// texts both use this member, so they agree on the key.
RestRequest::RestRequest() : separator(L"&"), applicationKey(ApplicationKey()) {}
RestRequest::RestRequest(const RestRequest&) = default;
RestRequest& RestRequest::operator=(const RestRequest&) = default;
RestRequest::~RestRequest() = default;

std::wstring RestRequest::BuildURL() const {
  if (Service() == MapService::Azure) {
    // The Azure URL comes back without a key, which is added here; BuildRestURL adds its own.
    return WithSubscriptionKey(AzureRequestURL(*this, AzureMapsUrl()), applicationKey);
  }
  return BuildRestURL(*this, RestRootUrl());
}

std::wstring BuildRestURL(const RestRequest& request, const std::wstring& root) {
  const RestVersion version = request.version;
  const RestApi api = request.api;
  const std::wstring& resourcePath = request.resourcePath;
  const std::wstring& separator = request.separator;
  const std::vector<std::wstring>& queryParameters = request.queryParameters;
  const std::wstring& applicationKey = request.applicationKey;
  // Only strings are written to this stream, so it needs no classic locale.
  std::wostringstream url;
  url << root;
  if (version != V1) {
    throw std::logic_error("kelvane::aerotile::RestRequest::BuildURL (Version enum)");
  }
  url << L"v1" << L"/";
  const wchar_t* apiPath = ApiPath(api);
  if (apiPath == nullptr) {
    throw std::logic_error("kelvane::aerotile::RestRequest::BuildURL (API enum)");
  }
  url << apiPath;
  if (!resourcePath.empty()) {
    url << L"/" << resourcePath;
  }
  // The separator before "key=" is written in every case, so a request without parameters ends in
  // "?&key=...".
  url << L"?";
  for (std::size_t i = 0; i < queryParameters.size(); ++i) {
    if (i != 0) {
      url << separator;
    }
    url << queryParameters[i];
  }
  // Percent-encoded like any query value, so that no character of a key adds a parameter or
  // breaks the URL; a key of letters, digits and '_' (as the service issues them) is unchanged.
  url << separator << L"key=" << PercentEncode(applicationKey);
  return url.str();
}

ImageryMetadataRequest::ImageryMetadataRequest(Bing_Imagery_Type type) : imageryType(type) {
  api = ImageryMetadata;
  resourcePath = ImagerySetName(type);
}
ImageryMetadataRequest::~ImageryMetadataRequest() = default;

ImageryMetadataRequestForPoint::ImageryMetadataRequestForPoint(Bing_Imagery_Type type,
                                                               double latitude, double longitude,
                                                               int zoomLevel)
    : imageryType(type) {
  api = ImageryMetadata;
  resourcePath = ImagerySetName(type);
  // Latitude comes first, as in Bing's other points. The parameter's name also matters to
  // AzureRequestURL, which recognizes a request for a point by it.
  queryParameters.push_back(L"centerPoint=" + Format(latitude) + L"," + Format(longitude));
  queryParameters.push_back(L"zoomLevel=" + Format(zoomLevel));
}
ImageryMetadataRequestForPoint::~ImageryMetadataRequestForPoint() = default;

LocationRequest::LocationRequest() = default;
LocationRequest::~LocationRequest() = default;

LocationPointRequest::LocationPointRequest(double longitude, double latitude) {
  api = LocationsByPoint;
  // The arguments arrive longitude first but the path needs latitude first: (-122.3, 47.6) becomes
  // "47.6,-122.3".
  resourcePath = Format(latitude) + L"," + Format(longitude);
}
LocationPointRequest::~LocationPointRequest() = default;

LocationQueryRequest::LocationQueryRequest(const std::wstring& query) {
  api = LocationsByQuery;
  // Encoding here keeps an '&' in the query from starting a new parameter: "A&B" is sent as
  // "A%26B".
  queryParameters.push_back(L"q=" + PercentEncode(ktxt::twiden(query)));
}
LocationQueryRequest::~LocationQueryRequest() = default;

StaticMapRequest::StaticMapRequest(double west, double south, double east, double north, int width,
                                   int height, bool escapeSeparator) {
  api = ImageryMap;
  resourcePath = L"Road";
  // The box is written south, west, north, east, which differs from the order of the arguments.
  queryParameters.push_back(L"mapArea=" + Format(south) + L"," + Format(west) + L"," +
                            Format(north) + L"," + Format(east));
  queryParameters.push_back(L"mapSize=" + Format(width) + L"," + Format(height));
  // The escaped form suits a URL placed in HTML or XML text; one that is sent directly needs the
  // plain '&'.
  separator = escapeSeparator ? L"&amp;" : L"&";
}
StaticMapRequest::~StaticMapRequest() = default;

}  // namespace kelvane::aerotile
