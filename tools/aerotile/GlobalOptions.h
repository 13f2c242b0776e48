// Options every subcommand of the tool shares, and the conventions of its commands.
#pragma once

#include <aerotile/ImageryType.h>

#include <stdexcept>
#include <string>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace aerotile::cli {

struct GlobalOptions {
  // The service, "bing" or "azure" (--service, or the environment variable AEROTILE_SERVICE);
  // empty keeps the library's default, Bing Maps.
  std::string service;
  // The chosen service's root: Bing's REST root or Azure's base URL; empty keeps the library's
  // default (the public service).
  std::string root;
  // The application key; also taken from the environment variable AEROTILE_KEY.
  std::string key;
  // A PEM file of certificates to trust instead of the system's (--cacert); empty for none.
  std::string caBundle;
  // The culture for "{culture}" in tile templates and "c=" of location requests (--culture);
  // empty keeps the library's default, en-US, and sends no "c=".
  std::string culture;
  // Retries of a throttled request (--retries); negative keeps the library's default.
  int retries = -1;
};

// Sets the library's settings from the options.
void ApplyGlobalOptions(const GlobalOptions& options);
// The same for a command that talks to the service: without a key (--key or AEROTILE_KEY) it
// refuses, as a usage error, before anything is sent, since the service answers every request
// without one with 401.
void ApplyServiceOptions(const GlobalOptions& options);

// A failure at run time: the tool prints "aerotile: <what>" and exits with status 1.
class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A short name or a service name of kImageryStyles ("aerial", "aerial-labels", "road",
// "Aerial", "AerialWithLabels", "Road"), in any case. Throws CLI::ValidationError for anything
// else, naming the choices.
kelvane::aerotile::Bing_Imagery_Type ParseStyle(const std::string& text);
// The service's name of a style ("AerialWithLabels"); "style N" outside the table.
std::string StyleName(kelvane::aerotile::Bing_Imagery_Type style);
// The help text of a STYLE argument, from kImageryStyles: "aerial (aerial photographs), ...".
std::string StyleHelp();

// Checks of coordinates given on the command line (a usage error outside the range, or for
// NaN and infinities).
const CLI::Validator& LatitudeCheck();   // -90 to 90
const CLI::Validator& LongitudeCheck();  // -180 to 180
const CLI::Validator& ZoomCheck();       // 1 to 21, the levels of the point metadata

// Text from the service made safe for a terminal: control characters (C0, DEL, C1) as \xNN or
// \u{NNNN}; the rest as UTF-8.
std::string Printable(const std::wstring& text);

// The faces of the tool, one source file each (UrlCommands.cpp, ServiceCommands.cpp,
// TileCommands.cpp, DecodeCommand.cpp, ServeCommand.cpp, MosaicCommand.cpp, DemoCommand.cpp),
// all registered by main.cpp.
void AddUrlCommands(CLI::App& app, GlobalOptions& global);
void AddServiceCommands(CLI::App& app, GlobalOptions& global);
void AddTileCommands(CLI::App& app, GlobalOptions& global);
void AddDecodeCommand(CLI::App& app);
void AddServeCommand(CLI::App& app);
void AddMosaicCommand(CLI::App& app, GlobalOptions& global);
void AddDemoCommand(CLI::App& app, GlobalOptions& global);

}  // namespace aerotile::cli
