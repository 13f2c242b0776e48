// Vector forms of the kernels for x86 processors (see JpegKernels.h). Built with GCC or Clang
// on x86-64; elsewhere AEROTILE_JPEG_X86 is 0 and only the portable forms exist.
#pragma once

#include <cstddef>
#include <cstdint>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(_MSC_VER)
#define AEROTILE_JPEG_X86 1
#else
#define AEROTILE_JPEG_X86 0
#endif

#if AEROTILE_JPEG_X86
namespace kelvane::aerotile::kernels::x86 {

// SSE2, always present on x86-64.
void UpsampleRowsSse2(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                      int height, unsigned char* target, std::ptrdiff_t targetStride);
void UpsampleColumnsSse2(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                         int height, unsigned char* target);
void CombineRowsSse2(const unsigned char* a, int wa, const unsigned char* b, int wb,
                     const unsigned char* c, int wc, const unsigned char* d, int wd,
                     unsigned char* out, int width);

// AVX2: only when HasAvx2().
bool HasAvx2();
// Both passes of the inverse transform on a block stored transposed (the coefficient of row r,
// column c at c x 8 + r), every row and column with its own shortcut test.
void InverseTransformTransposedAvx2(std::int32_t* coefficients, unsigned char* out,
                                    std::ptrdiff_t stride);
void ConvertRowToRgbAvx2(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                         unsigned char* rgb, int width);
void UpsampleRowsAvx2(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                      int height, unsigned char* target, std::ptrdiff_t targetStride);
void CombineRowsAvx2(const unsigned char* a, int wa, const unsigned char* b, int wb,
                     const unsigned char* c, int wc, const unsigned char* d, int wd,
                     unsigned char* out, int width);
void SplitRgbAvx2(const unsigned char* rgb, std::size_t count, unsigned char* red,
                  unsigned char* green, unsigned char* blue);
void ConvertRowToPlanesAvx2(const unsigned char* y, const unsigned char* cb,
                            const unsigned char* cr, unsigned char* red, unsigned char* green,
                            unsigned char* blue, int width);

}  // namespace kelvane::aerotile::kernels::x86
#endif
