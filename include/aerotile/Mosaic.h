// The map of a box: every tile that covers it downloaded in parallel, decoded, stitched and
// cropped to the box, with the georeferencing of the result in EPSG:3857.
//
// The simple way in:
//
//   MosaicRequest request;
//   request.box = {6.6, 35.5, 18.5, 47.1};   // west, south, east, north in degrees
//   request.maxSize = 2048;                  // or request.level = 9
//   MosaicResult map = BuildMosaic(request, MosaicOptions{});
//   // map.pixels: map.layout.window.width x .height RGBA pixels, rows without gaps
//
// or, for a box too large to hold in memory, WriteMosaic (<aerotile/MosaicWriter.h>), which
// streams the tiles into a GeoTIFF as they arrive.
//
// A mosaic needs the library's settings (RestRootUrl, ApplicationKey) and a TileClient, which
// it creates when the options carry none. It downloads on `jobs` threads of its own, each with
// its own HTTP connection; everything the caller sees (the progress callback, the sink, the
// result, the exceptions) happens on the calling thread.
#pragma once

#include <aerotile/Export.h>
#include <aerotile/ImageryType.h>
#include <aerotile/ServiceError.h>
#include <aerotile/TileSystem.h>

#include <array>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane::aerotile {

class TileClient;

// A rectangle of global pixels at one level: columns [left, left + width), rows
// [top, top + height).
struct PixelWindow {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixels of `box` at `level`: each edge rounded to the nearest pixel edge, so every corner
// of the window lies within half a pixel of the box's corner; at least one pixel wide and
// high. The box is checked with CheckGeoBox (std::invalid_argument); a bad level throws
// std::out_of_range.
AEROTILE_API PixelWindow WindowOfBox(const GeoBox& box, unsigned int level);

// The tiles holding the pixels of a window, and the pixels of whole tiles.
AEROTILE_API TileRange TilesOfWindow(const PixelWindow& window, unsigned int level);
AEROTILE_API PixelWindow WindowOfTiles(const TileRange& tiles);

// The deepest level from 1 to `deepest` (at most 23) at which the window of `box` is at most
// `maxSize` pixels wide and high; 0 when not even level 1 fits.
AEROTILE_API unsigned int DeepestLevelFitting(const GeoBox& box, std::uint32_t maxSize,
                                              unsigned int deepest = kMaxLevel);

// What to map.
struct MosaicRequest {
  // The box in degrees: west, south, east, north. Latitudes within [-90, 90] and longitudes
  // within [-180, 180]; the part beyond the projection's +/-85.05112878 is left out.
  GeoBox box;
  // Instead of a box: whole tiles. Used when tiles.level is not 0; box, level and maxSize are
  // then ignored.
  TileRange tiles;
  // The level of detail, 1 to 23. When 0: the deepest level at which the image fits in
  // maxSize pixels both ways, and no deeper than the style's zoomMax.
  unsigned int level = 0;
  std::uint32_t maxSize = 0;
  Bing_Imagery_Type style = Aerial;
  // For a box: the window widened to the whole tiles under it, so that the image's 256 x 256
  // blocks are the service's tiles (the level is still chosen by the box's own size).
  bool wholeTiles = false;
};

// How failed tile downloads are tried again. Only failures that another attempt can mend are
// retried: no connection (CannotConnect), throttling (Throttled) and errors of the service
// (ServiceFailure, and a download that failed without saying why). A tile the service does not
// have (NotFound), a refused key (KeyRefused), a bad request (BadRequest), a level outside the
// style (OutOfRange) and a tile without imagery (NoImagery) are final at once.
//
// Throttling (a tile answered Throttled, other than 503, which is the service being unavailable
// and is retried tile by tile) is the service's word about the whole key, so the mosaic meets it
// as a whole: the first throttled tile makes every download wait once, for the Retry-After the
// service asked (or the longest backoff of the policy), cut to maxWaitMs, announced in the
// message log at level 1 ("throttled by the service, waiting 4 s"). Tiles whose requests were
// sent before that wait ended are tried again after it, without using up their retries. A tile
// throttled again after the wait ends the mosaic with that TileError (Throttled, "still
// throttled after waiting 4 s"), also with allowMissing; with retries 0 the first one does. So
// a throttled mosaic takes at most one wait of maxWaitMs and about two requests per job,
// however many tiles it has. A raised cancel flag ends the wait at once.
struct RetryPolicy {
  // Further attempts after the first.
  unsigned int retries = 3;
  // The wait before the first retry; it doubles for each further one.
  unsigned int backoffMs = 100;
  // No wait is longer than this, also not when the service asks for more (Retry-After).
  unsigned int maxWaitMs = 10000;

  // The same times as durations (the units of new API; the fields stay in milliseconds).
  std::chrono::milliseconds Backoff() const { return std::chrono::milliseconds(backoffMs); }
  std::chrono::milliseconds MaxWait() const { return std::chrono::milliseconds(maxWaitMs); }
};

// Whether RetryPolicy retries a failure of `kind`.
AEROTILE_API bool IsWorthRetrying(ServiceErrorKind kind);

// How far a mosaic is: tiles done (fetched + missing) of total.
struct MosaicProgress {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t fetched = 0;
  std::uint64_t missing = 0;
  std::uint64_t noImagery = 0;
};

// The most parallel downloads of a mosaic. Each holds at most about four copies of one tile
// on its way (TileDownloadOptions::maxBytes, 4 MiB), so whatever a server sends, a mosaic's
// downloads hold at most some 512 MiB at once, and some 1 MiB each with real tiles.
inline constexpr unsigned int kMaxMosaicJobs = 32;

// HTTP connections kept from one FetchMosaic to the next. Each worker of a mosaic takes one
// (or makes one) and gives it back when the mosaic ends, so a host that fetches many small
// mosaics one after another (a raster driver reading a window at a time) keeps its connections,
// and their TLS sessions, open instead of making new ones for every call. A connection is
// reused only by a mosaic with the same tile time-outs; at most 64 are kept. Any number of
// mosaics may share one, at once or one after another, from any thread.
class AEROTILE_API MosaicConnections {
 public:
  MosaicConnections();
  ~MosaicConnections();
  MosaicConnections(const MosaicConnections&) = delete;
  MosaicConnections& operator=(const MosaicConnections&) = delete;
  // The connections kept now (none in use).
  std::size_t Kept() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class MosaicConnectionsAccess;
};

struct MosaicOptions {
  // Parallel downloads, 1 to kMaxMosaicJobs (more are taken as that many), each on a thread
  // and HTTP connection of its own.
  unsigned int jobs = 8;
  RetryPolicy retry;
  // Missing tiles leave their pixels transparent (alpha 0) instead of failing the mosaic.
  bool allowMissing = false;
  // A mosaic of more tiles is refused before anything is downloaded.
  std::uint64_t maxTiles = 4096;
  // Each attempt at a tile gives up when no byte has come for tileStallMs, or after
  // tileDeadlineMs in all; a tile that timed out is tried once more at most. The HTTP layer's
  // own defaults (30 s and 120 s) suit one request, but would keep a mosaic against a server
  // that hangs busy for minutes. 0 (or more than the HTTP layer's) keeps the HTTP layer's.
  long tileStallMs = 10000;
  long tileDeadlineMs = 30000;
  // Called on the calling thread whenever tiles have finished (the counts include them), and
  // at least every 200 ms while tiles are being fetched. May be empty; may throw, which ends
  // the mosaic with that exception.
  std::function<void(const MosaicProgress&)> progress;
  // When set and it becomes true (from any thread, or a signal handler), the mosaic stops
  // within a fraction of a second (or when the downloads in flight end) and throws
  // MosaicError with kind Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // When set, it is offered the bytes of every downloaded tile that lies whole inside the
  // window, on the download threads (so it must be safe to call from several at once). A tile
  // it takes (true) is not decoded: it comes to the sink as those bytes (MosaicPiece::encoded).
  // MosaicWriter::TakesTileBytes is one.
  std::function<bool(const unsigned char* bytes, std::size_t size)> takeEncoded;
  // When true, an opaque decoded tile comes to the sink as 3-byte RGB pixels (MosaicPiece::rgb)
  // as the decoder gave them, instead of expanded to RGBA: for a sink that stores no alpha.
  bool rgbPieces = false;
  // The client to download through; when null, BuildMosaic and WriteMosaic create one.
  boost::shared_ptr<TileClient> client;
  // Connections to take and give back; when null, each worker makes its own for this mosaic.
  std::shared_ptr<MosaicConnections> connections;
};

// What a mosaic covers, decided before any tile is downloaded.
struct MosaicLayout {
  Bing_Imagery_Type style = Aerial;
  unsigned int level = 0;
  // The image: these global pixels of `level`.
  PixelWindow window;
  // The tiles under the window.
  TileRange tiles;
  std::uint64_t tileCount = 0;
  // GDAL's geotransform of the image in EPSG:3857 metres: x of the left edge, pixel width, 0,
  // y of the top edge, 0, minus the pixel height.
  std::array<double, 6> geoTransform{};
  MercatorBox extent;
  // The service's copyright text for the style, and the attributions of the imagery providers
  // whose coverage meets the box at the level (UTF-8). The service's terms ask that they be
  // shown with the imagery.
  std::string copyright;
  std::vector<std::string> attributions;
};

struct MosaicCounts {
  // Tiles in the image.
  std::uint64_t fetchedTiles = 0;
  // Tiles not in the image (transparent with allowMissing), of which noImageryTiles are tiles
  // for which the service has no imagery.
  std::uint64_t missingTiles = 0;
  std::uint64_t noImageryTiles = 0;
};

struct MosaicResult {
  MosaicLayout layout;
  MosaicCounts counts;
  // layout.window.height rows of layout.window.width pixels, each red, green, blue, alpha;
  // alpha is 255 where a tile arrived and 0 where one is missing.
  std::vector<unsigned char> pixels;
};

// A finished rectangle of the image, handed to a MosaicSink: `height` rows of `width` RGBA
// pixels at column `left`, row `top` of the image, rows `stride` bytes apart. `rgba` is null
// for the pixels of a missing tile, which are transparent, and for a whole tile that
// MosaicOptions::takeEncoded took, whose downloaded bytes are `encoded` (`encodedSize` bytes).
// With MosaicOptions::rgbPieces, an opaque tile's pixels are `rgb` instead (3 bytes a pixel,
// rows `stride` bytes apart), and `rgba` is null; a tile with transparent pixels (one drawn
// over another) still comes as `rgba`.
struct MosaicPiece {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const unsigned char* rgba = nullptr;
  std::size_t stride = 0;
  const unsigned char* encoded = nullptr;
  std::size_t encodedSize = 0;
  const unsigned char* rgb = nullptr;
};
using MosaicSink = std::function<void(const MosaicPiece&)>;

enum class MosaicErrorKind {
  BadRequest,    // a box, tile range, level or size that cannot be mapped
  TooManyTiles,  // more tiles than MosaicOptions::maxTiles
  MissingTiles,  // tiles missing after the retries, without allowMissing
  Cancelled,     // the cancellation flag was raised
  WriteFailed,   // an output file could not be written
};

// A short English name of `kind`, e.g. "too many tiles" (as ToString(ServiceErrorKind)).
AEROTILE_API const char* ToString(MosaicErrorKind kind);

// A mosaic that was refused or failed. Failures of the service's metadata requests pass out as
// the library's RestError instead; failures of single tiles are counted, not thrown, except a
// service that goes on throttling the mosaic, whose TileError ends it (see RetryPolicy).
class AEROTILE_API MosaicError : public std::runtime_error {
 public:
  MosaicError(MosaicErrorKind kind, const std::string& message, MosaicCounts counts = {});
  ~MosaicError() override;
  MosaicError(const MosaicError&) noexcept;
  MosaicError& operator=(const MosaicError&) noexcept;
  MosaicErrorKind Kind() const noexcept { return kind_; }
  // For MissingTiles: how many were fetched and how many are missing.
  const MosaicCounts& Counts() const noexcept { return counts_; }

 private:
  MosaicErrorKind kind_;
  MosaicCounts counts_;
};

// Decides the layout of `request` without downloading a tile: checks the box (BadRequest),
// picks the level, refuses more than options.maxTiles tiles (TooManyTiles) and a level outside
// the style's zoom range, and reads the copyright and attributions from options.client, which
// must not be null (std::invalid_argument).
AEROTILE_API MosaicLayout PlanMosaic(const MosaicRequest& request, const MosaicOptions& options);

// Downloads and decodes the tiles of `layout` through options.client and hands each finished
// piece of the image to `sink` (on the calling thread, every pixel once, in no fixed order;
// transparent pieces for missing tiles). The tiles are taken in bands of at most 16 columns,
// and no more than a few per job are decoded ahead of the sink, so memory stays bounded for
// any size of box. Returns the counts; throws MosaicError (MissingTiles when tiles are missing
// and options.allowMissing is false, after all tiles were tried; Cancelled), and passes out
// what the sink throws, after the downloads in flight have ended.
AEROTILE_API MosaicCounts FetchMosaic(const MosaicLayout& layout, const MosaicOptions& options,
                                      const MosaicSink& sink);

// PlanMosaic and FetchMosaic into memory (creating a client when options.client is null). An
// image whose bytes (width x height x 4, counted in 64 bits) cannot be held is refused with
// MosaicError (BadRequest) before any tile is downloaded.
AEROTILE_API MosaicResult BuildMosaic(const MosaicRequest& request, const MosaicOptions& options);

}  // namespace kelvane::aerotile
