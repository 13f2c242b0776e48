// aerotile: the command-line face of the library.
//
// Exit status: 0 success, 1 a failure at run time (one line on standard error), 2 a usage error.
#include <aerotile/Settings.h>
#include <kerr/MessageLog.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "GlobalOptions.h"

namespace aerotile::cli {
void ApplyGlobalOptions(const GlobalOptions& options) {
  if (!options.root.empty()) {
    kelvane::aerotile::SetRestRootUrl(ktxt::twiden(options.root));
  }
  kelvane::aerotile::SetApplicationKey(ktxt::twiden(options.key));
}

kelvane::aerotile::Bing_Imagery_Type ParseStyle(const std::string& text) {
  if (const auto* style = kelvane::aerotile::FindImageryStyle(std::string_view(text))) {
    return style->type;
  }
  throw CLI::ValidationError("STYLE", "unknown style '" + text + "' (" + StyleHelp() + ")");
}

std::string StyleName(kelvane::aerotile::Bing_Imagery_Type style) {
  if (const auto* entry = kelvane::aerotile::FindImageryStyle(style)) {
    return std::string(entry->setName);
  }
  return "style " + std::to_string(static_cast<int>(style));
}

std::string StyleHelp() {
  std::string help;
  for (const kelvane::aerotile::ImageryStyle& style : kelvane::aerotile::kImageryStyles) {
    help += (help.empty() ? "" : ", ") + std::string(style.name);
  }
  return help;
}

}  // namespace aerotile::cli

namespace {

// The library's warning that the service cannot be reached; the tool folds it into its one
// line of failure.
std::wstring lastWarning;

}  // namespace

int main(int argc, char** argv) {
  using namespace aerotile::cli;
  kerr_SetMessageSink([](int level, const std::wstring& text) {
    if (level >= 2) {
      lastWarning = text;
    }
  });

  CLI::App app{"aerotile: Bing Maps imagery, locations and tiles from the command line"};
  app.require_subcommand(1);
  GlobalOptions global;
  app.add_option("--root", global.root, "REST root URL of the service (default: the public one)");
  app.add_option("--key", global.key, "Application key")->envname("AEROTILE_KEY");

  AddUrlCommands(app, global);
  AddServiceCommands(app, global);
  AddTileCommands(app, global);
#ifdef AEROTILE_HAVE_DECODE_COMMAND
  AddDecodeCommand(app);
#endif
#ifdef AEROTILE_HAVE_SERVE_COMMAND
  AddServeCommand(app);
#endif
#ifdef AEROTILE_HAVE_MOSAIC_COMMAND
  AddMosaicCommand(app, global);
#endif
#ifdef AEROTILE_HAVE_DEMO_COMMAND
  AddDemoCommand(app, global);
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (!lastWarning.empty()) {
      message = ktxt::narrow(lastWarning);
    }
    std::fflush(stdout);
    std::cerr << "aerotile: " << message << '\n';
    return 1;
  }
  return 0;
}
