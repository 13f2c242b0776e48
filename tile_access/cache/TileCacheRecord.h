// The file format of one cached tile: a fixed header, then the key, the validators and the
// body, all in one file so that one rename replaces all of it.
//
//   offset size
//        0    8  magic "\x89" "ATC" "\r\n\x1a\n" (text-mode and 7-bit mangling break it)
//        8    2  format version, 1
//       10    2  kind: 1 a tile, 2 a remembered "no imagery" answer (no body)
//       12    4  flags: bit 0, the answer gave its own lifetime; other bits 0
//       16    8  storedAt: when the answer arrived, seconds since 1970 UTC
//       24    8  expiresAt: the record is fresh while the time is before this
//       32    8  lifetime: the answer's own lifetime in seconds, for a 304 that gives none
//       40    4  key length        44  4  ETag length       48  4  Last-Modified length
//       52    4  length of the kept headers ("Name: value\n" lines)
//       56    8  body length
//       64    8  checksum of bytes 0-63 and of everything after the header
//       72       key, ETag, Last-Modified, kept headers, body
//
// Integers are little-endian. A file is a record only when every check holds: magic, version,
// kind, flags, each length within its limit, the lengths adding up to the file's size, and the
// checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::aerotile {

inline constexpr std::size_t kRecordHeaderBytes = 72;
inline constexpr std::size_t kMaxRecordKeyBytes = 8 << 10;
inline constexpr std::size_t kMaxRecordValidatorBytes = 1 << 10;
inline constexpr std::size_t kMaxRecordHeaderLinesBytes = 4 << 10;
inline constexpr std::size_t kMaxRecordBodyBytes = std::size_t{64} << 20;

struct TileCacheRecord {
  enum class Kind : std::uint16_t { Tile = 1, NoImagery = 2 };
  Kind kind = Kind::Tile;
  bool explicitLifetime = false;
  std::int64_t storedAt = 0;
  std::int64_t expiresAt = 0;
  std::int64_t lifetime = 0;
  std::string key;
  std::string etag;
  std::string lastModified;
  // Headers of the answer worth giving back with the tile (e.g. its capture dates); names and
  // values without control characters.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The file's bytes. The caller keeps every length within its limit.
std::string EncodeRecord(const TileCacheRecord& record);

// The record in `bytes`, or nothing when they are not one whole record of this version.
std::optional<TileCacheRecord> DecodeRecord(std::string_view bytes);

// A 64-bit hash of `bytes` (not cryptographic): names the files and checks their contents.
std::uint64_t Hash64(std::string_view bytes, std::uint64_t seed = 0);

}  // namespace kelvane::aerotile
