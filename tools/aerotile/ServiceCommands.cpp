// aerotile metadata / locate: send a request to the service and show the response record.
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "GlobalOptions.h"

namespace aerotile::cli {
namespace {

using namespace kelvane::aerotile;
using nlohmann::ordered_json;

// Every text of an answer may repeat the key, so none is shown without going through this.
std::string Narrow(const std::wstring& text) {
  // Redaction compares the text with the key set at the time of the call, so this works only once
  // ApplyServiceOptions has stored the key. Control characters pass through unchanged here;
  // DumpForTerminal deals with them after the JSON is built.
  return ktxt::narrow(RedactKey(text, ApplicationKey()));
}

// JSON output escapes C0 controls itself; DEL and the C1 controls are valid JSON but would
// still reach a terminal raw, so they are escaped too.
std::string DumpForTerminal(const ordered_json& json) {
  // An indent of -1 keeps the object on one line, and the false leaves non-ASCII text as UTF-8.
  // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
  // throw. The byte scan below can therefore count on well-formed UTF-8.
  const std::string text = json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // In UTF-8 a byte under 0x80 is never part of a longer sequence, so this one test finds DEL
    // without decoding.
    if (byte == 0x7f) {
      out += "\\u007f";
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
      out += escaped;
      // The second byte has been written as part of the escape. Without this step it would be
      // copied again as a stray byte.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

ordered_json ToJson(const std::vector<ImageryProvider>& providers) {
  // Made an array explicitly because a default ordered_json is null: with no providers the output
  // has to be [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& provider : providers) {
    ordered_json areas = ordered_json::array();
    for (const auto& area : provider.coverageAreas) {
      // Each inner pair begins with a string, so nlohmann reads the outer braces as an object, not
      // as an array of arrays. ordered_json keeps the keys in the order written here.
      areas.push_back({{"south", area.south},
                       {"west", area.west},
                       {"north", area.north},
                       {"east", area.east},
                       {"zoomMin", area.zoomMin},
                       {"zoomMax", area.zoomMax}});
    }
    list.push_back({{"attribution", Narrow(provider.attribution)}, {"coverageAreas", areas}});
  }
  return list;
}

// The numbers go in as they are, while each text passes through Narrow first. A text field added
// here needs the same call, or it could print the key.
ordered_json ToJson(const ImageryMetadataResponse& record) {
  ordered_json subdomains = ordered_json::array();
  for (const auto& subdomain : record.imageUrlSubdomains) {
    subdomains.push_back(Narrow(subdomain));
  }
  return {{"imageHeight", record.imageHeight},
          {"imageWidth", record.imageWidth},
          {"zoomMax", record.zoomMax},
          {"zoomMin", record.zoomMin},
          {"imageUrlSubdomains", subdomains},
          {"imageUrl", Narrow(record.imageUrl)},
          {"imageryProviders", ToJson(record.imageryProviders)},
          {"copyright", Narrow(record.copyright)}};
}

// estimatedTotal is the figure from the response, not a count of resources, so scripts should not
// expect the two to agree.
ordered_json ToJson(const LocationResponse& response) {
  ordered_json resources = ordered_json::array();
  for (const auto& location : response.resources) {
    const LocationAddress& a = location->address;
    resources.push_back({{"name", Narrow(location->name)},
                         {"west", location->west},
                         {"north", location->north},
                         {"east", location->east},
                         {"south", location->south},
                         {"longitude", location->longitude},
                         {"latitude", location->latitude},
                         {"address",
                          {{"addressLine", Narrow(a.addressLine)},
                           {"adminDistrict", Narrow(a.adminDistrict)},
                           {"adminDistrict2", Narrow(a.adminDistrict2)},
                           {"countryRegion", Narrow(a.countryRegion)},
                           {"formattedAddress", Narrow(a.formattedAddress)},
                           {"locality", Narrow(a.locality)},
                           {"postalCode", Narrow(a.postalCode)}}},
                         {"confidence", Narrow(location->confidence)},
                         {"entityType", Narrow(location->entityType)}});
  }
  return {{"estimatedTotal", response.estimatedTotal}, {"resources", resources}};
}

// Values start in column 20. This text goes straight to the terminal, so it uses Printable, which
// escapes control characters as well as redacting the key; Narrow would only redact.
void PrintTable(const ImageryMetadataResponse& record) {
  std::cout << "imageUrl            " << Printable(record.imageUrl) << '\n';
  // This label is padded to 19 columns, not 20, because the loop puts a space before each
  // subdomain, the first included.
  std::cout << "imageUrlSubdomains ";
  for (const auto& subdomain : record.imageUrlSubdomains) {
    std::cout << ' ' << Printable(subdomain);
  }
  std::cout << '\n'
            << "imageWidth          " << record.imageWidth << '\n'
            << "imageHeight         " << record.imageHeight << '\n'
            << "zoomMin             " << record.zoomMin << '\n'
            << "zoomMax             " << record.zoomMax << '\n'
            << "imageryProviders    " << record.imageryProviders.size() << '\n';
  if (!record.copyright.empty()) {
    std::cout << "copyright           " << Printable(record.copyright) << '\n';
  }
}

// The list shows the main fields of each place; the split address parts appear only with --json.
// Places are separated by the blank line that opens each entry.
void PrintTable(const LocationResponse& response) {
  std::cout << "estimatedTotal " << response.estimatedTotal << '\n';
  for (const auto& location : response.resources) {
    // A precision of 8 counts significant digits, not decimals: 47.603832 is printed whole, while
    // -122.330062 becomes -122.33006. The stream's default of 6 would cut the latter to -122.33.
    // The setting stays on std::cout for later numbers.
    std::cout << '\n'
              << Printable(location->name) << " (" << Printable(location->entityType) << ", "
              << Printable(location->confidence) << ")\n"
              << std::setprecision(8) << "  point  " << location->latitude << ", "
              << location->longitude << "  (latitude, longitude)\n"
              << "  box    west " << location->west << "  south " << location->south << "  east "
              << location->east << "  north " << location->north << '\n';
    if (!location->address.formattedAddress.empty()) {
      std::cout << "  address " << Printable(location->address.formattedAddress) << '\n';
    }
  }
}

// The record's type picks the ToJson and PrintTable overloads. Both branches are compiled whatever
// the flag says, so a new record type needs both functions before it can be shown.
template <typename Record>
void Show(const Record& record, bool json) {
  if (json) {
    std::cout << DumpForTerminal(ToJson(record)) << '\n';
  } else {
    PrintTable(record);
  }
}

// An answer that holds no metadata (an empty result the service did not mark as throttled)
// is not shown as a record of zeros.
ImageryMetadataResponse Checked(ImageryMetadataResponse record, Bing_Imagery_Type style) {
  // All four fields must be blank for a record to be refused; a single one that is set lets it
  // through. The test applies to --json as well, since both callers run it before Show.
  if (record.imageUrl.empty() && record.imageWidth == 0 && record.imageHeight == 0 &&
      record.zoomMax == 0) {
    throw RuntimeFailure("the service gave no imagery metadata for " + StyleName(style));
  }
  return record;
}

}  // namespace

// Only registers the commands; the callbacks run later, inside app.parse in main. CLI11 writes the
// parsed values into the structs by reference, so these live in shared pointers that the callbacks
// hold. The global options are captured by reference and have to outlive the parse.
void AddServiceCommands(CLI::App& app, GlobalOptions& global) {
  struct Metadata {
    std::string style;
    double latitude = 0.0;
    double longitude = 0.0;
    int zoom = 0;
    bool json = false;
  };
  auto metadata = std::make_shared<Metadata>();
  auto* metadataCommand = app.add_subcommand("metadata", "Imagery metadata of a style");
  metadataCommand->add_option("STYLE", metadata->style, StyleHelp())->required();
  auto* lat = metadataCommand->add_option("--lat", metadata->latitude, "Latitude in degrees")
                  ->check(LatitudeCheck());
  auto* lon = metadataCommand->add_option("--lon", metadata->longitude, "Longitude in degrees")
                  ->check(LongitudeCheck());
  auto* zoom = metadataCommand->add_option("--zoom", metadata->zoom, "Zoom level at the point")
                   ->check(ZoomCheck());
  // Together these links allow all three options or none. With --zoom alone, --lat is missing;
  // adding --lat then asks for --lon too.
  lat->needs(lon)->needs(zoom);
  lon->needs(lat);
  zoom->needs(lat);
  metadataCommand->add_flag("--json", metadata->json, "One JSON object on standard output");
  metadataCommand->callback([metadata, lat, &global] {
    // A wrong style is reported before a missing key, because ParseStyle throws ahead of the key
    // check in ApplyServiceOptions.
    const Bing_Imagery_Type style = ParseStyle(metadata->style);
    ApplyServiceOptions(global);
    // The count tells whether --lat was given. The value cannot, as 0.0 is both the default and a
    // valid latitude.
    if (lat->count() > 0) {
      ImageryMetadataRequestForPoint request(style, metadata->latitude, metadata->longitude,
                                             metadata->zoom);
      Show(Checked(request.SendRequestToServer(), style), metadata->json);
    } else {
      ImageryMetadataRequest request(style);
      // The providers to credit with the imagery come only when asked for.
      request.queryParameters.push_back(L"include=ImageryProviders");
      Show(Checked(request.SendRequestToServer(), style), metadata->json);
    }
  });

  struct Locate {
    std::string query;
    double latitude = 0.0;
    double longitude = 0.0;
    bool json = false;
  };
  auto locate = std::make_shared<Locate>();
  auto* locateCommand = app.add_subcommand("locate", "Places by text or at a point");
  auto* query = locateCommand->add_option("QUERY", locate->query, "Free text to look for");
  auto* plat = locateCommand->add_option("--lat", locate->latitude, "Latitude in degrees")
                   ->check(LatitudeCheck());
  auto* plon = locateCommand->add_option("--lon", locate->longitude, "Longitude in degrees")
                   ->check(LongitudeCheck());
  plat->needs(plon);
  plon->needs(plat);
  // Excluding --lat is enough to bar --lon too, because --lon cannot be given without --lat.
  query->excludes(plat);
  locateCommand->add_flag("--json", locate->json, "One JSON object on standard output");
  locateCommand->callback([locate, query, plat, &global] {
    // CLI11 has no rule set here for "one or the other", so the callback tests it. Looking at
    // --lat alone suffices, since the links above tie it to --lon.
    if (plat->count() == 0 && query->count() == 0) {
      throw CLI::ValidationError("QUERY", "give a QUERY or --lat and --lon");
    }
    // A quoted blank argument counts as given, so its content is tested as well. The search
    // returns npos for an empty string and for one made only of blanks.
    if (query->count() > 0 && locate->query.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw CLI::ValidationError("QUERY", "the query is empty");
    }
    // A request copies the key when it is made, so the settings come first.
    ApplyServiceOptions(global);
    std::unique_ptr<LocationRequest> request;
    if (plat->count() > 0) {
      // This constructor takes longitude first, unlike ImageryMetadataRequestForPoint above. Both
      // arguments are doubles, so the compiler would not notice a swap.
      request = std::make_unique<LocationPointRequest>(locate->longitude, locate->latitude);
    } else {
      request = std::make_unique<LocationQueryRequest>(ktxt::twiden(locate->query));
    }
    // The check on --culture in main admits only letters, digits and '-', so the name can be
    // joined to the parameter without escaping.
    if (!global.culture.empty()) {
      request->queryParameters.push_back(L"c=" + ktxt::twiden(global.culture));
    }
    const boost::shared_ptr<LocationResponse> response = request->SendRequestToServer();
    // An empty answer is said in words; --json keeps the service's record for scripts.
    if (!locate->json && response->resources.empty()) {
      // The query is quoted as typed; main passes the message through Printable before printing
      // it, and the exit status is 1.
      throw RuntimeFailure(plat->count() > 0 ? "no place found at that point"
                                             : "no place found for '" + locate->query + "'");
    }
    // With --json an answer without places gets here too and prints "resources":[] with exit
    // status 0, so a script has to look at the array and not at the status.
    Show(*response, locate->json);
  });
}

}  // namespace aerotile::cli
