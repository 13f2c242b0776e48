// The mosaic of a box: every covering tile downloaded, decoded, stitched, cropped to the box
// and written as a georeferenced image (the engine of "aerotile mosaic" and "aerotile demo").
#pragma once

#include <aerotile/ImageryType.h>
#include <aerotile/TileSystem.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

namespace kelvane::aerotile {
class TileClient;
}

namespace aerotile::cli {

// A rectangle of global pixels at one level: columns [left, left + width), rows
// [top, top + height).
struct PixelWindow {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixels of `box` at `level`: each edge rounded to the nearest pixel edge, so every corner
// of the window lies within half a pixel of the box's corner. At least one pixel wide and
// high. Throws std::invalid_argument for a box across the antimeridian or upside down.
PixelWindow WindowOfBox(const kelvane::aerotile::GeoBox& box, unsigned int level);

// The tiles holding the pixels of a window.
kelvane::aerotile::TileRange TilesOfWindow(const PixelWindow& window, unsigned int level);

// The deepest level from 1 to `deepest` (at most 23) at which the window of `box` is at most
// `maxSize` pixels wide and high. Throws RuntimeFailure when not even level 1 fits.
unsigned int DeepestLevelFitting(const kelvane::aerotile::GeoBox& box, std::uint32_t maxSize,
                                 unsigned int deepest = kelvane::aerotile::kMaxLevel);

enum class ProgressMode {
  Auto,   // a bar when the progress stream is standard error on a terminal, else Lines
  Bar,    // one line redrawn: tiles done / total, rate, time left
  Lines,  // a line at every 10 %
  Quiet   // nothing
};

struct MosaicRequest {
  kelvane::aerotile::GeoBox box;
  // The level of detail; when 0, the deepest level at which the image fits in maxSize pixels
  // both ways, no deeper than the style's zoomMax.
  unsigned int level = 0;
  std::uint32_t maxSize = 0;
  kelvane::aerotile::Bing_Imagery_Type style = kelvane::aerotile::Aerial;
  // Ends in ".tif"/".tiff" (GeoTIFF) or ".png" (PNG with a ".pgw" world file and an
  // ".aux.xml" carrying the projection), in any case.
  std::string output;
  // Parallel downloads, each worker with an HTTP manager of its own (1 to 64).
  unsigned int jobs = 8;
  // More tiles than this are refused before anything is downloaded.
  std::uint64_t maxTiles = 4096;
  // Further attempts at a tile whose download or decode failed, after waits of backoffMs,
  // 2 x backoffMs, 4 x backoffMs, ...
  unsigned int retries = 3;
  unsigned int backoffMs = 100;
  // Write the image even when tiles are missing, with an alpha band that leaves them
  // transparent; otherwise missing tiles make BuildMosaic throw and write nothing.
  bool allowMissing = false;
  ProgressMode progress = ProgressMode::Auto;
  // The client to download through; when null, BuildMosaic creates one.
  boost::shared_ptr<kelvane::aerotile::TileClient> client;
};

struct MosaicReport {
  unsigned int level = 0;
  PixelWindow window;
  kelvane::aerotile::TileRange tiles;
  std::uint64_t tileCount = 0;
  std::uint64_t missingTiles = 0;
  // The service's copyright text for the style, as written into the file's metadata.
  std::string copyright;
  // The files written: the image and, for a PNG, its world file.
  std::string output;
  std::string worldFile;
  // Extent of the image in EPSG:3857 metres.
  kelvane::aerotile::MercatorBox extent;
  // Wall-clock time of the whole mosaic, of downloading and decoding the tiles, and of writing.
  double seconds = 0.0;
  double tileSeconds = 0.0;
  double writeSeconds = 0.0;
};

// The box of the first place the service finds for `query` (its west, south, east, north),
// and the place's name. Throws RuntimeFailure when the service finds nothing.
std::pair<kelvane::aerotile::GeoBox, std::string> GeocodeBox(const std::string& query);

// What the imagery metadata of a style says beyond the tile client's needs: the copyright text
// of the answer's envelope ("copyright") and the zoom range of its first resource.
struct StyleInfo {
  std::string copyright;
  int zoomMin = 0;
  int zoomMax = 0;
};
StyleInfo FetchStyleInfo(kelvane::aerotile::Bing_Imagery_Type style);

// Builds the mosaic of `request` and writes it. Nothing is requested from the service before a
// mosaic of too many tiles at a given level is refused. Uses the library's settings (root and key).
// Progress goes to `progress`. Throws RuntimeFailure for a request it refuses (too many tiles,
// a bad output name, a level outside 1 to 23), for missing tiles without allowMissing (the
// message says how many), and when the file cannot be written; the exceptions of the service
// requests pass through.
MosaicReport BuildMosaic(const MosaicRequest& request, std::ostream& progress);

// What a mosaic became, in a few lines for a person (MosaicCommand.cpp).
void PrintReport(const MosaicReport& report, kelvane::aerotile::Bing_Imagery_Type style,
                 std::ostream& out);

}  // namespace aerotile::cli
