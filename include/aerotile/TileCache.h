// A disk cache of map tiles, which a TileClient consults before it downloads a tile.
//
// Off unless a host opens one and hands it to a client. Each tile is kept in one file of the
// cache folder, named after a hash of everything that selects the tile's bytes: the imagery
// style and the resolved tile URL without its scheme, its subdomain and any "key" parameter
// (so the template's generation "g=", the culture "mkt=", "shading=" and the quadkey all
// count). The application key is never written into a file name or a file.
//
// Freshness follows the tile's answer: "Cache-Control: max-age=N" (less its "Age"), else
// "Expires" (counted from the answer's "Date"), else TileCacheOptions::defaultLifetime. The
// local clock is never compared with the service's dates, so a computer whose clock is off by
// hours keeps tiles for as long as the service said.
// "no-store" keeps the tile out of the cache; "no-cache" (and "Pragma: no-cache") stores it
// but revalidates it on every use. A tile past its lifetime is asked for again with
// "If-None-Match" (its ETag) and "If-Modified-Since" (its Last-Modified); a 304 answer keeps
// the cached bytes and renews their lifetime, a 200 answer replaces them. A tile is served
// from the cache without a request only while it is fresh. Beside the bytes a tile keeps its
// Content-Type and the service's "X-VE-" tile metadata, so TileAnswer::captureDates comes back
// with a cached tile too.
//
// Failed downloads are never stored, nor bodies that are no JPEG, PNG, GIF or WebP image (the
// login page of a hotel's Wi-Fi answers 200 too), nor the service's "no imagery" answers (the
// placeholder image marked "X-VE-Tile-Info: no-tile", or an empty body): such an answer is
// remembered as "no imagery" for TileCacheOptions::noImageryLifetime, during which the tile is
// refused with TileError kind NoImagery and no request.
//
// The folder holds at most about maxBytes of tiles: when a write takes it past that, the
// least recently used tiles (by the time a tile was last stored or served) are removed until
// it is back under 90% of the limit. Other processes' writes are counted when this one next
// looks at the whole folder, so with several writers the folder may briefly exceed the limit.
//
// Any number of threads and processes may share one folder. A tile is written to a temporary
// file that is renamed over the old one, so readers see the old or the new tile, whole. Every
// file starts with a header (magic, format version, lengths, times, and a checksum of the
// whole record); a file that is torn, foreign or of another version is ignored as if absent
// and replaced by the next download of that tile. Errors of the disk (a full disk, a folder
// that became read-only) never fail a download: the tile is then simply not cached.
#pragma once

#include <aerotile/Export.h>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvane::aerotile {

class TileCacheStore;
class TileCacheAccess;

// The default limit of a cache folder's size: 512 MiB, some 25 000 tiles of 20 kB.
inline constexpr std::uint64_t kDefaultTileCacheBytes = std::uint64_t{512} << 20;
// The lifetime of a tile whose answer gives none: one day.
inline constexpr std::chrono::seconds kDefaultTileLifetime{24 * 60 * 60};
// How long a "no imagery" answer is remembered: one hour.
inline constexpr std::chrono::seconds kDefaultNoImageryLifetime{60 * 60};

struct TileCacheOptions {
  // The cache folder; created when missing. Empty: DefaultTileCacheFolder().
  std::wstring folder;
  // The folder's size limit in bytes (file sizes); 0 stands for kDefaultTileCacheBytes.
  std::uint64_t maxBytes = kDefaultTileCacheBytes;
  // Lifetime of a tile whose answer has neither Cache-Control max-age nor Expires.
  std::chrono::seconds defaultLifetime = kDefaultTileLifetime;
  // How long a "no imagery" answer is remembered; 0 or less: never remembered.
  std::chrono::seconds noImageryLifetime = kDefaultNoImageryLifetime;
  // The time in force; empty for the system clock. Tests move it to age tiles. Called on every
  // thread that downloads, so it must be safe to call from several at once.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// What one TileCache object did since it was opened (this process only).
struct TileCacheStats {
  std::uint64_t hits = 0;           // fresh tiles served without a request
  std::uint64_t noImageryHits = 0;  // remembered "no imagery" answers served without a request
  std::uint64_t misses = 0;         // tiles absent (or unreadable) in the cache
  std::uint64_t revalidated = 0;    // stale tiles the service confirmed with 304
  std::uint64_t replaced = 0;       // stale tiles the service answered with new bytes
  std::uint64_t stored = 0;         // tiles written
  std::uint64_t notStored = 0;      // answers kept out by "no-store", or writes that failed
  std::uint64_t ignoredFiles = 0;   // torn, foreign or other-version files met on reading
  std::uint64_t evicted = 0;        // files removed for the size limit
};

class AEROTILE_API TileCache : private boost::noncopyable {
 public:
  // Opens (and creates when missing) the folder of `options`. Throws std::runtime_error naming
  // the folder when it cannot be created or is not a folder. Opening reads no tile; any
  // number of TileCache objects, in any processes, may use one folder at once.
  static boost::shared_ptr<TileCache> Open(const TileCacheOptions& options = {});

  // The folder in use, absolute.
  std::wstring Folder() const;
  // The options in force (folder and maxBytes filled in).
  const TileCacheOptions& Options() const;
  TileCacheStats Stats() const;

  // The bytes the cache's files take now (reads the folder).
  std::uint64_t SizeBytes() const;
  // Removes every tile and temporary file of the cache from the folder; files of other names
  // are left alone. Safe while other processes use the folder.
  void Clear();

  ~TileCache();

 private:
  explicit TileCache(const TileCacheOptions& options);
  friend class TileCacheAccess;
  boost::shared_ptr<TileCacheStore> store_;
};

// The folder used when none is given: "$XDG_CACHE_HOME/aerotile/tiles", else
// "$HOME/.cache/aerotile/tiles" (Unix); "%LOCALAPPDATA%\aerotile\tiles" (Windows). Throws
// std::runtime_error when none of these variables is set.
AEROTILE_API std::wstring DefaultTileCacheFolder();

}  // namespace kelvane::aerotile
