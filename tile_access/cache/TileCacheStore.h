// The tile cache's folder: records read, written, renewed and evicted (internal).
#pragma once

#include <aerotile/TileCache.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tile_access/cache/Freshness.h"
#include "tile_access/cache/TileCacheRecord.h"

namespace kelvane::aerotile {

// The cache key of a tile: the style's name and the tile's URL (UTF-8) without scheme, user
// information, fragment and "key" and "subscription-key" parameters, with every host label and path
// segment equal to `subdomain` written "{subdomain}" and the host in lower case. Empty when the URL
// is too long to be a key; such a tile is not cached.
//
// `secrets` are texts that must never reach a file (the application key, as given and as the
// URL carries it): every occurrence in the key, in any case, is written "{key}".
std::string TileCacheKeyOf(std::string_view style, std::string_view url, std::string_view subdomain,
                           const std::vector<std::string>& secrets = {});

// Whether `text` holds one of `secrets`, in any case.
bool HoldsSecret(std::string_view text, const std::vector<std::string>& secrets);

class TileCacheStore {
 public:
  // Fills in the folder (made absolute) and the size limit; creates the folder.
  explicit TileCacheStore(TileCacheOptions options);

  const TileCacheOptions& Options() const { return options_; }
  const std::filesystem::path& Folder() const { return folder_; }
  // The time in force, seconds since 1970 UTC.
  std::int64_t Now() const;

  enum class State {
    Absent,     // nothing usable: download
    Fresh,      // a tile to serve without a request
    Stale,      // a tile to revalidate
    NoImagery,  // a remembered "no imagery" answer still in force
  };
  struct Found {
    State state = State::Absent;
    TileCacheRecord record;
  };
  // Reads the record of `key`. A fresh tile counts as used for the eviction order. Only
  // regular files are read, and opening one never waits (a FIFO or a device put in the folder
  // is ignored). When `whole` is given, a tile whose bytes it refuses is removed and counted
  // as an ignored file: absent.
  Found Lookup(const std::string& key,
               const std::function<bool(std::string_view)>& whole = nullptr);

  // The request header lines that revalidate `record`; empty when it has no validator.
  static std::vector<std::string> ConditionalHeaders(const TileCacheRecord& record);

  // Keeps the body of a 200 answer as the tile of `key`, as the answer's headers allow.
  // Returns whether it was written.
  // Headers and validators holding one of `secrets` are not kept.
  bool StoreTile(const std::string& key, const HeaderList& headers, std::string body,
                 const std::vector<std::string>& secrets = {});
  // After a 304 for `record`: its lifetime renewed from the 304's headers (or, when they give
  // none, from the record's own), a new ETag or Last-Modified taken over, and written back.
  void Renew(TileCacheRecord record, const HeaderList& headers,
             const std::vector<std::string>& secrets = {});
  // Remembers that `key` has no imagery, for noImageryLifetime.
  void StoreNoImagery(const std::string& key);
  // Forgets `key` (a "no-store" answer for a tile the cache holds).
  void Remove(const std::string& key);

  void CountReplaced() { ++stats_.replaced; }
  void CountNotStored() { ++stats_.notStored; }
  TileCacheStats Stats() const;

  // The bytes taken by the cache's files.
  std::uint64_t SizeBytes() const;
  void Clear();
  // Evicts the least recently used tiles while the folder exceeds the limit.
  void Trim();

  // The file of `key`: FOLDER/hh/hhhhhhhhhhhhhhhh.tile, from a hash of the key.
  std::filesystem::path PathOf(const std::string& key) const;

 private:
  struct Counters {
    std::atomic<std::uint64_t> hits{0}, noImageryHits{0}, misses{0}, revalidated{0}, replaced{0},
        stored{0}, notStored{0}, ignoredFiles{0}, evicted{0};
  };
  struct FileEntry {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::filesystem::file_time_type used;
  };

  bool Write(const TileCacheRecord& record);
  // The cache's files; stale temporary files (a killed writer's) are removed on the way.
  std::vector<FileEntry> Scan(std::uint64_t& total) const;
  void TrimLocked();

  TileCacheOptions options_;
  std::filesystem::path folder_;
  Counters stats_;
  // The folder's size as this process believes it; negative until first looked at.
  std::atomic<std::int64_t> estimate_{-1};
  std::mutex trimMutex_;
};

// Reaches the store of a public TileCache.
class TileCacheAccess {
 public:
  static TileCacheStore& Store(TileCache& cache) { return *cache.store_; }
};

}  // namespace kelvane::aerotile
