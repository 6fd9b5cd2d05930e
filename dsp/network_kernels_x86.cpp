// SSE4.1 and AVX2 dot products, and AVX2 roots (x86-64). Each function is compiled for its
// own instruction set, so one binary runs everywhere and uses what the
// processor has.
//
// int8 weights are widened to int16 and multiplied pairwise with madd into
// 32-bit lanes: |x * w| <= 2^22, a pair <= 2^23, so nothing saturates or
// overflows, and the lanes add modulo 2^32 as the portable sum does.
#include "dsp/network_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

namespace {

// Two shuffle-and-add rounds fold the lanes: 0x4E swaps the 64-bit halves, so each lane holds a
// sum of two. 0xB1 then swaps neighbours within each half, leaving the total of all four in lane
// 0, which is read out as uint32_t.
__attribute__((target("sse4.1"))) uint32_t sum_lanes_128(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Each step takes 16 elements into two accumulators. The low eight weight bytes widen for
// x[i..i+7], and the byte shift by 8 brings the high eight down for x[i+8..i+15].
__attribute__((target("sse4.1"))) int32_t dot_s16_s8_sse41(const int16_t* x, const int8_t* w,
                                                            uint32_t length) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  uint32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8));
    __m128i w8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(x0, _mm_cvtepi8_epi16(w8)));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(x1, _mm_cvtepi8_epi16(_mm_srli_si128(w8, 8))));
  }
  // A second loop takes one more block of 8, loading only 8 weight bytes, so at most 7 elements
  // reach the tail. Length 29 runs 0..15, then 16..23, and network_dot_tail covers 24..28.
  for (; i + 8 <= length; i += 8) {
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i w0 = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + i)));
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(x0, w0));
  }
  return static_cast<int32_t>(sum_lanes_128(_mm_add_epi32(a0, a1)) + network_dot_tail(x, w, i, length));
}

// With both operands int8, each 16-byte load is widened twice, as its low half and its shifted
// high half. There is no 8-element loop, so up to 15 elements go to network_dot_tail.
__attribute__((target("sse4.1"))) int32_t dot_s8_s8_sse41(const int8_t* x, const int8_t* w,
                                                           uint32_t length) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  uint32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    __m128i x8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i w8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_cvtepi8_epi16(x8), _mm_cvtepi8_epi16(w8)));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_cvtepi8_epi16(_mm_srli_si128(x8, 8)),
                                          _mm_cvtepi8_epi16(_mm_srli_si128(w8, 8))));
  }
  return static_cast<int32_t>(sum_lanes_128(_mm_add_epi32(a0, a1)) + network_dot_tail(x, w, i, length));
}

// Adds the upper 128-bit half onto the lower one, then folds the four remaining lanes as
// sum_lanes_128 does.
__attribute__((target("avx2"))) uint32_t sum_lanes_256(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Each step takes 32 elements: every 16-byte weight load widens to sixteen int16 values, matching
// one 256-bit load of x.
__attribute__((target("avx2"))) int32_t dot_s16_s8_avx2(const int16_t* x, const int8_t* w,
                                                         uint32_t length) {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 32 <= length; i += 32) {
    __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i + 16));
    __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 16)));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(x0, w0));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(x1, w1));
  }
  // One 16-element step picks up what the 32-element loop left. For length 50 the loops cover
  // 0..47 and the tail gets 48 and 49.
  for (; i + 16 <= length; i += 16) {
    __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(x0, w0));
  }
  return static_cast<int32_t>(sum_lanes_256(_mm256_add_epi32(a0, a1)) + network_dot_tail(x, w, i, length));
}

// Loads four 16-byte blocks and widens both operands to int16 before madd. The 32- and 16-element
// loops split the length as in dot_s16_s8_avx2.
__attribute__((target("avx2"))) int32_t dot_s8_s8_avx2(const int8_t* x, const int8_t* w,
                                                        uint32_t length) {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  uint32_t i = 0;
  for (; i + 32 <= length; i += 32) {
    __m128i xa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i xb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 16));
    __m128i wa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 16));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_cvtepi8_epi16(xa), _mm256_cvtepi8_epi16(wa)));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_cvtepi8_epi16(xb), _mm256_cvtepi8_epi16(wb)));
  }
  for (; i + 16 <= length; i += 16) {
    __m128i xa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    __m128i wa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_cvtepi8_epi16(xa), _mm256_cvtepi8_epi16(wa)));
  }
  return static_cast<int32_t>(sum_lanes_256(_mm256_add_epi32(a0, a1)) + network_dot_tail(x, w, i, length));
}

// Four rows at a time: each load of x serves four weight rows, and the four
// sums are reduced together.
__attribute__((target("avx2"))) void rows_s16_s8_avx2(const int16_t* x, const int8_t* w,
                                                       uint64_t stride, uint32_t rows,
                                                       uint32_t length, int32_t* sums) {
  // body is the length rounded down to a multiple of 16 (40 gives 32). All four rows in a group
  // share it, and each row's elements from body to length go to network_dot_tail separately.
  const uint32_t body = length / 16 * 16;
  uint32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    // Row r starts r × stride bytes into w, with r promoted to 64 bits by stride; the next three
    // rows follow one stride apart.
    const int8_t* w0 = w + r * stride;
    const int8_t* w1 = w0 + stride;
    const int8_t* w2 = w1 + stride;
    const int8_t* w3 = w2 + stride;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t i = 0; i < body; i += 16) {
      __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w0 + i)))));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w1 + i)))));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w2 + i)))));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w3 + i)))));
    }
    // hadd works within each 128-bit half. The inner calls give per-half pair sums of a0, a1 and
    // of a2, a3, and the outer call reduces those to one sum per row per half. Adding the two
    // halves then leaves the full sum of row k in lane k.
    __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    uint32_t lane[4];
    // Lanes are read as uint32_t, so adding each row's tail wraps modulo 2^32 as the other kernels
    // do.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), t);
    const int8_t* rows4[4] = {w0, w1, w2, w3};
    for (int k = 0; k < 4; ++k)
      sums[r + k] = static_cast<int32_t>(lane[k] + network_dot_tail(x, rows4[k], body, length));
  }
  // Rows left over when rows is not a multiple of four go through the single-row kernel; with 10
  // rows, rows 8 and 9.
  for (; r < rows; ++r) sums[r] = dot_s16_s8_avx2(x, w + r * stride, length);
}

__attribute__((target("avx2"))) void rows_s8_s8_avx2(const int8_t* x, const int8_t* w,
                                                      uint64_t stride, uint32_t rows,
                                                      uint32_t length, int32_t* sums) {
  const uint32_t body = length / 16 * 16;
  uint32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const int8_t* w0 = w + r * stride;
    const int8_t* w1 = w0 + stride;
    const int8_t* w2 = w1 + stride;
    const int8_t* w3 = w2 + stride;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (uint32_t i = 0; i < body; i += 16) {
      // x is widened once per 16 elements and reused against all four weight rows.
      __m256i xv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w0 + i)))));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w1 + i)))));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w2 + i)))));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(xv, _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w3 + i)))));
    }
    __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    uint32_t lane[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), t);
    const int8_t* rows4[4] = {w0, w1, w2, w3};
    for (int k = 0; k < 4; ++k)
      sums[r + k] = static_cast<int32_t>(lane[k] + network_dot_tail(x, rows4[k], body, length));
  }
  // Leftover rows use dot_s8_s8_avx2, as in the int16 case.
  for (; r < rows; ++r) sums[r] = dot_s8_s8_avx2(x, w + r * stride, length);
}

// The portable roots' steps on four 64-bit lanes at once. AVX2 compares
// signed, so both sides have their top bit flipped to compare as unsigned.
__attribute__((target("avx2"))) void roots_u64_x4_avx2(const uint64_t x[4], uint32_t roots[4],
                                                       uint64_t top_bit) {
  const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  __m256i rem = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  __m256i root = _mm256_setzero_si256();
  // Square root bit by bit, with bit moving two places per step. Where trial = root + bit fits in
  // rem, rem drops by trial and root becomes root / 2 + bit; otherwise root only halves. For x =
  // 10 and top_bit = 16: 16 does not fit; 4 fits, giving rem 6 and root 4; then 5 fits, giving rem
  // 1 and root 3.
  for (uint64_t bit = top_bit; bit != 0; bit >>= 2) {
    const __m256i b = _mm256_set1_epi64x(static_cast<long long>(bit));
    const __m256i trial = _mm256_add_epi64(root, b);
    const __m256i short_of = _mm256_cmpgt_epi64(_mm256_xor_si256(trial, flip), _mm256_xor_si256(rem, flip));
    // andnot zeroes trial, and below it bit, in lanes where short_of is all ones, so those lanes
    // keep rem and only halve root.
    rem = _mm256_sub_epi64(rem, _mm256_andnot_si256(short_of, trial));
    root = _mm256_add_epi64(_mm256_srli_epi64(root, 1), _mm256_andnot_si256(short_of, b));
  }
  uint64_t root_out[4], rem_out[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(root_out), root);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rem_out), rem);
  // The roots and remainders of all four lanes are passed to network_roots_round together with the
  // inputs.
  network_roots_round(x, root_out, rem_out, roots);
}

// The SSE4.1 table uses the generic per-row wrappers and the portable roots. Only the AVX2 table
// has the four-row and vector-root kernels.
const NetworkKernels kSse41 = {"sse4.1", dot_s16_s8_sse41, dot_s8_s8_sse41,
                               network_rows_by_row_s16_s8<dot_s16_s8_sse41>,
                               network_rows_by_row_s8_s8<dot_s8_s8_sse41>,
                               network_roots_u64_x4_portable};
const NetworkKernels kAvx2 = {"avx2", dot_s16_s8_avx2, dot_s8_s8_avx2, rows_s16_s8_avx2,
                              rows_s8_s8_avx2, roots_u64_x4_avx2};

}  // namespace

// Checked at run time with __builtin_cpu_supports; nullptr means the processor lacks the
// instruction set.
const NetworkKernels* network_kernels_sse41(void) {
  return __builtin_cpu_supports("sse4.1") ? &kSse41 : nullptr;
}

const NetworkKernels* network_kernels_avx2(void) {
  return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
}

#else

// Without x86-64 and a GCC-compatible compiler there is no table, and both functions return
// nullptr.
const NetworkKernels* network_kernels_sse41(void) { return nullptr; }
const NetworkKernels* network_kernels_avx2(void) { return nullptr; }

#endif
