/*
 * Does the sample arithmetic of the decoder in integers: an inverse DCT in a row pass and a column
 * pass, a filter that doubles width or height, and the conversion from YCbCr to RGB. The portable
 * functions define the expected bytes, and the functions of the same name outside that namespace
 * pick a vector form or fall back to them. Nothing is kept between calls except that the
 * transforms hand their coefficient block back zeroed, ready for the next block.
 */
#include "JPEGDecoder/JpegKernels.h"

#include <cstring>

#include "JPEGDecoder/JpegKernelsX86.h"

namespace kelvane::aerotile::kernels {

namespace {

// Needed because negative filter weights overshoot at edges: samples 255 and 0 at the start of a
// line give (139 x 255 + 64) >> 7 = 277, which a plain cast would turn into 21.
inline unsigned char Clamp(std::int32_t v) {
  return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// (N + 64) >> 7, clamped: the filter's rounding of a weighted sum with weights adding to 128.
inline unsigned char Filtered(std::int32_t n) { return Clamp((n + 64) >> 7); }

}  // namespace

// Results carry three extra fractional bits, which the column pass removes. With c0 = 16 alone,
// the full path would give (16 x 2048 + 128) >> 8 = 128 everywhere, the same as the shortcut's 16
// << 3.
void IdctRow(std::int32_t* row) {
  const std::uint32_t c0 = U32(row[0]), c1 = U32(row[1]), c2 = U32(row[2]), c3 = U32(row[3]);
  const std::uint32_t c4 = U32(row[4]), c5 = U32(row[5]), c6 = U32(row[6]), c7 = U32(row[7]);
  if (((c4 << 11) | c1 | c2 | c3 | c5 | c6 | c7) == 0) {
    const std::int32_t v = static_cast<std::int32_t>(c0 << 3);
    for (int i = 0; i < 8; ++i) {
      row[i] = v;
    }
    return;
  }
  // The 128 is one half for the final shift by 8; it reaches all eight outputs through x0.
  std::uint32_t x0 = (c0 << 11) + 128u, x1 = c4 << 11, x2 = c6, x3 = c2;
  std::uint32_t x4 = c1, x5 = c7, x6 = c5, x7 = c3, x8;
  // Each rotation shares one product and so needs three multiplications instead of four: x4
  // becomes 2841 x4 + 565 x5, and x5 becomes 565 x4 - 2841 x5.
  x8 = 565u * (x4 + x5);
  x4 = x8 + 2276u * x4;
  x5 = x8 - 3406u * x5;
  x8 = 2408u * (x6 + x7);
  x6 = x8 - 799u * x6;
  x7 = x8 - 4017u * x7;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = 1108u * (x3 + x2);
  x2 = x1 - 3784u * x2;
  x3 = x1 + 1568u * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  // 181 / 256 is about 0.7071, the square root of one half; the 128 rounds the product.
  x2 = U32(Sar(181u * (x4 + x5) + 128u, 8));
  x4 = U32(Sar(181u * (x4 - x5) + 128u, 8));
  row[0] = Sar(x7 + x1, 8);
  row[1] = Sar(x3 + x2, 8);
  row[2] = Sar(x0 + x4, 8);
  row[3] = Sar(x8 + x6, 8);
  row[4] = Sar(x8 - x6, 8);
  row[5] = Sar(x0 - x4, 8);
  row[6] = Sar(x3 - x2, 8);
  row[7] = Sar(x7 - x1, 8);
}

void IdctColumn(const std::int32_t* column, unsigned char* out, std::ptrdiff_t stride) {
  const std::uint32_t c0 = U32(column[0]), c1 = U32(column[8]), c2 = U32(column[16]);
  const std::uint32_t c3 = U32(column[24]), c4 = U32(column[32]), c5 = U32(column[40]);
  const std::uint32_t c6 = U32(column[48]), c7 = U32(column[56]);
  // Same outcome as the full path, where ((c0 + 32) << 8) >> 14 equals (c0 + 32) >> 6. A row-pass
  // value of 128 gives 2, and the level shift makes it 130.
  if (((c4 << 8) | c1 | c2 | c3 | c5 | c6 | c7) == 0) {
    const unsigned char v = Clamp(Sar(c0 + 32u, 6) + 128);
    for (int i = 0; i < 8; ++i) {
      out[i * stride] = v;
    }
    return;
  }
  std::uint32_t x0 = (c0 + 32u) << 8, x1 = c4 << 8, x2 = c6, x3 = c2;
  std::uint32_t x4 = c1, x5 = c7, x6 = c5, x7 = c3, x8;
  // Products here are rounded by 4 and shifted right by 3, which brings their 11 fractional bits
  // down to the 8 of x0 and x1. Without it the terms could not be added, and keeping 11 bits would
  // leave less headroom in 32 bits.
  x8 = 565u * (x4 + x5) + 4u;
  x4 = U32(Sar(x8 + 2276u * x4, 3));
  x5 = U32(Sar(x8 - 3406u * x5, 3));
  x8 = 2408u * (x6 + x7) + 4u;
  x6 = U32(Sar(x8 - 799u * x6, 3));
  x7 = U32(Sar(x8 - 4017u * x7, 3));
  x8 = x0 + x1;
  x0 -= x1;
  x1 = 1108u * (x3 + x2) + 4u;
  x2 = U32(Sar(x1 - 3784u * x2, 3));
  x3 = U32(Sar(x1 + 1568u * x3, 3));
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = U32(Sar(181u * (x4 + x5) + 128u, 8));
  x4 = U32(Sar(181u * (x4 - x5) + 128u, 8));
  // The level shift by 128 must come before the clamp, since samples are centred on 0 until then.
  out[0 * stride] = Clamp(Sar(x7 + x1, 14) + 128);
  out[1 * stride] = Clamp(Sar(x3 + x2, 14) + 128);
  out[2 * stride] = Clamp(Sar(x0 + x4, 14) + 128);
  out[3 * stride] = Clamp(Sar(x8 + x6, 14) + 128);
  out[4 * stride] = Clamp(Sar(x8 - x6, 14) + 128);
  out[5 * stride] = Clamp(Sar(x0 - x4, 14) + 128);
  out[6 * stride] = Clamp(Sar(x3 - x2, 14) + 128);
  out[7 * stride] = Clamp(Sar(x7 - x1, 14) + 128);
}

// Input and output must not overlap, as outputs run ahead of the samples still to be read. Three
// outputs at each end use one-sided weights and the loop fills the rest; with n = 3 the loop does
// not run and the ends alone write all six. A shorter line would be read out of bounds.
void FilterLine(const unsigned char* s, int n, unsigned char* o) {
  o[0] = Filtered(139 * s[0] - 11 * s[1]);
  o[1] = Filtered(104 * s[0] + 27 * s[1] - 3 * s[2]);
  o[2] = Filtered(28 * s[0] + 109 * s[1] - 9 * s[2]);
  for (int k = 0; k + 3 < n; ++k) {
    // The two outputs lie a quarter of a step either side of the midpoint between s[k + 1] and s[k
    // + 2]. For samples 10, 20, 30, 40 the sums are 2880 and 3520, giving 23 and 28.
    o[2 * k + 3] = Filtered(-9 * s[k] + 111 * s[k + 1] + 29 * s[k + 2] - 3 * s[k + 3]);
    o[2 * k + 4] = Filtered(-3 * s[k] + 29 * s[k + 1] + 111 * s[k + 2] - 9 * s[k + 3]);
  }
  o[2 * n - 3] = Filtered(28 * s[n - 1] + 109 * s[n - 2] - 9 * s[n - 3]);
  o[2 * n - 2] = Filtered(104 * s[n - 1] + 27 * s[n - 2] - 3 * s[n - 3]);
  o[2 * n - 1] = Filtered(139 * s[n - 1] - 11 * s[n - 2]);
}

namespace portable {

void InverseTransform(std::int32_t* coefficients, bool hasAc, std::uint32_t rowMask,
                      unsigned char* out, std::ptrdiff_t stride) {
  if (!hasAc) {
    // Only the DC term: every row and column takes its shortcut.
    const std::uint32_t rowValue = U32(coefficients[0]) << 3;
    const unsigned char v = Clamp(Sar(rowValue + 32u, 6) + 128);
    for (int r = 0; r < 8; ++r) {
      std::memset(out + r * stride, v, 8);
    }
    // The other 63 values are zero by the promise of hasAc, so this alone restores an all-zero
    // block.
    coefficients[0] = 0;
    return;
  }
  for (int r = 0; r < 8; ++r) {
    // A zero row transforms to zeros, so skipping it changes nothing. All rows must be done before
    // the first column, which reads one value from each of them.
    if ((rowMask >> r) & 1u) {
      IdctRow(coefficients + 8 * r);
    }
  }
  for (int c = 0; c < 8; ++c) {
    IdctColumn(coefficients + c, out + c, stride);
  }
  ClearBlock(coefficients);
}

void UpsampleRows(const unsigned char* source, std::ptrdiff_t sourceStride, int width, int height,
                  unsigned char* target, std::ptrdiff_t targetStride) {
  for (int r = 0; r < height; ++r) {
    FilterLine(source + r * sourceStride, width, target + r * targetStride);
  }
}

// Applies the weights of FilterLine down the columns, but builds one whole output row at a time so
// that memory is walked in order. It too needs at least three rows.
void UpsampleColumns(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                     int height, unsigned char* target) {
  const int n = height;
  auto row = [&](int r) { return source + r * sourceStride; };
  // Unused terms name row 0 with weight 0: the row is still read, so it has to be a valid one.
  auto emit = [&](int j, int ra, int wa, int rb, int wb, int rc, int wc, int rd, int wd) {
    const unsigned char* a = row(ra);
    const unsigned char* b = row(rb);
    const unsigned char* c = row(rc);
    const unsigned char* d = row(rd);
    // Widened before multiplying, so that the offset into a large plane does not overflow an int.
    unsigned char* o = target + static_cast<std::ptrdiff_t>(j) * width;
    for (int x = 0; x < width; ++x) {
      o[x] = Filtered(wa * a[x] + wb * b[x] + wc * c[x] + wd * d[x]);
    }
  };
  emit(0, 0, 139, 1, -11, 0, 0, 0, 0);
  emit(1, 0, 104, 1, 27, 2, -3, 0, 0);
  emit(2, 0, 28, 1, 109, 2, -9, 0, 0);
  for (int k = 0; k + 3 < n; ++k) {
    emit(2 * k + 3, k, -9, k + 1, 111, k + 2, 29, k + 3, -3);
    emit(2 * k + 4, k, -3, k + 1, 29, k + 2, 111, k + 3, -9);
  }
  emit(2 * n - 3, n - 1, 28, n - 2, 109, n - 3, -9, 0, 0);
  emit(2 * n - 2, n - 1, 104, n - 2, 27, n - 3, -3, 0, 0);
  emit(2 * n - 1, n - 1, 139, n - 2, -11, 0, 0, 0, 0);
}

// Weights are in 1/256 and 128 rounds. For y = 100, cb = 128, cr = 228 the result is 240, 29, 100;
// with both chroma samples at 128, all three channels equal y.
void ConvertRowToRgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                     unsigned char* rgb, int width) {
  for (int x = 0; x < width; ++x) {
    const std::int32_t luma = 256 * y[x];
    const std::int32_t blue = cb[x] - 128;
    const std::int32_t red = cr[x] - 128;
    rgb[3 * x] = Clamp((luma + 359 * red + 128) >> 8);
    // The sum may be negative and the shift keeps its sign: y = 0 with cb = cr = 255 gives -134,
    // which Clamp turns into 0.
    rgb[3 * x + 1] = Clamp((luma - 88 * blue - 183 * red + 128) >> 8);
    rgb[3 * x + 2] = Clamp((luma + 454 * blue + 128) >> 8);
  }
}

// Given the taps and weights of FilterTaps for output j, this yields row j of UpsampleColumns
// without needing the whole target plane. All four pointers are read, even those with weight 0.
void CombineRows(const unsigned char* a, int wa, const unsigned char* b, int wb,
                 const unsigned char* c, int wc, const unsigned char* d, int wd, unsigned char* out,
                 int width) {
  for (int x = 0; x < width; ++x) {
    out[x] = Filtered(wa * a[x] + wb * b[x] + wc * c[x] + wd * d[x]);
  }
}

// Must keep the same weights and rounding as ConvertRowToRgb, because writeLayers promises exactly
// the bytes of rgbImage.
void ConvertRowToPlanes(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                        unsigned char* red, unsigned char* green, unsigned char* blue, int width) {
  for (int x = 0; x < width; ++x) {
    const std::int32_t luma = 256 * y[x];
    const std::int32_t b = cb[x] - 128;
    const std::int32_t r = cr[x] - 128;
    red[x] = Clamp((luma + 359 * r + 128) >> 8);
    green[x] = Clamp((luma - 88 * b - 183 * r + 128) >> 8);
    blue[x] = Clamp((luma + 454 * b + 128) >> 8);
  }
}

void SplitRgb(const unsigned char* rgb, std::size_t count, unsigned char* red, unsigned char* green,
              unsigned char* blue) {
  for (std::size_t i = 0; i < count; ++i) {
    red[i] = rgb[3 * i];
    green[i] = rgb[3 * i + 1];
    blue[i] = rgb[3 * i + 2];
  }
}

}  // namespace portable

namespace {
void PortableTransposedTransform(std::int32_t* coefficients, unsigned char* out,
                                 std::ptrdiff_t stride) {
  std::int32_t natural[64];
  for (int i = 0; i < 64; ++i) {
    // Swaps rows and columns: natural[10], row 1 and column 2, comes from coefficients[17].
    natural[i] = coefficients[(i & 7) * 8 + (i >> 3)];
  }
  // The transform below clears only the local copy, so the caller's block has to be zeroed here.
  ClearBlock(coefficients);
  // The signature carries no hint about zero coefficients, so every row is processed.
  portable::InverseTransform(natural, true, 0xFFu, out, stride);
}
}  // namespace

// Handing out a pointer lets the caller test the processor once rather than for each block.
FullTransform ChooseTransposedTransform() {
#if AEROTILE_JPEG_X86
  if (x86::HasAvx2()) {
    return x86::InverseTransformTransposedAvx2;
  }
#endif
  return PortableTransposedTransform;
}

void UpsampleRows(const unsigned char* source, std::ptrdiff_t sourceStride, int width, int height,
                  unsigned char* target, std::ptrdiff_t targetStride) {
#if AEROTILE_JPEG_X86
  if (x86::HasAvx2()) {
    x86::UpsampleRowsAvx2(source, sourceStride, width, height, target, targetStride);
    return;
  }
  // Without AVX2 the SSE2 form runs with no further test; the portable form serves only builds for
  // other processors.
  x86::UpsampleRowsSse2(source, sourceStride, width, height, target, targetStride);
#else
  portable::UpsampleRows(source, sourceStride, width, height, target, targetStride);
#endif
}

void UpsampleColumns(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                     int height, unsigned char* target) {
#if AEROTILE_JPEG_X86
  x86::UpsampleColumnsSse2(source, sourceStride, width, height, target);
#else
  portable::UpsampleColumns(source, sourceStride, width, height, target);
#endif
}

void ConvertRowToRgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                     unsigned char* rgb, int width) {
#if AEROTILE_JPEG_X86
  if (x86::HasAvx2()) {
    x86::ConvertRowToRgbAvx2(y, cb, cr, rgb, width);
    return;
  }
#endif
  // Reached on x86 too when AVX2 is absent, as this conversion has no SSE2 branch.
  portable::ConvertRowToRgb(y, cb, cr, rgb, width);
}

void CombineRows(const unsigned char* a, int wa, const unsigned char* b, int wb,
                 const unsigned char* c, int wc, const unsigned char* d, int wd, unsigned char* out,
                 int width) {
#if AEROTILE_JPEG_X86
  if (x86::HasAvx2()) {
    x86::CombineRowsAvx2(a, wa, b, wb, c, wc, d, wd, out, width);
    return;
  }
  x86::CombineRowsSse2(a, wa, b, wb, c, wc, d, wd, out, width);
#else
  portable::CombineRows(a, wa, b, wb, c, wc, d, wd, out, width);
#endif
}

void ConvertRowToPlanes(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                        unsigned char* red, unsigned char* green, unsigned char* blue, int width) {
#if AEROTILE_JPEG_X86
  if (x86::HasAvx2()) {
    x86::ConvertRowToPlanesAvx2(y, cb, cr, red, green, blue, width);
    return;
  }
#endif
  portable::ConvertRowToPlanes(y, cb, cr, red, green, blue, width);
}

void SplitRgb(const unsigned char* rgb, std::size_t count, unsigned char* red, unsigned char* green,
              unsigned char* blue) {
#if AEROTILE_JPEG_X86
  if (x86::HasAvx2()) {
    x86::SplitRgbAvx2(rgb, count, red, green, blue);
    return;
  }
#endif
  portable::SplitRgb(rgb, count, red, green, blue);
}

}  // namespace kelvane::aerotile::kernels
