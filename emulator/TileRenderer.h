// Draws and caches the emulator's map tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace aerotile::emulator {

// Overlay: the roads, boundaries and labels of AerialWithLabels alone, on a transparent
// background (an RGBA PNG), for the Azure Maps hybrid tileset.
enum class TileStyle { Aerial = 0, AerialWithLabels = 1, Road = 2, Overlay = 3 };

constexpr int kMaxTileLevel = 21;
// The deepest level drawn at all (Azure Maps' road tilesets go to 22).
constexpr int kMaxDrawnLevel = 22;

struct TileAddress {
  int level = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// Parses a quadkey of 1 to kMaxTileLevel digits "0" to "3"; false for anything else.
bool ParseQuadkey(std::string_view quadkey, TileAddress& address);

// The quadkey of a tile (x contributes 1, y contributes 2, coarsest level first).
std::string Quadkey(const TileAddress& address);

// Web Mercator: the tile that holds a point at a level (latitude clamped to the map).
TileAddress TileAt(double latitude, double longitude, int level);

// A tile's bytes and its validator (a quoted digest of the bytes), made once per rendering.
struct EncodedTile {
  std::string bytes;
  std::string etag;
};

// The validator of `bytes`: "\"" + 16 hex digits + "\"".
std::string EntityTag(std::string_view bytes);

class TileRenderer {
 public:
  // cacheBytes bounds the memory the cached tiles take. Unless `smooth`, the aerial styles
  // carry texture, fields, towns and ragged coasts finer than the Earth picture, so that they
  // look and compress like photographs (a JPEG of 10 to 15 KB over land at city scale); smooth
  // tiles are the picture alone, resampled.
  explicit TileRenderer(std::string imageryPath, bool smooth = false,
                        std::size_t cacheBytes = 64u << 20);
  ~TileRenderer();
  TileRenderer(const TileRenderer&) = delete;
  TileRenderer& operator=(const TileRenderer&) = delete;

  // The encoded tile: JPEG for Aerial and AerialWithLabels, PNG for Road. Thread-safe; the
  // same tile always yields the same bytes. Throws std::invalid_argument for a bad quadkey,
  // std::runtime_error when encoding fails.
  std::shared_ptr<const EncodedTile> Tile(TileStyle style, std::string_view quadkey);
  // The same by address, for levels 0 to kMaxDrawnLevel; std::invalid_argument outside.
  std::shared_ptr<const EncodedTile> Tile(TileStyle style, const TileAddress& address);

  // Whether the imagery file could be read (false: the procedural picture is used).
  bool UsesImagery();

  // Whether the picture is open water at each of a 16 x 16 grid of points over the tile.
  bool AllWater(const TileAddress& address);

  // The picture of a tile without imagery, as the service's "no photo" one: a camera on grey,
  // a baseline JPEG of 256 x 256. The same bytes every time.
  std::shared_ptr<const EncodedTile> Placeholder();

 private:
  struct Source;
  const Source& LoadSource();
  std::string Render(TileStyle style, const TileAddress& address);

  std::string imageryPath_;
  bool smooth_ = false;
  std::once_flag sourceOnce_;
  std::once_flag placeholderOnce_;
  std::shared_ptr<const EncodedTile> placeholder_;
  std::unique_ptr<Source> source_;

  std::mutex cacheMutex_;
  std::size_t cacheLimit_;
  std::size_t cacheBytes_ = 0;
  using Entry = std::pair<std::string, std::shared_ptr<const EncodedTile>>;
  std::list<Entry> lru_;  // most recently used first
  std::map<std::string, std::list<Entry>::iterator, std::less<>> index_;
};

}  // namespace aerotile::emulator
