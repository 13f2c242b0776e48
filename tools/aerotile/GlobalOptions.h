// Options every subcommand of the tool shares, and the conventions of its commands.
#pragma once

#include <aerotile/ImageryType.h>

#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace aerotile::cli {

struct GlobalOptions {
  // The REST root; empty keeps the library's default (the public service).
  std::string root;
  // The application key; also taken from the environment variable AEROTILE_KEY.
  std::string key;
};

// Sets the library's settings from the options.
void ApplyGlobalOptions(const GlobalOptions& options);

// A failure at run time: the tool prints "aerotile: <what>" and exits with status 1.
class RuntimeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "aerial", "aerial-labels", "road" or the service's names ("Aerial", "AerialWithLabels",
// "Road"), in any case. Throws CLI::ValidationError for anything else.
kelvane::aerotile::Bing_Imagery_Type ParseStyle(const std::string& text);
// The service's name of a style.
std::string StyleName(kelvane::aerotile::Bing_Imagery_Type style);
// The short names of the styles for a help text: "aerial, aerial-labels, road".
std::string StyleHelp();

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
