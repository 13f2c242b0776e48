// Inner loops of the JPEG decoder: inverse transform, upsampling filter and colour conversion. Each
// exists as portable code; where the processor has vector instructions that compute the same
// integers, the vector form is used instead, chosen once at run time. Both give the same bytes for
// every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvane::aerotile::kernels {

// Two's-complement arithmetic without undefined overflow: values are carried as uint32 (which
// wraps) and shifted right arithmetically as int32.
inline std::uint32_t U32(std::int32_t v) { return static_cast<std::uint32_t>(v); }
inline std::int32_t Sar(std::uint32_t v, int n) { return static_cast<std::int32_t>(v) >> n; }

// Sets the 64 values of a block to 0.
inline void ClearBlock(std::int32_t* coefficients) {
  std::memset(coefficients, 0, 64 * sizeof(std::int32_t));
}

// First (row) pass of the inverse DCT, in place on 8 consecutive values.
void IdctRow(std::int32_t* row);
// Second (column) pass on the 8 values column[0], column[8], ... column[56]; writes the
// level-shifted, clamped samples to out, out + stride, ... out + 7 * stride.
void IdctColumn(const std::int32_t* column, unsigned char* out, std::ptrdiff_t stride);
// The transform of a block stored transposed (the coefficient of row r, column c at
// c x 8 + r), left all 0; the vector form where there is one, chosen once.
using FullTransform = void (*)(std::int32_t* coefficients, unsigned char* out,
                               std::ptrdiff_t stride);
FullTransform ChooseTransposedTransform();

// The 4-tap doubling filter on one line of n >= 3 samples, giving 2n samples.
void FilterLine(const unsigned char* samples, int n, unsigned char* out);
// Doubles the width: each of `height` rows of `width` samples (rows `sourceStride` apart)
// becomes a row of 2 x width samples at target + r x targetStride.
void UpsampleRows(const unsigned char* source, std::ptrdiff_t sourceStride, int width, int height,
                  unsigned char* target, std::ptrdiff_t targetStride);
// Doubles the height: the columns of `height` rows of `width` samples become 2 x height rows
// of `width` samples, compact, at target.
void UpsampleColumns(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                     int height, unsigned char* target);
// The samples and weights of output j of the doubling filter on a line of n >= 3 samples: the
// output is Filtered(sum of weights[i] x s[taps[i]]). Unused taps have weight 0 (and tap 0).
inline void FilterTaps(int j, int n, int (&taps)[4], int (&weights)[4]) {
  auto set = [&](int t0, int w0, int t1, int w1, int t2, int w2, int t3, int w3) {
    taps[0] = t0, taps[1] = t1, taps[2] = t2, taps[3] = t3;
    weights[0] = w0, weights[1] = w1, weights[2] = w2, weights[3] = w3;
  };
  if (j == 0) {
    set(0, 139, 1, -11, 0, 0, 0, 0);
  } else if (j == 1) {
    set(0, 104, 1, 27, 2, -3, 0, 0);
  } else if (j == 2) {
    set(0, 28, 1, 109, 2, -9, 0, 0);
  } else if (j == 2 * n - 3) {
    set(n - 1, 28, n - 2, 109, n - 3, -9, 0, 0);
  } else if (j == 2 * n - 2) {
    set(n - 1, 104, n - 2, 27, n - 3, -3, 0, 0);
  } else if (j == 2 * n - 1) {
    set(n - 1, 139, n - 2, -11, 0, 0, 0, 0);
  } else {
    const int k = (j - 3) / 2;
    if ((j - 3) % 2 == 0) {
      set(k, -9, k + 1, 111, k + 2, 29, k + 3, -3);
    } else {
      set(k, -3, k + 1, 29, k + 2, 111, k + 3, -9);
    }
  }
}
// One output row of the vertical filter: out[x] = Filtered(wa a[x] + wb b[x] + wc c[x] + wd d[x])
// for x < width.
void CombineRows(const unsigned char* a, int wa, const unsigned char* b, int wb,
                 const unsigned char* c, int wc, const unsigned char* d, int wd, unsigned char* out,
                 int width);
// One row of YCbCr samples to three planes of red, green and blue.
void ConvertRowToPlanes(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                        unsigned char* red, unsigned char* green, unsigned char* blue, int width);
// One row of YCbCr samples to interleaved RGB.
void ConvertRowToRgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                     unsigned char* rgb, int width);
// Splits `count` interleaved RGB pixels into three planes.
void SplitRgb(const unsigned char* rgb, std::size_t count, unsigned char* red, unsigned char* green,
              unsigned char* blue);

// Portable forms, also used to check the vector forms.
namespace portable {
// Both passes over a dequantised block in natural order, which is left all 0 for the next
// block. `hasAc` false promises that coefficients 1 to 63 are zero; bit r of `rowMask` clear
// promises that row r is zero.
void InverseTransform(std::int32_t* coefficients, bool hasAc, std::uint32_t rowMask,
                      unsigned char* out, std::ptrdiff_t stride);
void UpsampleRows(const unsigned char* source, std::ptrdiff_t sourceStride, int width, int height,
                  unsigned char* target, std::ptrdiff_t targetStride);
void UpsampleColumns(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                     int height, unsigned char* target);
void ConvertRowToRgb(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                     unsigned char* rgb, int width);
void CombineRows(const unsigned char* a, int wa, const unsigned char* b, int wb,
                 const unsigned char* c, int wc, const unsigned char* d, int wd, unsigned char* out,
                 int width);
void ConvertRowToPlanes(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                        unsigned char* red, unsigned char* green, unsigned char* blue, int width);
void SplitRgb(const unsigned char* rgb, std::size_t count, unsigned char* red, unsigned char* green,
              unsigned char* blue);
}  // namespace portable

}  // namespace kelvane::aerotile::kernels
