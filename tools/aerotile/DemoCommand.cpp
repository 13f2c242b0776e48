// aerotile demo: the whole job in one command, against the emulator in this process (or the
// real service with --service): geocode a place, show the imagery metadata, and write its
// aerial and road mosaics as demo-aerial.png and demo-road.png in the current folder.
#include <aerotile/RestRequest.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>

#include "CacheOption.h"
#include "GlobalOptions.h"
#include "MosaicFaces.h"
#include "emulator/Emulator.h"

namespace aerotile::cli {

using namespace kelvane::aerotile;

namespace {

// The key the demo gives its emulator, which then refuses every other key.
constexpr const char* kDemoKey = "aerotile-demo-key";

// Sends one metadata request per call and prints two lines. The service's strings go through
// Printable, since they may hold control characters that a terminal would act on.
void ShowMetadata(Bing_Imagery_Type style) {
  ImageryMetadataRequest request(style);
  const ImageryMetadataResponse metadata = request.SendRequestToServer();
  // std::left stays set on the stream, so std::right restores the alignment after the name.
  // std::setw covers only the next item, so an empty string padded to the same 17 columns indents
  // the second line under the URL.
  std::cout << "  " << std::left << std::setw(17) << StyleName(style) << std::right
            << Printable(metadata.imageUrl) << "\n"
            << "  " << std::setw(17) << "" << metadata.imageWidth << " x " << metadata.imageHeight
            << " pixels, levels " << metadata.zoomMin << " to " << metadata.zoomMax
            << ", subdomains";
  for (const std::wstring& subdomain : metadata.imageUrlSubdomains) {
    std::cout << ' ' << Printable(subdomain);
  }
  std::cout << '\n';
}

}  // namespace

void AddDemoCommand(CLI::App& app, GlobalOptions& global) {
  struct Options {
    std::string place = "Italy";
    std::uint32_t maxSize = 1024;
    bool service = false;
    bool quiet = false;
    CacheOption cache;
  };
  // Shared ownership, because the options must outlive this function: CLI11 writes into them while
  // parsing, and the callback's copy of the pointer reads them afterwards. `global` is captured by
  // reference, so the caller must keep it alive until the callback has run.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "demo",
      "Start the emulator, geocode a place and write its aerial and road mosaics "
      "(demo-aerial.png, demo-road.png) into the current folder");
  command->add_option("--place", options->place, "The place to show")->capture_default_str();
  command->add_option("--max-size", options->maxSize, "Largest width or height in pixels")
      ->check(CLI::Range(64u, 8192u))
      ->capture_default_str();
  command->add_flag("--service", options->service,
                    "Use the service that --root and --key (or AEROTILE_KEY) name instead of "
                    "the emulator");
  command->add_flag("-q,--quiet", options->quiet, "No progress");
  AddCacheOption(*command, options->cache);

  command->callback([options, &global] {
    // Opened before anything else, so a cache folder that cannot be used ends the command before
    // an emulator starts or a request is sent.
    const auto cache = OpenCache(options->cache);
    // Stays empty with --service. Declared at callback scope because the emulator has to answer
    // every request below, down to the last tile.
    std::optional<emulator::Emulator> local;
    if (options->service) {
      ApplyServiceOptions(global);
      std::cout << "Service: "
                << (Service() == MapService::Azure ? AzureMapsUrl() : ktxt::narrow(RestRootUrl()))
                << '\n';
    } else {
      emulator::Options emulatorOptions;
      emulatorOptions.key = kDemoKey;
      local.emplace(emulatorOptions);
      local->Start();
      // The emulator answers both services; --service (or AEROTILE_SERVICE) picks one.
      if (const auto service = ParseMapService(global.service)) {
        SetService(*service);
      }
      // Both roots and the key are set whichever service was picked, so the requests below reach
      // the emulator in this process even where --root or --key named something else.
      SetRestRootUrl(ktxt::twiden(local->Root()));
      SetAzureMapsUrl(local->AzureRoot());
      SetApplicationKey(ktxt::twiden(kDemoKey));
      std::cout << "Started the service emulator at "
                << (Service() == MapService::Azure ? local->AzureRoot() : local->Root()) << " (key "
                << kDemoKey << ", imagery "
                << (local->UsesImagery() ? "from " + emulatorOptions.imagery
                                         : std::string("procedural"))
                << ")\n";
    }

    // A place that is not found throws here, before any metadata or tile is requested. The
    // precision counts significant digits, not decimals: 12.3456789 prints as 12.345679.
    const auto [box, name] = GeocodeBox(options->place);
    std::cout << std::setprecision(8) << "Geocoded '" << options->place << "': " << name
              << ", box west " << box.west << ", south " << box.south << ", east " << box.east
              << ", north " << box.north << '\n';

    std::cout << "Imagery metadata:\n";
    for (Bing_Imagery_Type style : {Aerial, AerialWithLabels, Road}) {
      ShowMetadata(style);
    }

    MosaicRequest request;
    request.box = box;
    request.maxSize = options->maxSize;
    MosaicOptions mosaic;
    // One client serves both mosaics, and so does the cache set on it; `cache` is an empty pointer
    // when --cache was not given.
    mosaic.client = TileClient::Create();
    mosaic.client->SetCache(cache);
    std::cout << "Mosaics at the deepest level at which the place fits in " << options->maxSize
              << " x " << options->maxSize << " pixels:\n";

    const std::filesystem::path folder = std::filesystem::current_path();
    // std::pair deduces const char* for both names. The literals are arrays of different lengths,
    // but the braced list needs elements of one type.
    for (const auto& [style, file] :
         {std::pair{Aerial, "demo-aerial.png"}, std::pair{Road, "demo-road.png"}}) {
      const auto start = std::chrono::steady_clock::now();
      request.style = style;
      // Progress goes to standard error, which keeps it out of redirected results. Each mosaic
      // gets a printer of its own.
      mosaic.progress =
          ProgressPrinter(std::cerr, options->quiet ? ProgressMode::Quiet : ProgressMode::Auto);
      std::cout << '\n';
      MosaicWriteOptions write;
      write.compressionThreads = kToolCompressionThreads;
      // The mosaics run one after the other, and an exception from the aerial one leaves the road
      // one untried.
      const MosaicWritten written = RunMosaic(request, mosaic, (folder / file).string(), write);
      PrintMosaic(written,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  std::cout);
    }
    std::cout << "\nOpen them in any image viewer, or check the georeferencing with\n"
              << "  gdalinfo " << (folder / "demo-aerial.png").string() << '\n';
    // Reached only when both mosaics succeeded; after an exception the emulator is left to its
    // destructor.
    if (local) {
      local->Stop();
    }
  });
}

}  // namespace aerotile::cli
