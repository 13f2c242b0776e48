// aerotile mosaic: the georeferenced picture of a box or a place, stitched from tiles by the
// library's mosaic (<aerotile/MosaicWriter.h>).
#include <aerotile/TileClient.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CacheOption.h"
#include "GlobalOptions.h"
#include "MosaicFaces.h"

namespace aerotile::cli {

using namespace kelvane::aerotile;

// CLI11 writes the parsed values into one shared Options, because this function returns before
// parsing starts; the callback's copy of the pointer keeps them alive. The callback holds `global`
// by reference, so that object must outlive the parse. Checks on one option's value sit on the
// option itself, and checks across several options come first in the callback.
void AddMosaicCommand(CLI::App& app, GlobalOptions& global) {
  struct Options {
    std::string bbox;
    std::string query;
    unsigned int level = 0;
    std::uint32_t maxSize = 0;
    std::string style = "aerial";
    std::string output;
    std::string format = "auto";
    std::string compress = "deflate";
    int compressLevel = 0;
    // Read from the library's table, so the default shown in the help and the one used without
    // --quality cannot drift from it.
    int quality =
        kelvane::aerotile::FindMosaicCompression(kelvane::aerotile::MosaicCompression::Jpeg)
            ->defaultLevel;
    unsigned int jobs = 8;
    std::uint64_t maxTiles = 4096;
    unsigned int retries = 3;
    bool allowMissing = false;
    bool wholeTiles = false;
    bool quiet = false;
    CacheOption cache;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "mosaic", "Download, stitch and crop the tiles of a box into a georeferenced image");
  auto* bbox =
      command->add_option("--bbox", options->bbox, "The box WEST,SOUTH,EAST,NORTH in degrees");
  auto* query =
      command->add_option("--query", options->query, "A place; its box comes from the service");
  bbox->excludes(query);
  auto* level = command->add_option("--level", options->level, "Level of detail")
                    ->check(CLI::Range(kMinLevel, kMaxLevel));
  auto* maxSize = command
                      ->add_option("--max-size", options->maxSize,
                                   "Use the deepest level whose image fits PIXELS both ways")
                      ->check(CLI::PositiveNumber);
  level->excludes(maxSize);
  command->add_option("--style", options->style, StyleHelp())->capture_default_str();
  command->add_option("-o,--output", options->output, "OUT.tif (GeoTIFF) or OUT.png")->required();
  // Names and help from the library's tables of formats and compressions.
  std::vector<std::string> formatNames;
  std::string formatHelp = "Output format:";
  for (const MosaicFormatInfo& info : kMosaicFormats) {
    // The name is already in the list when its size is tested, so the first entry gets no comma:
    // formats a and b give "Output format: a (...), b (...)".
    formatNames.emplace_back(info.name);
    formatHelp += std::string(formatNames.size() > 1 ? "," : "") + " " + std::string(info.name) +
                  " (" + std::string(info.description) + ")";
  }
  formatHelp += "; a file named as another format is refused";
  std::vector<std::string> compressionNames;
  std::string compressionHelp = "GeoTIFF/COG compression:";
  std::string levelHelp = "The compression's level (0: its default):";
  for (const MosaicCompressionInfo& info : kMosaicCompressions) {
    compressionNames.emplace_back(info.name);
    compressionHelp += std::string(compressionNames.size() > 1 ? "," : "") + " " +
                       std::string(info.name) + " (" + std::string(info.description) + ")";
    // An entry whose minimum is 0 gets no range in the help, and JPEG is left out because
    // --quality sets its level. PNG is a format, not a compression of this table, so its range is
    // added by hand after the loop.
    if (info.minLevel != 0 && info.compression != MosaicCompression::Jpeg) {
      levelHelp += " " + std::string(info.name) + " " + std::to_string(info.minLevel) + " to " +
                   std::to_string(info.maxLevel) + ", default " +
                   std::to_string(info.defaultLevel) + ";";
    }
  }
  compressionHelp += "; a PNG is always deflated";
  levelHelp += " png 1 to 9";
  command->add_option("--format", options->format, formatHelp)
      ->check(CLI::IsMember(formatNames))
      ->capture_default_str();
  command->add_option("--compress", options->compress, compressionHelp)
      ->check(CLI::IsMember(compressionNames))
      ->capture_default_str();
  // No range is checked here, since the limits depend on the compression, which may come later on
  // the command line.
  command->add_option("--compress-level", options->compressLevel, levelHelp)->capture_default_str();
  const MosaicCompressionInfo& jpeg = *FindMosaicCompression(MosaicCompression::Jpeg);
  command->add_option("--quality", options->quality, "JPEG quality for --compress jpeg")
      ->check(CLI::Range(jpeg.minLevel, jpeg.maxLevel))
      ->capture_default_str();
  command->add_option("--jobs", options->jobs, "Parallel downloads")
      ->check(CLI::Range(1u, kelvane::aerotile::kMaxMosaicJobs))
      ->capture_default_str();
  command->add_option("--max-tiles", options->maxTiles, "Refuse mosaics of more tiles")
      ->capture_default_str();
  command
      ->add_option("--retries", options->retries,
                   "Further attempts at a tile whose failure may pass (no connection, "
                   "throttling, service errors)")
      ->check(CLI::Range(0u, 10u))
      ->capture_default_str();
  command->add_flag("--allow-missing", options->allowMissing,
                    "Write the image even when tiles are missing or have no imagery, leaving "
                    "them transparent (an alpha band)");
  command->add_flag("--whole-tiles", options->wholeTiles,
                    "Widen the box to the whole tiles under it; with --compress jpeg each "
                    "service JPEG tile becomes a block of the GeoTIFF as it came (no decode, no "
                    "re-encode, the service's pixels and quality)");
  command->add_flag("-q,--quiet", options->quiet, "No progress");
  AddCacheOption(*command, options->cache);

  // The four option pointers belong to the command. Their count() tells an option that was given
  // from one left at its default, which the values alone do not show.
  command->callback([options, &global, bbox, query, level, maxSize] {
    // excludes() above refuses both options together and this refuses neither, so exactly one
    // source of the box remains. The level and the maximum size are paired the same way.
    if (bbox->count() == 0 && query->count() == 0) {
      throw CLI::RequiredError("--bbox or --query");
    }
    if (query->count() > 0 && options->query.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw CLI::ValidationError("--query", "the query is empty");
    }
    if (level->count() == 0 && maxSize->count() == 0) {
      throw CLI::RequiredError("--level or --max-size");
    }
    // Taken before the place lookup, so the seconds in the report include it as well as the
    // downloads and the writing.
    const auto start = std::chrono::steady_clock::now();
    MosaicRequest request;
    request.style = ParseStyle(options->style);
    if (bbox->count() > 0) {
      request.box = ParseBox(options->bbox);
    }
    MosaicWriteOptions write;
    write.compressionThreads = kToolCompressionThreads;
    // The lookups are dereferenced without a null test because a name given on the command line
    // was checked against the same tables. CLI11 does not check defaults, so "auto" and "deflate"
    // must stay in those tables.
    write.format = FindMosaicFormat(options->format)->format;
    write.compression = FindMosaicCompression(options->compress)->compression;
    write.level = options->compressLevel;
    write.jpegQuality = options->quality;
    write.keepTileJpeg = options->wholeTiles;
    try {
      // Done before the cache is opened or the service is asked, so an output name that does not
      // suit the format costs no request and is reported as a usage error.
      ResolveMosaicFormat(options->output, write);
    } catch (const MosaicError& e) {
      throw CLI::ValidationError("--output", e.what());
    }
    ApplyServiceOptions(global);
    const auto cache = OpenCache(options->cache);
    if (query->count() > 0) {
      std::string name;
      // Fills the box that --bbox would have filled, so the rest of the callback need not know
      // where it came from. The precision counts significant digits here: 13.08834521 prints as
      // 13.088345.
      std::tie(request.box, name) = GeocodeBox(options->query);
      std::cout << "Place: " << name << std::setprecision(8) << " (west " << request.box.west
                << ", south " << request.box.south << ", east " << request.box.east << ", north "
                << request.box.north << ")\n";
    }
    // Only one of the two was given, and the other stays 0: --max-size 2000 leaves level 0 and
    // maxSize 2000, while --level 12 leaves maxSize 0.
    request.level = level->count() > 0 ? options->level : 0;
    request.maxSize = options->maxSize;
    request.wholeTiles = options->wholeTiles;
    MosaicOptions mosaic;
    mosaic.jobs = options->jobs;
    mosaic.maxTiles = options->maxTiles;
    mosaic.retry.retries = options->retries;
    mosaic.allowMissing = options->allowMissing;
    // A client is made here only to carry the cache; without one, mosaic.client keeps its default.
    if (cache) {
      mosaic.client = TileClient::Create();
      mosaic.client->SetCache(cache);
    }
    // Progress goes to standard error, which leaves standard output to the report. With --quiet
    // both printers are empty functions.
    mosaic.progress =
        ProgressPrinter(std::cerr, options->quiet ? ProgressMode::Quiet : ProgressMode::Auto);
    write.phaseProgress =
        PhasePrinter(std::cerr, options->quiet ? ProgressMode::Quiet : ProgressMode::Auto);
    // Failures leave by exception, so the report and the cache line below appear only for a mosaic
    // that was written.
    const MosaicWritten written = RunMosaic(request, mosaic, options->output, write);
    PrintMosaic(written,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                std::cout);
    // Read after the run, so the counts include this mosaic's tiles.
    if (cache) {
      const TileCacheStats stats = cache->Stats();
      std::cout << "Cache: " << TileCount(stats.hits) << " fresh, " << stats.revalidated
                << " confirmed by the service (304), " << stats.stored << " stored, in "
                << ktxt::narrow(cache->Folder()) << '\n';
    }
  });
}

}  // namespace aerotile::cli
