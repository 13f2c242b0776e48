/*
 * Translates between the Bing-style requests and records of the callers and the Azure Maps
 * service. On the way out, a RestRequest becomes a URL and header lines; the subscription key is
 * in neither and is joined on by a separate step. On the way back, parsed JSON is checked for type
 * and range and copied into location records or plain attribution texts. A request with no
 * counterpart, or a location answer of the wrong overall shape, ends in a RestError, while a
 * single unusable entry is skipped. The functions share no mutable state.
 */
#include "RESTRequest/AzureMaps.h"

#include <aerotile/ServiceError.h>
#include <ktxt/Text.h>

#include <array>
#include <boost/make_shared.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "RESTRequest/PercentEncoding.h"

namespace kelvane::aerotile {
namespace {

using kelvane::jsonlib::Value;

// Widens byte by byte, which is right for ASCII alone; the base URL, for one, goes through
// ktxt::twiden instead.
std::wstring Wide(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The shortest text that reads back as `value`, with '.' as its decimal point.
std::wstring Number(double value) {
  std::array<char, 32> text{};
  // to_chars ignores the locale and writes no terminator, so the length comes from written.ptr.
  // The shortest form of a double fits well within 32 characters.
  const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
  return Wide(std::string_view(text.data(), static_cast<std::size_t>(written.ptr - text.data())));
}

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The value of Bing's parameter `name=` in the request, and whether it has one.
bool Parameter(const RestRequest& request, std::wstring_view name, std::wstring& value) {
  for (const std::wstring& parameter : request.queryParameters) {
    // The '=' right after the name keeps "c" from matching "centerPoint=...". The size test comes
    // first so that the index stays inside the text. The first match wins, and `value` is left
    // alone when there is none.
    if (StartsWith(parameter, name) && parameter.size() > name.size() &&
        parameter[name.size()] == L'=') {
      value = parameter.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

// Being noreturn, it can end a switch case with no return after it.
[[noreturn]] void NotOffered(const std::string& what) {
  ServiceAnswer answer;
  answer.reason = "Azure Maps has no " + what;
  throw RestError(ServiceErrorKind::NotOffered, std::move(answer));
}

// Anything but a JSON string reads as empty text, so an optional field of the wrong type does not
// spoil its record.
std::wstring Text(Value& value) {
  return value.type() == kelvane::jsonlib::stringValue ? value.asString() : std::wstring();
}

bool IsNumber(Value& value) {
  const auto type = value.type();
  return type == kelvane::jsonlib::intValue || type == kelvane::jsonlib::uintValue ||
         type == kelvane::jsonlib::realValue;
}

// A finite number within [low, high] at `value`.
bool Coordinate(Value& value, double low, double high, double& out) {
  // A number written as a string, such as "47.6" in quotes, is refused. `out` is set before the
  // range test, so it means something only after a true result.
  if (!IsNumber(value)) return false;
  out = value.asDouble();
  return std::isfinite(out) && out >= low && out <= high;
}

const ImageryStyle* StyleOfRequest(const RestRequest& request) {
  for (const ImageryStyle& style : kImageryStyles) {
    if (request.resourcePath == Wide(style.setName)) return &style;
  }
  return nullptr;
}

// The character of an HTML character reference "&<name>;": the common named ones, "#NNN" and
// "#xHHHH". A number that names no character is U+FFFD; nothing for a name not known.
std::optional<char32_t> CharacterReference(std::string_view name) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"amp", U'&'},     {"lt", U'<'},       {"gt", U'>'},     {"quot", U'"'},    {"apos", U'\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},    {"trade", 0x2122}, {"ndash", 0x2013},
      {"mdash", 0x2014}, {"hellip", 0x2026}, {"middot", 0xB7}, {"deg", 0xB0},     {"eacute", 0xE9},
      {"uuml", 0xFC},    {"ouml", 0xF6},     {"auml", 0xE4},   {"szlig", 0xDF},   {"laquo", 0xAB},
      {"raquo", 0xBB},   {"bull", 0x2022},
  };
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    // For "#x41" the digits are "41", read in base 16 as 0x41, the letter A. A bare "#x" passes
    // the size test above and is caught below by its empty digits.
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    const auto parsed =
        std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // from_chars stops at the first character that is no digit; comparing its end pointer with the
    // end of the text refuses leftovers, as in "#12a".
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
      return std::nullopt;
    }
    // 0xD800 to 0xDFFF are UTF-16 surrogate halves, which have no valid UTF-8 form.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
    return static_cast<char32_t>(code);
  }
  for (const auto& [known, code] : kNamed) {
    if (known == name) return code;
  }
  return std::nullopt;
}

// Encodes one character, or gives empty text for a control character. CharacterReference has
// already replaced surrogates and codes above 0x10FFFF, so four bytes are enough.
std::string Utf8(char32_t code) {
  std::string out;
  if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) return out;  // controls
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

}  // namespace

// The path is joined directly to `base`, which therefore has to bring its own trailing slash.
std::wstring AzureRequestURL(const RestRequest& request, const std::string& base) {
  std::wstring url = ktxt::twiden(base);
  std::wstring value;
  switch (request.api) {
    case LocationsByQuery: {
      url += L"geocode?api-version=" + Wide(kAzureSearchApiVersion);
      if (Parameter(request, L"q", value)) url += L"&query=" + value;  // already encoded
      if (Parameter(request, L"maxResults", value)) url += L"&top=" + value;
      return url;
    }
    case LocationsByPoint: {
      // Bing's path is "<latitude>,<longitude>"; Azure Maps takes longitude first.
      const std::size_t comma = request.resourcePath.find(L',');
      // Has to precede the substr calls: npos + 1 wraps to 0, and the whole path would pass as the
      // longitude. With a comma, "47.6,-122.3" becomes coordinates=-122.3,47.6.
      if (comma == std::wstring::npos) NotOffered("location request without a point");
      url += L"reverseGeocode?api-version=" + Wide(kAzureSearchApiVersion) + L"&coordinates=" +
             request.resourcePath.substr(comma + 1) + L"," + request.resourcePath.substr(0, comma);
      return url;
    }
    case ImageryMetadata: {
      if (Parameter(request, L"centerPoint", value)) {
        NotOffered("imagery metadata at a point");
      }
      const ImageryStyle* style = StyleOfRequest(request);
      url += L"map/tileset?api-version=" + Wide(kAzureRenderApiVersion) + L"&tilesetId=" +
             (style != nullptr ? Wide(style->azureTileset) : std::wstring());
      return url;
    }
    case ImageryMap:
      NotOffered("static map URL of Bing's Imagery/Map kind");
  }
  // Reached only with an api value outside the cases above, since each of them returns or throws.
  throw std::logic_error("kelvane::aerotile::RestRequest::BuildURL (API enum)");
}

std::vector<std::string> AzureRequestHeaders(const RestRequest& request) {
  std::wstring culture;
  if (Parameter(request, L"c", culture) && !culture.empty()) {
    // Only what a language tag holds goes into the header line.
    std::string tag;
    // Carriage return and line feed are dropped with the rest, so the value cannot start another
    // header line; "en-US" passes unchanged.
    for (const wchar_t c : culture) {
      if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
          c == L'-') {
        tag += static_cast<char>(c);
      }
    }
    if (!tag.empty()) return {"Accept-Language: " + tag};
  }
  return {};
}

// The URLs built here already hold a '?', so the key follows an '&'; a URL without a query gets
// the '?' first.
std::wstring WithSubscriptionKey(const std::wstring& url, const std::wstring& key) {
  return url + (url.find(L'?') == std::wstring::npos ? L"?" : L"&") + L"subscription-key=" +
         PercentEncode(key);
}

boost::shared_ptr<LocationResponse> ReadAzureLocations(Value& root) {
  Value& features = root[L"features"];
  if (root.type() != kelvane::jsonlib::objectValue ||
      features.type() != kelvane::jsonlib::arrayValue) {
    ServiceAnswer answer;
    answer.reason = "the answer is not a GeoJSON FeatureCollection";
    throw RestError(ServiceErrorKind::UnreadableAnswer, std::move(answer));
  }
  auto response = boost::make_shared<LocationResponse>();
  for (auto it = features.begin(); it != features.end(); ++it) {
    Value& feature = *it;
    double longitude = 0.0;
    double latitude = 0.0;
    Value& point = feature[L"geometry"][L"coordinates"];
    // GeoJSON positions are [longitude, latitude(, altitude)].
    if (point.type() != kelvane::jsonlib::arrayValue || point.size() < 2 ||
        !Coordinate(point[0], -180.0, 180.0, longitude) ||
        !Coordinate(point[1], -90.0, 90.0, latitude)) {
      // A feature without a usable point is left out, and reading goes on with the next.
      continue;
    }
    auto location = boost::make_shared<LocationResponse::LocationType>();
    location->longitude = longitude;
    location->latitude = latitude;
    // The box is [west, south, east, north]; the record keeps west, north, east, south.
    Value& bbox = feature[L"bbox"];
    double west = 0, south = 0, east = 0, north = 0;
    // South and north must be in order, but west may exceed east, as in a box from 170 to -170
    // across the 180th meridian.
    if (bbox.type() == kelvane::jsonlib::arrayValue && bbox.size() == 4 &&
        Coordinate(bbox[0], -180.0, 180.0, west) && Coordinate(bbox[1], -90.0, 90.0, south) &&
        Coordinate(bbox[2], -180.0, 180.0, east) && Coordinate(bbox[3], -90.0, 90.0, north) &&
        south <= north) {
      location->west = west;
      location->south = south;
      location->east = east;
      location->north = north;
    } else {
      // Without a usable box the point serves as a box of zero size, so the four edges are set
      // either way.
      location->west = location->east = longitude;
      location->south = location->north = latitude;
    }
    Value& properties = feature[L"properties"];
    Value& address = properties[L"address"];
    location->name = Text(address[L"formattedAddress"]);
    location->confidence = Text(properties[L"confidence"]);
    location->entityType = Text(properties[L"type"]);
    LocationAddress& record = location->address;
    record.addressLine = Text(address[L"addressLine"]);
    record.formattedAddress = Text(address[L"formattedAddress"]);
    record.locality = Text(address[L"locality"]);
    record.postalCode = Text(address[L"postalCode"]);
    record.countryRegion = Text(address[L"countryRegion"][L"name"]);
    // Bing gives the state as its short name ("WA") and the county in full ("King County").
    Value& districts = address[L"adminDistricts"];
    const auto district = [&districts](int index, const wchar_t* first, const wchar_t* second) {
      // The second member is read only when the first is empty, so a state without a short name
      // still appears under its full name.
      std::wstring text = Text(districts[index][first]);
      return text.empty() ? Text(districts[index][second]) : text;
    };
    record.adminDistrict = district(0, L"shortName", L"name");
    record.adminDistrict2 = district(1, L"name", L"shortName");
    response->resources.push_back(location);
  }
  // Counts the records kept, not the features received: three features, one of them without a
  // point, give 2.
  response->estimatedTotal = static_cast<int>(response->resources.size());
  return response;
}

// {zoom}, {x} and {y} stay in the text as placeholders, to be replaced for each tile. An empty
// culture leaves out the language parameter.
std::wstring AzureTileTemplate(std::string_view tileset, const std::string& base,
                               const std::wstring& culture) {
  std::wstring url = ktxt::twiden(base) + L"map/tile?api-version=" + Wide(kAzureRenderApiVersion) +
                     L"&tilesetId=" + Wide(tileset) + L"&zoom={zoom}&x={x}&y={y}&tileSize=" +
                     Wide(kAzureTileSize);
  if (!culture.empty()) url += L"&language=" + PercentEncode(culture);
  return url;
}

ImageryMetadataResponse AzureStyleRecord(const ImageryStyle& style, const std::string& base,
                                         const std::wstring& culture) {
  ImageryMetadataResponse record;
  // These sizes are literals, while the template asks for tiles of kAzureTileSize; a change to one
  // needs the same change to the other.
  record.imageWidth = 256;
  record.imageHeight = 256;
  record.zoomMin = static_cast<int>(style.azureMinLevel);
  record.zoomMax = static_cast<int>(style.azureMaxLevel);
  record.imageUrl = AzureTileTemplate(style.azureTileset, base, culture);
  return record;
}

// The bounds go out as west, south, east, north. Number keeps a '.' in each, since a decimal comma
// would read as a separator between them.
std::wstring AzureAttributionURL(const std::string& base, std::string_view tileset,
                                 unsigned int zoom, double west, double south, double east,
                                 double north) {
  return ktxt::twiden(base) + L"map/attribution?api-version=" + Wide(kAzureRenderApiVersion) +
         L"&tilesetId=" + Wide(tileset) + L"&zoom=" + std::to_wstring(zoom) + L"&bounds=" +
         Number(west) + L"," + Number(south) + L"," + Number(east) + L"," + Number(north);
}

// Makes one pass over the text, dropping tags, decoding references and folding runs of blanks.
// "<b>&copy;</b>  Map&nbsp;Data " becomes "© Map Data": the two spaces and the &nbsp; each leave
// one blank, and the last space leaves none.
std::wstring PlainAttribution(const std::wstring& html) {
  const std::string text = ktxt::narrow(html);
  std::string out;
  bool blank = false;  // a blank is owed before the next visible character
  const auto put = [&](std::string_view piece) {
    // A blank is written only once more text follows, so trailing blanks vanish; the test on `out`
    // drops leading ones.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += piece;
  };
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A '<' followed by something else, as in "a < b", is ordinary text and is copied.
    if (c == '<' && i + 1 < text.size() &&
        (isLetter(text[i + 1]) || text[i + 1] == '/' || text[i + 1] == '!' || text[i + 1] == '?')) {
      // A tag, to its '>'; an unterminated one takes the rest of the text with it.
      const std::size_t end = text.find('>', i);
      i = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    if (c == '&') {
      const std::size_t end = text.find(';', i);
      // The limit allows names of up to 9 characters, enough for "#x10FFFF" with 8, and keeps a
      // plain '&' from pairing with a distant ';'. A reference not known falls through, and its
      // '&' is copied as it stands.
      if (end != std::string::npos && end - i <= 10) {
        const std::string_view name(text.data() + i + 1, end - i - 1);
        if (const std::optional<char32_t> code = CharacterReference(name)) {
          // Moving past the ';' means that decoded text is not decoded again: "&amp;lt;" gives
          // "&lt;".
          i = end + 1;
          if (*code == U' ' || *code == 0xA0) {
            blank = true;
          } else {
            put(Utf8(*code));
          }
          continue;
        }
      }
    }
    // Where char is signed, bytes from 0x80 up are negative and would fail the test against 0x20;
    // as unsigned values they pass, which keeps multi-byte characters whole.
    const auto octet = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
    } else if (octet >= 0x20 && octet != 0x7F) {
      put(std::string_view(&c, 1));
    }
    ++i;
  }
  return ktxt::twiden(out);
}

std::vector<std::wstring> ReadAzureAttributions(Value& root) {
  std::vector<std::wstring> texts;
  Value& copyrights = root[L"copyrights"];
  // The limit of 64 applies to the texts kept; entries that are not strings, or are empty once
  // reduced to plain text, do not count towards it.
  for (auto it = copyrights.begin(); it != copyrights.end() && texts.size() < 64; ++it) {
    std::wstring text = PlainAttribution(Text(*it));
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace kelvane::aerotile
