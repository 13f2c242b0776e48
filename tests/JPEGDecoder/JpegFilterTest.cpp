// Upsampling, colour conversion and grey compaction, and the vector kernels against the
// portable ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "JPEGDecoder/JpegKernels.h"
#include "JpegBuilder.h"

namespace {

using kelvane::aerotile::JpegComponent;
using kelvane::aerotile::JpegDecoder;
using kelvane::aerotile::JpegResult;
namespace kernels = kelvane::aerotile::kernels;
using namespace jpegtest;

using Line = std::vector<int>;

// Runs the one-line filter that the other two helpers are compared with. A line of n samples gives
// 2n outputs, so the three samples 10, 20, 30 give six values.
Line Filter(const Line& input) {
  std::vector<unsigned char> in(input.begin(), input.end());
  std::vector<unsigned char> out(2 * in.size());
  kernels::FilterLine(in.data(), static_cast<int>(in.size()), out.data());
  return Line(out.begin(), out.end());
}

// The same line through the row and the column upsampling of the decoder (vector forms where
// the processor has them).
Line FilterAsRow(const Line& input) {
  // The line becomes a plane of one row, with width and stride both n. The output stride of 2n
  // matches the doubled row, so the result is packed and can be compared with Filter directly.
  std::vector<unsigned char> in(input.begin(), input.end());
  std::vector<unsigned char> out(2 * in.size());
  const int n = static_cast<int>(in.size());
  kernels::UpsampleRows(in.data(), n, n, 1, out.data(), 2 * n);
  return Line(out.begin(), out.end());
}

// Treats the line as a plane one sample wide with stride 1, so that each sample is a row of its
// own and doubling the rows filters along the line. All three helpers must agree, because the
// decoder applies the same filter across and down.
Line FilterAsColumn(const Line& input) {
  std::vector<unsigned char> in(input.begin(), input.end());
  std::vector<unsigned char> out(2 * in.size());
  kernels::UpsampleColumns(in.data(), 1, 1, static_cast<int>(in.size()), out.data());
  return Line(out.begin(), out.end());
}

// The expected values fix the rounding and the behaviour at the ends. For 10, 20, 30 the outputs
// run from 9 to 31, outside the input's range, so the filter overshoots and its results have to be
// clamped to a byte. The step from 0 to 255 shows that clamp holding on both sides, and it is
// symmetric, since 52 + 203 = 255.
TEST(JpegFilterTest, Lines) {
  struct LineCase {
    Line input;
    Line expected;
  };
  const std::vector<LineCase> cases = {
      {{0, 0, 0, 255, 255, 255}, {0, 0, 0, 0, 0, 52, 203, 255, 255, 255, 255, 255}},
      {{10, 20, 30}, {9, 12, 17, 23, 28, 31}},
      {{0, 64, 128, 192, 255}, {0, 11, 46, 80, 112, 144, 176, 210, 245, 255}},
      {{77, 77, 77, 77}, {77, 77, 77, 77, 77, 77, 77, 77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(Filter(c.input), c.expected);
    EXPECT_EQ(FilterAsRow(c.input), c.expected);
    EXPECT_EQ(FilterAsColumn(c.input), c.expected);
  }
}

TEST(JpegFilterTest, FlatPlaneStaysFlatThroughEveryPass) {
  // Decoding an empty stream fails, but it still leaves a decoder with a working allocator, whose
  // component can then be filled in by hand.
  const auto decoded = Decode({});
  JpegDecoder& d = *decoded->decoder;
  JpegComponent& c = d.components[0];
  c.planeWidth = 5;
  c.planeHeight = 3;
  c.planeStride = 8;
  // The plane comes from the decoder's own allocator, like the planes that the passes put in its
  // place. The stride of 8 leaves three padding samples after each row of 5, and memset fills
  // those too.
  c.plane = static_cast<unsigned char*>(d.allocate(8 * 3));
  std::memset(c.plane, 201, 8 * 3);
  // Each round doubles both sides: 5 x 3 becomes 10 x 6, then 20 x 12, then 40 x 24. The padding
  // goes along the way, so the final stride equals the width of 40.
  for (int pass = 0; pass < 3; ++pass) {
    d.upsampleHorizontal(c);
    d.upsampleVertical(c);
  }
  // The result is still the one left by the empty stream. A failed allocation in a pass would have
  // replaced it with OutOfMemory.
  ASSERT_EQ(d.result, JpegResult::NotAJpeg);  // untouched by the passes
  EXPECT_EQ(c.planeWidth, 40);
  EXPECT_EQ(c.planeHeight, 24);
  EXPECT_EQ(c.planeStride, 40);
  for (int i = 0; i < 40 * 24; ++i) {
    ASSERT_EQ(c.plane[i], 201) << i;
  }
}

// Compares each dispatched kernel with its portable counterpart for exact equality, not within a
// tolerance, so a vector form may not round or clamp differently in even one sample.
TEST(JpegFilterTest, VectorKernelsComputeThePortableIntegers) {
  std::mt19937 random(2024);
  auto byte = [&] { return static_cast<unsigned char>(random() & 0xFF); };
  // Running through every width from 3 to 70 reaches each possible length of leftover samples
  // after a vector loop, as well as rows shorter than one vector.
  for (int width = 3; width <= 70; width += 1) {
    for (int height : {3, 4, 7, 19}) {
      SCOPED_TRACE(testing::Message() << width << " x " << height);
      // The five extra samples in each row hold random values like the rest, so a kernel that let
      // padding into its output would differ from the portable one.
      const int stride = width + 5;
      std::vector<unsigned char> plane(static_cast<std::size_t>(stride) * height);
      for (auto& v : plane) {
        // Extremes as often as middle values, so that clamping is exercised.
        const int kind = static_cast<int>(random() % 3);
        v = kind == 0 ? 0 : (kind == 1 ? 255 : byte());
      }
      // Each pass doubles only one direction, so both the row and the column outputs need 2 *
      // width * height bytes. UpsampleColumns takes no output stride because its rows are written
      // packed.
      std::vector<unsigned char> rows(2 * width * height), rowsPortable(rows.size());
      kernels::UpsampleRows(plane.data(), stride, width, height, rows.data(), 2 * width);
      kernels::portable::UpsampleRows(plane.data(), stride, width, height, rowsPortable.data(),
                                      2 * width);
      EXPECT_EQ(rows, rowsPortable);
      std::vector<unsigned char> columns(2 * width * height), columnsPortable(columns.size());
      kernels::UpsampleColumns(plane.data(), stride, width, height, columns.data());
      kernels::portable::UpsampleColumns(plane.data(), stride, width, height,
                                         columnsPortable.data());
      EXPECT_EQ(columns, columnsPortable);
    }
  }
  // The widths lie on and around multiples of 16, with 1 as the shortest row, so full vectors,
  // tails and rows with no full vector are all compared.
  for (int width : {1, 15, 16, 17, 33, 49, 256}) {
    std::vector<unsigned char> y(width), cb(width), cr(width);
    for (int i = 0; i < width; ++i) {
      y[i] = byte();
      cb[i] = byte();
      cr[i] = byte();
    }
    std::vector<unsigned char> rgb(3 * width), rgbPortable(3 * width);
    kernels::ConvertRowToRgb(y.data(), cb.data(), cr.data(), rgb.data(), width);
    kernels::portable::ConvertRowToRgb(y.data(), cb.data(), cr.data(), rgbPortable.data(), width);
    EXPECT_EQ(rgb, rgbPortable) << width;
    // The split (which DecodeTile uses) of the interleaved conversion gives the planar one's
    // bytes.
    std::vector<unsigned char> planes(3 * width), planesPortable(3 * width);
    kernels::SplitRgb(rgb.data(), width, planes.data(), planes.data() + width,
                      planes.data() + 2 * width);
    kernels::portable::SplitRgb(rgb.data(), width, planesPortable.data(),
                                planesPortable.data() + width, planesPortable.data() + 2 * width);
    EXPECT_EQ(planes, planesPortable) << width;
    std::vector<unsigned char> direct(3 * width), directPortable(3 * width);
    kernels::ConvertRowToPlanes(y.data(), cb.data(), cr.data(), direct.data(),
                                direct.data() + width, direct.data() + 2 * width, width);
    kernels::portable::ConvertRowToPlanes(y.data(), cb.data(), cr.data(), directPortable.data(),
                                          directPortable.data() + width,
                                          directPortable.data() + 2 * width, width);
    EXPECT_EQ(direct, directPortable) << width;
    EXPECT_EQ(direct, planes) << width;
  }
  // Every (Cb, Cr) pair with luma at its ends and in the middle.
  for (const int luma : {0, 1, 100, 128, 254, 255}) {
    std::vector<unsigned char> y(256, static_cast<unsigned char>(luma)), cb(256), cr(256);
    for (int i = 0; i < 256; ++i) {
      cr[i] = static_cast<unsigned char>(i);
    }
    for (int blue = 0; blue < 256; ++blue) {
      std::fill(cb.begin(), cb.end(), static_cast<unsigned char>(blue));
      std::vector<unsigned char> direct(3 * 256), directPortable(3 * 256);
      kernels::ConvertRowToPlanes(y.data(), cb.data(), cr.data(), direct.data(),
                                  direct.data() + 256, direct.data() + 512, 256);
      kernels::portable::ConvertRowToPlanes(y.data(), cb.data(), cr.data(), directPortable.data(),
                                            directPortable.data() + 256,
                                            directPortable.data() + 512, 256);
      ASSERT_EQ(direct, directPortable) << luma << " " << blue;
    }
  }
  // One row of the vertical filter from four rows, with every weight set of the filter.
  for (int width : {1, 15, 16, 31, 32, 33, 64, 95}) {
    std::vector<unsigned char> rows[4];
    for (auto& row : rows) {
      row.resize(width);
      for (auto& v : row) {
        const int kind = static_cast<int>(random() % 3);
        v = kind == 0 ? 0 : (kind == 1 ? 255 : byte());
      }
    }
    for (int j = 0; j < 12; ++j) {
      int taps[4], weights[4];
      // Six input rows give twelve output rows, so j from 0 to 11 takes in both edges and the
      // interior. Only the weights are used here: the four rows are passed in directly, so the row
      // indices in taps don't matter.
      kernels::FilterTaps(j, 6, taps, weights);
      std::vector<unsigned char> out(width), outPortable(width);
      kernels::CombineRows(rows[0].data(), weights[0], rows[1].data(), weights[1], rows[2].data(),
                           weights[2], rows[3].data(), weights[3], out.data(), width);
      kernels::portable::CombineRows(rows[0].data(), weights[0], rows[1].data(), weights[1],
                                     rows[2].data(), weights[2], rows[3].data(), weights[3],
                                     outPortable.data(), width);
      EXPECT_EQ(out, outPortable) << width << " " << j;
    }
  }
  // The transform, including values that wrap around 32 bits and blocks where only some rows
  // or columns take the shortcut.
  for (int trial = 0; trial < 5000; ++trial) {
    std::int32_t block[64] = {}, blockPortable[64];
    // Five kinds of block take turns, 1000 trials each: 0 is dense 32-bit values, 1 is dense
    // values from -2048 to 2047, 2 fills only the diagonal, 3 sets about one coefficient in eight,
    // and 4 uses the 16-bit range.
    const int kind = trial % 5;
    for (int i = 0; i < 64; ++i) {
      // Indices divisible by 9 are 0, 9, 18 up to 63, which is one coefficient in each row and
      // each column. The sparse kind leaves some rows or columns empty by chance.
      const bool set = kind == 3 ? (random() % 8 == 0) : (kind == 2 ? i % 9 == 0 : true);
      if (!set) {
        continue;
      }
      if (kind == 0) {
        block[i] = static_cast<std::int32_t>(random());  // any 32-bit value
      } else if (kind == 4) {
        // The whole 16-bit range and its edges: the rows fit in 16 bits, their results not.
        const int edge = static_cast<int>(random() % 4);
        block[i] = edge == 0
                       ? -32768
                       : (edge == 1 ? 32767 : static_cast<std::int32_t>(random() % 65536) - 32768);
      } else {
        block[i] = static_cast<std::int32_t>(random() % 4096) - 2048;
      }
    }
    std::memcpy(blockPortable, block, sizeof(block));
    // Bit r is set when row r holds a nonzero coefficient. A lone value at index 17 lies in row 17
    // / 8 = 2 and gives the mask 4.
    std::uint32_t rowMask = 0;
    for (int i = 0; i < 64; ++i) {
      rowMask |= (block[i] != 0 ? 1u : 0u) << (i / 8);
    }
    // Rows are 8 pixels wide but 9 apart, so the ninth byte of each is a guard. Comparing all 72
    // bytes also catches a transform that writes past its eight pixels.
    unsigned char outPortable[8 * 9];
    std::memset(outPortable, 0xAA, sizeof(outPortable));
    std::int32_t transposed[64];
    for (int i = 0; i < 64; ++i) {
      // Swaps row and column: index 17, row 2 and column 1, moves to 1 * 8 + 2 = 10.
      transposed[(i & 7) * 8 + (i >> 3)] = block[i];
    }
    kernels::portable::InverseTransform(blockPortable, true, rowMask, outPortable, 9);
    // The decoder's form: the block stored transposed, as the scan leaves it.
    unsigned char outTransposed[8 * 9];
    std::memset(outTransposed, 0xAA, sizeof(outTransposed));
    kernels::ChooseTransposedTransform()(transposed, outTransposed, 9);
    ASSERT_EQ(0, std::memcmp(outTransposed, outPortable, sizeof(outPortable))) << "trial " << trial;
    // The transform must also leave its 64 coefficients at zero, so a caller can store the next
    // block's nonzero values without clearing the array first.
    for (const std::int32_t v : transposed) {
      ASSERT_EQ(v, 0) << "trial " << trial;
    }
  }
}

TEST(JpegColourTest, Conversions) {
  struct ColourCase {
    int y, cb, cr, r, g, b;
  };
  // The values follow the usual JFIF equations, rounded and clamped. For 100, 90, 200 red is 100 +
  // 1.402 * 72 = 200.9, so 201, and blue is 100 - 1.772 * 38 = 32.7, so 33. For 128, 128, 255 red
  // would be 306 and is clamped to 255.
  for (const ColourCase& c :
       {ColourCase{0, 128, 128, 0, 0, 0}, ColourCase{255, 128, 128, 255, 255, 255},
        ColourCase{128, 128, 255, 255, 37, 128}, ColourCase{128, 255, 128, 128, 84, 255},
        ColourCase{100, 90, 200, 201, 62, 33}}) {
    SCOPED_TRACE(testing::Message() << c.y << ", " << c.cb << ", " << c.cr);
    // Twenty pixels, so that the vector form and its tail both see the case.
    std::vector<unsigned char> y(20, c.y), cb(20, c.cb), cr(20, c.cr), rgb(60);
    kernels::ConvertRowToRgb(y.data(), cb.data(), cr.data(), rgb.data(), 20);
    for (int x : {0, 19}) {
      EXPECT_EQ(rgb[3 * x], c.r);
      EXPECT_EQ(rgb[3 * x + 1], c.g);
      EXPECT_EQ(rgb[3 * x + 2], c.b);
    }
  }
}

// Checks the order of the upsampling passes through the sizes of the allocations they make, since
// each pass requests a plane twice as large as its input. With ratio 4 both ways an 8 x 8 chroma
// plane grows to 16 x 8, 16 x 16, 32 x 16 and 32 x 32, hence 128, 256, 512 and 1024, once for each
// chroma component.
TEST(JpegUpsamplingTest, ScheduleBySize) {
  struct ScheduleCase {
    std::string name;
    int width, height;
    FrameComponent luma;
    std::vector<std::size_t> passes;  // requests after the planes and the RGB image
  };
  const std::vector<ScheduleCase> cases = {
      // 4:2:0 256 x 256: each chroma plane 128 x 128 -> 256 x 128 -> 256 x 256.
      {"4:2:0", 256, 256, {1, 2, 2, 0}, {32768, 65536, 32768, 65536}},
      {"ratio 4 across, 1 down: two horizontal passes", 32, 8, {1, 4, 1, 0}, {128, 256, 128, 256}},
      // Ratio 4 both ways: horizontal, vertical, horizontal, vertical.
      {"ratio 4 both ways", 32, 32, {1, 4, 4, 0}, {128, 256, 512, 1024, 128, 256, 512, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter data;
    const int blocksPerMcu = c.luma.h * c.luma.v + 2;
    // The division drops any partial MCU, so a new case needs a size that is a whole number of
    // MCUs. For 4:2:0 at 256 x 256 there are 16 x 16 MCUs of 6 blocks, 1536 blocks in all.
    const int mcus = (c.width / (8 * c.luma.h)) * (c.height / (8 * c.luma.v));
    for (int i = 0; i < blocksPerMcu * mcus; ++i) {
      data.flatBlock(0);
    }
    const auto decoded = Decode(JpegBuilder()
                                    .soi()
                                    .dqt(0, 1)
                                    .dht(0)
                                    .sof0(c.width, c.height, {c.luma, {2, 1, 1, 0}, {3, 1, 1, 0}})
                                    .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                                    .raw(data.finish())
                                    .bytes());
    const JpegDecoder& d = *decoded->decoder;
    ASSERT_EQ(d.result, JpegResult::Ok);
    const auto& sizes = decoded->allocator.sizes;
    // The iterator arithmetic below needs at least four entries, so a shorter list has to end the
    // test here.
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + 4, sizes.end()), c.passes);
    EXPECT_EQ(d.components[0].planeStride, c.width);  // the luma plane is used as decoded
    for (int k = 1; k < 3; ++k) {
      EXPECT_EQ(d.components[k].planeWidth, c.width);
      EXPECT_EQ(d.components[k].planeHeight, c.height);
      EXPECT_EQ(d.components[k].planeStride, c.width);
    }
    // Zero coefficients decode to the level shift of 128 in all three components, and neutral
    // chroma leaves red equal to luma.
    EXPECT_EQ(d.rgbImage[0], 128);
  }
}

TEST(JpegUpsamplingTest, OddWidthGrowsPastTheImage) {
  // 101 x 8 at 2:1: chroma rows of 51 samples become 102; outputs 99 to 101 of a row come from
  // samples 48 to 50.
  BitWriter data;
  // An MCU is 16 pixels wide at 2:1, so 101 columns need seven of them. Each holds two luma
  // blocks, then Cb, then Cr.
  for (int mcu = 0; mcu < 7; ++mcu) {
    data.flatBlock(0);
    data.flatBlock(0);
    // A DC value of 40 adds 40 / 8 = 5 to every sample of the block. Block 6 starts at chroma
    // sample 6 * 8 = 48.
    data.flatBlock(mcu == 6 ? 40 : 0);  // Cb: the last MCU's block brighter
    data.flatBlock(0);
  }
  const auto decoded = Decode(JpegBuilder()
                                  .soi()
                                  .dqt(0, 1)
                                  .dht(0)
                                  .sof0(101, 8, {{1, 2, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
                                  .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                                  .raw(data.finish())
                                  .bytes());
  const JpegDecoder& d = *decoded->decoder;
  ASSERT_EQ(d.result, JpegResult::Ok);
  const auto& cb = d.components[1];
  EXPECT_EQ(cb.planeWidth, 102);
  EXPECT_EQ(cb.planeStride, 102);
  // Samples 48 to 50 (the last block's first three) are 128 + 5; the last three outputs mirror
  // the first three, computed from them alone.
  const unsigned char s[3] = {133, 133, 133};
  unsigned char expected[6];
  // Outputs 3 to 5 of a three-sample line lie over its samples 1, 2 and 2, just as outputs 99 to
  // 101 of the row lie over samples 49, 50 and 50. The short line therefore reproduces the
  // right-hand end of the long one.
  kernels::FilterLine(s, 3, expected);
  EXPECT_EQ(cb.plane[99], expected[3]);
  EXPECT_EQ(cb.plane[100], expected[4]);
  EXPECT_EQ(cb.plane[101], expected[5]);
  EXPECT_EQ(cb.plane[101], 133);
}

// Closing up the rows moves row r from r * stride to r * width. With width 100 and stride 104, row
// 1 moves from byte 104 to byte 100 and overlaps its old place, so the rows must be moved from the
// top down with a copy that allows overlap.
TEST(JpegGreyTest, CompactPlane) {
  struct CompactCase {
    int width, stride, height;
  };
  for (const CompactCase& c :
       {CompactCase{100, 104, 4}, CompactCase{96, 96, 4}, CompactCase{100, 104, 1}}) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " wide, stride " << c.stride << ", " << c.height << " rows");
    const auto decoded = Decode({});
    JpegDecoder& d = *decoded->decoder;
    JpegComponent& grey = d.components[0];
    grey.planeWidth = c.width;
    grey.planeHeight = c.height;
    grey.planeStride = c.stride;
    const std::size_t bytes = static_cast<std::size_t>(c.stride) * c.height;
    grey.plane = static_cast<unsigned char*>(d.allocate(bytes));
    for (int r = 0; r < c.height; ++r) {
      for (int x = 0; x < c.stride; ++x) {
        // Padding is 0xEE, or 238, while the largest sample is 3 * 7 + 4 = 25, so a padding byte
        // that ends up among the samples is recognised.
        grey.plane[r * c.stride + x] =
            static_cast<unsigned char>(x < c.width ? r * 7 + x % 5 : 0xEE);
      }
    }
    const std::vector<unsigned char> before(grey.plane, grey.plane + bytes);
    // Counted after the test's own allocation above, so that any increase comes from compactPlane.
    const int requests = decoded->allocator.requests;
    d.compactPlane();
    EXPECT_EQ(decoded->allocator.requests, requests);  // in place
    EXPECT_EQ(grey.planeStride, c.width);
    for (int r = 0; r < c.height; ++r) {
      for (int x = 0; x < c.width; ++x) {
        ASSERT_EQ(grey.plane[r * c.width + x], r * 7 + x % 5) << r << ", " << x;
      }
    }
    // A packed plane or a single row already has its samples in place, so the whole buffer must
    // stay as it was, including the four padding bytes of the single row. The stride is still set
    // to the width in that case.
    if (c.stride == c.width || c.height == 1) {
      EXPECT_EQ(std::vector<unsigned char>(grey.plane, grey.plane + bytes), before);
    }
  }
}

// When a pass can't get its output plane, the component must keep its last complete plane with
// matching dimensions, and decoding must stop there. Component 1 therefore stays at 16 x 8 after
// its horizontal pass, and component 2 remains at its decoded 8 x 8.
TEST(JpegAllocationTest, FailureInTheVerticalPassOfComponentOne) {
  BitWriter data;
  for (int i = 0; i < 6; ++i) {
    data.flatBlock(i);
  }
  const Bytes bytes = JpegBuilder()
                          .soi()
                          .dqt(0, 1)
                          .dht(0)
                          .sof0(16, 16, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}})
                          .sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})
                          .raw(data.finish())
                          .bytes();
  // Requests: three planes, the RGB image, then component 1 across (4) and down (5).
  const auto decoded = Decode(bytes, 5);
  const JpegDecoder& d = *decoded->decoder;
  EXPECT_EQ(d.result, JpegResult::OutOfMemory);
  EXPECT_EQ(decoded->allocator.requests, 6);
  EXPECT_EQ(d.components[1].planeWidth, 16);
  EXPECT_EQ(d.components[1].planeHeight, 8);
  EXPECT_EQ(d.components[1].planeStride, 16);
  EXPECT_EQ(d.components[2].planeWidth, 8);
  EXPECT_EQ(d.components[2].planeHeight, 8);
  EXPECT_EQ(d.components[2].planeStride, 8);
  // Destroying the decoder first lets the counts cover its whole life: five requests succeeded, so
  // there must be exactly five releases, with none repeated and nothing left live. The allocator
  // belongs to the surrounding object and can still be read afterwards.
  decoded->decoder.reset();
  EXPECT_EQ(decoded->allocator.releases, 5);
  EXPECT_EQ(decoded->allocator.doubleReleases, 0);
  EXPECT_TRUE(decoded->allocator.live.empty());
}

}  // namespace
