// aerotile mosaic: the georeferenced picture of a box or a place, stitched from tiles.
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <ktxt/Text.h>

#include <CLI/CLI.hpp>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "GlobalOptions.h"
#include "Mosaic.h"

namespace aerotile::cli {
namespace {

using namespace kelvane::aerotile;

GeoBox ParseBox(const std::string& text) {
  std::istringstream in(text);
  double values[4] = {};
  char comma = 0;
  in >> values[0];
  for (int i = 1; i < 4 && in; ++i) {
    in >> comma >> values[i];
    if (comma != ',') {
      in.setstate(std::ios::failbit);
    }
  }
  if (!in || !(in >> std::ws).eof()) {
    throw CLI::ValidationError("--bbox",
                               "expected WEST,SOUTH,EAST,NORTH in degrees, got '" + text + "'");
  }
  GeoBox box{values[0], values[1], values[2], values[3]};
  if (box.south > box.north) {
    throw CLI::ValidationError("--bbox", "south is above north in '" + text + "'");
  }
  if (box.west > box.east) {
    throw CLI::ValidationError("--bbox",
                               "west is east of east in '" + text +
                                   "'; a box across the antimeridian must be split into two");
  }
  return box;
}

}  // namespace

void PrintReport(const MosaicReport& report, Bing_Imagery_Type style, std::ostream& out) {
  out << "Mosaic: " << report.window.width << " x " << report.window.height << " pixels, style "
      << StyleName(style) << ", level " << report.level << ", " << report.tileCount
      << " tiles (columns " << report.tiles.minX << "-" << report.tiles.maxX << ", rows "
      << report.tiles.minY << "-" << report.tiles.maxY << ")";
  if (report.missingTiles > 0) {
    out << ", " << report.missingTiles << " missing (transparent)";
  }
  out << ", " << std::fixed << std::setprecision(2) << report.seconds << " s (tiles "
      << report.tileSeconds << " s, writing " << report.writeSeconds << " s)\n";
  out << std::setprecision(2) << "Extent: EPSG:3857 " << report.extent.minX << ", "
      << report.extent.minY << " to " << report.extent.maxX << ", " << report.extent.maxY << " m\n";
  out << "Wrote: " << report.output;
  if (!report.worldFile.empty()) {
    out << " (world file " << report.worldFile << ", projection in " << report.output
        << ".aux.xml)";
  }
  out << '\n';
  out << "Imagery: " << (report.copyright.empty() ? "(no copyright text)" : report.copyright)
      << '\n';
  out.unsetf(std::ios::floatfield);
}

void AddMosaicCommand(CLI::App& app, GlobalOptions& global) {
  struct Options {
    std::string bbox;
    std::string query;
    unsigned int level = 0;
    std::uint32_t maxSize = 0;
    std::string style = "aerial";
    std::string output;
    unsigned int jobs = 8;
    std::uint64_t maxTiles = 4096;
    unsigned int retries = 3;
    bool allowMissing = false;
    bool quiet = false;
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
  command->add_option("--style", options->style, "aerial, aerial-labels or road")
      ->capture_default_str();
  command->add_option("-o,--output", options->output, "OUT.tif (GeoTIFF) or OUT.png")->required();
  command->add_option("--jobs", options->jobs, "Parallel downloads")
      ->check(CLI::Range(1u, 64u))
      ->capture_default_str();
  command->add_option("--max-tiles", options->maxTiles, "Refuse mosaics of more tiles")
      ->capture_default_str();
  command->add_option("--retries", options->retries, "Further attempts at a failed tile")
      ->check(CLI::Range(0u, 10u))
      ->capture_default_str();
  command->add_flag("--allow-missing", options->allowMissing,
                    "Write the image even when tiles are missing, leaving them transparent");
  command->add_flag("-q,--quiet", options->quiet, "No progress");

  command->callback([options, &global, bbox, query, level, maxSize] {
    if (bbox->count() == 0 && query->count() == 0) {
      throw CLI::RequiredError("--bbox or --query");
    }
    if (level->count() == 0 && maxSize->count() == 0) {
      throw CLI::RequiredError("--level or --max-size");
    }
    MosaicRequest request;
    request.style = ParseStyle(options->style);
    GeoBox box;
    if (bbox->count() > 0) {
      box = ParseBox(options->bbox);
    }
    ApplyGlobalOptions(global);
    if (query->count() > 0) {
      std::string name;
      std::tie(box, name) = GeocodeBox(options->query);
      std::cout << "Place: " << name << std::setprecision(8) << " (west " << box.west << ", south "
                << box.south << ", east " << box.east << ", north " << box.north << ")\n";
    }
    request.box = box;
    request.level = level->count() > 0 ? options->level : 0;
    request.maxSize = options->maxSize;
    request.output = options->output;
    request.jobs = options->jobs;
    request.maxTiles = options->maxTiles;
    request.retries = options->retries;
    request.allowMissing = options->allowMissing;
    request.progress = options->quiet ? ProgressMode::Quiet : ProgressMode::Auto;
    const MosaicReport report = BuildMosaic(request, std::cerr);
    PrintReport(report, request.style, std::cout);
  });
}

}  // namespace aerotile::cli
