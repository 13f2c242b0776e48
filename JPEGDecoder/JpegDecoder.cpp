#include "JPEGDecoder/JpegDecoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "JPEGDecoder/JpegKernels.h"

namespace kelvane::aerotile {

namespace {

using kernels::Sar;
using kernels::U32;

bool IsPowerOfTwoFactor(int f) { return f == 1 || f == 2 || f == 4 || f == 8; }

// The natural (row-major) place of the k-th coefficient of the zig-zag order.
constexpr std::array<std::uint8_t, 64> kZigzag = [] {
  std::array<std::uint8_t, 64> order{};
  int k = 0;
  for (int diagonal = 0; diagonal < 15; ++diagonal) {
    const int first = std::max(0, diagonal - 7);
    const int last = std::min(diagonal, 7);
    if (diagonal % 2 == 0) {
      for (int row = last; row >= first; --row) {
        order[k++] = static_cast<std::uint8_t>(row * 8 + diagonal - row);
      }
    } else {
      for (int row = first; row <= last; ++row) {
        order[k++] = static_cast<std::uint8_t>(row * 8 + diagonal - row);
      }
    }
  }
  return order;
}();

// The typical Huffman tables of the JPEG standard (luminance and chrominance, DC and AC), which
// encoders use unless they optimise their tables: the counts of codes of each length, then the
// symbols in code order.
struct StandardTable {
  std::uint8_t counts[16];
  std::uint8_t symbols[162];
  int symbolCount;
};

constexpr StandardTable kStandardTables[4] = {
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B},
     12},
    {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B},
     12},
    {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
     {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
      0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
      0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
      0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
      0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
      0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
      0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
      0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
      0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
      0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
      0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
     162},
    {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
     {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
      0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
      0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
      0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
      0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
      0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
      0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
      0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
      0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
      0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
      0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA},
     162},
};

constexpr JpegHuffmanTable BuildStandard(const StandardTable& standard) {
  JpegHuffmanTable table{};
  for (int i = 0; i < 16; ++i) {
    table.counts[i] = standard.counts[i];
  }
  table.symbols = standard.symbols;
  table.build();
  return table;
}

// Built when the library is compiled, so that a stream with the typical tables builds none
// (nor touches the memory of one) on any call, the first included.
constexpr JpegHuffmanTable kPrebuiltTables[4] = {
    BuildStandard(kStandardTables[0]), BuildStandard(kStandardTables[1]),
    BuildStandard(kStandardTables[2]), BuildStandard(kStandardTables[3])};

// The prebuilt copy of the table that `counts` and `symbols` define, or null.
const JpegHuffmanTable* PrebuiltTable(const std::uint8_t* counts, const std::uint8_t* symbols,
                                      std::int32_t symbolCount) {
  for (int t = 0; t < 4; ++t) {
    const StandardTable& standard = kStandardTables[t];
    if (symbolCount == standard.symbolCount && std::memcmp(counts, standard.counts, 16) == 0 &&
        std::memcmp(symbols, standard.symbols, static_cast<std::size_t>(symbolCount)) == 0) {
      return &kPrebuiltTables[t];
    }
  }
  return nullptr;
}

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

#if defined(__GNUC__)
#define AEROTILE_NOINLINE __attribute__((noinline))
#define AEROTILE_LIKELY(x) __builtin_expect(!!(x), 1)
#elif defined(_MSC_VER)
#define AEROTILE_NOINLINE __declspec(noinline)
#define AEROTILE_LIKELY(x) (x)
#else
#define AEROTILE_NOINLINE
#define AEROTILE_LIKELY(x) (x)
#endif

// The state of the bit reader, as the rare paths take and give it back by value.
struct BitState {
  std::uint64_t buffer;
  std::int32_t count;
  const unsigned char* cursor;
  std::int32_t remaining;
  bool failed;
};

// Feeds bytes one by one, exactly as the plain reader does, until `n` bits are pending.
AEROTILE_NOINLINE BitState FeedUntil(BitState state, int n) {
  JpegResult result = JpegResult::Ok;
  while (state.count < n) {
    FeedEntropyByte(state.buffer, state.count, state.cursor, state.remaining, result);
  }
  if (result != JpegResult::Ok) {
    state.failed = true;
  }
  return state;
}

AEROTILE_NOINLINE void LookUpLongCode(const JpegHuffmanTable& table, std::uint32_t window,
                                      int& length, int& symbol) {
  table.lookupLong(window, length, symbol);
}

// The reader's fields, pending bits at the top of `buffer`.
struct ReaderState {
  std::uint64_t buffer;
  std::int32_t count;
  const unsigned char* cursor;
  std::int32_t remaining;
  bool failed;
  int aheadBytes;
};

// Feeds plain bytes and stuffed 0xFF 0x00 pairs while there is room and, if that is not
// enough, bytes one by one exactly as the plain reader does until `n` bits are pending. A
// stuffed pair has no side effect either (it is one 0xFF data byte), so only a 0xFF that
// begins a marker, or ends the data, waits until the plain reader would feed it.
AEROTILE_NOINLINE ReaderState FillOneByOne(ReaderState state, int n) {
  // Right-aligned while bytes are fed one by one, as the plain reader holds them.
  std::uint64_t right = state.count == 0 ? 0 : state.buffer >> (64 - state.count);
  while (state.count <= 55 && state.remaining > 0) {
    const std::uint32_t b = *state.cursor;
    if (b != 0xFF) {
      right = (right << 8) | b;
      ++state.cursor;
      --state.remaining;
      state.count += 8;
      ++state.aheadBytes;
    } else if (state.remaining >= 2 && state.cursor[1] == 0x00) {
      right = (right << 8) | 0xFFu;
      state.cursor += 2;
      state.remaining -= 2;
      state.count += 8;
      // The bytes fed ahead are given back one per 8 bits when the scan ends; none is given
      // back across a pair.
      state.aheadBytes = 0;
    } else {
      break;
    }
  }
  if (state.count < n) {
    const BitState fed =
        FeedUntil({right, state.count, state.cursor, state.remaining, state.failed}, n);
    right = fed.buffer;
    state.count = fed.count;
    state.cursor = fed.cursor;
    state.remaining = fed.remaining;
    state.failed = fed.failed;
    state.aheadBytes = 0;
  }
  state.buffer = state.count == 0 ? 0 : right << (64 - state.count);
  return state;
}

// The bit reader of the scan. It lives in local variables of the scan loop (every operation
// is inlined and the rare paths work on copies), so that the compiler keeps it in registers
// while coefficients are stored. The pending bits sit at the top of a 64-bit word, the next
// bit in bit 63, so that a code's first bits are read with a constant shift; the bits below
// the `count` pending ones are 0 or the stream's next bits.
//
// Bytes other than 0xFF are fed ahead while the buffer has room: they have no side effect, so
// this only moves input into the buffer earlier. Every 0xFF, whose marker may end the data or
// be an error, is still fed exactly when the plain reader's showBits would feed it: only when
// fewer bits are pending than the read needs.
struct BitReader {
  std::uint64_t buffer;
  std::int32_t count;
  const unsigned char* cursor;
  std::int32_t remaining;
  bool failed;
  int aheadBytes;  // plain bytes among the pending bits, fed ahead of need

  static BitReader Start(std::uint32_t bits, std::int32_t count, const unsigned char* cursor,
                         std::int32_t remaining) {
    const std::uint64_t buffer = count == 0 ? 0 : std::uint64_t{bits} << (64 - count);
    return {buffer, count, cursor, remaining, false, 0};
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
      if (AEROTILE_LIKELY(!hasFF)) {
        // All eight bytes go below the pending bits; the whole bytes among them count.
        buffer |= word >> count;
        const int bytes = (63 - count) >> 3;  // at least 6, since count < 16
        cursor += bytes;
        remaining -= bytes;
        count += 8 * bytes;
        aheadBytes += bytes;
        return;
      }
    }
    fillSlow(n);
  }

  // The rare path works on a copy, so that the reader's own fields never have their address
  // taken and stay in registers.
  AEROTILE_ALWAYS_INLINE void fillSlow(int n) {
    const ReaderState state =
        FillOneByOne({buffer, count, cursor, remaining, failed, aheadBytes}, n);
    buffer = state.buffer;
    count = state.count;
    cursor = state.cursor;
    remaining = state.remaining;
    failed = state.failed;
    aheadBytes = state.aheadBytes;
  }

  AEROTILE_ALWAYS_INLINE void skip(int n) {
    buffer <<= n;
    count -= n;
  }

  // The next n (1 to 16) bits; at least n must be pending.
  AEROTILE_ALWAYS_INLINE std::uint32_t peek(int n) const {
    return static_cast<std::uint32_t>(buffer >> (64 - n));
  }

  // One Huffman code of `table` and its additional bits: the value, with the symbol in
  // `symbol`. Bits with which no code begins set `failed` and give 0.
  AEROTILE_ALWAYS_INLINE std::int32_t decode(const JpegHuffmanTable& table, int& symbol) {
    fill(16);
    const std::uint32_t entry =
        table.fast[static_cast<std::uint32_t>(buffer >> (64 - JpegHuffmanTable::kFastBits))];
    // Code and value complete in the entry: a length of 1 to 31 without kNeedsValue.
    if (AEROTILE_LIKELY(
            (entry & (JpegHuffmanTable::kLengthMask | JpegHuffmanTable::kNeedsValue)) - 1u < 31u)) {
      skip(static_cast<int>(entry & JpegHuffmanTable::kLengthMask));
      symbol = static_cast<int>((entry >> 8) & 0xFFu);
      return static_cast<std::int32_t>(entry) >> 16;
    }
    return decodeRest(table, entry, symbol);
  }

  AEROTILE_ALWAYS_INLINE std::int32_t decodeRest(const JpegHuffmanTable& table, std::uint32_t entry,
                                                 int& symbol) {
    int length = static_cast<int>(entry & JpegHuffmanTable::kLengthMask);
    int decoded = static_cast<int>((entry >> 8) & 0xFFu);
    if (length == 0) {
      LookUpLongCode(table, peek(16), length, decoded);
      if (length == 0) {
        failed = true;
        return 0;
      }
    }
    skip(length);
    symbol = decoded;
    const int n = decoded & 0x0F;
    if (n == 0) {
      return 0;
    }
    fill(n);
    const std::uint32_t b = peek(n);
    skip(n);
    // EXTEND: below 2^(n-1), b - 2^n + 1, computed modulo 2^32.
    const std::uint32_t below = ((b >> (n - 1)) & 1u) - 1u;
    return static_cast<std::int32_t>(b + (below & (1u - (1u << n))));
  }
};

// What the block decoder needs of a component, copied out of the record for the scan.
struct BlockCoder {
  const JpegHuffmanTable* dc;
  const JpegHuffmanTable* ac;
  // Entry k (zig-zag order): the quantisation factor in the low 8 bits, the coefficient's place
  // in the (transposed) block above them, so that one load serves dequantisation and
  // reordering.
  std::uint32_t dequant[64];
  std::int32_t predictor;
};

// Decodes one block into `coefficients` (all 0 on entry, stored transposed) and transforms it
// into the 8 x 8 samples at `out`, which leaves the coefficients 0 again. False when the block
// is malformed (the coefficients are then cleared as well).
AEROTILE_ALWAYS_INLINE bool DecodeBlock(BitReader& reader, BlockCoder& coder,
                                        std::int32_t* coefficients, unsigned char* out,
                                        std::ptrdiff_t stride, kernels::FullTransform transform) {
  int symbol = 0;
  const std::int32_t difference = reader.decode(*coder.dc, symbol);
  if (reader.failed) {
    return false;
  }
  // DC predictors and products of crafted streams can leave 32 bits; they wrap.
  coder.predictor = static_cast<std::int32_t>(U32(coder.predictor) + U32(difference));
  const std::uint32_t* dequant = coder.dequant;
  coefficients[0] = static_cast<std::int32_t>(U32(coder.predictor) * (dequant[0] & 0xFFu));
  const JpegHuffmanTable& ac = *coder.ac;
  int k = 0;
  for (;;) {
    const std::int32_t value = reader.decode(ac, symbol);
    if (reader.failed) {
      kernels::ClearBlock(coefficients);
      return false;
    }
    if (symbol == 0x00) {
      break;
    }
    if ((symbol & 0x0F) == 0 && symbol != 0xF0) {
      kernels::ClearBlock(coefficients);
      return false;
    }
    k += (symbol >> 4) + 1;
    if (k > 63) {
      kernels::ClearBlock(coefficients);
      return false;
    }
    // Wraps modulo 2^32 like the predictor.
    const std::uint32_t entry = dequant[k];
    coefficients[entry >> 8] = static_cast<std::int32_t>(U32(value) * (entry & 0xFFu));
    if (k == 63) {
      break;
    }
  }
  if (k != 0) {
    transform(coefficients, out, stride);
    return true;
  }
  // Only the DC term (k = 0: EOB came first): every row takes its shortcut (c0 << 3), then
  // every column (clamp(((c0 << 3) + 32) >> 6) + 128)), so the block is one value.
  const std::int32_t level = Sar((U32(coefficients[0]) << 3) + 32u, 6) + 128;
  const std::uint64_t samples =
      0x0101010101010101u * static_cast<std::uint64_t>(level < 0 ? 0 : (level > 255 ? 255 : level));
  for (int r = 0; r < 8; ++r) {
    std::memcpy(out + r * stride, &samples, 8);
  }
  coefficients[0] = 0;
  return true;
}

}  // namespace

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

void JpegHuffmanTable::lookupLong(std::uint32_t window, int& length, int& symbol) const {
  // Every window below limit[kFastBits] begins with a code of at most kFastBits bits.
  for (int l = kFastBits + 1; l <= 16; ++l) {
    if (window < limit[l]) {
      length = l;
      symbol = symbols[offset[l] + static_cast<std::int32_t>(window >> (16 - l))];
      return;
    }
  }
  length = 0;
  symbol = 0;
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
                         ReleaseFunction release_, std::uint64_t pixelLimit_, Output output_,
                         TargetFunction targetFunction)
    : allocate(std::move(allocate_)),
      release(std::move(release_)),
      pixelLimit(pixelLimit_),
      output(output_),
      targetFunction_(std::move(targetFunction)) {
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
  endRows();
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
      if (code >= 0xC1 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
        unsupportedFrameMarker = code;
      }
      result = JpegResult::Unsupported;
    }
  }
  if (result == JpegResult::Finished) {
    result = JpegResult::Ok;
    if (output == Output::Image) {
      finish();
    } else if (targetFunction_ && !strips_) {
      writeTarget();
    }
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
  if (output == Output::Layers && (componentCount != 3 || imageWidth == 0 || imageHeight == 0)) {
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
  }
  planeMcuRows_ = mcuRows;
  if (output == Output::Layers && targetFunction_) {
    if (!targetFunction_(*this, target_)) {
      result = JpegResult::OutOfMemory;
      return;
    }
    // Three MCU rows: the one being decoded and the two before it, which the vertical filter
    // of the rows still to be written reaches back into.
    strips_ = target_.whileDecoding && singlePasses() && mcuRows > 3;
    if (strips_) {
      planeMcuRows_ = 3;
      // Rows a multiple of 1 KiB apart put the rows of a block, and the same column of every
      // plane, into the same few cache sets; 64 bytes more a row spread them (a 4096-pixel
      // 4:4:4 image decoded in 0.8 of the time in a process whose buffers fell that way).
      for (int c = 0; c < componentCount; ++c) {
        if (components[c].planeStride % 1024 == 0) {
          components[c].planeStride += 64;
        }
      }
    }
  }
  for (int c = 0; c < componentCount; ++c) {
    JpegComponent& component = components[c];
    const std::uint64_t rows = static_cast<std::uint64_t>(planeMcuRows_) * component.vSampling * 8;
    component.plane = allocateBytes(static_cast<std::uint64_t>(component.planeStride) * rows);
    if (component.plane == nullptr) {
      result = JpegResult::OutOfMemory;
      return;
    }
  }
  if (componentCount == 3 && output == Output::Image) {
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
    // The definition is recorded as it stands, its symbols where they are in the input;
    // build() makes the decoding structures when a scan uses the table.
    table.symbols = cursor;
    prebuiltTables[index] = nullptr;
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
      stored += n;
      skipBytes(n);
    }
    prebuiltTables[index] = PrebuiltTable(table.counts, table.symbols, stored);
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

void JpegDecoder::decodeScan() {
  // The tables the scan decodes with: the prebuilt copies of typical tables, the others built
  // now.
  const JpegHuffmanTable* tables[4] = {};
  for (int c = 0; c < componentCount; ++c) {
    for (const int index : {components[c].dcTableIndex, components[c].acTableIndex}) {
      if (tables[index] == nullptr) {
        tables[index] = prebuiltTables[index];
        if (tables[index] == nullptr) {
          huffmanTables[index].build();
          tables[index] = &huffmanTables[index];
        }
      }
    }
  }
  BitReader reader = BitReader::Start(bitBuffer, bitCount, cursor, remaining);
  const kernels::FullTransform transform = kernels::ChooseTransposedTransform();
  BlockCoder coders[3];
  for (int c = 0; c < componentCount; ++c) {
    const JpegComponent& component = components[c];
    BlockCoder& coder = coders[c];
    coder.dc = tables[component.dcTableIndex];
    coder.ac = tables[component.acTableIndex];
    for (int k = 0; k < 64; ++k) {
      // The block is kept transposed for the transform: (row, column) at column x 8 + row.
      const int natural = kZigzag[k];
      coder.dequant[k] = quantTables[component.quantTableIndex][k] |
                         static_cast<std::uint32_t>((natural & 7) * 8 + (natural >> 3)) << 8;
    }
    coder.predictor = component.dcPredictor;
  }
  alignas(32) std::int32_t block[64] = {};
  int restartCountdown = restartInterval;
  int expectedRestart = 0;
  // Consumes the restart marker due after an interval; false (and SyntaxError) if it is not
  // there.
  auto restart = [&]() {
    reader.skip(reader.count & 7);  // the 1-bits that complete the interval's last byte
    reader.fill(16);
    const std::uint32_t marker = reader.peek(16);
    reader.skip(16);
    if (reader.failed || (marker & 0xFFF8u) != 0xFFD0u ||
        static_cast<int>(marker & 7u) != expectedRestart) {
      return false;
    }
    expectedRestart = (expectedRestart + 1) & 7;
    restartCountdown = restartInterval;
    for (BlockCoder& coder : coders) {
      coder.predictor = 0;
    }
    return true;
  };
  if (strips_ && !startRows()) {
    return;
  }
  bool ok = true;
  // A one-component scan is not interleaved whatever the frame's sampling factors: each block
  // is an MCU of its own, in raster order over the blocks that cover the image.
  const bool single = componentCount == 1;
  const int columns = single ? (imageWidth + 7) / 8 : mcuColumns;
  const int rows = single ? (imageHeight + 7) / 8 : mcuRows;
  for (int y = 0; ok && y < rows; ++y) {
    for (int x = 0; ok && x < columns; ++x) {
      for (int c = 0; ok && c < componentCount; ++c) {
        const JpegComponent& component = components[c];
        const std::ptrdiff_t stride = component.planeStride;
        const int h = single ? 1 : component.hSampling;
        const int v = single ? 1 : component.vSampling;
        const int slot = strips_ ? y % planeMcuRows_ : y;
        for (int by = 0; ok && by < v; ++by) {
          unsigned char* rowStart =
              component.plane + (static_cast<std::ptrdiff_t>(slot) * v + by) * 8 * stride;
          for (int bx = 0; ok && bx < h; ++bx) {
            ok = DecodeBlock(reader, coders[c], block,
                             rowStart + (static_cast<std::ptrdiff_t>(x) * h + bx) * 8, stride,
                             transform);
          }
        }
      }
      const bool last = y == rows - 1 && x == columns - 1;
      if (ok && restartInterval != 0 && !last && --restartCountdown == 0) {
        ok = restart();
      }
    }
    if (ok && strips_) {
      writeRows(y + 1);
    }
  }
  if (strips_) {
    endRows();
  }
  // The bytes fed ahead beyond the 31 bits that bitBuffer holds go back to the input.
  while (reader.count > 31 && reader.aheadBytes > 0) {
    reader.count -= 8;
    --reader.cursor;
    ++reader.remaining;
    --reader.aheadBytes;
  }
  bitBuffer =
      reader.count == 0 ? 0 : static_cast<std::uint32_t>(reader.buffer >> (64 - reader.count));
  bitCount = reader.count;
  cursor = reader.cursor;
  remaining = reader.remaining;
  for (int c = 0; c < componentCount; ++c) {
    components[c].dcPredictor = coders[c].predictor;
  }
  result = ok ? JpegResult::Finished : JpegResult::SyntaxError;
}

void JpegDecoder::finish() {
  upsample();
  if (result != JpegResult::Ok) {
    return;
  }
  if (componentCount == 3) {
    convertToRgb();
  } else if (componentCount == 1) {
    compactPlane();
  }
}

void JpegDecoder::upsample() {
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
}

bool JpegDecoder::singlePasses() const {
  for (int c = 0; c < componentCount; ++c) {
    const JpegComponent& component = components[c];
    if ((component.planeWidth < imageWidth && 2 * component.planeWidth < imageWidth) ||
        (component.planeHeight < imageHeight && 2 * component.planeHeight < imageHeight)) {
      return false;
    }
  }
  return true;
}

bool JpegDecoder::writeLayers(unsigned char* red, unsigned char* green, unsigned char* blue) {
  if (result != JpegResult::Ok || componentCount != 3 || strips_) {
    return false;
  }
  target_ = Target{};
  target_.red = red;
  target_.green = green;
  target_.blue = blue;
  return writeTarget();
}

bool JpegDecoder::writeTarget() {
  if (result != JpegResult::Ok || componentCount != 3) {
    return false;
  }
  // A component that needs more than one pass in a direction takes the plane passes.
  if (!singlePasses()) {
    upsample();
    if (result != JpegResult::Ok) {
      return false;
    }
  }
  nextRow_ = 0;
  if (!startRows()) {
    return false;
  }
  writeRows(kAllRows);
  endRows();
  return true;
}

bool JpegDecoder::startRows() {
  // Each component needs at most one horizontal and one vertical pass, in that order, as in
  // the upsampling schedule. Row y of the image is made on demand: a horizontal pass of the
  // plane rows it needs (kept in a ring of four, since the vertical filter's rows slide down
  // the plane), the vertical filter of those rows, then the colour conversion into the target.
  std::uint64_t bytes = 0;
  for (int c = 0; c < 3; ++c) {
    const JpegComponent& component = components[c];
    RowStage& stage = stages_[c];
    stage.plane = component.plane;
    stage.stride = component.planeStride;
    stage.width = component.planeWidth;
    stage.height = component.planeHeight;
    stage.rowsPerMcu = component.vSampling * 8;
    stage.ringRows = strips_ ? planeMcuRows_ * stage.rowsPerMcu : 0;
    stage.horizontal = component.planeWidth < imageWidth;
    stage.vertical = component.planeHeight < imageHeight;
    stage.rowWidth = stage.horizontal ? 2 * stage.width : stage.width;
    const int rows = (stage.horizontal ? (stage.vertical ? 4 : 1) : 0) + (stage.vertical ? 1 : 0);
    bytes += static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(stage.rowWidth);
  }
  endRows();
  rowBuffer_ = bytes == 0 ? nullptr : allocateBytes(bytes);
  if (bytes != 0 && rowBuffer_ == nullptr) {
    result = JpegResult::OutOfMemory;
    return false;
  }
  unsigned char* next = rowBuffer_;
  for (RowStage& stage : stages_) {
    for (int i = 0; i < 4; ++i) {
      stage.ring[i] = nullptr;
      stage.ringRow[i] = -1;
    }
    if (stage.horizontal) {
      for (int i = 0; i < (stage.vertical ? 4 : 1); ++i) {
        stage.ring[i] = next;
        next += stage.rowWidth;
      }
    }
    stage.out = nullptr;
    if (stage.vertical) {
      stage.out = next;
      next += stage.rowWidth;
    }
  }
  nextRow_ = 0;
  return true;
}

void JpegDecoder::endRows() {
  if (rowBuffer_ != nullptr) {
    release(rowBuffer_);
    rowBuffer_ = nullptr;
  }
}

void JpegDecoder::writeRows(std::int32_t decodedMcuRows) {
  // Plane row r after the horizontal pass.
  auto horizontalRow = [](RowStage& stage, int r) -> const unsigned char* {
    const int stored = stage.ringRows == 0 ? r : r % stage.ringRows;
    const unsigned char* row = stage.plane + static_cast<std::ptrdiff_t>(stored) * stage.stride;
    if (!stage.horizontal) {
      return row;
    }
    const int slot = stage.vertical ? (r & 3) : 0;
    if (stage.ringRow[slot] != r) {
      kernels::UpsampleRows(row, stage.stride, stage.width, 1, stage.ring[slot], stage.rowWidth);
      stage.ringRow[slot] = r;
    }
    return stage.ring[slot];
  };
  const int width = imageWidth;
  for (; nextRow_ < imageHeight; ++nextRow_) {
    const int y = nextRow_;
    const unsigned char* rows[3];
    int taps[3][4], weights[3][4];
    bool ready = true;
    for (int c = 0; c < 3; ++c) {
      const RowStage& stage = stages_[c];
      int last = y;  // the last plane row that image row y needs
      if (stage.vertical) {
        kernels::FilterTaps(y, stage.height, taps[c], weights[c]);
        last = std::max(taps[c][0], taps[c][1]);
        for (int i = 2; i < 4; ++i) {
          last = weights[c][i] != 0 ? std::max(last, taps[c][i]) : last;
        }
      }
      ready = ready && (decodedMcuRows == kAllRows ||
                        static_cast<std::int64_t>(last) <
                            static_cast<std::int64_t>(decodedMcuRows) * stage.rowsPerMcu);
    }
    if (!ready) {
      return;
    }
    for (int c = 0; c < 3; ++c) {
      RowStage& stage = stages_[c];
      if (!stage.vertical) {
        rows[c] = horizontalRow(stage, y);
        continue;
      }
      const int* t = taps[c];
      const int* w = weights[c];
      const unsigned char* a = horizontalRow(stage, t[0]);
      const unsigned char* b = horizontalRow(stage, t[1]);
      const unsigned char* d2 = w[2] != 0 ? horizontalRow(stage, t[2]) : a;
      const unsigned char* d3 = w[3] != 0 ? horizontalRow(stage, t[3]) : a;
      kernels::CombineRows(a, w[0], b, w[1], d2, w[2], d3, w[3], stage.out, width);
      rows[c] = stage.out;
    }
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(y) * width;
    if (target_.rgb != nullptr) {
      kernels::ConvertRowToRgb(rows[0], rows[1], rows[2], target_.rgb + 3 * offset, width);
    } else {
      kernels::ConvertRowToPlanes(rows[0], rows[1], rows[2], target_.red + offset,
                                  target_.green + offset, target_.blue + offset, width);
    }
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
