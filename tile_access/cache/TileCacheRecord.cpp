/*
 * Turns a record into the bytes of its file and back. EncodeRecord appends the fields in sequence,
 * then fills in the checksum; DecodeRecord reads the same fields at fixed offsets and gives a
 * record only after every check has passed. The two share the layout without a common table, so a
 * change to one needs the same change in the other and a new kVersion. Hash64 serves both the
 * checksum here and the file names of the store.
 */
#include "tile_access/cache/TileCacheRecord.h"

#include <cstring>

namespace kelvane::aerotile {

namespace {

constexpr char kMagic[8] = {'\x89', 'A', 'T', 'C', '\r', '\n', '\x1a', '\n'};
constexpr std::uint16_t kVersion = 1;
constexpr std::uint32_t kExplicitLifetimeFlag = 1;
constexpr std::size_t kChecksumOffset = 64;

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// Byte by byte, so the result depends neither on the machine's byte order nor on alignment: bytes
// 01 02 give 0x0201, which is 513. `size` is at most 8.
std::uint64_t LoadLittle(const unsigned char* p, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= std::uint64_t{p[i]} << (8 * i);
  }
  return value;
}

// The inverse of LoadLittle. Bits above `size` bytes are dropped silently, which is why lengths
// must be within their limits before encoding. Negative times survive as two's complement.
void Put(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint64_t Get(std::string_view bytes, std::size_t offset, std::size_t size) {
  return LoadLittle(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, size);
}

// Skips the checksum's own 8 bytes, so the result is the same before and after they are filled in.
// The hash of the header seeds the hash of the rest, which ties the two parts together. Needs at
// least kRecordHeaderBytes bytes.
std::uint64_t Checksum(std::string_view bytes) {
  const std::uint64_t head = Hash64(bytes.substr(0, kChecksumOffset), 0x41544331);
  return Hash64(bytes.substr(kRecordHeaderBytes), head);
}

std::string HeaderLines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string lines;
  for (const auto& [name, value] : headers) {
    lines += name;
    lines += ": ";
    lines += value;
    lines += '\n';
  }
  return lines;
}

// The lines back as headers; false when they are not lines HeaderLines writes.
bool ParseHeaderLines(std::string_view lines,
                      std::vector<std::pair<std::string, std::string>>& headers) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::size_t colon = lines.find(": ");
    // A ": " found beyond the line end belongs to a later line, so this line has none. With "A:
    // b\n" the colon is at 1 and the end at 4, giving a value of 4 - 1 - 2 = 1 character. The
    // first ": " splits the line, so a value may contain another one.
    if (end == std::string_view::npos || colon == std::string_view::npos || colon == 0 ||
        colon > end) {
      return false;
    }
    headers.emplace_back(std::string(lines.substr(0, colon)),
                         std::string(lines.substr(colon + 2, end - colon - 2)));
    lines.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

// Existing files depend on this exact arithmetic: after any change their checksums no longer match
// and their keys lead to other file names.
std::uint64_t Hash64(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t h = seed ^ (bytes.size() * kMultiplier);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left >= 8) {
    h = (h ^ Mix(LoadLittle(p, 8))) * kMultiplier;
    h = (h << 31) | (h >> 33);
    p += 8;
    left -= 8;
  }
  if (left > 0) {
    // The last 1 to 7 bytes fill at most bits 0 to 55, so their count fits above them from bit 59
    // without overlap. It tells a short tail from the same tail padded with zero bytes.
    h = (h ^ Mix(LoadLittle(p, left) ^ (std::uint64_t{left} << 59))) * kMultiplier;
  }
  return Mix(h);
}

std::string EncodeRecord(const TileCacheRecord& record) {
  std::string out;
  const std::string lines = HeaderLines(record.headers);
  out.reserve(kRecordHeaderBytes + record.key.size() + record.etag.size() +
              record.lastModified.size() + lines.size() + record.body.size());
  out.append(kMagic, sizeof kMagic);
  Put(out, kVersion, 2);
  Put(out, static_cast<std::uint16_t>(record.kind), 2);
  Put(out, record.explicitLifetime ? kExplicitLifetimeFlag : 0, 4);
  Put(out, static_cast<std::uint64_t>(record.storedAt), 8);
  Put(out, static_cast<std::uint64_t>(record.expiresAt), 8);
  Put(out, static_cast<std::uint64_t>(record.lifetime), 8);
  Put(out, record.key.size(), 4);
  Put(out, record.etag.size(), 4);
  Put(out, record.lastModified.size(), 4);
  Put(out, lines.size(), 4);
  Put(out, record.body.size(), 8);
  // Holds the checksum's place until all other bytes are written; the loop below overwrites it.
  Put(out, 0, 8);
  out += record.key;
  out += record.etag;
  out += record.lastModified;
  out += lines;
  out += record.body;
  const std::uint64_t checksum = Checksum(out);
  for (std::size_t i = 0; i < 8; ++i) {
    out[kChecksumOffset + i] = static_cast<char>((checksum >> (8 * i)) & 0xFF);
  }
  return out;
}

std::optional<TileCacheRecord> DecodeRecord(std::string_view bytes) {
  if (bytes.size() < kRecordHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      Get(bytes, 8, 2) != kVersion) {
    return std::nullopt;
  }
  const std::uint64_t kind = Get(bytes, 10, 2);
  const std::uint64_t flags = Get(bytes, 12, 4);
  const std::uint64_t keyBytes = Get(bytes, 40, 4);
  const std::uint64_t etagBytes = Get(bytes, 44, 4);
  const std::uint64_t lastModifiedBytes = Get(bytes, 48, 4);
  const std::uint64_t linesBytes = Get(bytes, 52, 4);
  const std::uint64_t bodyBytes = Get(bytes, 56, 8);
  // The order matters. Each length is held to its limit before the sum, so a huge body length
  // cannot wrap the sum round to the file's size. The checksum comes last, as it reads the whole
  // file and is the costliest test.
  if ((kind != 1 && kind != 2) || (flags & ~std::uint64_t{kExplicitLifetimeFlag}) != 0 ||
      linesBytes > kMaxRecordHeaderLinesBytes || keyBytes > kMaxRecordKeyBytes ||
      etagBytes > kMaxRecordValidatorBytes || lastModifiedBytes > kMaxRecordValidatorBytes ||
      bodyBytes > kMaxRecordBodyBytes || (kind == 2 && bodyBytes != 0) ||
      kRecordHeaderBytes + keyBytes + etagBytes + lastModifiedBytes + linesBytes + bodyBytes !=
          bytes.size() ||
      Checksum(bytes) != Get(bytes, kChecksumOffset, 8)) {
    return std::nullopt;
  }
  TileCacheRecord record;
  record.kind = static_cast<TileCacheRecord::Kind>(kind);
  record.explicitLifetime = (flags & kExplicitLifetimeFlag) != 0;
  record.storedAt = static_cast<std::int64_t>(Get(bytes, 16, 8));
  record.expiresAt = static_cast<std::int64_t>(Get(bytes, 24, 8));
  record.lifetime = static_cast<std::int64_t>(Get(bytes, 32, 8));
  std::size_t at = kRecordHeaderBytes;
  // Cuts the next field and moves on, so the calls must follow the order in which EncodeRecord
  // appends. The lengths already add up to the file's size, so no cut runs past the end.
  const auto take = [&](std::uint64_t size) {
    const std::string_view part = bytes.substr(at, static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
    return std::string(part);
  };
  record.key = take(keyBytes);
  record.etag = take(etagBytes);
  record.lastModified = take(lastModifiedBytes);
  if (!ParseHeaderLines(take(linesBytes), record.headers)) {
    return std::nullopt;
  }
  record.body = take(bodyBytes);
  return record;
}

}  // namespace kelvane::aerotile
