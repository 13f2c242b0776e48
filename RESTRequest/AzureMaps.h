// Azure Maps: its URLs and the reading of its answers into the library's records (internal).
// Requests go through the one transport (RestTransport.h); tiles through the tile client.
#pragma once

#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <kelvane/jsonlib/Json.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::aerotile {

// The API versions asked for: Render (tiles, tilesets, attribution) and Search (geocoding).
inline constexpr const char* kAzureRenderApiVersion = "2024-04-01";
inline constexpr const char* kAzureSearchApiVersion = "2026-01-01";
// The tile size asked for; the library's tile grid is 256 pixels.
inline constexpr const char* kAzureTileSize = "256";

// The Azure Maps URL of a Bing-shaped request, below `base`, without the key:
//   LocationQueryRequest  -> "geocode?api-version=...&query=<q>&top=..."
//   LocationPointRequest  -> "reverseGeocode?api-version=...&coordinates=<lon>,<lat>"
//   ImageryMetadataRequest -> "map/tileset?api-version=...&tilesetId=<the style's tileset>"
// Bing's "c=" (culture) parameter is not part of the URL (see AzureRequestHeaders); Bing's
// "maxResults=" becomes "top=". Throws RestError NotOffered for what Azure Maps has no call
// for: a static map (ImageryMap) and metadata at a point ("centerPoint=").
std::wstring AzureRequestURL(const RestRequest& request, const std::string& base);
// The header lines of the request: "Accept-Language: <culture>" for Bing's "c=".
std::vector<std::string> AzureRequestHeaders(const RestRequest& request);

// `url` with "subscription-key=" and the percent-encoded key added as its last parameter.
std::wstring WithSubscriptionKey(const std::wstring& url, const std::wstring& key);

// The places of a Get Geocoding or Get Reverse Geocoding answer (a GeoJSON FeatureCollection),
// as Bing's records: the point from [longitude, latitude], the box from [west, south, east,
// north], name from formattedAddress, entity type from properties.type. A feature without a
// point of two finite numbers within -180 to 180 (longitude) and -90 to 90 (latitude) is
// left out; a box that is missing, mistyped, out of range or not around a south-to-north span
// becomes the point itself; members that are missing or not strings read as empty.
// estimatedTotal is the number of places kept. Throws RestError UnreadableAnswer for an
// answer without a "features" array.
boost::shared_ptr<LocationResponse> ReadAzureLocations(kelvane::jsonlib::Value& root);

// What the library knows of a style's tiles on Azure Maps, as an imagery metadata record:
// 256 x 256 tiles, the style's levels, and the tile URL template
// "<base>map/tile?api-version=...&tilesetId=<tileset>&zoom={zoom}&x={x}&y={y}&tileSize=256
// &language=<culture>" (without the key). No provider list: attribution has its own call.
ImageryMetadataResponse AzureStyleRecord(const ImageryStyle& style, const std::string& base,
                                         const std::wstring& culture);
// The template of one tileset, as in AzureStyleRecord.
std::wstring AzureTileTemplate(std::string_view tileset, const std::string& base,
                               const std::wstring& culture);

// The Get Map Attribution URL of `tileset` at `zoom` for the box, without the key; the box
// is written SW longitude, SW latitude, NE longitude, NE latitude.
std::wstring AzureAttributionURL(const std::string& base, std::string_view tileset,
                                 unsigned int zoom, double west, double south, double east,
                                 double north);

// An attribution as plain text: HTML tags removed, character references (named ones of
// HTML's common set, decimal and hexadecimal) decoded, runs of white space made one blank,
// trimmed. Text that is not a tag or reference is kept as it is.
std::wstring PlainAttribution(const std::wstring& html);

// The "copyrights" strings of a Get Map Attribution answer, each as plain text, empty ones
// dropped. Anything that is not such a document reads as no attribution.
std::vector<std::wstring> ReadAzureAttributions(kelvane::jsonlib::Value& root);

}  // namespace kelvane::aerotile
