// The marker loop, the segment parsers, the bit reader and the entropy decoding of JpegDecoder,
// on hand-made streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "JpegBuilder.h"
#include "tests/JPEGDecoder/PlainJpegDecoder.h"

namespace {

using kelvane::aerotile::JpegDecoder;
using kelvane::aerotile::JpegHuffmanTable;
using kelvane::aerotile::JpegResult;
using kelvane::aerotile::ToString;
using namespace jpegtest;

// Takes both parts as Bytes, so a brace list can stand for either one: Join(kSoi, {0xFF, 0xD9})
// gives the four bytes of an SOI followed by an EOI.
Bytes Join(const Bytes& head, const Bytes& tail) {
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

const Bytes kSoi = {0xFF, 0xD8};

struct StreamCase {
  std::string name;
  Bytes bytes;
  JpegResult expected;
};

// Each stream goes through Decode without a refused allocation, so a case checks the result code
// and also compares the decoder with the plain one. The codes are compared by name, which makes a
// failure print "SyntaxError" rather than a number; SCOPED_TRACE adds the name of the case.
void ExpectOutcomes(const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = Decode(c.bytes);
    EXPECT_EQ(ToString(decoded->decoder->result), std::string(ToString(c.expected)));
  }
}

TEST(JpegResultTest, EveryCodeHasItsName) {
  const std::pair<JpegResult, const char*> names[] = {{JpegResult::Ok, "Ok"},
                                                      {JpegResult::NotAJpeg, "NotAJpeg"},
                                                      {JpegResult::Unsupported, "Unsupported"},
                                                      {JpegResult::OutOfMemory, "OutOfMemory"},
                                                      {JpegResult::SyntaxError, "SyntaxError"},
                                                      {JpegResult::Finished, "Finished"}};
  for (const auto& [code, name] : names) {
    EXPECT_STREQ(ToString(code), name);
  }
  // The number 4 belongs to no named code, so this reaches the fallback text of ToString.
  EXPECT_STREQ(ToString(static_cast<JpegResult>(4)), "Unknown");
}

TEST(JpegMarkerLoopTest, StartAndMarkerSequence) {
  // The payload is a well-formed 8 x 8 frame with one component, and the length 11 is its 9 bytes
  // plus the 2 of the length field. The marker code is therefore all that differs between the SOF
  // cases.
  auto sof = [](int code) {
    return Join(kSoi, {0xFF, static_cast<std::uint8_t>(code), 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0});
  };
  // Unsupported does double duty here: an EOI before any scan gives it, so a case that ends in
  // 0xFF 0xD9 uses it to show that the loop got past the segments before. A stream that just stops
  // gives SyntaxError. In "fill bytes" the Unsupported shows that the second 0xFF is not skipped;
  // if it were, an empty APP0 and the end of the data would follow, which is a SyntaxError.
  ExpectOutcomes({
      {"empty", {}, JpegResult::NotAJpeg},
      {"one byte", {0xFF}, JpegResult::NotAJpeg},
      {"EOI first", {0xFF, 0xD9}, JpegResult::NotAJpeg},
      {"no marker byte", {0x00, 0xD8, 0xFF, 0xD9}, JpegResult::NotAJpeg},
      {"SOI alone", kSoi, JpegResult::SyntaxError},
      {"SOI and one byte", Join(kSoi, {0xFF}), JpegResult::SyntaxError},
      {"SOI EOI", Join(kSoi, {0xFF, 0xD9}), JpegResult::Unsupported},
      {"fill bytes", Join(kSoi, {0xFF, 0xFF, 0xE0, 0x00, 0x02}), JpegResult::Unsupported},
      {"bytes between segments", Join(kSoi, {0xFF, 0xE0, 0, 2, 0x12, 0xFF, 0xD9}),
       JpegResult::SyntaxError},
      {"APP and COM skipped whatever they hold",
       Join(kSoi, {0xFF, 0xE1, 0, 5, 0xFF, 0xD9, 0x00, 0xFF, 0xFE, 0, 3, 0xFF, 0xFF, 0xEF, 0, 2,
                   0xFF, 0xD9}),
       JpegResult::Unsupported},
      {"segment past the end", Join(kSoi, {0xFF, 0xE0, 0, 10, 1, 2}), JpegResult::SyntaxError},
      {"length 0", Join(kSoi, {0xFF, 0xE0, 0, 0, 0xFF, 0xD9}), JpegResult::SyntaxError},
      {"length 1", Join(kSoi, {0xFF, 0xFE, 0, 1, 0xFF, 0xD9}), JpegResult::SyntaxError},
      {"length cut off", Join(kSoi, {0xFF, 0xE0, 0}), JpegResult::SyntaxError},
      {"SOF1 extended", sof(0xC1), JpegResult::Unsupported},
      {"SOF2 progressive", sof(0xC2), JpegResult::Unsupported},
      {"SOF3 lossless", sof(0xC3), JpegResult::Unsupported},
      {"SOF9 arithmetic", sof(0xC9), JpegResult::Unsupported},
      {"DAC", Join(kSoi, {0xFF, 0xCC, 0, 4, 0, 0}), JpegResult::Unsupported},
      {"DNL", Join(kSoi, {0xFF, 0xDC, 0, 4, 0, 8}), JpegResult::Unsupported},
      {"RST0 outside a scan", Join(kSoi, {0xFF, 0xD0}), JpegResult::Unsupported},
      {"second SOI", Join(kSoi, kSoi), JpegResult::Unsupported},
      {"SOF0 accepted, then nothing", sof(0xC0), JpegResult::SyntaxError},
  });
}

// The outcome of a stream that ends right after its frame header, and what it allocated.
struct FrameCase {
  std::string name;
  Bytes bytes;
  JpegResult expected;
  // Tells an accepted frame from a refused one, as both can end in SyntaxError when nothing
  // follows the header. An accepted three-component frame makes 4 requests, three planes and the
  // RGB image; a grey one makes 1, its plane; a refused one makes none.
  int allocations;
};

TEST(JpegFrameHeaderTest, RefusedAndAcceptedFrames) {
  // The stream has no scan and no EOI, so SyntaxError is the best outcome that a frame built here
  // can have.
  auto frame = [](int w, int h, const std::vector<FrameComponent>& c, int precision = 8) {
    return JpegBuilder().soi().sof0(w, h, c, precision).bytes();
  };
  const std::vector<FrameComponent> yuv420 = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  // The order of the decoder's tests shows in some outcomes: factors 3 and 0 together give
  // Unsupported, so the horizontal factor is judged before the vertical one. Chroma sizes follow
  // from the factors: 4 pixels at 2 to 1 leave 2 samples, which is refused, and 6 leave 3, which
  // is accepted. A frame header needs 6 bytes plus 3 for each component, so 8 bytes cannot hold
  // even one. A second header must not allocate again, hence still 4 requests.
  const std::vector<FrameCase> cases = {
      {"baseline 4:2:0", frame(16, 16, yuv420), JpegResult::SyntaxError, 4},
      {"grey", frame(16, 16, {{1, 1, 1, 0}}), JpegResult::SyntaxError, 1},
      {"precision 12", frame(16, 16, yuv420, 12), JpegResult::Unsupported, 0},
      {"two components", frame(16, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}}), JpegResult::Unsupported, 0},
      {"four components", frame(16, 16, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}}),
       JpegResult::Unsupported, 0},
      {"horizontal factor 3", frame(16, 16, {{1, 3, 1, 0}}), JpegResult::Unsupported, 0},
      {"vertical factor 5", frame(16, 16, {{1, 1, 5, 0}}), JpegResult::Unsupported, 0},
      {"horizontal factor 0", frame(16, 16, {{1, 0, 1, 0}}), JpegResult::SyntaxError, 0},
      {"vertical factor 0 after a bad horizontal one", frame(16, 16, {{1, 3, 0, 0}}),
       JpegResult::Unsupported, 0},
      {"vertical factor 0", frame(16, 16, {{1, 1, 0, 0}}), JpegResult::SyntaxError, 0},
      {"quantisation selector 4", frame(16, 16, {{1, 1, 1, 4}}), JpegResult::SyntaxError, 0},
      {"factors of 8", frame(64, 64, {{1, 8, 8, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}),
       JpegResult::SyntaxError, 4},
      // The chroma test refuses the frame before any plane is allocated.
      {"chroma 2 samples wide", frame(4, 16, {{1, 2, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}),
       JpegResult::Unsupported, 0},
      {"chroma 3 samples wide", frame(6, 16, {{1, 2, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}),
       JpegResult::SyntaxError, 4},
      {"chroma 2 rows high", frame(16, 4, {{1, 1, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}),
       JpegResult::Unsupported, 0},
      {"payload of 8 bytes", JpegBuilder().soi().segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11}).bytes(),
       JpegResult::SyntaxError, 0},
      {"payload too short for its components",
       JpegBuilder().soi().segment(0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11, 0, 2, 0x11}).bytes(),
       JpegResult::SyntaxError, 0},
      {"second frame header", JpegBuilder().soi().sof0(16, 16, yuv420).sof0(8, 8, yuv420).bytes(),
       JpegResult::SyntaxError, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = Decode(c.bytes);
    EXPECT_STREQ(ToString(decoded->decoder->result), ToString(c.expected));
    EXPECT_EQ(decoded->allocator.requests, c.allocations);
    // The decoder gives its buffers back when it is destroyed, so this must come before the check
    // of the live set. The allocator has to outlive the decoder, whose callbacks point to it; the
    // member order in Decoded ensures the same when a test does not reset the decoder itself.
    decoded->decoder.reset();
    EXPECT_TRUE(decoded->allocator.live.empty());
    EXPECT_EQ(decoded->allocator.doubleReleases, 0);
  }
}

// With luma at 2 x 2 an MCU covers 16 x 16 pixels, so 17 x 9 pixels need 2 columns and 1 row.
// Strides count whole MCUs: 2 * 16 = 32 for luma and 2 * 8 = 16 for chroma. Plane widths and
// heights count only the samples in use, rounded up: 17 / 2 gives 9 and 9 / 2 gives 5.
TEST(JpegFrameHeaderTest, PlaneGeometryOf17By9At2By2) {
  const auto decoded =
      Decode(JpegBuilder().soi().sof0(17, 9, {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}}).bytes());
  const JpegDecoder& d = *decoded->decoder;
  EXPECT_EQ(d.imageWidth, 17);
  EXPECT_EQ(d.imageHeight, 9);
  EXPECT_EQ(d.mcuWidth, 16);
  EXPECT_EQ(d.mcuHeight, 16);
  EXPECT_EQ(d.mcuColumns, 2);
  EXPECT_EQ(d.mcuRows, 1);
  EXPECT_EQ(d.components[0].planeStride, 32);
  EXPECT_EQ(d.components[0].planeWidth, 17);
  EXPECT_EQ(d.components[0].planeHeight, 9);
  for (int c = 1; c < 3; ++c) {
    EXPECT_EQ(d.components[c].planeStride, 16);
    EXPECT_EQ(d.components[c].planeWidth, 9);
    EXPECT_EQ(d.components[c].planeHeight, 5);
    EXPECT_EQ(d.components[c].quantTableIndex, 1);
    EXPECT_EQ(d.components[c].componentId, c + 1);
  }
  // Planes of whole MCUs (32 x 16 and 16 x 8 bytes), then the RGB image.
  EXPECT_EQ(decoded->allocator.sizes, (std::vector<std::size_t>{512, 128, 128, 17 * 9 * 3}));
}

// An MCU is 16 pixels wide, so 101 pixels take 7 of them: the luma stride is 7 * 16 = 112 and the
// chroma stride 7 * 8 = 56. The chroma width is 101 / 2 rounded up, 51.
TEST(JpegFrameHeaderTest, ChromaOf101PixelsWideAt2By1) {
  const auto decoded =
      Decode(JpegBuilder().soi().sof0(101, 8, {{1, 2, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}).bytes());
  EXPECT_EQ(decoded->decoder->components[1].planeWidth, 51);
  EXPECT_EQ(decoded->decoder->components[1].planeStride, 56);
  EXPECT_EQ(decoded->decoder->components[0].planeStride, 112);
}

TEST(JpegFrameHeaderTest, ByteCountsBeyond32Bits) {
  // 65535 x 65535 with a luma factor of 8: the luma plane needs exactly 2^32 bytes.
  const auto decoded = Decode(
      JpegBuilder().soi().sof0(65535, 65535, {{1, 8, 8, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}).bytes(),
      0);
  // The first request is refused, so no 4 GiB buffer is ever obtained, and Decode leaves out the
  // comparison with the plain decoder. MCUs are 64 pixels wide and high; 65535 rounds up to 1024
  // of them, or 65536 samples each way. Their product, 2^32, would wrap to 0 in 32 bits.
  EXPECT_EQ(decoded->decoder->result, JpegResult::OutOfMemory);
  // A 32-bit size_t cannot hold 2^32, so there only the result is checked.
  if (sizeof(std::size_t) == 8) {
    ASSERT_EQ(decoded->allocator.sizes.size(), 1u);
    EXPECT_EQ(decoded->allocator.sizes[0], std::size_t{1} << 32);
  }
}

// The limit is inclusive: a frame of exactly 256 pixels passes a limit of 256 and fails one of
// 255. The request count of 0 shows that the test comes before the plane is allocated.
TEST(JpegFrameHeaderTest, PixelLimitRefusesBeforeAnyAllocation) {
  const Bytes bytes = JpegBuilder().soi().sof0(16, 16, {{1, 1, 1, 0}}).bytes();
  const auto refused = Decode(bytes, -1, 16 * 16 - 1);
  EXPECT_EQ(refused->decoder->result, JpegResult::OutOfMemory);
  EXPECT_EQ(refused->allocator.requests, 0);
  const auto accepted = Decode(bytes, -1, 16 * 16);
  EXPECT_EQ(accepted->decoder->result, JpegResult::SyntaxError);  // no scan follows
  EXPECT_EQ(accepted->allocator.requests, 1);
}

TEST(JpegHuffmanTableTest, SegmentOutcomes) {
  auto dht = [](const Bytes& payload) {
    return JpegBuilder().soi().segment(0xC4, payload).eoi().bytes();
  };
  // Two codes of length 1, which are 0 and 1, so the code space is full. The payload is the class
  // and identifier byte, 16 counts and the symbols 5 and 9; the variants below each start from it.
  Bytes twoCodes = {0x00, 2};
  twoCodes.insert(twoCodes.end(), 15, 0);
  twoCodes.push_back(5);
  twoCodes.push_back(9);
  Bytes overfull = twoCodes;
  // Three codes of length 1 where only two can exist. The extra symbol pushed next keeps the
  // symbol list as long as the counts say, so that the segment does not also end too early.
  overfull[1] = 3;
  overfull.push_back(7);
  Bytes leftover = twoCodes;
  leftover.insert(leftover.end(), {1, 2, 3});
  Bytes countsPastSegment = twoCodes;
  countsPastSegment[2] = 4;  // four codes of length 2 announced, none there
  // A well-formed table followed by EOI gives Unsupported, the outcome of any stream whose EOI
  // comes before a scan, so it means here that the segment was accepted. Identifiers 2 and 3 are
  // refused as Unsupported, while identifier 4 and class 2 are syntax errors.
  ExpectOutcomes({
      {"complete code, then EOI", dht(twoCodes), JpegResult::Unsupported},
      {"identifier 4", dht(Join({0x04}, Bytes(16 + 1, 0))), JpegResult::SyntaxError},
      {"class 2", dht(Join({0x20}, Bytes(16 + 1, 0))), JpegResult::SyntaxError},
      {"identifier 2", dht(Join({0x02}, Bytes(16 + 1, 0))), JpegResult::Unsupported},
      {"AC identifier 3", dht(Join({0x13}, Bytes(16 + 1, 0))), JpegResult::Unsupported},
      {"code space over-filled", dht(overfull), JpegResult::SyntaxError},
      {"bytes left over", dht(leftover), JpegResult::SyntaxError},
      {"counts beyond the segment", dht(countsPastSegment), JpegResult::SyntaxError},
  });
}

// The library's tables against the full 16-bit lookup of the plain decoder, window by window.
void ExpectSameCodesAsThePlainLookup(const Bytes& stream, int index) {
  // The index is twice the table class plus the identifier: 0 and 1 are the DC tables, 2 and 3 the
  // AC tables. For example 0x11, class 1 and identifier 1, is index 3.
  const auto decoded = Decode(stream);
  // A copy is built, so the decoder's own table stays as the segment left it.
  JpegHuffmanTable table = decoded->decoder->huffmanTables[index];
  table.build();
  jpegoracle::PlainJpegDecoder plain(stream.data(), static_cast<std::int32_t>(stream.size()));
  // Codes have at most 16 bits, so these windows cover every possible input of a lookup. The
  // assertions leave the function at the first window that differs, and the window number is
  // printed with it.
  for (std::uint32_t window = 0; window < 65536; ++window) {
    int length = -1, symbol = -1;
    table.lookup(window, length, symbol);
    const std::uint8_t* expected = plain.lookup(index, window);
    ASSERT_EQ(length, expected[0]) << window;
    // Length 0 means that no code begins the window; there is no symbol to compare then.
    if (length != 0) {
      ASSERT_EQ(symbol, expected[1]) << window;
    }
    // The first-level entry agrees wherever it answers.
    const std::uint32_t entry = table.fast[window >> (16 - JpegHuffmanTable::kFastBits)];
    // The entry packs three things: the number of bits to consume in its low part, the symbol in
    // bits 8 to 15, and in the upper half a signed value for entries that already include the
    // additional bits.
    const int fastLength = static_cast<int>(entry & JpegHuffmanTable::kLengthMask);
    if (fastLength != 0) {
      ASSERT_EQ(static_cast<int>((entry >> 8) & 0xFF), expected[1]) << window;
      const int size = expected[1] & 0x0F;
      // With kNeedsValue set, or with a size of 0, the entry covers the code alone. Otherwise the
      // additional bits are folded in, and its length counts them too.
      if ((entry & JpegHuffmanTable::kNeedsValue) != 0 || size == 0) {
        ASSERT_EQ(fastLength, expected[0]) << window;
      } else {
        ASSERT_EQ(fastLength, expected[0] + size) << window;
        // Cuts out the additional bits that follow the code. With a code of 2 bits and a size of
        // 3, the window is shifted right by 11 and masked with 7.
        const int bits =
            static_cast<int>((window >> (16 - expected[0] - size)) & ((1u << size) - 1));
        // A clear top bit means a negative value. For size 3 the bits 010 are 2, which is below 4,
        // so the value is 2 - 8 + 1 = -5; the bits 101 stay 5.
        const int value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
        // The cast to a signed type comes before the shift, so that a negative value in the upper
        // half keeps its sign.
        ASSERT_EQ(static_cast<std::int32_t>(entry) >> 16, value) << window;
      }
    } else {
      // An empty first-level entry is right in two cases only: no code begins the window, or the
      // code is longer than the bits that index the first level.
      ASSERT_TRUE(expected[0] == 0 || expected[0] > JpegHuffmanTable::kFastBits) << window;
    }
  }
}

TEST(JpegHuffmanTableTest, CanonicalCodesGiveTheLookupOfEveryWindow) {
  // AC table 1: three codes of length 2 (00, 01, 10) and one of length 3 (110).
  Bytes payload = {0x11, 0, 3, 1};
  payload.insert(payload.end(), 13, 0);
  payload.insert(payload.end(), {0xA1, 0xB2, 0xC3, 0xD4});
  const Bytes stream = JpegBuilder().soi().segment(0xC4, payload).bytes();
  const auto decoded = Decode(stream);
  JpegHuffmanTable table = decoded->decoder->huffmanTables[3];
  table.build();
  struct Range {
    int first, last, length, symbol;
  };
  // A code of n bits owns 2^(16 - n) consecutive windows: 16384 for each code of length 2, and
  // 8192 for 110, starting at 6 * 8192 = 49152. No code begins with 111, so the windows from 57344
  // on must give length 0.
  for (const Range& r :
       {Range{0, 16383, 2, 0xA1}, Range{16384, 32767, 2, 0xB2}, Range{32768, 49151, 2, 0xC3},
        Range{49152, 57343, 3, 0xD4}, Range{57344, 65535, 0, 0}}) {
    // Both ends and the middle of each range are enough to catch a boundary that is off by one.
    for (int i : {r.first, (r.first + r.last) / 2, r.last}) {
      SCOPED_TRACE(i);
      int length = -1, symbol = -1;
      table.lookup(static_cast<std::uint32_t>(i), length, symbol);
      EXPECT_EQ(length, r.length);
      if (r.length != 0) {
        EXPECT_EQ(symbol, r.symbol);
      }
    }
  }
  ExpectSameCodesAsThePlainLookup(stream, 3);
}

TEST(JpegHuffmanTableTest, TypicalTablesArePrebuiltAndOthersBuilt) {
  // The service's tile defines the four typical tables (as cjpeg's streams do): the scan
  // decodes with prebuilt copies, entry for entry what building the definitions gives.
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg",
                   std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them this line would
  // declare a function instead of a vector.
  const Bytes tile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened gives an empty vector, so a wrong data path stops the test here
  // and not in the decoding below.
  ASSERT_GT(tile.size(), 1000u);
  const auto typical = Decode(tile);
  ASSERT_EQ(typical->decoder->result, JpegResult::Ok);
  for (int index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    // A non-null pointer means that the scan takes the prebuilt table for this index instead of
    // building the definition that the stream carries.
    const JpegHuffmanTable* prebuilt = typical->decoder->prebuiltTables[index];
    ASSERT_NE(prebuilt, nullptr);
    // Builds a copy of the definition from the stream, so that the three arrays used for lookup
    // can be compared byte for byte with the prebuilt ones.
    JpegHuffmanTable built = typical->decoder->huffmanTables[index];
    built.build();
    EXPECT_EQ(std::memcmp(built.fast, prebuilt->fast, sizeof(built.fast)), 0);
    EXPECT_EQ(std::memcmp(built.limit, prebuilt->limit, sizeof(built.limit)), 0);
    EXPECT_EQ(std::memcmp(built.offset, prebuilt->offset, sizeof(built.offset)), 0);
  }
  // The luminance AC table with its first two symbols swapped is no typical table: it is
  // built, and the image decodes as the plain decoder decodes it (Decode compares).
  Bytes swapped = tile;
  // The walk starts behind the two bytes of SOI and goes from marker to marker until the table is
  // found, the SOS marker comes up or a byte other than 0xFF stands where a marker should.
  std::size_t at = 2;
  bool found = false;
  while (!found && at + 4 < swapped.size() && swapped[at] == 0xFF && swapped[at + 1] != 0xDA) {
    const std::size_t length = std::size_t{swapped[at + 2]} << 8 | swapped[at + 3];
    // One DHT segment may hold several tables, so this steps through them. For other markers the
    // loop ends at once. A table needs its identifier byte and 16 counts, 17 bytes in all, before
    // the end of the segment at at + 2 + length.
    for (std::size_t t = at + 4; swapped[at + 1] == 0xC4 && t + 17 <= at + 2 + length;) {
      std::size_t count = 0;
      for (int i = 1; i <= 16; ++i) {
        count += swapped[t + i];
      }
      // 0x10 is class 1 with identifier 0, the luminance AC table. Its symbols begin 17 bytes
      // after the start of the table, so the swap exchanges the first two and leaves the counts,
      // and with them the segment length, unchanged.
      if (swapped[t] == 0x10) {
        std::swap(swapped[t + 17], swapped[t + 18]);
        found = true;
      }
      t += 17 + count;
    }
    // The length field counts itself but not the two marker bytes, hence the 2 added here.
    at += 2 + length;
  }
  // Without this check a tile in which the table was not found would be decoded unchanged, and the
  // failure below would point to the wrong cause.
  ASSERT_TRUE(found);
  const auto other = Decode(swapped);
  // The choice is made table by table: index 2 is the altered AC table, while the untouched tables
  // 0 and 3 still use their prebuilt copies.
  EXPECT_EQ(other->decoder->prebuiltTables[2], nullptr);
  EXPECT_NE(other->decoder->prebuiltTables[0], nullptr);
  EXPECT_NE(other->decoder->prebuiltTables[3], nullptr);
}

// The codes 0 and 1 of length 1 share out all 65536 windows. An empty first-level entry would fail
// the comparison, since the plain lookup finds a length of 1 everywhere.
TEST(JpegHuffmanTableTest, CompleteCodeLeavesNoEmptyEntry) {
  Bytes payload = {0x01, 2};
  payload.insert(payload.end(), 15, 0);
  payload.insert(payload.end(), {5, 9});
  ExpectSameCodesAsThePlainLookup(JpegBuilder().soi().segment(0xC4, payload).bytes(), 1);
}

TEST(JpegHuffmanTableTest, RandomCodesGiveThePlainLookup) {
  // Code lengths drawn at random under the limit of the code space, with symbols of every size
  // category, so that codes of every length, folded values and the free end of the code space
  // all occur.
  std::mt19937 random(7);
  // The generator has a fixed seed and its sequence is set by the C++ standard, so the round
  // number in a failure message names the same table on every run.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const int classAndId = round % 2 == 0 ? 0x00 : 0x11;
    Bytes payload = {static_cast<std::uint8_t>(classAndId)};
    // Counts the 16-bit windows that no code owns yet. A code of a given length takes 2^(16 -
    // length) of them, and staying at or above 0 is what keeps the code valid.
    std::int32_t freeCount = 65536;
    Bytes symbols;
    for (int length = 1; length <= 16; ++length) {
      const std::int32_t spread = 1 << (16 - length);
      // The largest count that still fits the free space, capped at 255 because a count is stored
      // in one byte. At length 1 a code takes 32768 windows, so at most 65536 / 32768 = 2 codes
      // fit.
      const int most = std::min<std::int32_t>(255, freeCount / spread);
      // Lengths below 6 get at most 3 codes each, as they use up the space quickly; longer ones
      // get up to 60. Once the space is full, most is 0 and no further codes are added.
      int n =
          most == 0 ? 0 : static_cast<int>(random() % (std::min(most, length < 6 ? 3 : 60) + 1));
      if (round % 5 == 0 && length == 16) {
        n = most;  // complete the code space
      }
      freeCount -= n * spread;
      payload.push_back(static_cast<std::uint8_t>(n));
      for (int i = 0; i < n; ++i) {
        symbols.push_back(static_cast<std::uint8_t>(random()));
      }
    }
    payload.insert(payload.end(), symbols.begin(), symbols.end());
    ExpectSameCodesAsThePlainLookup(JpegBuilder().soi().segment(0xC4, payload).bytes(),
                                    classAndId == 0 ? 0 : 3);
  }
}

TEST(JpegQuantTableTest, SegmentOutcomes) {
  // The two tables hold different values, 1 to 64 and 200 down to 137, so a table stored under the
  // wrong selector or in another order would show in the comparison.
  Bytes table0 = {0x00};
  Bytes table2 = {0x02};
  for (int i = 0; i < 64; ++i) {
    table0.push_back(static_cast<std::uint8_t>(i + 1));
    table2.push_back(static_cast<std::uint8_t>(200 - i));
  }
  ExpectOutcomes({
      {"16-bit factors", JpegBuilder().soi().segment(0xDB, Join({0x10}, Bytes(64, 1))).bytes(),
       JpegResult::SyntaxError},
      {"selector 4", JpegBuilder().soi().segment(0xDB, Join({0x04}, Bytes(64, 1))).bytes(),
       JpegResult::SyntaxError},
      {"short table", JpegBuilder().soi().segment(0xDB, Join({0x00}, Bytes(60, 1))).eoi().bytes(),
       JpegResult::SyntaxError},
  });
  // Two tables and three stray bytes: both tables are stored, in their stored order.
  const auto decoded =
      Decode(JpegBuilder().soi().segment(0xDB, Join(Join(table0, table2), {7, 7, 7})).bytes());
  // The stream has no EOI and cannot succeed, but the tables parsed before the failure stay in the
  // decoder and can be compared.
  EXPECT_EQ(decoded->decoder->result, JpegResult::SyntaxError);
  // The + 1 skips the selector byte in front of the 64 factors.
  EXPECT_EQ(0, std::memcmp(decoded->decoder->quantTables[0], table0.data() + 1, 64));
  EXPECT_EQ(0, std::memcmp(decoded->decoder->quantTables[2], table2.data() + 1, 64));
}

TEST(JpegRestartIntervalTest, SegmentOutcomes) {
  // Only the first two payload bytes count, high byte first: 0x01 0x02 is an interval of 258, and
  // the two bytes after them are ignored. One byte alone is too short and is a syntax error.
  const auto four =
      Decode(JpegBuilder().soi().segment(0xDD, {0x01, 0x02, 0xAA, 0xBB}).eoi().bytes());
  EXPECT_EQ(four->decoder->result, JpegResult::Unsupported);  // reached the EOI
  EXPECT_EQ(four->decoder->restartInterval, 0x0102);
  const auto one = Decode(JpegBuilder().soi().segment(0xDD, {0x01}).eoi().bytes());
  EXPECT_EQ(one->decoder->result, JpegResult::SyntaxError);
}

TEST(JpegScanHeaderTest, SegmentOutcomes) {
  auto frame = [] {
    return JpegBuilder().soi().dqt(0, 1).dht(0).sof0(16, 16,
                                                     {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
  };
  // Three components need a payload of 1 + 3 * 2 + 3 = 10 bytes. The plain luma header has 6 and
  // fails on its length; padded to 10 it gets past that test and is refused as Unsupported
  // instead. The header cut short has 9 bytes, one too few.
  ExpectOutcomes({
      // A real one-component scan header is shorter than three components need.
      {"luma only", frame().sos({{1, 0, 0}}).bytes(), JpegResult::SyntaxError},
      {"luma only, padded", frame().segment(0xDA, {1, 1, 0x00, 0, 63, 0, 0, 0, 0, 0}).bytes(),
       JpegResult::Unsupported},
      {"components out of order", frame().sos({{2, 0, 0}, {1, 0, 0}, {3, 0, 0}}).bytes(),
       JpegResult::SyntaxError},
      {"DC selector 2", frame().sos({{1, 2, 0}, {2, 0, 0}, {3, 0, 0}}).bytes(),
       JpegResult::SyntaxError},
      {"AC selector 2", frame().sos({{1, 0, 0}, {2, 0, 2}, {3, 0, 0}}).bytes(),
       JpegResult::SyntaxError},
      {"spectral start 1", frame().sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 1).bytes(),
       JpegResult::Unsupported},
      {"spectral end 62", frame().sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0, 62).bytes(),
       JpegResult::Unsupported},
      {"successive approximation", frame().sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0, 63, 1).bytes(),
       JpegResult::Unsupported},
      {"scan before any frame", JpegBuilder().soi().sos({{1, 0, 0}}).bytes(),
       JpegResult::Unsupported},
      {"header cut short", frame().segment(0xDA, {3, 1, 0, 2, 0, 3, 0, 0, 63}).bytes(),
       JpegResult::SyntaxError},
  });
}

// The decoded grey plane of a hand-made stream.
std::vector<std::uint8_t> GreyPlane(const Bytes& bytes, JpegResult* result = nullptr) {
  const auto decoded = Decode(bytes);
  const JpegDecoder& d = *decoded->decoder;
  if (result != nullptr) {
    *result = d.result;
  }
  // The plane is returned empty on failure, so callers check its size or the result before they
  // read samples.
  if (d.result != JpegResult::Ok) {
    return {};
  }
  const auto& c = d.components[0];
  // The samples are copied because the buffer goes back to the allocator when decoded is
  // destroyed. They are read as one contiguous run, so the plane may have no padding between its
  // rows: the frame width must be a multiple of 8.
  return std::vector<std::uint8_t>(c.plane, c.plane + c.planeWidth * c.planeHeight);
}

// Sample (x, y) of a plane of the given width.
std::uint8_t At(const std::vector<std::uint8_t>& plane, int width, int x, int y) {
  // The bounds check of at() turns a wrong coordinate, or the empty plane of a failed decode, into
  // an exception instead of a stray read.
  return plane.at(static_cast<std::size_t>(y) * width + x);
}

TEST(JpegEntropyTest, DcPredictorAndLevelShift) {
  // Factor 16 at index 0, a difference of 10: 64 samples of 148; a difference of 0 next keeps
  // the predictor at 10.
  BitWriter data;
  data.flatBlock(10);
  data.flatBlock(0);
  const auto plane =
      GreyPlane(JpegBuilder().greyHeader(16, 8, 16).raw(data.finish()).eoi().bytes());
  ASSERT_EQ(plane.size(), 128u);
  // The arithmetic is 10 * 16 = 160, divided by 8 is 20, plus the level shift of 128 is 148. The
  // second block would show 128 if the predictor were not carried over.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(At(plane, 16, x, y), 148) << x << "," << y;
    }
  }
  struct DcCase {
    int difference;
    int sample;
  };
  // A sample is 128 + 2 * difference here: -8 gives 112 and 7 gives 142. The differences of -2047
  // and 2047, the extremes of size 11, go far beyond the range of a byte and must be clamped to 0
  // and 255. These streams have no EOI, which a complete scan does not need.
  for (const DcCase& c :
       {DcCase{0, 128}, DcCase{-2047, 0}, DcCase{2047, 255}, DcCase{-8, 112}, DcCase{7, 142}}) {
    SCOPED_TRACE(c.difference);
    BitWriter block;
    block.flatBlock(c.difference);
    const auto one = GreyPlane(JpegBuilder().greyHeader(8, 8, 16).raw(block.finish()).bytes());
    ASSERT_EQ(one.size(), 64u);
    EXPECT_EQ(one[0], c.sample);
    EXPECT_EQ(one[63], c.sample);
  }
}

TEST(JpegEntropyTest, AcRunsAndTheirLimits) {
  // The second block is the probe. Each first block has a DC of 0, so the predictor is 0 when the
  // second begins, and its sample is 136 only if the decoder stopped at exactly the right bit. A
  // decoder that waited for an EOB after index 63 would eat into its bits.
  auto decode = [](const std::function<void(BitWriter&)>& firstBlock, JpegResult* result) {
    BitWriter data;
    firstBlock(data);
    data.flatBlock(64);  // with factor 1: 64 << 3 = 512, (512 + 32) >> 6 = 8, sample 136
    return GreyPlane(JpegBuilder().greyHeader(16, 8, 1).raw(data.finish()).eoi().bytes(), result);
  };
  struct RunCase {
    std::string name;
    std::function<void(BitWriter&)> block;
    JpegResult expected;
  };
  const std::vector<RunCase> cases = {
      {"run to index 63 ends the block without EOB",
       [](BitWriter& w) {
         // The first AC coefficient has index 1. Three ZRLs pass 48 zeros, indices 1 to 48, so the
         // next index is 49, and a run of 14 puts the value at 63.
         w.dc(0);
         w.zrl();
         w.zrl();
         w.zrl();
         w.ac(14, 5);
       },
       JpegResult::Ok},
      {"ZRL from 47 to 63 ends the block",
       [](BitWriter& w) {
         // Two ZRLs lead to index 33 and the run of 14 puts the value at 47. The last ZRL then
         // covers 48 to 63 exactly.
         w.dc(0);
         w.zrl();
         w.zrl();
         w.ac(14, 1);
         w.zrl();
       },
       JpegResult::Ok},
      {"ZRL at 48 passes 63",
       [](BitWriter& w) {
         // After three ZRLs the next index is 49, so a fourth would cover 49 to 64, one beyond the
         // block.
         w.dc(0);
         w.zrl();
         w.zrl();
         w.zrl();
         w.zrl();
       },
       JpegResult::SyntaxError},
      {"run past 63",
       [](BitWriter& w) {
         // The value would land at 49 + 15 = 64, one beyond the block.
         w.dc(0);
         w.zrl();
         w.zrl();
         w.zrl();
         w.ac(15, 1);
       },
       JpegResult::SyntaxError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JpegResult result = JpegResult::Ok;
    const auto plane = decode(c.block, &result);
    EXPECT_STREQ(ToString(result), ToString(c.expected));
    if (c.expected == JpegResult::Ok) {
      EXPECT_EQ(At(plane, 16, 8, 0), 136);
      EXPECT_EQ(At(plane, 16, 15, 7), 136);
    }
  }
  // The symbols 0x10 to 0xE0 have a run but a size of 0. The AC table gives each of them a code,
  // so the lookup succeeds and it is the symbol itself that must be refused; with size 0 only EOB
  // and ZRL are valid.
  for (int run = 1; run <= 14; ++run) {
    SCOPED_TRACE(run);
    JpegResult result = JpegResult::Ok;
    decode(
        [run](BitWriter& w) {
          w.dc(0);
          w.acSymbol(run << 4);
        },
        &result);
    EXPECT_EQ(result, JpegResult::SyntaxError);
  }
}

TEST(JpegEntropyTest, MissingTables) {
  BitWriter data;
  // With a factor of 1 this difference would give 128 + 40 / 8 = 133, so a sample of 128 shows
  // that the missing table really acted as zeros.
  data.flatBlock(40);
  const Bytes block = data.finish();
  // Quantisation table 1 never defined: factors of 0, every sample 128.
  const auto plane = GreyPlane(
      JpegBuilder().soi().dht(0).sof0(8, 8, {{1, 1, 1, 1}}).sos({{1, 0, 0}}).raw(block).bytes());
  ASSERT_EQ(plane.size(), 64u);
  EXPECT_EQ(plane[0], 128);
  EXPECT_EQ(plane[63], 128);
  // Huffman tables 1 never defined: SyntaxError at the first block.
  JpegResult result = JpegResult::Ok;
  GreyPlane(JpegBuilder().soi().dqt(0, 1).dht(0).grey(8, 8).sos({{1, 1, 1}}).raw(block).bytes(),
            &result);
  EXPECT_EQ(result, JpegResult::SyntaxError);
}

TEST(JpegEntropyTest, DecodeValueExtendsAdditionalBits) {
  // The named operations of the plain decoder; the library's decoder reads the same values in
  // the stream tests, which compare it with the plain one.
  const Bytes tables = JpegBuilder().soi().dht(0).bytes();
  // The constructor parses the tables, and the test then drives the entropy decoding by hand. This
  // stream ends without a scan, so the loop sets the result back to Ok before each case.
  jpegoracle::PlainJpegDecoder d(tables.data(), static_cast<std::int32_t>(tables.size()));
  using jpegoracle::Result;
  struct ValueCase {
    std::string name;
    Bytes data;  // DC code (4 bits = size) and the additional bits, padded with 1-bits
    int value;
    int bitsUsed;
  };
  // 0x35 is 0011 0101: the code for size 3, the bits 010 and a pad bit, which gives -5 after 4 + 3
  // = 7 bits. In the case of size 11 the 0x00 is stuffing after 0xFF and adds no bits.
  for (const ValueCase& c :
       {ValueCase{"size 3, bits 010", {0x35}, -5, 7}, ValueCase{"size 3, bits 101", {0x3B}, 5, 7},
        ValueCase{"size 1, bit 0", {0x17}, -1, 5},
        ValueCase{"size 11, all ones", {0xBF, 0xFF, 0x00}, 2047, 15},
        ValueCase{"size 0 reads no further bits", {0x0F}, 0, 4}}) {
    SCOPED_TRACE(c.name);
    d.result = Result::Ok;
    d.cursor = c.data.data();
    d.remaining = static_cast<std::int32_t>(c.data.size());
    d.bitCount = 0;
    d.bitBuffer = 0;
    // showBits loads bits without consuming them, so 16 are in the buffer now. No case uses more
    // than 15, and what decodeValue leaves can be compared with the low bits of this value.
    const std::uint32_t before = d.showBits(16);
    EXPECT_EQ(d.decodeValue(0, nullptr), c.value);
    EXPECT_EQ(d.bitCount, 16 - c.bitsUsed);
    EXPECT_EQ(d.result, Result::Ok);
    // After 7 used bits, 9 remain, and the mask 0x1FF picks the same 9 from the earlier view.
    EXPECT_EQ(d.showBits(16 - c.bitsUsed), before & ((1u << (16 - c.bitsUsed)) - 1));
  }
  // Bits with which no code begins.
  const Bytes ones = {0xFF, 0x00, 0xFF, 0x00};
  d.cursor = ones.data();
  d.remaining = 4;
  d.bitCount = 0;
  // A marker value that must survive: when no code matches, decodeValue returns 0, sets the error
  // and leaves the symbol untouched.
  std::uint8_t symbol = 0x77;
  EXPECT_EQ(d.decodeValue(0, &symbol), 0);
  EXPECT_EQ(d.result, Result::SyntaxError);
  EXPECT_EQ(symbol, 0x77);
}

TEST(JpegBitReaderTest, StuffingMarkersAndTheEnd) {
  jpegoracle::PlainJpegDecoder d(nullptr, 0);
  using jpegoracle::Result;
  // Points the reader at new bytes and clears its state, so an error or leftover bits of one case
  // cannot reach the next. The bytes are not copied and must outlive the reads, which is why each
  // case keeps them in a named variable.
  auto start = [&d](const Bytes& bytes) {
    d.result = Result::Ok;
    d.cursor = bytes.data();
    d.remaining = static_cast<std::int32_t>(bytes.size());
    d.bitCount = 0;
    d.bitBuffer = 0;
  };
  const Bytes stuffed = {0xFF, 0x00, 0x12};
  start(stuffed);
  // The 0x00 after 0xFF is dropped, so the 0x12 follows directly.
  EXPECT_EQ(d.showBits(16), 0xFF12u);
  EXPECT_EQ(d.showBits(0), 0u);
  EXPECT_EQ(d.remaining, 0);

  const Bytes eoi = {0xAB, 0xFF, 0xD9, 0x12};
  start(eoi);
  EXPECT_EQ(d.showBits(8), 0xABu);
  // Consuming bits is just lowering bitCount; showBits alone would return the same byte again.
  d.bitCount -= 8;
  EXPECT_EQ(d.showBits(8), 0xFFu);
  d.bitCount -= 8;
  EXPECT_EQ(d.remaining, 0);
  EXPECT_EQ(d.showBits(16), 0xFFFFu);  // 1-bits from here on; the 0x12 is never read
  EXPECT_EQ(d.result, Result::Ok);

  const Bytes restart = {0xFF, 0xD3, 0x40};
  start(restart);
  // A restart marker comes through as ordinary bits, both bytes of it, and the data after it stays
  // readable.
  EXPECT_EQ(d.showBits(16), 0xFFD3u);
  d.bitCount -= 16;
  EXPECT_EQ(d.showBits(8), 0x40u);
  EXPECT_EQ(d.result, Result::Ok);

  const Bytes lastFF = {0x12, 0xFF};
  start(lastFF);
  // The bits are still delivered when 0xFF is the last byte; the error shows in the result only.
  EXPECT_EQ(d.showBits(16), 0x12FFu);
  EXPECT_EQ(d.result, Result::SyntaxError);

  const Bytes otherMarker = {0xFF, 0xC4, 0x00};
  start(otherMarker);
  d.showBits(8);
  EXPECT_EQ(d.result, Result::SyntaxError);
}

TEST(JpegEntropyTest, DataThatStopsReadsAsOneBits) {
  BitWriter data;
  data.flatBlock(3);
  Bytes half = data.finish();
  JpegResult result = JpegResult::Ok;
  // One block of two: the second reads 1-bits, which no code begins with.
  GreyPlane(JpegBuilder().greyHeader(16, 8).raw(half).bytes(), &result);
  EXPECT_EQ(result, JpegResult::SyntaxError);
  // Trailing bytes, a second scan and no EOI change nothing once the scan is complete.
  BitWriter both;
  both.flatBlock(3);
  both.flatBlock(0);
  const Bytes full = both.finish();
  GreyPlane(JpegBuilder().greyHeader(16, 8).raw(full).bytes(), &result);
  EXPECT_EQ(result, JpegResult::Ok);
  GreyPlane(
      JpegBuilder().greyHeader(16, 8).raw(full).raw({0x12, 0xFF, 0x34}).sos({{9, 9, 9}}).bytes(),
      &result);
  EXPECT_EQ(result, JpegResult::Ok);
}

TEST(JpegMcuTest, FourTwoZeroBlockOrder) {
  // 32 x 16 pixels, luma 2 x 2: each MCU holds luma (0,0), (1,0), (0,1), (1,1), then Cb, Cr.
  BitWriter data;
  // One luma predictor runs through both MCUs, so the eight luma blocks get eight different levels
  // and a block in the wrong place shows up. With factor 1 a difference of 8 raises the sample by
  // 1.
  for (int mcu = 0; mcu < 2; ++mcu) {
    for (int block = 0; block < 4; ++block) {
      data.flatBlock(8);  // luma predictor 8, 16, ... 64: samples 129 ... 136
    }
    data.flatBlock(0);
    data.flatBlock(0);
  }
  const auto decoded = Decode(JpegBuilder()
                                  .soi()
                                  .dqt(0, 1)
                                  .dht(0)
                                  .sof0(32, 16, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
                                  .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                                  .raw(data.finish())
                                  .eoi()
                                  .bytes());
  const JpegDecoder& d = *decoded->decoder;
  ASSERT_EQ(d.result, JpegResult::Ok);
  const auto& luma = d.components[0];
  ASSERT_EQ(luma.planeStride, 32);
  int expected = 129;
  for (int mcu = 0; mcu < 2; ++mcu) {
    for (int block = 0; block < 4; ++block) {
      // Blocks 0 and 1 are the upper pair of the MCU and 2 and 3 the lower. Block 2 of MCU 1, for
      // example, starts at x = 16, y = 8 and holds 129 + 4 + 2 = 135.
      const int x = 16 * mcu + 8 * (block % 2);
      const int y = 8 * (block / 2);
      SCOPED_TRACE(testing::Message() << "MCU " << mcu << " block " << block);
      EXPECT_EQ(luma.plane[y * 32 + x], expected);
      EXPECT_EQ(luma.plane[(y + 7) * 32 + x + 7], expected);
      ++expected;
    }
  }
  // Flat chroma at 128 gives grey pixels: R = G = B = Y.
  EXPECT_EQ(d.rgbImage[0], 129);
  EXPECT_EQ(d.rgbImage[1], 129);
  // The blue byte of the last pixel, row 15 and column 31, which lies in the last luma block.
  EXPECT_EQ(d.rgbImage[(15 * 32 + 31) * 3 + 2], 136);
}

TEST(JpegMcuTest, OneComponentWithFactorsOtherThanOneIsInRasterOrder) {
  // A grey 32 x 16 frame with sampling 2 x 2: eight blocks in raster order, four per row.
  BitWriter data;
  for (int block = 0; block < 8; ++block) {
    data.flatBlock(8);
  }
  const auto plane =
      GreyPlane(JpegBuilder().greyHeader(32, 16, 1, 2, 2).raw(data.finish()).eoi().bytes());
  ASSERT_EQ(plane.size(), 32u * 16u);
  // Block 2 must lie at (16, 0). If the factors grouped the blocks 2 x 2 as in a scan of several
  // components, it would lie at (0, 8).
  for (int block = 0; block < 8; ++block) {
    SCOPED_TRACE(block);
    EXPECT_EQ(At(plane, 32, 8 * (block % 4), 8 * (block / 4)), 129 + block);
    EXPECT_EQ(At(plane, 32, 8 * (block % 4) + 7, 8 * (block / 4) + 7), 129 + block);
  }
}

// A grey frame of `blocks` blocks in a row, each a DC difference of 8 (so the samples count
// 129, 130, ... from each restart), with the given markers after the given blocks.
Bytes RestartStream(int blocks, int interval, const std::vector<std::pair<int, int>>& markers) {
  // The marker numbers come from the caller and are not derived from the interval, so a stream can
  // have markers that are missing, late or out of sequence. BitWriter::restart fills the current
  // byte with 1-bits first, so each marker starts on a byte boundary.
  BitWriter data;
  for (int b = 0; b < blocks; ++b) {
    data.flatBlock(8);
    for (const auto& [after, number] : markers) {
      // Positions count finished blocks: {4, 0} writes RST0 after the fourth block, which is b =
      // 3.
      if (after == b + 1) {
        data.restart(number);
      }
    }
  }
  return JpegBuilder()
      .soi()
      .dqt(0, 1)
      .dht(0)
      .dri(interval)
      .grey(8 * blocks, 8)
      .sos({{1, 0, 0}})
      .raw(data.finish())
      .eoi()
      .bytes();
}

TEST(JpegRestartTest, MarkersWhereTheIntervalEnds) {
  struct RestartCase {
    std::string name;
    int blocks;
    int interval;
    std::vector<std::pair<int, int>> markers;
    JpegResult expected;
  };
  // Each block is one MCU. Marker numbers start at 0 and go back to 0 after 7, so with an interval
  // of 1 the ninth marker is RST0 again. A marker is due only if MCUs remain: 10 MCUs at interval
  // 4 have two, after 4 and 8. In the late case the decoder finds the fifth block's data where
  // RST0 is due.
  const std::vector<RestartCase> cases = {
      {"interval 4, 8 MCUs", 8, 4, {{4, 0}}, JpegResult::Ok},
      {"interval 4, 10 MCUs", 10, 4, {{4, 0}, {8, 1}}, JpegResult::Ok},
      {"markers cycle through RST7",
       10,
       1,
       {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}, {9, 0}},
       JpegResult::Ok},
      {"interval larger than the scan", 5, 20, {}, JpegResult::Ok},
      {"marker after the last MCU is never read", 8, 4, {{4, 0}, {8, 1}}, JpegResult::Ok},
      {"first marker RST1", 8, 4, {{4, 1}}, JpegResult::SyntaxError},
      {"marker missing", 8, 4, {}, JpegResult::SyntaxError},
      {"marker one MCU late", 8, 4, {{5, 0}}, JpegResult::SyntaxError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JpegResult result = JpegResult::Ok;
    const auto plane = GreyPlane(RestartStream(c.blocks, c.interval, c.markers), &result);
    ASSERT_STREQ(ToString(result), ToString(c.expected));
    if (result == JpegResult::Ok) {
      // With an interval of 4, block 5 is the second after a restart and holds 129 + 5 % 4 = 130.
      for (int b = 0; b < c.blocks; ++b) {
        // Each restart resets the predictor: the count starts again at 129.
        EXPECT_EQ(At(plane, 8 * c.blocks, 8 * b + 3, 4), 129 + b % c.interval) << b;
      }
    }
  }
}

TEST(JpegAllocationTest, EveryBufferReleasedOnceOnEveryPath) {
  BitWriter data;
  // Six blocks fill the one MCU of a 16 x 16 frame with luma at 2 x 2: four luma blocks, then one
  // each for Cb and Cr.
  for (int i = 0; i < 6; ++i) {
    data.flatBlock(i);
  }
  const Bytes blocks = data.finish();
  auto colour = [&] {
    return JpegBuilder().soi().dqt(0, 1).dht(0).sof0(16, 16,
                                                     {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
  };
  // The streams stop the decoder at different stages: after the whole image, within the
  // entropy-coded data, at a scan header with too few components, at a second frame header and at
  // the end of the data with the planes already allocated.
  const std::vector<std::pair<std::string, Bytes>> streams = {
      {"complete", colour().sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}).raw(blocks).eoi().bytes()},
      {"cut in the scan", colour()
                              .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                              .raw(Bytes(blocks.begin(), blocks.begin() + 2))
                              .bytes()},
      {"refused scan", colour().sos({{1, 0, 0}}).bytes()},
      {"second frame", colour().sof0(16, 16, {{1, 1, 1, 0}}).bytes()},
      {"after the frame header", colour().bytes()},
  };
  for (const auto& [name, bytes] : streams) {
    SCOPED_TRACE(name);
    const auto decoded = Decode(bytes);
    const int granted = decoded->allocator.granted();
    // Releases are counted over the whole life of the decoder, so a buffer may be given back
    // during decoding or by the destructor. Only after the destruction must their number equal the
    // number of granted requests.
    decoded->decoder.reset();
    EXPECT_EQ(decoded->allocator.releases, granted);
    EXPECT_EQ(decoded->allocator.doubleReleases, 0);
    EXPECT_TRUE(decoded->allocator.live.empty());
  }
}

}  // namespace
