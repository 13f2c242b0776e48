// aerotile url ...: prints the URL of a request without sending it.
#include <aerotile/RestRequest.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

#include "GlobalOptions.h"

namespace aerotile::cli {
namespace {

using namespace kelvane::aerotile;

// The option pointers are null until AddPoint fills them. Callers ask lat->count() whether a point
// was given, since 0.0 is a valid coordinate as well as the default.
struct PointOptions {
  CLI::Option* lat = nullptr;
  CLI::Option* lon = nullptr;
  double latitude = 0.0;
  double longitude = 0.0;
};

// CLI11 keeps references to the two doubles, so the point must stay in place until parsing is
// over. The callers keep it in a shared struct.
void AddPoint(CLI::App& command, PointOptions& point) {
  point.lat =
      command.add_option("--lat", point.latitude, "Latitude in degrees")->check(LatitudeCheck());
  point.lon =
      command.add_option("--lon", point.longitude, "Longitude in degrees")->check(LongitudeCheck());
  point.lat->needs(point.lon);
  point.lon->needs(point.lat);
}

// The URL ends in "key=" (Azure Maps: "subscription-key=") and the key, percent-encoded on
// Azure Maps. The key is shown only when asked for: printed URLs end up in logs, shell
// histories and bug reports.
void Print(const RestRequest& request, bool showKey) {
  std::wstring url = request.BuildURL();
  const std::wstring& key = request.applicationKey;
  // The search runs from the end because a query text earlier in the URL may itself contain
  // "key=". It also matches the tail of "subscription-key=", so one search serves both services.
  const std::size_t at = url.rfind(L"key=");
  // With no key set there is nothing to hide, and the URL is printed with its bare ending.
  if (!showKey && !key.empty() && at != std::wstring::npos) {
    // The 4 is the length of "key=", so "key=ABC" becomes "key={key}". Everything up to the end is
    // replaced instead of looking for the key's value, because an encoded key can differ from
    // applicationKey. This relies on the key being the last parameter.
    url.replace(at + 4, std::wstring::npos, L"{key}");
  }
  std::cout << ktxt::narrow(url) << '\n';
}

}  // namespace

void AddUrlCommands(CLI::App& app, GlobalOptions& global) {
  auto* url = app.add_subcommand(
      "url", "Print the URL of a request without sending it (the key as {key} unless --show-key)");
  url->require_subcommand(1);
  // One flag on the parent command serves all its subcommands, so it is shared by their callbacks.
  // They read it when they run, after the parse has set it.
  auto showKey = std::make_shared<bool>(false);
  url->add_flag("--show-key", *showKey, "Print the application key itself in the URL");

  struct Imagery {
    std::string style;
    PointOptions point;
    int zoom = 0;
  };
  auto imagery = std::make_shared<Imagery>();
  auto* imageryCommand = url->add_subcommand("imagery", "Imagery metadata of a style");
  imageryCommand->add_option("STYLE", imagery->style, StyleHelp())->required();
  AddPoint(*imageryCommand, imagery->point);
  auto* zoom = imageryCommand->add_option("--zoom", imagery->zoom, "Zoom level at the point")
                   ->check(ZoomCheck());
  zoom->needs(imagery->point.lat);
  // AddPoint ties only --lat and --lon together. These two links bring in --zoom, so the command
  // takes all three options or none.
  imagery->point.lat->needs(zoom);
  imageryCommand->callback([imagery, showKey, &global] {
    const Bing_Imagery_Type style = ParseStyle(imagery->style);
    // Unlike ApplyServiceOptions this accepts an empty key, since nothing is sent. It still has to
    // come before the request is made, because a request copies the key at that moment.
    ApplyGlobalOptions(global);
    if (imagery->point.lat->count() > 0) {
      Print(ImageryMetadataRequestForPoint(style, imagery->point.latitude, imagery->point.longitude,
                                           imagery->zoom),
            *showKey);
    } else {
      Print(ImageryMetadataRequest(style), *showKey);
    }
  });

  struct Locate {
    std::string query;
    PointOptions point;
  };
  auto locate = std::make_shared<Locate>();
  auto* locateCommand = url->add_subcommand("locate", "Locations by text or at a point");
  auto* query = locateCommand->add_option("QUERY", locate->query, "Free text to look for");
  AddPoint(*locateCommand, locate->point);
  // --lon is barred along with --lat, because AddPoint makes each need the other.
  query->excludes(locate->point.lat);
  locateCommand->callback([locate, query, showKey, &global] {
    if (locate->point.lat->count() == 0 && query->count() == 0) {
      throw CLI::ValidationError("QUERY", "give a QUERY or --lat and --lon");
    }
    if (query->count() > 0 && locate->query.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw CLI::ValidationError("QUERY", "the query is empty");
    }
    ApplyGlobalOptions(global);
    std::unique_ptr<LocationRequest> request;
    if (locate->point.lat->count() > 0) {
      request =
          std::make_unique<LocationPointRequest>(locate->point.longitude, locate->point.latitude);
    } else {
      request = std::make_unique<LocationQueryRequest>(ktxt::twiden(locate->query));
    }
    // As `locate` sends it.
    if (!global.culture.empty()) {
      request->queryParameters.push_back(L"c=" + ktxt::twiden(global.culture));
    }
    Print(*request, *showKey);
  });

  struct StaticMap {
    std::vector<double> bbox;
    std::vector<int> size;
    bool escape = false;
  };
  auto map = std::make_shared<StaticMap>();
  auto* mapCommand = url->add_subcommand("staticmap", "A static road map of a box");
  mapCommand->add_option("--bbox", map->bbox, "WEST,SOUTH,EAST,NORTH in degrees")
      ->required()
      ->delimiter(',')
      ->expected(4);
  mapCommand->add_option("--size", map->size, "WIDTH,HEIGHT in pixels")
      ->required()
      ->delimiter(',')
      ->expected(2);
  mapCommand->add_flag("--escape", map->escape, "Join the parameters with &amp; (for HTML/XML)");
  mapCommand->callback([map, showKey, &global] {
    // The indexing relies on required() and expected(4) above: the callback does not run with
    // fewer values. The same holds for the two values of size.
    const double west = map->bbox[0], south = map->bbox[1], east = map->bbox[2],
                 north = map->bbox[3];
    const auto within = [](double v, double limit) {
      return std::isfinite(v) && std::fabs(v) <= limit;
    };
    // A box without height is refused, as SOUTH has to be strictly less than NORTH. WEST and EAST
    // are not compared: 170,-20,-170,-10 is accepted. The words inf and nan can parse as doubles,
    // but fail in within.
    if (!within(west, 180.0) || !within(east, 180.0) || !within(south, 90.0) ||
        !within(north, 90.0) || south >= north) {
      throw CLI::ValidationError("--bbox",
                                 "the box is WEST,SOUTH,EAST,NORTH with longitudes from -180 to "
                                 "180, latitudes from -90 to 90 and SOUTH below NORTH");
    }
    // The limits of the static map service.
    if (map->size[0] < 80 || map->size[0] > 2000 || map->size[1] < 80 || map->size[1] > 1500) {
      throw CLI::ValidationError("--size", "WIDTH is 80 to 2000 and HEIGHT 80 to 1500 pixels");
    }
    ApplyGlobalOptions(global);
    // The corners are passed in the order of --bbox, and all four are doubles, so a swap would
    // compile unnoticed.
    Print(StaticMapRequest(west, south, east, north, map->size[0], map->size[1], map->escape),
          *showKey);
  });
}

}  // namespace aerotile::cli
