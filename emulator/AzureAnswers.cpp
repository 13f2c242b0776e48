/*
 * Builds the JSON answers of an emulated Azure Maps service: tileset metadata, attribution,
 * geocoding, reverse geocoding and errors. Tileset and attribution answers take their credit lines
 * from the imagery provider tables, filtered by zoom and box and wrapped as HTML anchors.
 * Geocoding answers take places from the gazetteer and turn them into GeoJSON features inside one
 * collection. Each body is assembled as an ordered JSON value, so members come out in the order
 * they are assigned, and is serialized together with its status. The lookup and version checks are
 * separate functions that the body builders do not call themselves.
 */
#include "emulator/AzureAnswers.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "emulator/Gazetteer.h"
#include "emulator/ImageryProviders.h"

namespace aerotile::emulator {

namespace {

using Json = nlohmann::ordered_json;

// The sizes are compared first because std::equal takes its length from the first range alone and
// would read past a shorter second one. The casts matter because std::tolower is undefined for
// negative char values, which UTF-8 bytes can be.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes compact JSON on one line and leaves non-ASCII text as UTF-8. With the replace handler,
// invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The text as HTML: markup characters escaped, the copyright sign as its entity.
std::string Html(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (text.compare(i, 2, "\xC2\xA9") == 0) {
      // The sign is two bytes in UTF-8, so the second is skipped here. On the last byte of the
      // text, compare sees just one byte and cannot match.
      out += "&copy;";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Only the text is escaped. The id goes into a quoted attribute as it stands, so it must hold no
// quotes or markup.
std::string Anchor(const AzureTileset& tileset, std::string_view text) {
  return std::string("<a data-azure-maps-attribution-tileset=\"") + tileset.id + "\">" +
         Html(text) + "</a>";
}

// Zoom limits and box edges are inclusive: a box that merely touches the area meets it.
bool Meets(const CoverageArea& area, int zoom, const LonLatBox& box) {
  if (zoom < area.zoomMin || zoom > area.zoomMax) return false;
  if (box.south > area.north || box.north < area.south) return false;
  auto overlaps = [&area](double west, double east) {
    return west <= area.east && east >= area.west;
  };
  // A box whose west lies east of its east crosses the antimeridian.
  if (box.west <= box.east) return overlaps(box.west, box.east);
  // The box is tested as two pieces, one on each side of the line. West 170 and east -170 become
  // 170..180 and -180..-170, so an area spanning 175..179 is met by the first piece.
  return overlaps(box.west, 180.0) || overlaps(-180.0, box.east);
}

// Returns the anchors of the providers that cover the box at this zoom, in table order and without
// duplicates. Zoom 0 is looked up as zoom 1. Aerial tilesets skip providers marked as map data;
// other styles use the road table whole.
std::vector<std::string> Copyrights(const AzureTileset& tileset, int zoom, const LonLatBox& box) {
  const bool aerial = tileset.drawing == TileStyle::Aerial;
  std::vector<std::string> out;
  for (const ImageryProvider& provider : aerial ? AerialProviders() : RoadProviders()) {
    if (aerial && provider.mapData) continue;
    const bool shown =
        std::any_of(provider.coverageAreas.begin(), provider.coverageAreas.end(),
                    [&](const CoverageArea& area) { return Meets(area, std::max(zoom, 1), box); });
    if (!shown) continue;
    std::string anchor = Anchor(tileset, provider.attribution);
    if (std::find(out.begin(), out.end(), anchor) == out.end()) out.push_back(std::move(anchor));
  }
  return out;
}

// The match is exact, including case. An unlisted country gives nullptr, and Feature then leaves
// out the ISO member.
const char* CountryCode(std::string_view country) {
  static constexpr std::pair<const char*, const char*> kCodes[] = {
      {"Argentina", "AR"},     {"Australia", "AU"},   {"Austria", "AT"},
      {"Brazil", "BR"},        {"Canada", "CA"},      {"China", "CN"},
      {"Egypt", "EG"},         {"France", "FR"},      {"Germany", "DE"},
      {"Greece", "GR"},        {"Iceland", "IS"},     {"India", "IN"},
      {"Italy", "IT"},         {"Japan", "JP"},       {"Kenya", "KE"},
      {"Mexico", "MX"},        {"Nepal", "NP"},       {"Netherlands", "NL"},
      {"Portugal", "PT"},      {"Russia", "RU"},      {"Singapore", "SG"},
      {"South Africa", "ZA"},  {"South Korea", "KR"}, {"Spain", "ES"},
      {"Sweden", "SE"},        {"Turkey", "TR"},      {"United Kingdom", "GB"},
      {"United States", "US"}, {"Switzerland", "CH"},
  };
  for (const auto& [name, code] : kCodes) {
    if (country == name) return code;
  }
  return nullptr;
}

// GeoJSON puts longitude before latitude.
Json Point(const Place& place) {
  Json point;
  point["type"] = "Point";
  point["coordinates"] = Json::array({place.longitude, place.latitude});
  return point;
}

// Null and empty strings of the place are left out of the address instead of being written as
// empty members. The entity type has no such check and must not be null.
Json Feature(const Place& place, const char* confidence, const char* matchCode) {
  // Made an object explicitly, so a place with no address parts yields {} and not null.
  Json address = Json::object();
  if (place.countryRegion != nullptr && *place.countryRegion != '\0') {
    Json country;
    country["name"] = place.countryRegion;
    if (const char* code = CountryCode(place.countryRegion)) country["ISO"] = code;
    address["countryRegion"] = std::move(country);
  }
  Json districts = Json::array();
  for (const char* district : {place.adminDistrict, place.adminDistrict2}) {
    if (district == nullptr || *district == '\0') continue;
    Json entry;
    entry["shortName"] = district;
    districts.push_back(std::move(entry));
  }
  if (!districts.empty()) address["adminDistricts"] = std::move(districts);
  const std::pair<const char*, const char*> members[] = {
      {"formattedAddress", place.formattedAddress},
      {"locality", place.locality},
      {"postalCode", place.postalCode},
      {"addressLine", place.addressLine}};
  for (const auto& [key, value] : members) {
    if (value != nullptr && *value != '\0') address[key] = value;
  }
  Json properties;
  properties["address"] = std::move(address);
  properties["type"] = place.entityType;
  properties["confidence"] = confidence;
  properties["matchCodes"] = Json::array({matchCode});
  Json geocodePoint;
  geocodePoint["geometry"] = Point(place);
  geocodePoint["calculationMethod"] =
      std::string_view(place.entityType) == "Address" ? "Interpolation" : "Rooftop";
  geocodePoint["usageTypes"] = Json::array({"Display"});
  properties["geocodePoints"] = Json::array({std::move(geocodePoint)});

  Json feature;
  feature["type"] = "Feature";
  feature["properties"] = std::move(properties);
  feature["geometry"] = Point(place);
  // GeoJSON order: the south-west corner, then the north-east one.
  feature["bbox"] = Json::array({place.west, place.south, place.east, place.north});
  return feature;
}

AzureBody Collection(Json features) {
  Json root;
  root["type"] = "FeatureCollection";
  root["features"] = std::move(features);
  return {200, Dump(root), {}};
}

}  // namespace

// Returns a pointer into the table, not a copy, or nullptr when no id matches.
const AzureTileset* FindAzureTileset(std::string_view id) {
  for (const AzureTileset& tileset : kAzureTilesets) {
    if (SameIgnoringCase(tileset.id, id)) return &tileset;
  }
  return nullptr;
}

// Must keep accepting 2024-04-01, the version written into the tile template by TilesetBody.
bool IsRenderApiVersion(std::string_view version) {
  return version == "2024-04-01" || version == "2022-08-01";
}

bool IsSearchApiVersion(std::string_view version) {
  return version == "2023-06-01" || version == "2025-01-01" || version == "2026-01-01";
}

// A non-empty code wins over the status. Otherwise 429 gives "TooManyRequests", and a status
// outside the list, such as 418, gives "Error". The chosen name is also returned beside the body.
AzureBody AzureErrorBody(int status, const std::string& message, const std::string& code) {
  std::string name = code;
  if (name.empty()) {
    switch (status) {
      case 400:
        name = "BadRequest";
        break;
      case 401:
        name = "Unauthorized";
        break;
      case 403:
        name = "Forbidden";
        break;
      case 404:
        name = "NotFound";
        break;
      case 429:
        name = "TooManyRequests";
        break;
      case 500:
        name = "InternalServerError";
        break;
      case 503:
        name = "ServiceUnavailable";
        break;
      default:
        name = "Error";
        break;
    }
  }
  Json error;
  error["code"] = name;
  error["message"] = message;
  Json root;
  root["error"] = std::move(error);
  return {status, Dump(root), name};
}

AzureBody TilesetBody(const AzureTileset& tileset, const std::string& base) {
  const LonLatBox world{-180, -90, 180, 90};
  std::string attribution;
  // Credits are gathered for the whole world at the lowest zoom, so a provider whose areas all
  // begin at a deeper zoom is not named here.
  for (const std::string& anchor : Copyrights(tileset, tileset.minZoom, world)) {
    if (!attribution.empty()) attribution += ", ";
    attribution += anchor;
  }
  Json root;
  root["attribution"] = attribution;
  root["bounds"] = Json::array({-180, -90, 180, 90});
  root["description"] = tileset.description;
  root["maxzoom"] = tileset.maxZoom;
  root["minzoom"] = tileset.minZoom;
  root["name"] = tileset.id;
  root["scheme"] = "xyz";
  root["tilejson"] = "2.2.0";
  // The path is appended directly, so the base has to end in a slash. The names in braces stay
  // literal for the client to fill in.
  root["tiles"] = Json::array(
      {base + "map/tile?api-version=2024-04-01&tilesetId={tilesetId}&zoom={zoom}&x={x}&y={y}"});
  root["version"] = "1.0.0";
  return {200, Dump(root), {}};
}

AzureBody AttributionBody(const AzureTileset& tileset, int zoom, const LonLatBox& box) {
  Json root;
  root["copyrights"] = Copyrights(tileset, zoom, box);
  return {200, Dump(root), {}};
}

AzureBody GeocodeBody(const std::string& query, std::size_t top,
                      const std::optional<LonLatBox>& within) {
  // Asks for as many matches as the gazetteer has places, since the box filter runs before the cut
  // to top. A smaller limit here could fill up with places outside the box.
  auto matches = FindPlaces(query, Gazetteer().size());
  if (within) {
    const LonLatBox& b = *within;
    std::erase_if(matches, [&b](const PlaceMatch& m) {
      const double lon = m.place->longitude;
      // A box from 170 to -170 crosses the antimeridian: longitudes 175 and -175 pass, 0 does not.
      const bool inLon =
          b.west <= b.east ? lon >= b.west && lon <= b.east : lon >= b.west || lon <= b.east;
      return !inLon || m.place->latitude < b.south || m.place->latitude > b.north;
    });
  }
  // The count left after this cut also decides confidence below: a single remaining match is rated
  // High even if it is not exact.
  if (matches.size() > top) matches.resize(top);
  Json features = Json::array();
  for (const PlaceMatch& match : matches) {
    // Only the best of several candidates is a sure match; the rest are alternatives.
    const bool sure = features.empty() && (match.exact || matches.size() == 1);
    // With three matches and an exact first one, the ratings are High, Medium, Medium; with an
    // inexact first one, all three are Medium.
    features.push_back(
        Feature(*match.place, sure ? "High" : "Medium", sure ? "Good" : "Ambiguous"));
  }
  return Collection(std::move(features));
}

// Ignores case, as the type filter in ReverseGeocodeBody does.
bool IsReverseResultType(std::string_view type) {
  for (const char* known : {"Address", "Neighborhood", "PopulatedPlace", "Postcode1",
                            "AdminDivision1", "AdminDivision2", "CountryRegion"}) {
    if (SameIgnoringCase(type, known)) return true;
  }
  return false;
}

// Answers with at most one feature: the first place, in the order PlacesNear gives, whose type is
// wanted. An empty type list accepts any place. When nothing fits, the collection is empty and the
// status still 200.
AzureBody ReverseGeocodeBody(double longitude, double latitude,
                             const std::vector<std::string>& types) {
  Json features = Json::array();
  // PlacesNear takes latitude first, the reverse of this function's own parameters. The whole
  // gazetteer is requested because the wanted type may come late in the order.
  for (const Place* place : PlacesNear(latitude, longitude, Gazetteer().size())) {
    const bool wanted =
        types.empty() || std::any_of(types.begin(), types.end(), [place](const std::string& t) {
          return SameIgnoringCase(t, place->entityType);
        });
    if (!wanted) continue;
    features.push_back(Feature(*place, "Medium", "Good"));
    break;
  }
  return Collection(std::move(features));
}

}  // namespace aerotile::emulator
