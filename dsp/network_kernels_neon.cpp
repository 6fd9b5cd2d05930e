// NEON dot products (ARM64): int8 widened to int16, multiplied and
// accumulated into 32-bit lanes (vmlal), which add modulo 2^32 as the
// portable sum does.
#include "dsp/network_kernels.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace {

// Adds the four lanes in one across-vector step; the total is taken as uint32_t so that adding the
// tail wraps as unsigned arithmetic.
uint32_t sum_lanes(int32x4_t v) { return static_cast<uint32_t>(vaddvq_s32(v)); }

// Each step takes 16 elements, widens the int8 weights to int16 and spreads the products over four
// accumulators, four products per lane. i stops at the last multiple of 16, so for length 37 the
// loop covers 0..31 and network_dot_tail is given index 32 for the remaining 5.
int32_t dot_s16_s8_neon(const int16_t* x, const int8_t* w, uint32_t length) {
  int32x4_t a0 = vdupq_n_s32(0), a1 = vdupq_n_s32(0), a2 = vdupq_n_s32(0), a3 = vdupq_n_s32(0);
  uint32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    int8x16_t w8 = vld1q_s8(w + i);
    int16x8_t wl = vmovl_s8(vget_low_s8(w8)), wh = vmovl_s8(vget_high_s8(w8));
    int16x8_t xl = vld1q_s16(x + i), xh = vld1q_s16(x + i + 8);
    a0 = vmlal_s16(a0, vget_low_s16(xl), vget_low_s16(wl));
    a1 = vmlal_s16(a1, vget_high_s16(xl), vget_high_s16(wl));
    a2 = vmlal_s16(a2, vget_low_s16(xh), vget_low_s16(wh));
    a3 = vmlal_s16(a3, vget_high_s16(xh), vget_high_s16(wh));
  }
  uint32_t sum = sum_lanes(vaddq_s32(vaddq_s32(a0, a1), vaddq_s32(a2, a3)));
  return static_cast<int32_t>(sum + network_dot_tail(x, w, i, length));
}

// vmull_s8 forms eight int16 products per half, which fit since 128 × 128 = 2^14. vpadalq_s16 then
// adds them in adjacent pairs into the int32 lanes, so each accumulator gains four pair sums per
// step.
int32_t dot_s8_s8_neon(const int8_t* x, const int8_t* w, uint32_t length) {
  int32x4_t a0 = vdupq_n_s32(0), a1 = vdupq_n_s32(0);
  uint32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    int8x16_t x8 = vld1q_s8(x + i), w8 = vld1q_s8(w + i);
    int16x8_t pl = vmull_s8(vget_low_s8(x8), vget_low_s8(w8));  // |x * w| <= 2^14
    int16x8_t ph = vmull_s8(vget_high_s8(x8), vget_high_s8(w8));
    a0 = vpadalq_s16(a0, pl);
    a1 = vpadalq_s16(a1, ph);
  }
  uint32_t sum = sum_lanes(vaddq_s32(a0, a1));
  return static_cast<int32_t>(sum + network_dot_tail(x, w, i, length));
}

const NetworkKernels kNeon = {"neon", dot_s16_s8_neon, dot_s8_s8_neon,
                              network_rows_by_row_s16_s8<dot_s16_s8_neon>,
                              network_rows_by_row_s8_s8<dot_s8_s8_neon>,
                              network_roots_u64_x4_portable};

}  // namespace

const NetworkKernels* network_kernels_neon(void) { return &kNeon; }

#else

const NetworkKernels* network_kernels_neon(void) { return nullptr; }

#endif
