/*
 * Writes a cloud optimized GeoTIFF in EPSG:3857: header, ghost area and directories first, then
 * the blocks, smallest overview first and the full image last. CogLevels lays out the image and
 * its overviews, and HalveBlock shrinks one block to a quarter of a block of the next level.
 * Encoded blocks reach WriteCog from a staging file, which it copies into order, or through
 * CogInPlace, which keeps them ordered in the output file by having the file system insert room.
 * In the second case the Put calls come first, then Place sets the offsets, then WriteCog shifts
 * the data once to fit the head in front.
 */
#include "mosaic/CogFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::aerotile::mosaic {

namespace {

// TIFF's field types.
constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kDouble = 12;
// An 8-byte integer, a type that exists only in BigTIFF; Blocks uses it for offsets and sizes when
// the file is big.
constexpr std::uint16_t kLong8 = 16;

// What GDAL's COG driver writes after the header; its size counts the lines after the first.
constexpr char kGhost[] =
    "GDAL_STRUCTURAL_METADATA_SIZE=000140 bytes\n"
    "LAYOUT=IFDS_BEFORE_DATA\n"
    "BLOCK_ORDER=ROW_MAJOR\n"
    "BLOCK_LEADER=SIZE_AS_UINT4\n"
    "BLOCK_TRAILER=LAST_4_BYTES_REPEATED\n"
    "KNOWN_INCOMPATIBLE_EDITION=NO\n ";

// EPSG:3857 as GDAL writes its GeoTIFF keys: model projected, pixels as areas, the citations,
// degrees, the projected system, metres.
constexpr std::uint16_t kGeoKeys[] = {
    1,    1,     0,  7,     // version 1.1.0, 7 keys
    1024, 0,     1,  1,     // GTModelTypeGeoKey: projected
    1025, 0,     1,  1,     // GTRasterTypeGeoKey: pixel is area
    1026, 34737, 25, 0,     // GTCitationGeoKey
    2049, 34737, 7,  25,    // GeogCitationGeoKey
    2054, 0,     1,  9102,  // GeogAngularUnitsGeoKey: degrees
    3072, 0,     1,  3857,  // ProjectedCSTypeGeoKey
    3076, 0,     1,  9001,  // ProjLinearUnitsGeoKey: metres
};
// The key table above points into this text: 25 characters from 0 for the first citation and 7
// from 25 for the second, each counting its closing '|'. A change here needs the lengths and
// offsets there changed too.
constexpr char kGeoAscii[] = "WGS 84 / Pseudo-Mercator|WGS 84|";

// One directory entry before it is serialised. `count` is in values of `type`, not in bytes, while
// the length of `bytes` decides whether WriteCog stores the value inside the entry or after the
// directories.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint64_t count;
  std::vector<unsigned char> bytes;  // little-endian
};

// Lowest byte first, whatever the host's byte order, to match the "II" mark at the start of the
// file: 0x0102 becomes 02 01.
void Put16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void Put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
}
void Put64(std::vector<unsigned char>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
}
// Copying the bits into an integer lets Put64 fix the byte order, without reading the double
// through a pointer of another type.
void PutDouble(std::vector<unsigned char>& out, double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  Put64(out, bits);
}

Entry Shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
  Entry entry{tag, kShort, values.size(), {}};
  for (std::uint16_t v : values) {
    Put16(entry.bytes, v);
  }
  return entry;
}
Entry Long(std::uint16_t tag, std::uint32_t value) {
  Entry entry{tag, kLong, 1, {}};
  Put32(entry.bytes, value);
  return entry;
}
// TIFF counts the closing NUL of a text as part of the value, hence the extra one in the count and
// the zero byte pushed at the end.
Entry Ascii(std::uint16_t tag, const std::string& text) {
  Entry entry{tag, kAscii, text.size() + 1, {}};
  entry.bytes.assign(text.begin(), text.end());
  entry.bytes.push_back(0);
  return entry;
}
Entry Doubles(std::uint16_t tag, const std::vector<double>& values) {
  Entry entry{tag, kDouble, values.size(), {}};
  for (double v : values) {
    PutDouble(entry.bytes, v);
  }
  return entry;
}
// Offsets or sizes, filled once the layout is known.
Entry Blocks(std::uint16_t tag, std::size_t count, bool big) {
  // Only the length matters at this point: zeros of the final length let WriteCog work out the
  // layout before it knows an offset, and Fill overwrites them later. `big` doubles the length, so
  // Fill must be given the same flag.
  return Entry{tag, big ? kLong8 : kLong, count,
               std::vector<unsigned char>(count * (big ? 8 : 4), 0)};
}

// The attribution goes inside an XML element, where a bare '&' or '<' would break the document: "A
// & B" becomes "A &amp; B".
std::string EscapedXml(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::vector<Entry> Directory(const CogDescription& d, const CogLevel& level, bool main, bool big) {
  const std::uint16_t bands = static_cast<std::uint16_t>(d.bands);
  std::vector<Entry> entries;
  if (!main) {
    entries.push_back(Long(254, 1));  // a reduced image
  }
  entries.push_back(Long(256, level.width));
  entries.push_back(Long(257, level.height));
  entries.push_back(Shorts(258, std::vector<std::uint16_t>(bands, 8)));
  entries.push_back(Shorts(259, {d.compression}));
  entries.push_back(Shorts(262, {2}));  // RGB
  entries.push_back(Shorts(277, {bands}));
  entries.push_back(Shorts(284, {1}));  // interleaved
  if (d.compression != 1) {
    entries.push_back(Shorts(317, {1}));  // no predictor
  }
  entries.push_back(Shorts(322, {kCogBlock}));
  entries.push_back(Shorts(323, {kCogBlock}));
  entries.push_back(Blocks(324, level.sizes.size(), big));
  entries.push_back(Blocks(325, level.sizes.size(), big));
  // RGB accounts for three samples, so a fourth one has to be declared as an extra sample.
  if (bands == 4) {
    entries.push_back(Shorts(338, {2}));  // unassociated alpha
  }
  entries.push_back(Shorts(339, std::vector<std::uint16_t>(bands, 1)));  // unsigned
  if (main) {
    if (!d.copyright.empty()) {
      entries.push_back(Ascii(33432, d.copyright));
    }
    const std::array<double, 6>& t = d.geoTransform;
    // The scale is stored as a positive number although a north-up transform has a negative t[5]:
    // -0.5 is written as 0.5. The tie point on the next line sets pixel (0, 0) at (t[0], t[3]).
    // The rotation terms t[2] and t[4] are not written, so the transform must be north-up.
    entries.push_back(Doubles(33550, {t[1], -t[5], 0.0}));
    entries.push_back(Doubles(33922, {0.0, 0.0, 0.0, t[0], t[3], 0.0}));
    entries.push_back(
        Shorts(34735, std::vector<std::uint16_t>(std::begin(kGeoKeys), std::end(kGeoKeys))));
    entries.push_back(Ascii(34737, kGeoAscii));
    if (!d.attribution.empty()) {
      entries.push_back(Ascii(42112, "<GDALMetadata>\n  <Item name=\"ATTRIBUTION\">" +
                                         EscapedXml(d.attribution) + "</Item>\n</GDALMetadata>\n"));
    }
  }
  return entries;
}

// Writes value `i` of an entry made by Blocks, lowest byte first. With `big` false the upper 32
// bits are dropped; WriteCog chooses the classic form only when the end of the file lies below
// 2^32, so no offset loses bits.
void Fill(Entry& entry, std::size_t i, std::uint64_t value, bool big) {
  for (std::size_t b = 0; b < (big ? 8u : 4u); ++b) {
    entry.bytes[i * (big ? 8 : 4) + b] = static_cast<unsigned char>(value >> (8 * b));
  }
}

// A short read at the end of a file sets no errno, so callers clear it before the stdio calls and
// a remaining 0 is reported as EIO.
[[noreturn]] void SystemFailure(const char* what) {
  throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), what);
}

// Takes 64-bit positions on both platforms; on Windows plain fseek takes a 32-bit long and could
// not reach past 2 GiB.
bool Seek(std::FILE* file, std::uint64_t at) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<__int64>(at), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

// Copies `size` bytes at `fromAt` of `from` to `toAt` of `to`: by the kernel, page cache to page
// cache, where it can, otherwise through `buffer`.
void CopyRange(std::FILE* from, std::uint64_t fromAt, std::FILE* to, std::uint64_t toAt,
               std::uint64_t size, std::vector<unsigned char>& buffer) {
#ifdef __linux__
  // The kernel advances `in` and `out` itself and leaves the descriptors' own positions alone. It
  // works below stdio, so it does not see bytes still held in a FILE buffer.
  loff_t in = static_cast<loff_t>(fromAt);
  loff_t out = static_cast<loff_t>(toAt);
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t moved =
        copy_file_range(fileno(from), &in, fileno(to), &out, static_cast<std::size_t>(left), 0);
    // Zero or an error is not fatal: the bytes already moved are kept, and the read and write
    // below do the rest, reporting a real failure if there is one.
    if (moved <= 0) {
      break;
    }
    left -= static_cast<std::uint64_t>(moved);
  }
  if (left == 0) {
    return;
  }
  fromAt += size - left;
  toAt += size - left;
  size = left;
#endif
  buffer.resize(static_cast<std::size_t>(size));
  errno = 0;
  if (!Seek(from, fromAt) || std::fread(buffer.data(), 1, buffer.size(), from) != buffer.size()) {
    SystemFailure("cannot read its staging file");
  }
  errno = 0;
  if (!Seek(to, toAt) || std::fwrite(buffer.data(), 1, buffer.size(), to) != buffer.size() ||
      std::fflush(to) != 0) {
    SystemFailure("cannot write the file");
  }
}

// A stretch of one or more blocks, leaders and trailers included: `from` is an offset in the
// staging file, `to` one in the output.
struct Move {
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t size;
};

}  // namespace

// Averages each 2 x 2 group of pixels into one. `rgba` has rows of kCogBlock pixels, of which
// `width` x `height` (at most kCogBlock each) are image; `quarter` receives kCogBlock / 2 rows of
// as many pixels. An odd size rounds up, so the last column or row averages only the pixels that
// exist: width 5 gives 3 columns, the third from one source column.
void HalveBlock(const unsigned char* rgba, std::uint32_t width, std::uint32_t height, bool alpha,
                unsigned char* quarter) {
  constexpr std::uint32_t kHalf = kCogBlock / 2;
  const std::uint32_t outWidth = (width + 1) / 2;
  const std::uint32_t outHeight = (height + 1) / 2;
  // Outside the image: 0.
  if (outWidth < kHalf || outHeight < kHalf) {
    std::fill(quarter, quarter + std::size_t{kHalf} * kHalf * 4, static_cast<unsigned char>(0));
  }
  for (std::uint32_t y = 0; y < outHeight; ++y) {
    const unsigned char* row0 = rgba + std::size_t{2 * y} * kCogBlock * 4;
    const bool twoRows = 2 * y + 1 < height;
    // Without a second row, row1 repeats row0 so that the pointers below stay inside the block;
    // `distinct` then keeps the copies out of the sums.
    const unsigned char* row1 = twoRows ? row0 + std::size_t{kCogBlock} * 4 : row0;
    unsigned char* out = quarter + std::size_t{y} * kHalf * 4;
    std::uint32_t x = 0;
    if (!alpha && twoRows) {
      // Four pixels under each, up to the last whole pair of columns.
      for (; x < width / 2; ++x, out += 4) {
        const unsigned char* a = row0 + 8 * x;
        const unsigned char* b = row1 + 8 * x;
        for (int c = 0; c < 4; ++c) {
          // Adding 2 before the shift rounds to nearest: 1, 2, 2, 2 sum to 7, and 9 >> 2 gives 2.
          out[c] = static_cast<unsigned char>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
        }
      }
    }
    // Continues where the fast loop stopped: the odd last column, or the whole row when there is
    // alpha or only one source row.
    for (; x < outWidth; ++x, out += 4) {
      const bool twoColumns = 2 * x + 1 < width;
      const unsigned char* under[4] = {row0 + 8 * x, row0 + 8 * x + (twoColumns ? 4 : 0),
                                       row1 + 8 * x, row1 + 8 * x + (twoColumns ? 4 : 0)};
      const unsigned int count = (twoColumns ? 2u : 1u) * (twoRows ? 2u : 1u);
      // The duplicates stand for pixels outside the image: only `count` distinct ones count.
      const int distinct[4] = {1, twoColumns ? 1 : 0, twoRows ? 1 : 0,
                               twoColumns && twoRows ? 1 : 0};
      if (!alpha) {
        for (int c = 0; c < 4; ++c) {
          unsigned int sum = 0;
          for (int i = 0; i < 4; ++i) {
            sum += distinct[i] * under[i][c];
          }
          out[c] = static_cast<unsigned char>((sum + count / 2) / count);
        }
        continue;
      }
      // Colour is averaged over the pixels whose alpha is not 0, so hidden colours do not bleed
      // into edges, while alpha is averaged over all pixels in the image. One pixel of red 200 and
      // alpha 255 beside three transparent ones gives red 200 and alpha (255 + 2) / 4 = 64.
      unsigned int opaque = 0;
      unsigned int alphaSum = 0;
      unsigned int sums[3] = {0, 0, 0};
      for (int i = 0; i < 4; ++i) {
        if (distinct[i] == 0) {
          continue;
        }
        alphaSum += under[i][3];
        if (under[i][3] != 0) {
          ++opaque;
          for (int c = 0; c < 3; ++c) {
            sums[c] += under[i][c];
          }
        }
      }
      for (int c = 0; c < 3; ++c) {
        out[c] = opaque == 0 ? 0 : static_cast<unsigned char>((sums[c] + opaque / 2) / opaque);
      }
      out[3] = static_cast<unsigned char>((alphaSum + count / 2) / count);
    }
  }
}

// Level 0 is the full image, and each next level halves it, rounding up as HalveBlock does (1001,
// 501, 251), until the longer side fits in one block. An image that already fits gets a single
// level. Blocks cut by the right or bottom edge count as whole ones.
std::vector<CogLevel> CogLevels(std::uint32_t width, std::uint32_t height) {
  std::vector<CogLevel> levels;
  while (true) {
    CogLevel level;
    level.width = width;
    level.height = height;
    const std::size_t blocks =
        std::size_t{(width + kCogBlock - 1) / kCogBlock} * ((height + kCogBlock - 1) / kCogBlock);
    level.stagedAt.assign(blocks, 0);
    level.sizes.assign(blocks, 0);
    levels.push_back(std::move(level));
    if (std::max(width, height) <= kCogBlock) {
      return levels;
    }
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
}

// Numbers the blocks in file order, smallest level first: levels of 16, 4 and 1 blocks get the
// bases 5, 1 and 0. room_ is a Fenwick tree over those numbers, counted from 1, hence the extra
// element.
CogInPlace::CogInPlace(int descriptor, std::uint64_t alignment, const std::vector<CogLevel>& levels)
    : descriptor_(descriptor), alignment_(alignment) {
  std::size_t blocks = 0;
  bases_.assign(levels.size(), 0);
  counts_.assign(levels.size(), 0);
  for (std::size_t i = levels.size(); i-- > 0;) {
    bases_[i] = blocks;
    counts_[i] = levels[i].sizes.size();
    blocks += counts_[i];
  }
  room_.assign(blocks + 1, 0);
}

// Returns null when the file cannot be built in place, and the caller then has to stage the
// blocks. The file must be empty, since the trial below overwrites its start and then truncates it
// to nothing.
std::unique_ptr<CogInPlace> CogInPlace::Open(int descriptor, const std::vector<CogLevel>& levels) {
#ifdef __linux__
  // Each shift walks the file's extents after it: beyond this many blocks of the full image
  // (4 times 16384 x 16384 pixels) the shifts would cost more than copying the blocks once.
  constexpr std::size_t kMostBlocks = std::size_t{1} << 16;
  struct stat status {};
  if (levels.empty() || levels[0].sizes.size() > kMostBlocks || fstat(descriptor, &status) != 0 ||
      status.st_size != 0) {
    return nullptr;
  }
  // Inserted ranges must start at and span multiples of the file system's block size, so this
  // value becomes the unit for the runs' room and must be a plausible power of two.
  const auto alignment = static_cast<std::uint64_t>(status.st_blksize);
  if (alignment < 512 || alignment > (std::uint64_t{1} << 20) ||
      (alignment & (alignment - 1)) != 0) {
    return nullptr;
  }
  // Tried on the file itself: two file system blocks, then room for one between them.
  const std::vector<unsigned char> zeros(static_cast<std::size_t>(2 * alignment), 0);
  const bool shifts =
      pwrite(descriptor, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size()) &&
      fallocate(descriptor, FALLOC_FL_INSERT_RANGE, static_cast<off_t>(alignment),
                static_cast<off_t>(alignment)) == 0;
  if (ftruncate(descriptor, 0) != 0 || !shifts) {
    return nullptr;
  }
  return std::unique_ptr<CogInPlace>(new CogInPlace(descriptor, alignment, levels));
#else
  (void)descriptor;
  (void)levels;
  return nullptr;
#endif
}

// Stores a run of consecutive blocks of one level, one piece for each block with its leader and
// trailer, at its final place among the runs stored so far. Runs may come in any order but must
// not overlap.
void CogInPlace::Put(std::size_t level, std::uint32_t first,
                     const std::vector<std::pair<const unsigned char*, std::size_t>>& pieces) {
  const auto count = static_cast<std::uint32_t>(pieces.size());
  if (level >= counts_.size() || count == 0 || std::size_t{first} + count > counts_[level] ||
      runs_.count(bases_[level] + first) != 0) {
    throw std::logic_error("kelvane::aerotile::mosaic::CogInPlace::Put: not a new run of blocks");
  }
  const std::size_t number = bases_[level] + first;
  std::uint64_t bytes = 0;
  for (const auto& piece : pieces) {
    bytes += piece.second;
  }
  // The room the runs before it take.
  std::uint64_t at = 0;
  // Sums the room of the runs that start at a lower number. Each step clears the lowest set bit:
  // for number 5 it adds room_[5] and room_[4], which together cover blocks 0 to 4.
  for (std::size_t i = number; i > 0; i -= i & (~i + 1)) {
    at += room_[i];
  }
  const std::uint64_t room = Rounded(bytes);
#ifdef __linux__
  // Later runs already lie at or after `at`, so they are shifted up first. Otherwise the run goes
  // at the end, where no insertion is needed and the file system would refuse one, as the offset
  // must lie inside the file.
  if (at < size_) {
    if (fallocate(descriptor_, FALLOC_FL_INSERT_RANGE, static_cast<off_t>(at),
                  static_cast<off_t>(room)) != 0) {
      SystemFailure("cannot make room in the file");
    }
    size_ += room;
  }
  std::uint64_t to = at;
  for (const auto& piece : pieces) {
    std::size_t done = 0;
    while (done < piece.second) {
      const ssize_t wrote = pwrite(descriptor_, piece.first + done, piece.second - done,
                                   static_cast<off_t>(to + done));
      if (wrote <= 0) {
        if (wrote < 0 && errno == EINTR) {
          continue;
        }
        SystemFailure("cannot write the file");
      }
      done += static_cast<std::size_t>(wrote);
    }
    to += piece.second;
  }
  size_ = std::max(size_, to);
  // Started now, so that a later shift over these bytes seldom waits for their writeback.
  sync_file_range(descriptor_, static_cast<off_t>(at), static_cast<off_t>(bytes),
                  SYNC_FILE_RANGE_WRITE);
#endif
  runs_[number] = Run{level, first, count, bytes};
  // Records the room, not the bytes, because following runs start after the padding. The tree
  // counts from 1, so block 5 updates room_[6], room_[8], room_[16] and so on.
  for (std::size_t i = number + 1; i < room_.size(); i += i & (~i + 1)) {
    room_[i] += room;
  }
}

// Turns the runs into offsets, counted from the start of the block data and not of the finished
// file; WriteCog adds the head. Call it after the last Put, with the sizes of the blocks as
// stored. It relies on runs_ being walked by ascending number.
void CogInPlace::Place(std::vector<CogLevel>& levels) const {
  std::uint64_t at = 0;
  std::size_t placed = 0;
  for (const auto& [number, run] : runs_) {
    CogLevel& level = levels.at(run.level);
    std::uint64_t within = at;
    for (std::uint32_t b = run.first; b < run.first + run.count; ++b) {
      level.stagedAt[b] = within;
      // The 8 bytes are the 4-byte size before a block and the repeat of its last 4 bytes after
      // it, as kGhost announces.
      within += level.sizes[b] + 8;
    }
    if (within - at != run.bytes) {
      throw std::logic_error("kelvane::aerotile::mosaic::CogInPlace::Place: the sizes differ");
    }
    placed += run.count;
    at += Rounded(run.bytes);
  }
  if (placed + 1 != room_.size()) {
    throw std::logic_error("kelvane::aerotile::mosaic::CogInPlace::Place: blocks are missing");
  }
}

// Returns false only when `progress` asks to stop, which leaves `out` incomplete; failures throw.
// With `inPlace`, `out` must be the same file as its descriptor, and stagedAt must come from
// Place; otherwise stagedAt holds offsets in `staging`.
bool WriteCog(std::FILE* out, std::FILE* staging, const CogDescription& description,
              const std::vector<CogLevel>& levels, const CogInPlace* inPlace,
              const std::function<bool(double)>& progress) {
  std::uint64_t overviewBytes = 0;
  std::uint64_t fullBytes = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    for (std::size_t b = 0; b < levels[i].sizes.size(); ++b) {
      const std::uint64_t size = levels[i].sizes[b] + 8;
      if (inPlace != nullptr) {
        // The blocks' span, with the unused bytes between runs.
        fullBytes = std::max(fullBytes, levels[i].stagedAt[b] + size);
      } else {
        (i == 0 ? fullBytes : overviewBytes) += size;
      }
    }
  }
  std::uint64_t fullStart = 0;
  // The header, the ghost area and the directories with their values, then the blocks.
  std::vector<std::vector<Entry>> directories;
  std::vector<unsigned char> head;
  bool big = false;
  std::uint64_t dataStart = 0;
  // Tries the classic layout first and repeats with BigTIFF if the file would reach 2^32 bytes.
  // The choice has to be made before the layout is final, since it changes the length of the
  // directories and of the offsets in them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    big = attempt == 1;
    const std::uint64_t inlineBytes = big ? 8 : 4;
    const std::uint64_t entryBytes = big ? 20 : 12;
    const std::uint64_t countBytes = big ? 8 : 2;
    directories.clear();
    for (std::size_t i = 0; i < levels.size(); ++i) {
      directories.push_back(Directory(description, levels[i], i == 0, big));
    }
    std::uint64_t at = (big ? 16 : 8) + sizeof kGhost - 1;
    at += at % 2;
    for (const std::vector<Entry>& entries : directories) {
      // A directory is its entry count, the entries and the offset of the next one: with 12
      // entries, 2 + 144 + 4 = 150 bytes in classic form and 8 + 240 + 8 = 256 in BigTIFF.
      at += countBytes + entries.size() * entryBytes + inlineBytes;
    }
    for (const std::vector<Entry>& entries : directories) {
      for (const Entry& entry : entries) {
        // A value that fits sits in the entry itself: three 16-bit numbers take 6 bytes, so they
        // are stored apart in a classic file but inline in BigTIFF. The padding must match the
        // serialising loop below.
        if (entry.bytes.size() > inlineBytes) {
          at += (8 - at % 8) % 8 + entry.bytes.size();
        }
      }
    }
    dataStart = at;
    fullStart = dataStart + overviewBytes;
    if (inPlace != nullptr) {
      const std::uint64_t alignment = inPlace->Alignment();
      // The head will be inserted as one range, so its room is rounded up to whole file system
      // blocks; the bytes between dataStart and fullStart stay unused.
      fullStart = (fullStart + alignment - 1) / alignment * alignment;
    }
    if (big || fullStart + fullBytes < (std::uint64_t{1} << 32)) {
      break;
    }
  }
  // Where each block goes: the smallest level first, the image's from fullStart.
  std::uint64_t at = dataStart;
  for (std::size_t i = levels.size(); i-- > 0;) {
    if (i == 0) {
      at = fullStart;
    }
    std::vector<Entry>& entries = directories[i];
    Entry& offsets =
        *std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.tag == 324; });
    Entry& sizes =
        *std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.tag == 325; });
    for (std::size_t b = 0; b < levels[i].sizes.size(); ++b) {
      // The offset skips the 4-byte leader, and the size below leaves out both leader and trailer,
      // so a plain TIFF reader sees just the encoded block.
      Fill(offsets, b, (inPlace != nullptr ? fullStart + levels[i].stagedAt[b] : at) + 4, big);
      Fill(sizes, b, levels[i].sizes[b], big);
      at += levels[i].sizes[b] + 8;
    }
  }
  // The head, serialised.
  if (big) {
    // 43 marks BigTIFF, followed by the width of its offsets, 8 bytes, and a zero field; classic
    // TIFF has 42 and no such fields.
    head = {'I', 'I', 43, 0, 8, 0, 0, 0};
    Put64(head, 0);  // the first directory, set below
  } else {
    head = {'I', 'I', 42, 0};
    Put32(head, 0);
  }
  head.insert(head.end(), kGhost, kGhost + sizeof kGhost - 1);
  if (head.size() % 2 != 0) {
    head.push_back(0);
  }
  const std::uint64_t inlineBytes = big ? 8 : 4;
  // The values kept apart start after the last directory, so their offsets are known while the
  // directories are still being written.
  std::uint64_t valuesAt = head.size();
  for (const std::vector<Entry>& entries : directories) {
    valuesAt += (big ? 8 : 2) + entries.size() * (big ? 20 : 12) + inlineBytes;
  }
  const std::uint64_t firstDirectory = head.size();
  for (int b = 0; b < (big ? 8 : 4); ++b) {
    head[(big ? 8 : 4) + static_cast<std::size_t>(b)] =
        static_cast<unsigned char>(firstDirectory >> (8 * b));
  }
  std::vector<unsigned char> values;
  for (std::size_t d = 0; d < directories.size(); ++d) {
    const std::vector<Entry>& entries = directories[d];
    if (big) {
      Put64(head, entries.size());
    } else {
      Put16(head, static_cast<std::uint16_t>(entries.size()));
    }
    for (const Entry& entry : entries) {
      Put16(head, entry.tag);
      Put16(head, entry.type);
      if (big) {
        Put64(head, entry.count);
      } else {
        Put32(head, static_cast<std::uint32_t>(entry.count));
      }
      if (entry.bytes.size() > inlineBytes) {
        while ((valuesAt + values.size()) % 8 != 0) {
          values.push_back(0);
        }
        const std::uint64_t where = valuesAt + values.size();
        values.insert(values.end(), entry.bytes.begin(), entry.bytes.end());
        if (big) {
          Put64(head, where);
        } else {
          Put32(head, static_cast<std::uint32_t>(where));
        }
      } else {
        head.insert(head.end(), entry.bytes.begin(), entry.bytes.end());
        head.insert(head.end(), inlineBytes - entry.bytes.size(), 0);
      }
    }
    // The next directory begins right after this field; 0 ends the chain.
    const std::uint64_t next =
        d + 1 < directories.size() ? head.size() + inlineBytes + 0 : std::uint64_t{0};
    if (big) {
      Put64(head, next);
    } else {
      Put32(head, static_cast<std::uint32_t>(next));
    }
  }
  head.insert(head.end(), values.begin(), values.end());
  // Guards against the two passes over the layout drifting apart, which would make each block
  // offset wrong.
  if (head.size() != dataStart) {
    throw std::logic_error("kelvane::aerotile::mosaic::WriteCog: the layout is inconsistent");
  }
  // Each block's place in the file, in the file's order; blocks staged one after the other are
  // copied together (a copy costs about as much as 300 KB of bytes), in pieces of at most
  // kPiece bytes so that progress and cancellation keep coming.
  constexpr std::uint64_t kPiece = std::uint64_t{16} << 20;
  std::vector<Move> moves;
  at = dataStart;
  for (std::size_t i = inPlace != nullptr ? 0 : levels.size(); i-- > 0;) {
    for (std::size_t b = 0; b < levels[i].sizes.size(); ++b) {
      const std::uint64_t size = levels[i].sizes[b] + 8;
      const std::uint64_t from = levels[i].stagedAt[b];
      // Only the source needs checking, as destinations follow each other without gaps. A single
      // block larger than kPiece still becomes one move.
      if (!moves.empty() && moves.back().from + moves.back().size == from &&
          moves.back().size + size <= kPiece) {
        moves.back().size += size;
      } else {
        moves.push_back({from, at, size});
      }
      at += size;
    }
  }
  const std::uint64_t total = at;
#ifdef __linux__
  // Must come after the offsets are final and before the head is written, which would otherwise
  // overwrite the first blocks.
  if (inPlace != nullptr && fallocate(inPlace->Descriptor(), FALLOC_FL_INSERT_RANGE, 0,
                                      static_cast<off_t>(fullStart)) != 0) {
    SystemFailure("cannot make room in the file");
  }
#endif
  errno = 0;
  if (!Seek(out, 0) || std::fwrite(head.data(), 1, head.size(), out) != head.size() ||
      std::fflush(out) != 0) {
    SystemFailure("cannot write the file");
  }
  // The head counts as written, so the last move brings the total to exactly 100 percent.
  // `progress` is called only when the whole percentage changes.
  std::uint64_t written = dataStart;
  int percent = -1;
  std::vector<unsigned char> buffer;
  for (const Move& move : moves) {
    CopyRange(staging, move.from, out, move.to, move.size, buffer);
    written += move.size;
    const int now = static_cast<int>(100 * written / total);
    if (now != percent) {
      percent = now;
      if (progress && !progress(static_cast<double>(written) / static_cast<double>(total))) {
        return false;
      }
    }
  }
  // Everything was in place already.
  return percent == 100 || !progress || progress(1.0);
}

}  // namespace kelvane::aerotile::mosaic
