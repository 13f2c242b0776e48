// Vector forms of the decoder's inner loops for x86. SSE2 is part of every x86-64 processor and
// is used without a test; the AVX2 forms are compiled for that extension alone and chosen at
// run time. Every form computes the same integers as the portable code: 32-bit lanes that wrap
// like the portable uint32 arithmetic, and 16 x 16 -> 32-bit products that are exact.
#include "JPEGDecoder/JpegKernelsX86.h"

#include "JPEGDecoder/JpegKernels.h"

#if AEROTILE_JPEG_X86

#include <immintrin.h>

#include <cstdint>

namespace kelvane::aerotile::kernels::x86 {

namespace {

inline unsigned char Clamp(std::int32_t v) {
  return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline unsigned char Filtered(std::int32_t n) { return Clamp((n + 64) >> 7); }

// Two 16-bit weights in one 32-bit lane, for _mm_madd_epi16 on (first, second) pairs.
inline __m128i WeightPair(int first, int second) {
  return _mm_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(second) << 16) |
                                         (static_cast<std::uint32_t>(first) & 0xFFFFu)));
}

// clamp((N + 64) >> 7) of eight 32-bit sums (two vectors of four), as eight 16-bit values.
inline __m128i Round7(__m128i low, __m128i high) {
  const __m128i half = _mm_set1_epi32(64);
  return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(low, half), 7),
                         _mm_srai_epi32(_mm_add_epi32(high, half), 7));
}

}  // namespace

void UpsampleRowsSse2(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                      int height, unsigned char* target, std::ptrdiff_t targetStride) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i oddAB = WeightPair(-9, 111), oddCD = WeightPair(29, -3);
  const __m128i evenAB = WeightPair(-3, 29), evenCD = WeightPair(111, -9);
  const int n = width;
  for (int r = 0; r < height; ++r) {
    const unsigned char* s = source + r * sourceStride;
    unsigned char* o = target + r * targetStride;
    o[0] = Filtered(139 * s[0] - 11 * s[1]);
    o[1] = Filtered(104 * s[0] + 27 * s[1] - 3 * s[2]);
    o[2] = Filtered(28 * s[0] + 109 * s[1] - 9 * s[2]);
    int k = 0;
    // Eight interior pairs at a time; the loads reach s[k + 10].
    for (; k + 11 <= n; k += 8) {
      const __m128i a =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k)), zero);
      const __m128i b =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k + 1)), zero);
      const __m128i c =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k + 2)), zero);
      const __m128i d =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k + 3)), zero);
      const __m128i abLow = _mm_unpacklo_epi16(a, b), abHigh = _mm_unpackhi_epi16(a, b);
      const __m128i cdLow = _mm_unpacklo_epi16(c, d), cdHigh = _mm_unpackhi_epi16(c, d);
      const __m128i odd =
          Round7(_mm_add_epi32(_mm_madd_epi16(abLow, oddAB), _mm_madd_epi16(cdLow, oddCD)),
                 _mm_add_epi32(_mm_madd_epi16(abHigh, oddAB), _mm_madd_epi16(cdHigh, oddCD)));
      const __m128i even =
          Round7(_mm_add_epi32(_mm_madd_epi16(abLow, evenAB), _mm_madd_epi16(cdLow, evenCD)),
                 _mm_add_epi32(_mm_madd_epi16(abHigh, evenAB), _mm_madd_epi16(cdHigh, evenCD)));
      const __m128i pairs =
          _mm_packus_epi16(_mm_unpacklo_epi16(odd, even), _mm_unpackhi_epi16(odd, even));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * k + 3), pairs);
    }
    for (; k + 3 < n; ++k) {
      o[2 * k + 3] = Filtered(-9 * s[k] + 111 * s[k + 1] + 29 * s[k + 2] - 3 * s[k + 3]);
      o[2 * k + 4] = Filtered(-3 * s[k] + 29 * s[k + 1] + 111 * s[k + 2] - 9 * s[k + 3]);
    }
    o[2 * n - 3] = Filtered(28 * s[n - 1] + 109 * s[n - 2] - 9 * s[n - 3]);
    o[2 * n - 2] = Filtered(104 * s[n - 1] + 27 * s[n - 2] - 3 * s[n - 3]);
    o[2 * n - 1] = Filtered(139 * s[n - 1] - 11 * s[n - 2]);
  }
}

void CombineRowsSse2(const unsigned char* a, int wa, const unsigned char* b, int wb,
                     const unsigned char* c, int wc, const unsigned char* d, int wd,
                     unsigned char* o, int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i wab = WeightPair(wa, wb), wcd = WeightPair(wc, wd);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
    const __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
    const __m128i abLow = _mm_unpacklo_epi8(va, vb), abHigh = _mm_unpackhi_epi8(va, vb);
    const __m128i cdLow = _mm_unpacklo_epi8(vc, vd), cdHigh = _mm_unpackhi_epi8(vc, vd);
    auto sums = [&](__m128i ab, __m128i cd) {
      return _mm_add_epi32(_mm_madd_epi16(ab, wab), _mm_madd_epi16(cd, wcd));
    };
    const __m128i first =
        Round7(sums(_mm_unpacklo_epi8(abLow, zero), _mm_unpacklo_epi8(cdLow, zero)),
               sums(_mm_unpackhi_epi8(abLow, zero), _mm_unpackhi_epi8(cdLow, zero)));
    const __m128i second =
        Round7(sums(_mm_unpacklo_epi8(abHigh, zero), _mm_unpacklo_epi8(cdHigh, zero)),
               sums(_mm_unpackhi_epi8(abHigh, zero), _mm_unpackhi_epi8(cdHigh, zero)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(first, second));
  }
  for (; x < width; ++x) {
    o[x] = Filtered(wa * a[x] + wb * b[x] + wc * c[x] + wd * d[x]);
  }
}

void UpsampleColumnsSse2(const unsigned char* source, std::ptrdiff_t sourceStride, int width,
                         int height, unsigned char* target) {
  const int n = height;
  int taps[4], weights[4];
  for (int j = 0; j < 2 * n; ++j) {
    FilterTaps(j, n, taps, weights);
    CombineRowsSse2(source + taps[0] * sourceStride, weights[0], source + taps[1] * sourceStride,
                    weights[1], source + taps[2] * sourceStride, weights[2],
                    source + taps[3] * sourceStride, weights[3],
                    target + static_cast<std::ptrdiff_t>(j) * width, width);
  }
}

#define AEROTILE_AVX2 __attribute__((target("avx2")))
// For the transform's helpers, which must melt into it so that its vectors stay in registers.
#define AEROTILE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

AEROTILE_AVX2_INLINE __m256i Mul(__m256i a, int k) {
  return _mm256_mullo_epi32(a, _mm256_set1_epi32(k));
}

AEROTILE_AVX2_INLINE void Transpose(__m256i (&v)[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// One pass of the transform on eight lines at once, one line per lane: v[i] holds value i of
// every line. `row` selects the row pass (shifts 11 and 8) or the column pass (shifts 8, 3 and
// 14, with the level shift of 128). Each lane whose AC terms are zero takes the shortcut, as
// the portable code does, since the shortcut and the full transform differ once values wrap.
template <bool row>
AEROTILE_AVX2_INLINE void Pass(__m256i (&v)[8]) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c0 = v[0], c1 = v[1], c2 = v[2], c3 = v[3];
  const __m256i c4 = v[4], c5 = v[5], c6 = v[6], c7 = v[7];
  const __m256i test =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(c4, row ? 11 : 8), c1),
                                      _mm256_or_si256(c2, c3)),
                      _mm256_or_si256(_mm256_or_si256(c5, c6), c7));
  const __m256i shortcutLanes = _mm256_cmpeq_epi32(test, zero);
  __m256i shortcut;
  __m256i x0, x8;
  const __m256i x1in = _mm256_slli_epi32(c4, row ? 11 : 8);
  if (row) {
    shortcut = _mm256_slli_epi32(c0, 3);
    x0 = _mm256_add_epi32(_mm256_slli_epi32(c0, 11), _mm256_set1_epi32(128));
  } else {
    const __m256i biased = _mm256_add_epi32(c0, _mm256_set1_epi32(32));
    shortcut = _mm256_add_epi32(_mm256_srai_epi32(biased, 6), _mm256_set1_epi32(128));
    x0 = _mm256_slli_epi32(biased, 8);
  }
  __m256i x1 = x1in, x2 = c6, x3 = c2, x4 = c1, x5 = c7, x6 = c5, x7 = c3;
  const __m256i four = _mm256_set1_epi32(4);
  if (row) {
    x8 = Mul(_mm256_add_epi32(x4, x5), 565);
    x4 = _mm256_add_epi32(x8, Mul(x4, 2276));
    x5 = _mm256_sub_epi32(x8, Mul(x5, 3406));
    x8 = Mul(_mm256_add_epi32(x6, x7), 2408);
    x6 = _mm256_sub_epi32(x8, Mul(x6, 799));
    x7 = _mm256_sub_epi32(x8, Mul(x7, 4017));
  } else {
    x8 = _mm256_add_epi32(Mul(_mm256_add_epi32(x4, x5), 565), four);
    x4 = _mm256_srai_epi32(_mm256_add_epi32(x8, Mul(x4, 2276)), 3);
    x5 = _mm256_srai_epi32(_mm256_sub_epi32(x8, Mul(x5, 3406)), 3);
    x8 = _mm256_add_epi32(Mul(_mm256_add_epi32(x6, x7), 2408), four);
    x6 = _mm256_srai_epi32(_mm256_sub_epi32(x8, Mul(x6, 799)), 3);
    x7 = _mm256_srai_epi32(_mm256_sub_epi32(x8, Mul(x7, 4017)), 3);
  }
  x8 = _mm256_add_epi32(x0, x1);
  x0 = _mm256_sub_epi32(x0, x1);
  if (row) {
    x1 = Mul(_mm256_add_epi32(x3, x2), 1108);
    x2 = _mm256_sub_epi32(x1, Mul(x2, 3784));
    x3 = _mm256_add_epi32(x1, Mul(x3, 1568));
  } else {
    x1 = _mm256_add_epi32(Mul(_mm256_add_epi32(x3, x2), 1108), four);
    x2 = _mm256_srai_epi32(_mm256_sub_epi32(x1, Mul(x2, 3784)), 3);
    x3 = _mm256_srai_epi32(_mm256_add_epi32(x1, Mul(x3, 1568)), 3);
  }
  x1 = _mm256_add_epi32(x4, x6);
  x4 = _mm256_sub_epi32(x4, x6);
  x6 = _mm256_add_epi32(x5, x7);
  x5 = _mm256_sub_epi32(x5, x7);
  x7 = _mm256_add_epi32(x8, x3);
  x8 = _mm256_sub_epi32(x8, x3);
  x3 = _mm256_add_epi32(x0, x2);
  x0 = _mm256_sub_epi32(x0, x2);
  const __m256i r128 = _mm256_set1_epi32(128);
  x2 = _mm256_srai_epi32(_mm256_add_epi32(Mul(_mm256_add_epi32(x4, x5), 181), r128), 8);
  x4 = _mm256_srai_epi32(_mm256_add_epi32(Mul(_mm256_sub_epi32(x4, x5), 181), r128), 8);
  __m256i out[8] = {_mm256_add_epi32(x7, x1), _mm256_add_epi32(x3, x2), _mm256_add_epi32(x0, x4),
                    _mm256_add_epi32(x8, x6), _mm256_sub_epi32(x8, x6), _mm256_sub_epi32(x0, x4),
                    _mm256_sub_epi32(x3, x2), _mm256_sub_epi32(x7, x1)};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const __m256i value =
        row ? _mm256_srai_epi32(out[i], 8) : _mm256_add_epi32(_mm256_srai_epi32(out[i], 14), r128);
    v[i] = _mm256_blendv_epi8(value, shortcut, shortcutLanes);
  }
}

// The same pass when every value of the eight lines fits in 16 bits, with two 16-bit products
// per instruction. Why it gives exactly the integers of Pass:
// - Up to the products by 181, the steps of the transform are sums of products of the inputs
//   with constants, with no rounding shift (row pass) or with one ">> 3" after a sum that the
//   rewriting keeps whole (column pass). For inputs of at most 2^15 in magnitude every such
//   value stays below 2^29 (the largest is 2^15 x (2048 + 2048 + 2676 + 1108 + 7423) in the
//   row pass), so the 32-bit steps never wrap and equal the exact integers. The exact integers
//   may be regrouped: 565 (c1 + c7) + 2276 c1 = 2841 c1 + 565 c7, and so on, which is what
//   one pmaddwd of the pair (c1, c7) with (2841, 565) computes, exactly, in 32 bits.
// - From the products by 181 on, the steps are the same 32-bit operations as in Pass, which
//   wrap alike.
// - The shortcut of a line whose AC terms are zero gives what the full transform gives, as
//   long as nothing wraps: row: ((c0 << 11) + 128) >> 8 = c0 << 3; column:
//   ((c0 + 32) << 8) >> 14 = (c0 + 32) >> 6; so no lane needs it.
AEROTILE_AVX2_INLINE __m256i Pair(__m256i low, __m256i high) {
  return _mm256_blend_epi16(low, _mm256_slli_epi32(high, 16), 0xAA);
}

AEROTILE_AVX2_INLINE __m256i Madd(__m256i pair, int first, int second) {
  return _mm256_madd_epi16(
      pair, _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(second) << 16) |
                                               (static_cast<std::uint32_t>(first) & 0xFFFFu))));
}

// True when every 32-bit value of the eight vectors lies in [-2^15, 2^15).
AEROTILE_AVX2_INLINE bool Fits16(const __m256i (&v)[8]) {
  const __m256i bias = _mm256_set1_epi32(0x8000);
  __m256i any = _mm256_add_epi32(v[0], bias);
#pragma GCC unroll 8
  for (int i = 1; i < 8; ++i) {
    any = _mm256_or_si256(any, _mm256_add_epi32(v[i], bias));
  }
  return _mm256_testz_si256(any, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))) != 0;
}

template <bool row>
AEROTILE_AVX2_INLINE void Pass16(__m256i (&v)[8]) {
  const __m256i p04 = Pair(v[0], v[4]), p26 = Pair(v[2], v[6]);
  const __m256i p17 = Pair(v[1], v[7]), p53 = Pair(v[5], v[3]);
  __m256i x0, x2, x3, x4, x5, x6, x7, x8;
  if (row) {
    const __m256i r = _mm256_set1_epi32(128);
    x8 = _mm256_add_epi32(Madd(p04, 2048, 2048), r);
    x0 = _mm256_add_epi32(Madd(p04, 2048, -2048), r);
    x4 = Madd(p17, 2841, 565);
    x5 = Madd(p17, 565, -2841);
    x6 = Madd(p53, 1609, 2408);
    x7 = Madd(p53, 2408, -1609);
    x2 = Madd(p26, 1108, -2676);
    x3 = Madd(p26, 2676, 1108);
  } else {
    const __m256i r = _mm256_set1_epi32(8192), four = _mm256_set1_epi32(4);
    x8 = _mm256_add_epi32(Madd(p04, 256, 256), r);
    x0 = _mm256_add_epi32(Madd(p04, 256, -256), r);
    x4 = _mm256_srai_epi32(_mm256_add_epi32(Madd(p17, 2841, 565), four), 3);
    x5 = _mm256_srai_epi32(_mm256_add_epi32(Madd(p17, 565, -2841), four), 3);
    x6 = _mm256_srai_epi32(_mm256_add_epi32(Madd(p53, 1609, 2408), four), 3);
    x7 = _mm256_srai_epi32(_mm256_add_epi32(Madd(p53, 2408, -1609), four), 3);
    x2 = _mm256_srai_epi32(_mm256_add_epi32(Madd(p26, 1108, -2676), four), 3);
    x3 = _mm256_srai_epi32(_mm256_add_epi32(Madd(p26, 2676, 1108), four), 3);
  }
  __m256i x1 = _mm256_add_epi32(x4, x6);
  x4 = _mm256_sub_epi32(x4, x6);
  x6 = _mm256_add_epi32(x5, x7);
  x5 = _mm256_sub_epi32(x5, x7);
  x7 = _mm256_add_epi32(x8, x3);
  x8 = _mm256_sub_epi32(x8, x3);
  x3 = _mm256_add_epi32(x0, x2);
  x0 = _mm256_sub_epi32(x0, x2);
  const __m256i r128 = _mm256_set1_epi32(128);
  x2 = _mm256_srai_epi32(_mm256_add_epi32(Mul(_mm256_add_epi32(x4, x5), 181), r128), 8);
  x4 = _mm256_srai_epi32(_mm256_add_epi32(Mul(_mm256_sub_epi32(x4, x5), 181), r128), 8);
  const __m256i out[8] = {_mm256_add_epi32(x7, x1), _mm256_add_epi32(x3, x2),
                          _mm256_add_epi32(x0, x4), _mm256_add_epi32(x8, x6),
                          _mm256_sub_epi32(x8, x6), _mm256_sub_epi32(x0, x4),
                          _mm256_sub_epi32(x3, x2), _mm256_sub_epi32(x7, x1)};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    v[i] =
        row ? _mm256_srai_epi32(out[i], 8) : _mm256_add_epi32(_mm256_srai_epi32(out[i], 14), r128);
  }
}

}  // namespace

// The transform of a block that holds coefficient (row r, column c) at c x 8 + r, which spares
// the first transposition.
AEROTILE_AVX2 void InverseTransformTransposedAvx2(std::int32_t* coefficients, unsigned char* out,
                                                  std::ptrdiff_t stride) {
  // Written out rather than as loops, which the compiler would turn into calls of memcpy and
  // memset.
  __m256i* rows = reinterpret_cast<__m256i*>(coefficients);
  __m256i v[8] = {_mm256_loadu_si256(rows),     _mm256_loadu_si256(rows + 1),
                  _mm256_loadu_si256(rows + 2), _mm256_loadu_si256(rows + 3),
                  _mm256_loadu_si256(rows + 4), _mm256_loadu_si256(rows + 5),
                  _mm256_loadu_si256(rows + 6), _mm256_loadu_si256(rows + 7)};
  const __m256i zero = _mm256_setzero_si256();
  _mm256_storeu_si256(rows, zero);
  _mm256_storeu_si256(rows + 1, zero);
  _mm256_storeu_si256(rows + 2, zero);
  _mm256_storeu_si256(rows + 3, zero);
  _mm256_storeu_si256(rows + 4, zero);
  _mm256_storeu_si256(rows + 5, zero);
  _mm256_storeu_si256(rows + 6, zero);
  _mm256_storeu_si256(rows + 7, zero);
  const bool rowsFit = Fits16(v);
  // v[i]: coefficient i of every row (lane = row).
  if (rowsFit) {
    Pass16<true>(v);
  } else {
    Pass<true>(v);
  }
  Transpose(v);  // lane = column
  if (Fits16(v)) {
    Pass16<false>(v);
  } else {
    Pass<false>(v);
  }
  // Saturating packs clamp to 0 ... 255 exactly as the portable code does.
  const __m256i p01 = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[0], v[1]), 0xD8);
  const __m256i p23 = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[2], v[3]), 0xD8);
  const __m256i p45 = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[4], v[5]), 0xD8);
  const __m256i p67 = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[6], v[7]), 0xD8);
  const __m256i b0123 = _mm256_packus_epi16(p01, p23);  // rows 0, 2 | 1, 3
  const __m256i b4567 = _mm256_packus_epi16(p45, p67);  // rows 4, 6 | 5, 7
  const __m128i r02 = _mm256_castsi256_si128(b0123), r13 = _mm256_extracti128_si256(b0123, 1);
  const __m128i r46 = _mm256_castsi256_si128(b4567), r57 = _mm256_extracti128_si256(b4567, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), r02);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + stride), r13);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * stride), _mm_srli_si128(r02, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * stride), _mm_srli_si128(r13, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * stride), r46);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 5 * stride), r57);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6 * stride), _mm_srli_si128(r46, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 7 * stride), _mm_srli_si128(r57, 8));
}

namespace {

// Byte shuffles between three planes of 16 samples and 48 interleaved bytes: toRgb[b][c]
// places channel c into output block b; fromRgb[c][b] takes channel c from input block b.
struct ShuffleTables {
  alignas(16) std::int8_t toRgb[3][3][16];
  alignas(16) std::int8_t fromRgb[3][3][16];
};

constexpr ShuffleTables MakeShuffleTables() {
  ShuffleTables t{};
  for (int b = 0; b < 3; ++b) {
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < 16; ++i) {
        const int j = 16 * b + i;  // interleaved byte
        t.toRgb[b][c][i] = static_cast<std::int8_t>(j % 3 == c ? j / 3 : -1);
        const int source = 3 * i + c;  // interleaved byte of pixel i, channel c
        t.fromRgb[c][b][i] = static_cast<std::int8_t>(source / 16 == b ? source % 16 : -1);
      }
    }
  }
  return t;
}

constexpr ShuffleTables kShuffles = MakeShuffleTables();

struct Sums {
  __m128i low;
  __m128i high;
};

AEROTILE_AVX2 inline __m128i Mask(const std::int8_t* m) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

}  // namespace

AEROTILE_AVX2 void ConvertRowToRgbAvx2(const unsigned char* y, const unsigned char* cb,
                                       const unsigned char* cr, unsigned char* rgb, int width) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(128);
  const __m128i one = _mm_set1_epi16(1);
  const __m128i round = _mm_set1_epi32(128);
  const __m128i wRed = WeightPair(256, 359), wBlue = WeightPair(256, 454);
  const __m128i wGreenB = WeightPair(256, -88), wGreenR = WeightPair(-183, 128);
  auto channel = [&](__m128i first, __m128i second, __m128i weights, bool rounded) {
    __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(first, second), weights);
    __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(first, second), weights);
    if (rounded) {
      low = _mm_add_epi32(low, round);
      high = _mm_add_epi32(high, round);
    }
    return Sums{low, high};
  };
  auto shift = [](Sums sums) {
    return _mm_packs_epi32(_mm_srai_epi32(sums.low, 8), _mm_srai_epi32(sums.high, 8));
  };
  int x = 0;
  // 32 pixels at a time through the plane conversion (the same integers), then interleaved.
  alignas(32) unsigned char converted[3][32];
  for (; x + 32 <= width; x += 32) {
    ConvertRowToPlanesAvx2(y + x, cb + x, cr + x, converted[0], converted[1], converted[2], 32);
    for (int h = 0; h < 2; ++h) {
      const __m128i r8 = _mm_load_si128(reinterpret_cast<const __m128i*>(converted[0] + 16 * h));
      const __m128i g8 = _mm_load_si128(reinterpret_cast<const __m128i*>(converted[1] + 16 * h));
      const __m128i b8 = _mm_load_si128(reinterpret_cast<const __m128i*>(converted[2] + 16 * h));
      for (int b = 0; b < 3; ++b) {
        const __m128i block =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r8, Mask(kShuffles.toRgb[b][0])),
                                      _mm_shuffle_epi8(g8, Mask(kShuffles.toRgb[b][1]))),
                         _mm_shuffle_epi8(b8, Mask(kShuffles.toRgb[b][2])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * (x + 16 * h) + 16 * b), block);
      }
    }
  }
  for (; x + 16 <= width; x += 16) {
    const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
    __m128i planes[3][2];
    for (int h = 0; h < 2; ++h) {
      const __m128i luma = h == 0 ? _mm_unpacklo_epi8(vy, zero) : _mm_unpackhi_epi8(vy, zero);
      const __m128i blue =
          _mm_sub_epi16(h == 0 ? _mm_unpacklo_epi8(vb, zero) : _mm_unpackhi_epi8(vb, zero), bias);
      const __m128i red =
          _mm_sub_epi16(h == 0 ? _mm_unpacklo_epi8(vr, zero) : _mm_unpackhi_epi8(vr, zero), bias);
      planes[0][h] = shift(channel(luma, red, wRed, true));
      const auto greenB = channel(luma, blue, wGreenB, false);
      const auto greenR = channel(red, one, wGreenR, false);
      planes[1][h] =
          shift({_mm_add_epi32(greenB.low, greenR.low), _mm_add_epi32(greenB.high, greenR.high)});
      planes[2][h] = shift(channel(luma, blue, wBlue, true));
    }
    const __m128i r8 = _mm_packus_epi16(planes[0][0], planes[0][1]);
    const __m128i g8 = _mm_packus_epi16(planes[1][0], planes[1][1]);
    const __m128i b8 = _mm_packus_epi16(planes[2][0], planes[2][1]);
    for (int b = 0; b < 3; ++b) {
      const __m128i block =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r8, Mask(kShuffles.toRgb[b][0])),
                                    _mm_shuffle_epi8(g8, Mask(kShuffles.toRgb[b][1]))),
                       _mm_shuffle_epi8(b8, Mask(kShuffles.toRgb[b][2])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 3 * x + 16 * b), block);
    }
  }
  for (; x < width; ++x) {
    const std::int32_t luma = 256 * y[x];
    const std::int32_t blue = cb[x] - 128;
    const std::int32_t red = cr[x] - 128;
    rgb[3 * x] = Clamp((luma + 359 * red + 128) >> 8);
    rgb[3 * x + 1] = Clamp((luma - 88 * blue - 183 * red + 128) >> 8);
    rgb[3 * x + 2] = Clamp((luma + 454 * blue + 128) >> 8);
  }
}

namespace {

AEROTILE_AVX2 inline __m256i WeightPair256(int first, int second) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(second) << 16) |
                                            (static_cast<std::uint32_t>(first) & 0xFFFFu)));
}

AEROTILE_AVX2 inline __m256i Load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

// The 256-bit forms below repeat the 128-bit arithmetic in both halves: unpacking and packing
// work within each 128-bit half, so a pack undoes the unpack's order and 32 samples come out in
// the order they went in. (Helpers are functions, not lambdas, so that they carry the target.)
namespace {

// (N + 64) >> 7 of the weighted sums of byte pairs ab and cd, as 32-bit values.
AEROTILE_AVX2 inline __m256i Filter4(__m256i ab, __m256i cd, __m256i wab, __m256i wcd) {
  return _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(ab, wab), _mm256_madd_epi16(cd, wcd)),
                       _mm256_set1_epi32(64)),
      7);
}

}  // namespace

AEROTILE_AVX2 void CombineRowsAvx2(const unsigned char* a, int wa, const unsigned char* b, int wb,
                                   const unsigned char* c, int wc, const unsigned char* d, int wd,
                                   unsigned char* o, int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wab = WeightPair256(wa, wb), wcd = WeightPair256(wc, wd);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i va = Load32(a + x), vb = Load32(b + x), vc = Load32(c + x), vd = Load32(d + x);
    const __m256i abLow = _mm256_unpacklo_epi8(va, vb), abHigh = _mm256_unpackhi_epi8(va, vb);
    const __m256i cdLow = _mm256_unpacklo_epi8(vc, vd), cdHigh = _mm256_unpackhi_epi8(vc, vd);
    const __m256i first = _mm256_packs_epi32(
        Filter4(_mm256_unpacklo_epi8(abLow, zero), _mm256_unpacklo_epi8(cdLow, zero), wab, wcd),
        Filter4(_mm256_unpackhi_epi8(abLow, zero), _mm256_unpackhi_epi8(cdLow, zero), wab, wcd));
    const __m256i second = _mm256_packs_epi32(
        Filter4(_mm256_unpacklo_epi8(abHigh, zero), _mm256_unpacklo_epi8(cdHigh, zero), wab, wcd),
        Filter4(_mm256_unpackhi_epi8(abHigh, zero), _mm256_unpackhi_epi8(cdHigh, zero), wab, wcd));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x), _mm256_packus_epi16(first, second));
  }
  if (x < width) {
    CombineRowsSse2(a + x, wa, b + x, wb, c + x, wc, d + x, wd, o + x, width - x);
  }
}

// Red and blue without 32-bit sums: (256 Y + k c + 128) >> 8 = Y + ((k c + 128) >> 8) since
// 256 Y is a multiple of 256, and (k c + 128) >> 8 = (2c x 128k/2 + 2^14) >> 15, which is what
// pmulhrsw computes from 2c and 64k exactly (64 x 359 = 22976 and 64 x 454 = 29056 fit in 16
// bits; pmulhrsw's ((p >> 14) + 1) >> 1 equals (p + 2^14) >> 15 for every product p).
AEROTILE_AVX2 inline __m256i AddScaled(__m256i luma, __m256i doubled, int k64) {
  return _mm256_add_epi16(luma,
                          _mm256_mulhrs_epi16(doubled, _mm256_set1_epi16(static_cast<short>(k64))));
}

// Green: Y + ((-88 Cb' - 183 Cr' + 128) >> 8) with 32-bit sums.
AEROTILE_AVX2 inline __m256i GreenOf(__m256i luma, __m256i b, __m256i r) {
  const __m256i weights = WeightPair256(-88, -183);
  const __m256i round = _mm256_set1_epi32(128);
  const __m256i low = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, r), weights), round), 8);
  const __m256i high = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, r), weights), round), 8);
  return _mm256_add_epi16(luma, _mm256_packs_epi32(low, high));
}

AEROTILE_AVX2 void ConvertRowToPlanesAvx2(const unsigned char* y, const unsigned char* cb,
                                          const unsigned char* cr, unsigned char* red,
                                          unsigned char* green, unsigned char* blue, int width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi16(128);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i vy = Load32(y + x), vb = Load32(cb + x), vr = Load32(cr + x);
    const __m256i lumaLow = _mm256_unpacklo_epi8(vy, zero);
    const __m256i lumaHigh = _mm256_unpackhi_epi8(vy, zero);
    const __m256i bLow = _mm256_sub_epi16(_mm256_unpacklo_epi8(vb, zero), bias);
    const __m256i bHigh = _mm256_sub_epi16(_mm256_unpackhi_epi8(vb, zero), bias);
    const __m256i rLow = _mm256_sub_epi16(_mm256_unpacklo_epi8(vr, zero), bias);
    const __m256i rHigh = _mm256_sub_epi16(_mm256_unpackhi_epi8(vr, zero), bias);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(red + x),
        _mm256_packus_epi16(AddScaled(lumaLow, _mm256_add_epi16(rLow, rLow), 22976),
                            AddScaled(lumaHigh, _mm256_add_epi16(rHigh, rHigh), 22976)));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(green + x),
        _mm256_packus_epi16(GreenOf(lumaLow, bLow, rLow), GreenOf(lumaHigh, bHigh, rHigh)));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(blue + x),
        _mm256_packus_epi16(AddScaled(lumaLow, _mm256_add_epi16(bLow, bLow), 29056),
                            AddScaled(lumaHigh, _mm256_add_epi16(bHigh, bHigh), 29056)));
  }
  for (; x < width; ++x) {
    const std::int32_t luma = 256 * y[x];
    const std::int32_t b = cb[x] - 128;
    const std::int32_t r = cr[x] - 128;
    red[x] = Clamp((luma + 359 * r + 128) >> 8);
    green[x] = Clamp((luma - 88 * b - 183 * r + 128) >> 8);
    blue[x] = Clamp((luma + 454 * b + 128) >> 8);
  }
}

namespace {

// (N + 64) >> 7 of the 4-tap sums of 16 interior outputs, as 16-bit values in order.
AEROTILE_AVX2 inline __m256i Interior16(__m256i a, __m256i b, __m256i c, __m256i d, __m256i wab,
                                        __m256i wcd) {
  const __m256i half = _mm256_set1_epi32(64);
  const __m256i low = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wab),
                                       _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), wcd));
  const __m256i high = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wab),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), wcd));
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(low, half), 7),
                            _mm256_srai_epi32(_mm256_add_epi32(high, half), 7));
}

AEROTILE_AVX2 inline __m256i Widen16(const unsigned char* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

AEROTILE_AVX2 void UpsampleRowsAvx2(const unsigned char* source, std::ptrdiff_t sourceStride,
                                    int width, int height, unsigned char* target,
                                    std::ptrdiff_t targetStride) {
  const __m256i oddAB = WeightPair256(-9, 111), oddCD = WeightPair256(29, -3);
  const __m256i evenAB = WeightPair256(-3, 29), evenCD = WeightPair256(111, -9);
  const int n = width;
  for (int r = 0; r < height; ++r) {
    const unsigned char* s = source + r * sourceStride;
    unsigned char* o = target + r * targetStride;
    o[0] = Filtered(139 * s[0] - 11 * s[1]);
    o[1] = Filtered(104 * s[0] + 27 * s[1] - 3 * s[2]);
    o[2] = Filtered(28 * s[0] + 109 * s[1] - 9 * s[2]);
    int k = 0;
    // Sixteen interior pairs at a time; the loads reach s[k + 18].
    for (; k + 19 <= n; k += 16) {
      const __m256i a = Widen16(s + k), b = Widen16(s + k + 1);
      const __m256i c = Widen16(s + k + 2), d = Widen16(s + k + 3);
      const __m256i odd = Interior16(a, b, c, d, oddAB, oddCD);
      const __m256i even = Interior16(a, b, c, d, evenAB, evenCD);
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(o + 2 * k + 3),
          _mm256_packus_epi16(_mm256_unpacklo_epi16(odd, even), _mm256_unpackhi_epi16(odd, even)));
    }
    for (; k + 3 < n; ++k) {
      o[2 * k + 3] = Filtered(-9 * s[k] + 111 * s[k + 1] + 29 * s[k + 2] - 3 * s[k + 3]);
      o[2 * k + 4] = Filtered(-3 * s[k] + 29 * s[k + 1] + 111 * s[k + 2] - 9 * s[k + 3]);
    }
    o[2 * n - 3] = Filtered(28 * s[n - 1] + 109 * s[n - 2] - 9 * s[n - 3]);
    o[2 * n - 2] = Filtered(104 * s[n - 1] + 27 * s[n - 2] - 3 * s[n - 3]);
    o[2 * n - 1] = Filtered(139 * s[n - 1] - 11 * s[n - 2]);
  }
}

AEROTILE_AVX2 void SplitRgbAvx2(const unsigned char* rgb, std::size_t count, unsigned char* red,
                                unsigned char* green, unsigned char* blue) {
  unsigned char* planes[3] = {red, green, blue};
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i in[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i + 16)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 3 * i + 32))};
    for (int c = 0; c < 3; ++c) {
      const __m128i plane =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(in[0], Mask(kShuffles.fromRgb[c][0])),
                                    _mm_shuffle_epi8(in[1], Mask(kShuffles.fromRgb[c][1]))),
                       _mm_shuffle_epi8(in[2], Mask(kShuffles.fromRgb[c][2])));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + i), plane);
    }
  }
  for (; i < count; ++i) {
    red[i] = rgb[3 * i];
    green[i] = rgb[3 * i + 1];
    blue[i] = rgb[3 * i + 2];
  }
}

namespace {

// Found when the library is loaded, so that no call (the first decode of a process included)
// takes the guard of a function's static. The detection is run here, since the runtime's own
// may not have run yet when this initialiser does.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

bool HasAvx2() { return kHasAvx2; }

}  // namespace kelvane::aerotile::kernels::x86

#endif  // AEROTILE_JPEG_X86
