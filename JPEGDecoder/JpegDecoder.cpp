#include "JPEGDecoder/JpegDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "JPEGDecoder/JpegKernels.h"

namespace kelvane::aerotile {

namespace {

using kernels::Sar;
using kernels::U32;

bool IsPowerOfTwoFactor(int f) { return f == 1 || f == 2 || f == 4 || f == 8; }

#if defined(__GNUC__)
#define AEROTILE_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define AEROTILE_ALWAYS_INLINE __forceinline
#else
#define AEROTILE_ALWAYS_INLINE inline
#endif

// Feeds one byte of entropy-coded data into `buffer`: past the end 1-bits; a stuffed 0xFF 0x00
// as 0xFF; EOI ends the data; RSTn stands in the bit stream as 0xFF 0xDn; any other marker,
// or 0xFF as the last byte, is a syntax error.
template <typename Buffer>
AEROTILE_ALWAYS_INLINE void FeedEntropyByte(Buffer& buffer, std::int32_t& count,
                                            const unsigned char*& cursor, std::int32_t& remaining,
                                            JpegResult& result) {
  if (remaining <= 0) {
    buffer = (buffer << 8) | 0xFFu;
    count += 8;
    return;
  }
  const std::uint32_t b = *cursor++;
  --remaining;
  buffer = (buffer << 8) | b;
  count += 8;
  if (b != 0xFF) {
    return;
  }
  if (remaining <= 0) {
    result = JpegResult::SyntaxError;
    return;
  }
  const std::uint32_t next = *cursor++;
  --remaining;
  if (next == 0x00) {
    return;
  }
  if (next == 0xD9) {
    remaining = 0;
  } else if (next >= 0xD0 && next <= 0xD7) {
    buffer = (buffer << 8) | next;
    count += 8;
  } else {
    result = JpegResult::SyntaxError;
  }
}

}  // namespace

// showBits and decodeValue over local copies of the reader's fields, kept in registers for a
// whole scan, with a 64-bit buffer. Bytes other than 0xFF are fed ahead while the buffer has
// room: such bytes have no side effect, so this only moves input into the buffer earlier, and
// every 0xFF is still fed exactly when showBits would feed it. store() gives back the bytes
// fed ahead beyond the 31 bits the fields hold.
struct JpegDecoder::EntropyReader {
  std::uint64_t buffer;
  std::int32_t count;
  const unsigned char* cursor;
  std::int32_t remaining;
  JpegResult& result;
  int aheadBytes = 0;  // plain bytes at the low end of the buffer, fed since the last feedOne

  explicit EntropyReader(JpegDecoder& decoder)
      : buffer(decoder.bitBuffer),
        count(decoder.bitCount),
        cursor(decoder.cursor),
        remaining(decoder.remaining),
        result(decoder.result) {}

  void store(JpegDecoder& decoder) {
    while (count > 31 && aheadBytes > 0) {
      buffer >>= 8;
      count -= 8;
      --cursor;
      ++remaining;
      --aheadBytes;
    }
    decoder.bitBuffer = static_cast<std::uint32_t>(buffer);
    decoder.bitCount = count;
    decoder.cursor = cursor;
    decoder.remaining = remaining;
  }

  // One byte exactly as showBits feeds it.
  void feedOne() {
    aheadBytes = 0;
    FeedEntropyByte(buffer, count, cursor, remaining, result);
  }

  AEROTILE_ALWAYS_INLINE void fill(int n) {
    if (count >= n) {
      return;
    }
    if (remaining >= 8) {
      const unsigned char* c = cursor;
      const std::uint64_t word = std::uint64_t{c[0]} << 56 | std::uint64_t{c[1]} << 48 |
                                 std::uint64_t{c[2]} << 40 | std::uint64_t{c[3]} << 32 |
                                 std::uint64_t{c[4]} << 24 | std::uint64_t{c[5]} << 16 |
                                 std::uint64_t{c[6]} << 8 | std::uint64_t{c[7]};
      const std::uint64_t inverted = ~word;
      const bool hasFF = ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) != 0;
      if (!hasFF) {
        const int bytes = (63 - count) >> 3;  // at least 6, since count < 16
        buffer = (buffer << (8 * bytes)) | (word >> (64 - 8 * bytes));
        cursor += bytes;
        remaining -= bytes;
        count += 8 * bytes;
        aheadBytes += bytes;
        return;
      }
    }
    while (count <= 55 && remaining > 0 && *cursor != 0xFF) {
      buffer = (buffer << 8) | *cursor++;
      --remaining;
      count += 8;
      ++aheadBytes;
    }
    while (count < n) {
      feedOne();
    }
  }

  AEROTILE_ALWAYS_INLINE std::uint32_t peek(int n) const {
    return static_cast<std::uint32_t>(buffer >> (count - n)) & ((1u << n) - 1u);
  }

  // One Huffman code of `table` and its additional bits; the value, with the symbol in
  // `symbol`. Bits with which no code begins set SyntaxError and give 0.
  AEROTILE_ALWAYS_INLINE std::int32_t decode(const JpegHuffmanTable& table, int& symbol) {
    fill(16);
    const std::uint32_t entry = table.fast[peek(JpegHuffmanTable::kFastBits)];
    // Code and value complete in the entry: a length of 1 to 31 without kNeedsValue.
    if ((entry & (JpegHuffmanTable::kLengthMask | JpegHuffmanTable::kNeedsValue)) - 1u < 31u) {
      count -= static_cast<std::int32_t>(entry & JpegHuffmanTable::kLengthMask);
      symbol = static_cast<int>((entry >> 8) & 0xFFu);
      return static_cast<std::int32_t>(entry) >> 16;
    }
    return decodeSlow(table, entry, symbol);
  }

  std::int32_t decodeSlow(const JpegHuffmanTable& table, std::uint32_t entry, int& symbol) {
    int length = static_cast<int>(entry & JpegHuffmanTable::kLengthMask);
    int decoded = static_cast<int>((entry >> 8) & 0xFFu);
    if (length == 0) {
      table.lookup(peek(16), length, decoded);
      if (length == 0) {
        result = JpegResult::SyntaxError;
        return 0;
      }
    }
    count -= length;
    symbol = decoded;
    const int n = decoded & 0x0F;
    if (n == 0) {
      return 0;
    }
    fill(n);
    const std::uint32_t b = peek(n);
    count -= n;
    // EXTEND: below 2^(n-1), b - 2^n + 1, computed modulo 2^32.
    const std::uint32_t below = ((b >> (n - 1)) & 1u) - 1u;
    return static_cast<std::int32_t>(b + (below & (1u - (1u << n))));
  }
};

const char* ToString(JpegResult result) {
  switch (result) {
    case JpegResult::Ok:
      return "Ok";
    case JpegResult::NotAJpeg:
      return "NotAJpeg";
    case JpegResult::Unsupported:
      return "Unsupported";
    case JpegResult::OutOfMemory:
      return "OutOfMemory";
    case JpegResult::SyntaxError:
      return "SyntaxError";
    case JpegResult::Finished:
      return "Finished";
  }
  return "Unknown";
}

void JpegHuffmanTable::build() {
  std::uint32_t position = 0;
  std::int32_t index = 0;
  limit[0] = 0;
  offset[0] = 0;
  for (int length = 1; length <= 16; ++length) {
    const std::int32_t n = counts[length - 1];
    offset[length] = index - static_cast<std::int32_t>(position >> (16 - length));
    position += static_cast<std::uint32_t>(n) << (16 - length);
    index += n;
    limit[length] = position;
  }
  constexpr int kFast = kFastBits;
  std::int32_t first = 0;
  for (int length = 1; length <= kFast; ++length) {
    const std::int32_t n = counts[length - 1];
    const std::int32_t spread = 1 << (kFast - length);
    for (std::int32_t i = 0; i < n; ++i) {
      const std::uint32_t symbol = symbols[offset[length] + (first >> (kFast - length))];
      const int size = static_cast<int>(symbol & 0x0F);
      for (std::int32_t j = first; j < first + spread; ++j) {
        std::uint32_t entry = static_cast<std::uint32_t>(length) | symbol << 8;
        if (size != 0 && length + size <= kFast) {
          const std::int32_t bits = (j >> (kFast - length - size)) & ((1 << size) - 1);
          const std::int32_t value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
          entry = static_cast<std::uint32_t>(length + size) | symbol << 8 |
                  static_cast<std::uint32_t>(value) << 16;
        } else if (size != 0) {
          entry |= kNeedsValue;
        }
        fast[j] = entry;
      }
      first += spread;
    }
  }
  std::memset(fast + first, 0, sizeof(fast) - static_cast<std::size_t>(first) * sizeof(fast[0]));
}

void JpegHuffmanTable::lookup(std::uint32_t window, int& length, int& symbol) const {
  for (int l = 1; l <= 16; ++l) {
    if (window < limit[l]) {
      length = l;
      symbol = symbols[offset[l] + static_cast<std::int32_t>(window >> (16 - l))];
      return;
    }
  }
  length = 0;
  symbol = 0;
}

JpegDecoder::JpegDecoder(const unsigned char* data, std::int32_t length, AllocateFunction allocate_,
                         ReleaseFunction release_, std::uint64_t pixelLimit_)
    : allocate(std::move(allocate_)), release(std::move(release_)), pixelLimit(pixelLimit_) {
  int k = 0;
  for (int diagonal = 0; diagonal < 15; ++diagonal) {
    const int first = std::max(0, diagonal - 7);
    const int last = std::min(diagonal, 7);
    if (diagonal % 2 == 0) {
      for (int row = last; row >= first; --row) {
        zigzag[k++] = static_cast<std::uint8_t>(row * 8 + diagonal - row);
      }
    } else {
      for (int row = first; row <= last; ++row) {
        zigzag[k++] = static_cast<std::uint8_t>(row * 8 + diagonal - row);
      }
    }
  }
  decode(data, length);
}

JpegDecoder::~JpegDecoder() {
  for (JpegComponent& component : components) {
    if (component.plane != nullptr) {
      release(component.plane);
    }
  }
  if (rgbImage != nullptr) {
    release(rgbImage);
  }
}

unsigned char* JpegDecoder::allocateBytes(std::uint64_t count) {
  if (count > std::numeric_limits<std::size_t>::max()) {
    return nullptr;
  }
  return static_cast<unsigned char*>(allocate(static_cast<std::size_t>(count)));
}

JpegResult JpegDecoder::decode(const unsigned char* data, std::int32_t length) {
  cursor = data;
  remaining = length;
  if (remaining < 2 || cursor[0] != 0xFF || cursor[1] != 0xD8) {
    result = JpegResult::NotAJpeg;
    return result;
  }
  skipBytes(2);
  while (result == JpegResult::Ok) {
    if (remaining < 2 || cursor[0] != 0xFF) {
      result = JpegResult::SyntaxError;
      break;
    }
    const int code = cursor[1];
    skipBytes(2);
    if (code == 0xC0) {
      readFrameHeader();
    } else if (code == 0xC4) {
      readHuffmanTables();
    } else if (code == 0xDB) {
      readQuantTables();
    } else if (code == 0xDD) {
      readRestartInterval();
    } else if (code == 0xDA) {
      readScan();
    } else if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE) {
      skipSegment();
    } else {
      result = JpegResult::Unsupported;
    }
  }
  if (result == JpegResult::Finished) {
    result = JpegResult::Ok;
    finish();
  }
  return result;
}

void JpegDecoder::skipBytes(std::int32_t n) {
  // The cursor never moves past the end of the input: pointer arithmetic beyond it would be
  // undefined even though nothing is read there.
  cursor += std::max(0, std::min(n, remaining));
  remaining -= n;
  segmentLength -= n;
  if (remaining < 0) {
    result = JpegResult::SyntaxError;
  }
}

void JpegDecoder::readSegmentLength() {
  if (remaining < 2) {
    result = JpegResult::SyntaxError;
    return;
  }
  const std::int32_t length = (cursor[0] << 8) | cursor[1];
  if (length > remaining || length < 2) {
    result = JpegResult::SyntaxError;
    return;
  }
  segmentLength = length;
  skipBytes(2);
}

void JpegDecoder::skipSegment() {
  readSegmentLength();
  if (result == JpegResult::Ok) {
    skipBytes(segmentLength);
  }
}

void JpegDecoder::readFrameHeader() {
  // A second frame would allocate over the buffers of the first; baseline streams have one.
  if (componentCount != 0) {
    result = JpegResult::SyntaxError;
    return;
  }
  readSegmentLength();
  if (result != JpegResult::Ok) {
    return;
  }
  if (segmentLength < 9) {
    result = JpegResult::SyntaxError;
    return;
  }
  if (cursor[0] != 8) {
    result = JpegResult::Unsupported;
    return;
  }
  imageHeight = (cursor[1] << 8) | cursor[2];
  imageWidth = (cursor[3] << 8) | cursor[4];
  componentCount = cursor[5];
  skipBytes(6);
  if (componentCount != 1 && componentCount != 3) {
    result = JpegResult::Unsupported;
    return;
  }
  if (segmentLength < 3 * componentCount) {
    result = JpegResult::SyntaxError;
    return;
  }
  int hMax = 1;
  int vMax = 1;
  for (int c = 0; c < componentCount; ++c) {
    JpegComponent& component = components[c];
    component.componentId = cursor[0];
    component.hSampling = cursor[1] >> 4;
    if (component.hSampling == 0) {
      result = JpegResult::SyntaxError;
      return;
    }
    if (!IsPowerOfTwoFactor(component.hSampling)) {
      result = JpegResult::Unsupported;
      return;
    }
    component.vSampling = cursor[1] & 0x0F;
    if (component.vSampling == 0) {
      result = JpegResult::SyntaxError;
      return;
    }
    if (!IsPowerOfTwoFactor(component.vSampling)) {
      result = JpegResult::Unsupported;
      return;
    }
    component.quantTableIndex = cursor[2];
    if (component.quantTableIndex > 3) {
      result = JpegResult::SyntaxError;
      return;
    }
    skipBytes(3);
    hMax = std::max(hMax, component.hSampling);
    vMax = std::max(vMax, component.vSampling);
  }
  if (static_cast<std::uint64_t>(imageWidth) * static_cast<std::uint64_t>(imageHeight) >
      pixelLimit) {
    result = JpegResult::OutOfMemory;
    return;
  }
  mcuWidth = 8 * hMax;
  mcuHeight = 8 * vMax;
  mcuColumns = (imageWidth + mcuWidth - 1) / mcuWidth;
  mcuRows = (imageHeight + mcuHeight - 1) / mcuHeight;
  for (int c = 0; c < componentCount; ++c) {
    JpegComponent& component = components[c];
    component.planeWidth = (imageWidth * component.hSampling + hMax - 1) / hMax;
    component.planeHeight = (imageHeight * component.vSampling + vMax - 1) / vMax;
    component.planeStride = mcuColumns * component.hSampling * 8;
    if ((component.planeWidth < 3 && component.hSampling != hMax) ||
        (component.planeHeight < 3 && component.vSampling != vMax)) {
      result = JpegResult::Unsupported;
      return;
    }
    const std::uint64_t rows = static_cast<std::uint64_t>(mcuRows) * component.vSampling * 8;
    component.plane = allocateBytes(static_cast<std::uint64_t>(component.planeStride) * rows);
    if (component.plane == nullptr) {
      result = JpegResult::OutOfMemory;
      return;
    }
  }
  if (componentCount == 3) {
    rgbImage = allocateBytes(static_cast<std::uint64_t>(imageWidth) *
                             static_cast<std::uint64_t>(imageHeight) * 3);
    if (rgbImage == nullptr) {
      result = JpegResult::OutOfMemory;
      return;
    }
  }
  skipBytes(segmentLength);
}

void JpegDecoder::readHuffmanTables() {
  readSegmentLength();
  if (result != JpegResult::Ok) {
    return;
  }
  while (segmentLength >= 17) {
    const int b = cursor[0];
    if ((b & 0xEC) != 0) {
      result = JpegResult::SyntaxError;
      return;
    }
    if ((b & 0x02) != 0) {
      result = JpegResult::Unsupported;
      return;
    }
    const int index = ((b >> 3) | b) & 3;
    const unsigned char* counts = cursor + 1;
    skipBytes(17);
    JpegHuffmanTable& table = huffmanTables[index];
    // The definition is stored as it stands; build() makes the decoding structures when a scan
    // uses the table.
    std::int32_t freeCount = 65536;
    std::int32_t stored = 0;
    for (int length = 1; length <= 16; ++length) {
      const std::int32_t n = counts[length - 1];
      table.counts[length - 1] = 0;
      if (n == 0) {
        continue;
      }
      if (n > segmentLength) {
        result = JpegResult::SyntaxError;
        return;
      }
      freeCount -= n << (16 - length);
      if (freeCount < 0) {
        result = JpegResult::SyntaxError;
        return;
      }
      table.counts[length - 1] = static_cast<std::uint8_t>(n);
      std::memcpy(table.symbols + stored, cursor, static_cast<std::size_t>(n));
      stored += n;
      skipBytes(n);
    }
  }
  if (segmentLength != 0) {
    result = JpegResult::SyntaxError;
  }
}

void JpegDecoder::readQuantTables() {
  readSegmentLength();
  if (result != JpegResult::Ok) {
    return;
  }
  while (segmentLength >= 65) {
    const int b = cursor[0];
    if ((b & 0xFC) != 0) {
      result = JpegResult::SyntaxError;
      return;
    }
    std::memcpy(quantTables[b], cursor + 1, 64);
    skipBytes(65);
  }
  if (segmentLength != 0) {
    result = JpegResult::SyntaxError;
  }
}

void JpegDecoder::readRestartInterval() {
  readSegmentLength();
  if (result != JpegResult::Ok) {
    return;
  }
  if (segmentLength < 2) {
    result = JpegResult::SyntaxError;
    return;
  }
  restartInterval = (cursor[0] << 8) | cursor[1];
  skipBytes(segmentLength);
}

void JpegDecoder::readScan() {
  readSegmentLength();
  if (result != JpegResult::Ok) {
    return;
  }
  if (segmentLength < 2 * componentCount + 4) {
    result = JpegResult::SyntaxError;
    return;
  }
  if (cursor[0] != componentCount) {
    result = JpegResult::Unsupported;
    return;
  }
  skipBytes(1);
  for (int c = 0; c < componentCount; ++c) {
    JpegComponent& component = components[c];
    if (cursor[0] != component.componentId) {
      result = JpegResult::SyntaxError;
      return;
    }
    const int t = cursor[1];
    if ((t & 0xEE) != 0) {
      result = JpegResult::SyntaxError;
      return;
    }
    component.dcTableIndex = t >> 4;
    component.acTableIndex = (t & 1) + 2;
    skipBytes(2);
  }
  if (cursor[0] != 0 || cursor[1] != 63 || cursor[2] != 0) {
    result = JpegResult::Unsupported;
    return;
  }
  skipBytes(segmentLength);
  decodeScan();
}

bool JpegDecoder::processRestart(EntropyReader& reader, int& restartCountdown,
                                 int& expectedRestart) {
  reader.count &= ~7;
  reader.fill(16);
  const std::uint32_t marker = reader.peek(16);
  reader.count -= 16;
  if ((marker & 0xFFF8u) != 0xFFD0u || static_cast<int>(marker & 7u) != expectedRestart) {
    result = JpegResult::SyntaxError;
    return false;
  }
  expectedRestart = (expectedRestart + 1) & 7;
  restartCountdown = restartInterval;
  for (JpegComponent& component : components) {
    component.dcPredictor = 0;
  }
  return result == JpegResult::Ok;
}

void JpegDecoder::decodeScan() {
  bool built[4] = {};
  for (int c = 0; c < componentCount; ++c) {
    for (const int index : {components[c].dcTableIndex, components[c].acTableIndex}) {
      if (!built[index]) {
        huffmanTables[index].build();
        built[index] = true;
      }
    }
  }
  if (componentCount == 1 && (components[0].hSampling != 1 || components[0].vSampling != 1)) {
    decodeSingleComponentScan();
    return;
  }
  EntropyReader reader(*this);
  int restartCountdown = restartInterval;
  int expectedRestart = 0;
  for (int y = 0; y < mcuRows; ++y) {
    for (int x = 0; x < mcuColumns; ++x) {
      for (int c = 0; c < componentCount; ++c) {
        JpegComponent& component = components[c];
        const std::ptrdiff_t stride = component.planeStride;
        for (int by = 0; by < component.vSampling; ++by) {
          unsigned char* rowStart =
              component.plane +
              (static_cast<std::ptrdiff_t>(y) * component.vSampling + by) * 8 * stride;
          for (int bx = 0; bx < component.hSampling; ++bx) {
            decodeBlock(reader, component,
                        rowStart + (static_cast<std::ptrdiff_t>(x) * component.hSampling + bx) * 8);
            if (result != JpegResult::Ok) {
              reader.store(*this);
              return;
            }
          }
        }
      }
      const bool last = y == mcuRows - 1 && x == mcuColumns - 1;
      if (restartInterval != 0 && !last && --restartCountdown == 0 &&
          !processRestart(reader, restartCountdown, expectedRestart)) {
        reader.store(*this);
        return;
      }
    }
  }
  reader.store(*this);
  result = JpegResult::Finished;
}

void JpegDecoder::decodeSingleComponentScan() {
  // A one-component scan is not interleaved whatever the frame's sampling factors: each block
  // is an MCU of its own, in raster order over the blocks that cover the image.
  JpegComponent& component = components[0];
  const std::ptrdiff_t stride = component.planeStride;
  const int blockColumns = (imageWidth + 7) / 8;
  const int blockRows = (imageHeight + 7) / 8;
  EntropyReader reader(*this);
  int restartCountdown = restartInterval;
  int expectedRestart = 0;
  for (int y = 0; y < blockRows; ++y) {
    unsigned char* rowStart = component.plane + static_cast<std::ptrdiff_t>(y) * 8 * stride;
    for (int x = 0; x < blockColumns; ++x) {
      decodeBlock(reader, component, rowStart + static_cast<std::ptrdiff_t>(x) * 8);
      if (result != JpegResult::Ok) {
        reader.store(*this);
        return;
      }
      const bool last = y == blockRows - 1 && x == blockColumns - 1;
      if (restartInterval != 0 && !last && --restartCountdown == 0 &&
          !processRestart(reader, restartCountdown, expectedRestart)) {
        reader.store(*this);
        return;
      }
    }
  }
  reader.store(*this);
  result = JpegResult::Finished;
}

void JpegDecoder::decodeBlock(EntropyReader& reader, JpegComponent& component, unsigned char* out) {
  // The coefficients are already 0: the transform of the previous block cleared them, and so
  // does every failure below.
  std::int32_t* coef = coefficients;
  const std::uint8_t* quant = quantTables[component.quantTableIndex];
  int symbol = 0;
  const std::int32_t difference = reader.decode(huffmanTables[component.dcTableIndex], symbol);
  if (result != JpegResult::Ok) {
    kernels::ClearBlock(coef);
    return;
  }
  // DC predictors and products of crafted streams can leave 32 bits; they wrap.
  component.dcPredictor = static_cast<std::int32_t>(U32(component.dcPredictor) + U32(difference));
  coef[0] = static_cast<std::int32_t>(U32(component.dcPredictor) * quant[0]);

  const JpegHuffmanTable& acTable = huffmanTables[component.acTableIndex];
  std::uint32_t acBits = 0;   // OR of all AC values placed
  std::uint32_t rowMask = 1;  // bit r: row r may hold a non-zero value
  int k = 0;
  while (k < 63) {
    const std::int32_t value = reader.decode(acTable, symbol);
    if (result != JpegResult::Ok) {
      kernels::ClearBlock(coef);
      return;
    }
    if (symbol == 0x00) {
      break;
    }
    if ((symbol & 0x0F) == 0 && symbol != 0xF0) {
      result = JpegResult::SyntaxError;
      kernels::ClearBlock(coef);
      return;
    }
    k += (symbol >> 4) + 1;
    if (k > 63) {
      result = JpegResult::SyntaxError;
      kernels::ClearBlock(coef);
      return;
    }
    const int natural = zigzag[k];
    coef[natural] = value * quant[k];
    acBits |= U32(value);
    rowMask |= (value != 0 ? 1u : 0u) << (natural >> 3);
  }
  kernels::InverseTransform(coef, acBits != 0, rowMask, out, component.planeStride);
}

void JpegDecoder::finish() {
  for (int c = 0; c < componentCount; ++c) {
    JpegComponent& component = components[c];
    while (component.planeWidth < imageWidth || component.planeHeight < imageHeight) {
      if (component.planeWidth < imageWidth) {
        upsampleHorizontal(component);
        if (result != JpegResult::Ok) {
          return;
        }
      }
      if (component.planeHeight < imageHeight) {
        upsampleVertical(component);
        if (result != JpegResult::Ok) {
          return;
        }
      }
    }
  }
  if (componentCount == 3) {
    convertToRgb();
  } else if (componentCount == 1) {
    compactPlane();
  }
}

void JpegDecoder::upsampleHorizontal(JpegComponent& component) {
  const int width = component.planeWidth;
  const int height = component.planeHeight;
  unsigned char* target =
      allocateBytes(2 * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
  if (target == nullptr) {
    result = JpegResult::OutOfMemory;
    return;
  }
  const std::ptrdiff_t targetStride = 2 * static_cast<std::ptrdiff_t>(width);
  kernels::UpsampleRows(component.plane, component.planeStride, width, height, target,
                        targetStride);
  release(component.plane);
  component.plane = target;
  component.planeWidth = 2 * width;
  component.planeStride = component.planeWidth;
}

void JpegDecoder::upsampleVertical(JpegComponent& component) {
  const int width = component.planeWidth;
  const int height = component.planeHeight;
  unsigned char* target =
      allocateBytes(2 * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
  if (target == nullptr) {
    result = JpegResult::OutOfMemory;
    return;
  }
  kernels::UpsampleColumns(component.plane, component.planeStride, width, height, target);
  release(component.plane);
  component.plane = target;
  component.planeHeight = 2 * height;
  component.planeStride = width;
}

void JpegDecoder::convertToRgb() {
  const JpegComponent& y = components[0];
  const JpegComponent& cb = components[1];
  const JpegComponent& cr = components[2];
  for (int row = 0; row < imageHeight; ++row) {
    kernels::ConvertRowToRgb(y.plane + static_cast<std::ptrdiff_t>(row) * y.planeStride,
                             cb.plane + static_cast<std::ptrdiff_t>(row) * cb.planeStride,
                             cr.plane + static_cast<std::ptrdiff_t>(row) * cr.planeStride,
                             rgbImage + static_cast<std::ptrdiff_t>(row) * imageWidth * 3,
                             imageWidth);
  }
}

void JpegDecoder::compactPlane() {
  JpegComponent& component = components[0];
  if (component.planeStride == component.planeWidth) {
    return;
  }
  for (int row = 1; row < component.planeHeight; ++row) {
    std::memmove(component.plane + static_cast<std::ptrdiff_t>(row) * component.planeWidth,
                 component.plane + static_cast<std::ptrdiff_t>(row) * component.planeStride,
                 static_cast<std::size_t>(component.planeWidth));
  }
  component.planeStride = component.planeWidth;
}

}  // namespace kelvane::aerotile
