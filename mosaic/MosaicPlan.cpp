// The geometry of a mosaic and its layout: which pixels and tiles, at which level, with which
// georeferencing and attribution.
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/Mosaic.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <ktxt/Text.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "mosaic/MosaicInternal.h"

namespace kelvane::aerotile {

namespace {

// Halves round away from zero, so 10.4 gives 10 and 10.5 gives 11. The cast needs a pixel that is
// not negative and fits 32 bits.
std::uint32_t RoundedPixel(double pixel) { return static_cast<std::uint32_t>(std::llround(pixel)); }

}  // namespace

// The switch has no default, so the return after it answers only for a value outside the
// enumerators listed here.
const char* ToString(MosaicErrorKind kind) {
  switch (kind) {
    case MosaicErrorKind::BadRequest:
      return "bad request";
    case MosaicErrorKind::TooManyTiles:
      return "too many tiles";
    case MosaicErrorKind::MissingTiles:
      return "missing tiles";
    case MosaicErrorKind::Cancelled:
      return "cancelled";
    case MosaicErrorKind::WriteFailed:
      return "write failed";
  }
  return "unknown";
}

MosaicError::MosaicError(MosaicErrorKind kind, const std::string& message, MosaicCounts counts)
    : std::runtime_error(message), kind_(kind), counts_(counts) {}
MosaicError::~MosaicError() = default;
// Exceptions may be copied while they are thrown or caught, so copying must not throw; the copy of
// std::runtime_error does not either.
MosaicError::MosaicError(const MosaicError&) noexcept = default;
MosaicError& MosaicError::operator=(const MosaicError&) noexcept = default;

// True for failures that can pass by themselves, false where the same request would meet the same
// answer. A kind not listed falls through to false, so a new one is not retried until it is added
// here.
bool IsWorthRetrying(ServiceErrorKind kind) {
  switch (kind) {
    case ServiceErrorKind::CannotConnect:
    case ServiceErrorKind::Throttled:
    case ServiceErrorKind::ServiceFailure:
      return true;
    case ServiceErrorKind::KeyRefused:
    case ServiceErrorKind::BadRequest:
    case ServiceErrorKind::NotFound:
    case ServiceErrorKind::UnreadableAnswer:
    case ServiceErrorKind::NoImagery:
    case ServiceErrorKind::OutOfRange:
    case ServiceErrorKind::CannotStore:
    case ServiceErrorKind::NotOffered:
      return false;
  }
  return false;
}

// Rounds each edge of the box to the nearest pixel instead of growing outwards: edges at 100.4 and
// 356.6 give left 100 and width 257. The result is at least one pixel each way. TilesCovering is
// called only for its checks; its range is dropped.
PixelWindow WindowOfBox(const GeoBox& box, unsigned int level) {
  CheckGeoBox(box);
  // TilesCovering checks the level.
  TilesCovering(box, level);
  const PixelXY northWest = LatLonToPixel(box.north, box.west, level);
  const PixelXY southEast = LatLonToPixel(box.south, box.east, level);
  const std::uint32_t size = MapSize(level);
  PixelWindow window;
  // Keeps the first pixel on the map when the box starts at its east or south edge: on a map 512
  // wide, an edge at 512 gives left 511.
  window.left = std::min(RoundedPixel(northWest.x), size - 1);
  window.top = std::min(RoundedPixel(northWest.y), size - 1);
  // The far edge is held at least one past the near one, so the unsigned subtraction cannot wrap
  // and two edges rounding to the same pixel still give width 1.
  window.width = std::max(RoundedPixel(southEast.x), window.left + 1) - window.left;
  window.height = std::max(RoundedPixel(southEast.y), window.top + 1) - window.top;
  return window;
}

// Gives an inclusive range. With 256-pixel tiles, left 200 and width 100 end at pixel 299, so
// columns 0 to 1; width 56 ends at pixel 255, so column 0 alone.
TileRange TilesOfWindow(const PixelWindow& window, unsigned int level) {
  const std::uint32_t lastTile = TileCountPerSide(level) - 1;
  // An empty window counts as one pixel; otherwise the "- 1" below would step before its start,
  // and wrap at 0.
  const std::uint64_t width = std::max<std::uint32_t>(window.width, 1);
  const std::uint64_t height = std::max<std::uint32_t>(window.height, 1);
  TileRange range;
  range.level = level;
  range.minX = std::min(window.left / kTileSize, lastTile);
  range.minY = std::min(window.top / kTileSize, lastTile);
  // The sum is taken in 64 bits because left plus width could wrap in 32, then held to the last
  // tile of the level.
  range.maxX = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((std::uint64_t{window.left} + width - 1) / kTileSize, lastTile));
  range.maxY = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((std::uint64_t{window.top} + height - 1) / kTileSize, lastTile));
  return range;
}

// The reverse of TilesOfWindow, for whole tiles: columns 2 to 3 give left 512 and width 512.
// Nothing is checked here, so the minimums must not exceed the maximums, or the subtraction wraps.
PixelWindow WindowOfTiles(const TileRange& tiles) {
  PixelWindow window;
  window.left = tiles.minX * kTileSize;
  window.top = tiles.minY * kTileSize;
  window.width = (tiles.maxX - tiles.minX + 1) * kTileSize;
  window.height = (tiles.maxY - tiles.minY + 1) * kTileSize;
  return window;
}

// Returns 0 when not even the lowest level fits, which the caller has to handle. A box about 300
// pixels wide at level 3 is about 600 at level 4 and 1200 at level 5, so a maxSize of 1000 gives
// 4.
unsigned int DeepestLevelFitting(const GeoBox& box, std::uint32_t maxSize, unsigned int deepest) {
  unsigned int best = 0;
  for (unsigned int level = kMinLevel; level <= std::min(deepest, kMaxLevel); ++level) {
    const PixelWindow window = WindowOfBox(box, level);
    // Both sides must fit. The window does not shrink as the level rises, so the first level too
    // large ends the search.
    if (window.width > maxSize || window.height > maxSize) {
      break;
    }
    best = level;
  }
  return best;
}

// Checks the request, places the window at a level, then fills in the georeferencing and credits
// from the client. A missing client is the caller's mistake and throws std::invalid_argument; a
// request that cannot be met throws MosaicError.
MosaicLayout PlanMosaic(const MosaicRequest& request, const MosaicOptions& options) {
  if (!options.client) {
    throw std::invalid_argument("kelvane::aerotile::PlanMosaic: no tile client");
  }
  const ImageryStyle* style = FindImageryStyle(request.style);
  if (style == nullptr) {
    throw MosaicError(MosaicErrorKind::BadRequest,
                      "unknown imagery style " + std::to_string(static_cast<int>(request.style)));
  }
  // A nonzero tile level selects the request by tiles; its box, level and maxSize are then not
  // read.
  const bool byTiles = request.tiles.level != 0;
  const TileRange& tiles = request.tiles;
  if (byTiles) {
    // The level is checked first because the number of tiles per side depends on it.
    if (tiles.level < kMinLevel || tiles.level > kMaxLevel) {
      throw MosaicError(MosaicErrorKind::BadRequest,
                        "level " + std::to_string(tiles.level) + " is outside 1 to 23");
    }
    const std::uint32_t side = TileCountPerSide(tiles.level);
    // Reversed ranges are refused here because WindowOfTiles relies on their order.
    if (tiles.minX > tiles.maxX || tiles.minY > tiles.maxY || tiles.maxX >= side ||
        tiles.maxY >= side) {
      throw MosaicError(MosaicErrorKind::BadRequest,
                        "tiles " + std::to_string(tiles.minX) + "-" + std::to_string(tiles.maxX) +
                            " by " + std::to_string(tiles.minY) + "-" + std::to_string(tiles.maxY) +
                            " are not a range of level " + std::to_string(tiles.level) +
                            " (columns and rows 0 to " + std::to_string(side - 1) + ")");
    }
  } else {
    // Turned into a MosaicError so that a bad box reaches the caller as the same type as the other
    // bad requests.
    try {
      CheckGeoBox(request.box);
    } catch (const std::invalid_argument& e) {
      throw MosaicError(MosaicErrorKind::BadRequest, e.what());
    }
    // A line or a point has no pixels of its own; it is refused rather than drawn as one pixel.
    if (request.box.west == request.box.east || request.box.south == request.box.north) {
      throw MosaicError(MosaicErrorKind::BadRequest,
                        "the box has no area: its west and east, and its south and north, must "
                        "differ");
    }
    if (request.level == 0 && request.maxSize == 0) {
      throw MosaicError(MosaicErrorKind::BadRequest, "neither a level nor a maximum size");
    }
    if (request.level != 0 && (request.level < kMinLevel || request.level > kMaxLevel)) {
      throw MosaicError(MosaicErrorKind::BadRequest,
                        "level " + std::to_string(request.level) + " is outside 1 to 23");
    }
  }

  MosaicLayout layout;
  layout.style = request.style;
  // A level given or fixed by the tiles is checked for size before anything is requested.
  const auto place = [&](unsigned int level) {
    layout.level = level;
    layout.window = byTiles ? WindowOfTiles(tiles) : WindowOfBox(request.box, level);
    // Grows the window out to tile edges: left 200 and width 100 become left 0 and width 512. A
    // request by tiles already lies on them and stays as it is.
    if (request.wholeTiles) {
      layout.window = WindowOfTiles(TilesOfWindow(layout.window, level));
    }
    layout.tiles = byTiles ? tiles : TilesOfWindow(layout.window, level);
    layout.tileCount = layout.tiles.TileCount();
    // Exactly maxTiles is still allowed.
    if (layout.tileCount > options.maxTiles) {
      throw MosaicError(MosaicErrorKind::TooManyTiles,
                        "the mosaic needs " + std::to_string(layout.tileCount) +
                            " tiles at level " + std::to_string(level) + ", more than " +
                            std::to_string(options.maxTiles) +
                            "; choose a lower level or a smaller box");
    }
  };
  // 0 means the level is still to be chosen from maxSize; when both a level and maxSize are given,
  // the level wins.
  const unsigned int fixedLevel = byTiles ? tiles.level : request.level;
  if (fixedLevel != 0) {
    place(fixedLevel);
  }

  // The levels, copyright and providers are the client's, as Create() received them.
  const TileClient& client = *options.client;
  const LevelRange levels = client.Levels(request.style);
  // Deepest is settled first because std::clamp needs its lower bound not above its upper one, and
  // deepest is the upper bound for shallowest. Levels 0 to 30 from the client would become 1 to
  // 23.
  const unsigned int deepest = std::clamp(levels.max, kMinLevel, kMaxLevel);
  const unsigned int shallowest = std::clamp(levels.min, kMinLevel, deepest);
  if (fixedLevel == 0) {
    const unsigned int level = DeepestLevelFitting(request.box, request.maxSize, deepest);
    if (level == 0) {
      // Worked out again only to tell the user which size would have been enough.
      const PixelWindow coarsest = WindowOfBox(request.box, kMinLevel);
      throw MosaicError(MosaicErrorKind::BadRequest,
                        "the box does not fit in " + std::to_string(request.maxSize) +
                            " pixels at any level (level 1 needs " +
                            std::to_string(std::max(coarsest.width, coarsest.height)) + ")");
    }
    place(std::max(level, shallowest));
  } else if (fixedLevel > deepest || fixedLevel < shallowest) {
    // A level the caller fixed is refused when the service lacks it, not moved to the nearest one.
    throw MosaicError(MosaicErrorKind::BadRequest,
                      "level " + std::to_string(fixedLevel) + " is outside the levels " +
                          std::to_string(shallowest) + " to " + std::to_string(deepest) +
                          " that the service has for " + std::string(style->setName));
  }

  const double resolution = MercatorResolution(layout.level);
  const MercatorXY origin = PixelToMercator(layout.window.left, layout.window.top, layout.level);
  // GDAL's order: left x, pixel width, rotation, top y, rotation, pixel height. The height is
  // negative because rows run south while y grows north. The origin is that of the rounded window,
  // not of the box asked for.
  layout.geoTransform = {origin.x, resolution, 0.0, origin.y, 0.0, -resolution};
  // In the order west, south, east, north: with a top of 1000, a resolution of 2 and 300 rows, the
  // south edge is 400.
  layout.extent = {origin.x, origin.y - resolution * layout.window.height,
                   origin.x + resolution * layout.window.width, origin.y};
  const ImageryMetadataResponse& metadata = client.Metadata(request.style);
  // Texts for people (and the file's metadata), so the key goes, should the service repeat it.
  const std::wstring key = ApplicationKey();
  layout.copyright = ktxt::narrow(RedactKey(metadata.copyright, key));
  // The providers whose coverage meets what the image shows.
  const LatLon northWest = PixelToLatLon(layout.window.left, layout.window.top, layout.level);
  const LatLon southEast =
      PixelToLatLon(std::uint64_t{layout.window.left} + layout.window.width,
                    std::uint64_t{layout.window.top} + layout.window.height, layout.level);
  // Built from the final window, so tiles added by wholeTiles count towards the providers
  // credited.
  const GeoBox shown{northWest.longitude, southEast.latitude, southEast.longitude,
                     northWest.latitude};
  for (const std::wstring& attribution : client.Attributions(request.style, shown, layout.level)) {
    layout.attributions.push_back(ktxt::narrow(RedactKey(attribution, key)));
  }
  return layout;
}

// Plans, allocates the whole image, then lets FetchMosaic fill it piece by piece. The options are
// copied so that a client made here serves both planning and fetching without changing the
// caller's.
MosaicResult BuildMosaic(const MosaicRequest& request, const MosaicOptions& options) {
  MosaicOptions withClient = options;
  if (!withClient.client) {
    withClient.client = mosaic::CreateClient(options);
  }
  // Every tile decoded: the result holds pixels only.
  withClient.takeEncoded = nullptr;
  MosaicResult result;
  result.layout = PlanMosaic(request, withClient);
  const std::uint32_t width = result.layout.window.width;
  // The size in 64 bits, whatever size_t is, and refused before any download when it cannot
  // be held: beyond what a vector may hold, or beyond 2^47 bytes, the address space that
  // 64-bit systems give a process (a larger request would only fail in the allocator, or
  // abort a sanitized build).
  const std::uint64_t bytes = std::uint64_t{width} * result.layout.window.height * 4;
  // Shared by the size check and a failed allocation, so both reach the caller as the same error.
  const auto cannotHold = [&] {
    return MosaicError(MosaicErrorKind::BadRequest,
                       "an image of " + std::to_string(width) + " x " +
                           std::to_string(result.layout.window.height) + " pixels (" +
                           std::to_string(bytes) +
                           " bytes) cannot be held in memory; write it to a file instead");
  };
  if (bytes > result.pixels.max_size() || bytes > PTRDIFF_MAX || bytes > (std::uint64_t{1} << 47)) {
    throw cannotHold();
  }
  // The check above has shown that the byte count fits, so the casts and offsets from here on lose
  // nothing.
  const std::size_t stride = std::size_t{width} * 4;
  try {
    result.pixels.resize(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    throw cannotHold();
  }
  // Taken after the resize, which may move the storage; the vector must not change size while
  // pieces are being written.
  unsigned char* const image = result.pixels.data();
  result.counts = FetchMosaic(result.layout, withClient, [&](const MosaicPiece& piece) {
    for (std::uint32_t row = 0; row < piece.height; ++row) {
      // Piece positions count from the window's corner. In an image 300 wide the stride is 1200,
      // so row 2 of a piece at top 10, left 5 starts at byte 12 * 1200 + 20 = 14420.
      unsigned char* out =
          image + (std::size_t{piece.top} + row) * stride + std::size_t{piece.left} * 4;
      // A piece without pixels is written as zeros, which is transparent black.
      if (piece.rgba == nullptr) {
        std::fill(out, out + std::size_t{piece.width} * 4, static_cast<unsigned char>(0));
      } else {
        // The source advances by the piece's own stride, which need not equal its width times 4;
        // only the piece's width is copied.
        std::copy(piece.rgba + row * piece.stride,
                  piece.rgba + row * piece.stride + std::size_t{piece.width} * 4, out);
      }
    }
  });
  return result;
}

}  // namespace kelvane::aerotile
