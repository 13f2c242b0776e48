// aerotile mosaic: the georeferenced picture of a box or a place, stitched from tiles by the
// library's mosaic (<aerotile/MosaicWriter.h>).
#include <aerotile/TileClient.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>

#include "CacheOption.h"
#include "GlobalOptions.h"
#include "MosaicFaces.h"

namespace aerotile::cli {

using namespace kelvane::aerotile;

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
    int quality = 85;
    unsigned int jobs = 8;
    std::uint64_t maxTiles = 4096;
    unsigned int retries = 3;
    bool allowMissing = false;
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
  command
      ->add_option("--format", options->format,
                   "auto (by the extension), gtiff (tiled GeoTIFF), cog (Cloud Optimized "
                   "GeoTIFF) or png (with world file and .aux.xml)")
      ->check(CLI::IsMember({"auto", "gtiff", "cog", "png"}))
      ->capture_default_str();
  command
      ->add_option("--compress", options->compress,
                   "GeoTIFF/COG compression: deflate (lossless), jpeg or none")
      ->check(CLI::IsMember({"deflate", "jpeg", "none"}))
      ->capture_default_str();
  command->add_option("--quality", options->quality, "JPEG quality for --compress jpeg")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  command->add_option("--jobs", options->jobs, "Parallel downloads")
      ->check(CLI::Range(1u, 64u))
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
  command->add_flag("-q,--quiet", options->quiet, "No progress");
  AddCacheOption(*command, options->cache);

  command->callback([options, &global, bbox, query, level, maxSize] {
    if (bbox->count() == 0 && query->count() == 0) {
      throw CLI::RequiredError("--bbox or --query");
    }
    if (query->count() > 0 && options->query.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw CLI::ValidationError("--query", "the query is empty");
    }
    if (level->count() == 0 && maxSize->count() == 0) {
      throw CLI::RequiredError("--level or --max-size");
    }
    const auto start = std::chrono::steady_clock::now();
    MosaicRequest request;
    request.style = ParseStyle(options->style);
    if (bbox->count() > 0) {
      request.box = ParseBox(options->bbox);
    }
    MosaicWriteOptions write;
    write.compressionThreads = kToolCompressionThreads;
    const std::map<std::string, MosaicFormat> formats = {{"auto", MosaicFormat::Auto},
                                                         {"gtiff", MosaicFormat::GeoTiff},
                                                         {"cog", MosaicFormat::Cog},
                                                         {"png", MosaicFormat::Png}};
    const std::map<std::string, MosaicCompression> compressions = {
        {"deflate", MosaicCompression::Deflate},
        {"jpeg", MosaicCompression::Jpeg},
        {"none", MosaicCompression::None}};
    write.format = formats.at(options->format);
    write.compression = compressions.at(options->compress);
    write.jpegQuality = options->quality;
    try {
      ResolveMosaicFormat(options->output, write);
    } catch (const MosaicError& e) {
      throw CLI::ValidationError("--output", e.what());
    }
    ApplyServiceOptions(global);
    const auto cache = OpenCache(options->cache);
    if (query->count() > 0) {
      std::string name;
      std::tie(request.box, name) = GeocodeBox(options->query);
      std::cout << "Place: " << name << std::setprecision(8) << " (west " << request.box.west
                << ", south " << request.box.south << ", east " << request.box.east << ", north "
                << request.box.north << ")\n";
    }
    request.level = level->count() > 0 ? options->level : 0;
    request.maxSize = options->maxSize;
    MosaicOptions mosaic;
    mosaic.jobs = options->jobs;
    mosaic.maxTiles = options->maxTiles;
    mosaic.retry.retries = options->retries;
    mosaic.allowMissing = options->allowMissing;
    if (cache) {
      mosaic.client = TileClient::Create();
      mosaic.client->SetCache(cache);
    }
    mosaic.progress =
        ProgressPrinter(std::cerr, options->quiet ? ProgressMode::Quiet : ProgressMode::Auto);
    const MosaicWritten written = RunMosaic(request, mosaic, options->output, write);
    PrintMosaic(written,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                std::cout);
    if (cache) {
      const TileCacheStats stats = cache->Stats();
      std::cout << "Cache: " << TileCount(stats.hits) << " fresh, " << stats.revalidated
                << " confirmed by the service (304), " << stats.stored << " stored, in "
                << ktxt::narrow(cache->Folder()) << '\n';
    }
  });
}

}  // namespace aerotile::cli
