/*
 * Builds the JSON bodies the emulator sends back: imagery metadata, place searches, the empty
 * throttled answer and errors. Successful answers go through Ok, which wraps a list of resources
 * in one resource set; errors go straight to Envelope without a set. Envelope adds the common
 * fields and Dump turns the tree into text. The JSON type keeps keys in order of insertion, so the
 * order of assignments in the code is the order of fields in the output. The style lookups map a
 * set name, letter or index to an entry of the style table, or to null.
 */
#include "emulator/ServiceAnswers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "emulator/EmulatedStyles.h"
#include "emulator/Gazetteer.h"
#include "emulator/ImageryProviders.h"
#include "emulator/TileRenderer.h"

namespace aerotile::emulator {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kBrandLogo = "http://dev.virtualearth.net/Branding/logo_powered_by.png";

std::string Copyright() {
  const auto now = std::chrono::system_clock::now();
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  return "Copyright \xC2\xA9 " + std::to_string(static_cast<int>(date.year())) +
         " Microsoft and its suppliers. All rights reserved. This API cannot be accessed and the "
         "content and any results may not be used, reproduced or transmitted in any manner "
         "without express written permission from Microsoft Corporation.";
}

// Writes compact text with UTF-8 left as it is. The replace handler puts U+FFFD for invalid bytes,
// where the default one would throw. Slashes are escaped only after dump, since a backslash put
// into the strings beforehand would itself be escaped and come out doubled.
std::string Dump(const Json& json) {
  // Outside strings JSON has no '/', so escaping every one is the service's "\/" form.
  const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 32);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// A null errorDetails leaves the key out altogether. Callers put the same status into ServiceBody,
// so that it agrees with statusCode here.
Json Envelope(const AnswerContext& context, const char* authentication, Json resourceSets,
              int status, const Json* errorDetails) {
  Json root;
  root["authenticationResultCode"] = authentication;
  root["brandLogoUri"] = kBrandLogo;
  root["copyright"] = Copyright();
  if (errorDetails != nullptr) root["errorDetails"] = *errorDetails;
  root["resourceSets"] = std::move(resourceSets);
  root["statusCode"] = status;
  root["statusDescription"] = StatusDescription(status);
  root["traceId"] = context.traceId;
  return root;
}

ServiceBody Ok(const AnswerContext& context, Json resources, const Json* errorDetails = nullptr) {
  Json set;
  // The count must be read before the next line moves resources away. An empty array still gives
  // one resource set, with estimatedTotal 0.
  set["estimatedTotal"] = resources.size();
  set["resources"] = std::move(resources);
  Json sets = Json::array();
  sets.push_back(std::move(set));
  return {200, Dump(Envelope(context, "ValidCredentials", std::move(sets), 200, errorDetails))};
}

// Letter h, quadkey 0313 and generation 7 add h0313.jpeg?g=7 to the base. The style's query
// follows directly, so it has to start with "&". For a template the caller passes the placeholders
// themselves, and the replacement puts the same text back.
std::string TileUrl(const AnswerContext& context, const EmulatedStyle& style,
                    const std::string& subdomain, const std::string& quadkey, bool point) {
  std::string url = context.tileBase;
  const std::size_t at = url.find("{subdomain}");
  // 11 is the length of "{subdomain}". Only the first one is replaced, and a base without it is
  // used unchanged.
  if (at != std::string::npos) url.replace(at, 11, subdomain);
  url += style.letter + quadkey + ".jpeg?g=" + std::to_string(context.generation);
  std::string query = style.templateQuery;
  if (point) {
    // As documented for a point, "mkt={culture}}", also on Aerial.
    const std::size_t mkt = query.find("&mkt={culture}");
    // 14 is the length of "&mkt={culture}". Taking it out first keeps the parameter from appearing
    // twice: "&mkt={culture}&x=1" becomes "&mkt={culture}}&x=1".
    if (mkt != std::string::npos) query.erase(mkt, 14);
    query = "&mkt={culture}}" + query;
  }
  return url + query;
}

Json Providers(const EmulatedStyle& style) {
  Json providers = Json::array();
  const bool road = style.type == kelvane::aerotile::Road;
  for (const ImageryProvider& provider : road ? RoadProviders() : AerialProviders()) {
    // Only Aerial drops these entries; a style that is neither Road nor Aerial takes the aerial
    // list whole.
    if (provider.mapData && style.type == kelvane::aerotile::Aerial) continue;
    Json areas = Json::array();
    for (const CoverageArea& a : provider.coverageAreas) {
      Json area;
      area["bbox"] = Json::array({a.south, a.west, a.north, a.east});
      area["zoomMax"] = a.zoomMax;
      area["zoomMin"] = a.zoomMin;
      areas.push_back(std::move(area));
    }
    Json entry;
    entry["attribution"] = provider.attribution;
    entry["coverageAreas"] = std::move(areas);
    providers.push_back(std::move(entry));
  }
  return providers;
}

Json LocationResource(const Place& place, const char* confidence, const char* method,
                      const char* matchCode) {
  Json r;
  r["__type"] = "Location:http://schemas.microsoft.com/search/local/ws/rest/v1";
  r["bbox"] = Json::array({place.south, place.west, place.north, place.east});
  r["name"] = place.name;
  Json point;
  point["type"] = "Point";
  point["coordinates"] = Json::array({place.latitude, place.longitude});
  r["point"] = point;
  // Starting as an object makes a place without address members give {} and not null.
  Json address = Json::object();
  const std::pair<const char*, const char*> members[] = {
      {"addressLine", place.addressLine},
      {"adminDistrict", place.adminDistrict},
      {"adminDistrict2", place.adminDistrict2},
      {"countryRegion", place.countryRegion},
      {"formattedAddress", place.formattedAddress},
      {"locality", place.locality},
      {"postalCode", place.postalCode}};
  for (const auto& [key, value] : members) {
    if (value != nullptr && *value != '\0') address[key] = value;
  }
  r["address"] = std::move(address);
  r["confidence"] = confidence;
  r["entityType"] = place.entityType;
  // A copy of point, so type and coordinates agree in both places; this is why point was assigned
  // above without a move.
  Json geocode = point;
  geocode["calculationMethod"] = method;
  geocode["usageTypes"] = Json::array({"Display"});
  r["geocodePoints"] = Json::array({std::move(geocode)});
  r["matchCodes"] = Json::array({matchCode});
  return r;
}

// The type becomes a std::string because == on two const char* compares addresses. Types not
// listed, such as "Stadium" or "Mountain", end up as "Rooftop".
const char* CalculationMethod(const Place& place) {
  const std::string type = place.entityType;
  if (type == "Address") return "Interpolation";
  if (type == "PopulatedPlace" || type == "CountryRegion" || type == "Sea" || type == "Desert") {
    return "None";
  }
  return "Rooftop";
}

}  // namespace

const EmulatedStyle* FindStyleBySetName(std::string_view name) {
  for (const EmulatedStyle& style : kEmulatedStyles) {
    const std::string_view set = SetName(style);
    // The size test has to come first: this form of std::equal reads as many characters from name
    // as set has, and would run past a shorter one.
    if (set.size() == name.size() &&
        std::equal(set.begin(), set.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &style;
    }
  }
  return nullptr;
}

const EmulatedStyle* FindStyleByLetter(char letter) {
  for (const EmulatedStyle& style : kEmulatedStyles) {
    if (style.letter == letter) return &style;
  }
  return nullptr;
}

// Compares with the numeric value of drawing, not with the position in the table.
const EmulatedStyle* FindStyleByIndex(int index) {
  for (const EmulatedStyle& style : kEmulatedStyles) {
    if (static_cast<int>(style.drawing) == index) return &style;
  }
  return nullptr;
}

// Without a point the answer is a URL template for levels 1 to kMaxTileLevel; with one it is a
// finished tile URL, and both zoom limits equal the point's zoom. A point without imagery still
// gets status 200 and a URL, with errorDetails added.
ServiceBody ImageryMetadataBody(const AnswerContext& context, const EmulatedStyle& style,
                                const std::optional<MetadataPoint>& point, bool includeProviders) {
  Json r;
  r["__type"] = "ImageryMetadata:http://schemas.microsoft.com/search/local/ws/rest/v1";
  r["imageHeight"] = 256;
  if (point) {
    const std::string quadkey = Quadkey(TileAt(point->latitude, point->longitude, point->zoom));
    // The last quadkey digit picks the subdomain: 1202 gives t2. back() needs a quadkey of at
    // least one digit.
    r["imageUrl"] = TileUrl(context, style, std::string("t") + quadkey.back(), quadkey, true);
    r["imageUrlSubdomains"] = nullptr;
  } else {
    r["imageUrl"] = TileUrl(context, style, "{subdomain}", "{quadkey}", false);
    r["imageUrlSubdomains"] = Json::array({"t0", "t1", "t2", "t3"});
  }
  r["imageWidth"] = 256;
  r["imageryProviders"] = includeProviders ? Providers(style) : Json(nullptr);
  // The dates are one fixed pair. Templates, points without imagery and styles that are not
  // imageryOnly get nulls, so both keys are present in every case.
  if (point && point->imagery && style.imageryOnly) {
    r["vintageEnd"] = "31 Aug 2004 GMT";
    r["vintageStart"] = "01 Aug 2004 GMT";
  } else {
    r["vintageEnd"] = nullptr;
    r["vintageStart"] = nullptr;
  }
  r["zoomMax"] = point ? point->zoom : kMaxTileLevel;
  r["zoomMin"] = point ? point->zoom : 1;
  if (point && !point->imagery) {
    const Json details = Json::array({"No imagery is available at this location and zoom level."});
    return Ok(context, Json::array({std::move(r)}), &details);
  }
  return Ok(context, Json::array({std::move(r)}));
}

ServiceBody LocationsByQueryBody(const AnswerContext& context, const std::string& query,
                                 std::size_t maxResults) {
  const auto matches = FindPlaces(query, maxResults);
  Json resources = Json::array();
  for (const auto& match : matches) {
    // Only the best of several candidates is a sure match; the rest are alternatives.
    const bool sure = resources.empty() && (match.exact || matches.size() == 1);
    resources.push_back(LocationResource(*match.place, sure ? "High" : "Medium",
                                         CalculationMethod(*match.place),
                                         sure ? "Good" : "Ambiguous"));
  }
  return Ok(context, std::move(resources));
}

ServiceBody LocationsByPointBody(const AnswerContext& context, double latitude, double longitude,
                                 std::size_t maxResults) {
  Json resources = Json::array();
  // Places that merely lie nearby get the same confidence and match code as those containing the
  // point; only the order sets them apart.
  for (const Place* place : PlacesNear(latitude, longitude, maxResults)) {
    resources.push_back(LocationResource(*place, "Medium", CalculationMethod(*place), "Good"));
  }
  return Ok(context, std::move(resources));
}

// Has the same form as a query without matches: status 200 and one set with estimatedTotal 0.
// Unlike ErrorBody with 429, nothing in the body mentions a limit.
ServiceBody ThrottledBody(const AnswerContext& context) { return Ok(context, Json::array()); }

// A non-empty detail replaces the stock text for any status, while the authentication code depends
// on status alone. resourceSets is an empty array here, not a set with no resources as in Ok.
ServiceBody ErrorBody(const AnswerContext& context, int status, const std::string& detail) {
  const char* authentication = "ValidCredentials";
  std::string text = detail;
  if (status == 401) {
    authentication = "InvalidCredentials";
    if (text.empty()) {
      text =
          "Access was denied. You may have entered your credentials incorrectly, or you might "
          "not have access to the requested resource or operation.";
    }
  } else if (status == 403) {
    authentication = "DeniedCredentials";
    if (text.empty())
      text = "The request was forbidden.  Your credentials may be denied or suspended.";
  } else if (text.empty()) {
    switch (status) {
      case 400:
        text = "One or more parameters are not valid.";
        break;
      case 404:
        text = "The requested resource was not found.";
        break;
      case 429:
        text = "The rate limit for this key has been exceeded. Try again later.";
        break;
      case 500:
        text = "An internal server error occurred. Please try again later.";
        break;
      case 503:
        text = "The service is temporarily unavailable. Please try again later.";
        break;
      default:
        text = "The request could not be completed because of a problem on the server.";
        break;
    }
  }
  const Json details = Json::array({text});
  return {status, Dump(Envelope(context, authentication, Json::array(), status, &details))};
}

// Covers more codes than the texts in ErrorBody: 502 has its own description here but gets the
// default sentence there. The results are string literals, so callers may keep them and must not
// free them.
const char* StatusDescription(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

}  // namespace aerotile::emulator
