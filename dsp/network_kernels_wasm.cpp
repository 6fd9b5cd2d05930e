// WebAssembly SIMD128 dot products: int8 widened to int16 and multiplied
// pairwise into 32-bit lanes (i32x4.dot_i16x8_s), which add modulo 2^32 as
// the portable sum does.
#include "dsp/network_kernels.h"

#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

namespace {

// Each lane is cast to uint32_t before the adds, so the four-way sum wraps modulo 2^32 with no
// signed overflow.
uint32_t sum_lanes(v128_t v) {
  return static_cast<uint32_t>(wasm_i32x4_extract_lane(v, 0)) +
         static_cast<uint32_t>(wasm_i32x4_extract_lane(v, 1)) +
         static_cast<uint32_t>(wasm_i32x4_extract_lane(v, 2)) +
         static_cast<uint32_t>(wasm_i32x4_extract_lane(v, 3));
}

// Each step loads 16 weight bytes once: the low eight widen to pair with x[i..i+7] and the high
// eight with x[i+8..i+15]. The dot instruction adds adjacent products into four int32 lanes; a
// product is at most 2^15 × 2^7 = 2^22, so a pair stays within 2^23.
int32_t dot_s16_s8_simd128(const int16_t* x, const int8_t* w, uint32_t length) {
  v128_t a0 = wasm_i32x4_splat(0), a1 = wasm_i32x4_splat(0);
  uint32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    v128_t w8 = wasm_v128_load(w + i);
    a0 = wasm_i32x4_add(a0, wasm_i32x4_dot_i16x8(wasm_v128_load(x + i), wasm_i16x8_extend_low_i8x16(w8)));
    a1 = wasm_i32x4_add(a1, wasm_i32x4_dot_i16x8(wasm_v128_load(x + i + 8), wasm_i16x8_extend_high_i8x16(w8)));
  }
  uint32_t sum = sum_lanes(wasm_i32x4_add(a0, a1));
  return static_cast<int32_t>(sum + network_dot_tail(x, w, i, length));
}

// Both operands are widened from int8 before the dot, so each pair sum is at most 2 × 2^14 = 2^15.
// Length 20 runs one step and passes index 16 to network_dot_tail for the last 4 elements.
int32_t dot_s8_s8_simd128(const int8_t* x, const int8_t* w, uint32_t length) {
  v128_t a0 = wasm_i32x4_splat(0), a1 = wasm_i32x4_splat(0);
  uint32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    v128_t x8 = wasm_v128_load(x + i), w8 = wasm_v128_load(w + i);
    a0 = wasm_i32x4_add(a0, wasm_i32x4_dot_i16x8(wasm_i16x8_extend_low_i8x16(x8), wasm_i16x8_extend_low_i8x16(w8)));
    a1 = wasm_i32x4_add(a1, wasm_i32x4_dot_i16x8(wasm_i16x8_extend_high_i8x16(x8), wasm_i16x8_extend_high_i8x16(w8)));
  }
  uint32_t sum = sum_lanes(wasm_i32x4_add(a0, a1));
  return static_cast<int32_t>(sum + network_dot_tail(x, w, i, length));
}

const NetworkKernels kSimd128 = {"simd128", dot_s16_s8_simd128, dot_s8_s8_simd128,
                                 network_rows_by_row_s16_s8<dot_s16_s8_simd128>,
                                 network_rows_by_row_s8_s8<dot_s8_s8_simd128>,
                                 network_roots_u64_x4_portable};

}  // namespace

const NetworkKernels* network_kernels_simd128(void) { return &kSimd128; }

#else

// Without SIMD128 in the build there is no table, and callers get nullptr.
const NetworkKernels* network_kernels_simd128(void) { return nullptr; }

#endif
