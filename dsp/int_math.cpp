// Integer square roots and the table logarithm shared by the front end, the
// gain control and the speaker stage. Everything here is exact integer
// arithmetic so that results are identical on every platform.
#include <stdint.h>

#include "dsp/features.h"
#include "dsp/network_kernels.h"

namespace {

// Index of the highest set bit; v must be nonzero.
inline int32_t top_bit32(uint32_t v) { return 31 - __builtin_clz(v); }
inline int32_t top_bit64(uint64_t v) { return 63 - __builtin_clzll(v); }

}  // namespace

// Bit-by-bit root: r = floor(sqrt(x)) and the remainder x - r^2 fall out
// together. Starting at the highest even bit of x (instead of bit 30) skips
// the iterations that could only shift zeros. The remainder exceeds r exactly
// when sqrt(x) >= r + 1/2, so r + 1 is the root rounded to nearest; 65535 is
// never rounded up so the result still fits 16 bits.
uint32_t isqrt_round32(uint32_t x) {
  if (x == 0) return 0;
  uint32_t rem = x;
  uint32_t root = 0;
  uint32_t bit = 1u << (top_bit32(x) & ~1);
  while (bit != 0) {
    const uint32_t trial = root + bit;
    const uint32_t take = rem >= trial ? 0xFFFFFFFFu : 0u;  // branch-free: the outcome is data-dependent
    rem -= trial & take;
    root = (root >> 1) + (bit & take);
    bit >>= 2;
  }
  if (rem > root && root != 65535u) root += 1;
  return root;
}

// The same method on 64 bits; 4294967295 is never rounded up.
uint32_t isqrt_round64(uint64_t x) {
  if ((x >> 32) == 0) return isqrt_round32(static_cast<uint32_t>(x));
  uint64_t rem = x;
  uint64_t root = 0;
  uint64_t bit = 1ull << (top_bit64(x) & ~1);
  while (bit != 0) {
    const uint64_t trial = root + bit;
    const uint64_t take = rem >= trial ? ~0ull : 0ull;  // branch-free: the outcome is data-dependent
    rem -= trial & take;
    root = (root >> 1) + (bit & take);
    bit >>= 2;
  }
  if (rem > root && root != 0xFFFFFFFFull) root += 1;
  return static_cast<uint32_t>(root);
}

// log2(v) in Q16 as exponent + mantissa + table correction, then times ln 2
// (45426 in Q16) and the caller's scale, each product rounded. The table
// holds log2(1 + x) - x at 128 steps of x.
uint32_t int_log_scaled(uint32_t v, uint32_t scale, const int32_t* table) {
  int32_t log2_q16;
  if (v == 0) {
    log2_q16 = table[0] - 65536;
  } else {
    int32_t e = top_bit32(v);
    uint32_t m = v - (1u << e);
    uint32_t f = e <= 15 ? m << (16 - e) : m >> (e - 16);  // mantissa, Q16
    uint32_t i = f >> 9;
    int32_t step = table[i + 1] - table[i];
    int32_t within = static_cast<int32_t>(f - (i << 9));
    log2_q16 = e * 65536 + static_cast<int32_t>(f) + table[i] + ((step * within) >> 16);
  }
  // Sign-extended into unsigned 64-bit arithmetic, then kept to 32 bits.
  uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(log2_q16));
  uint32_t ln_q16 = static_cast<uint32_t>((wide * 45426u + 32768u) >> 16);
  uint32_t product = ln_q16 * scale;  // mod 2^32
  return static_cast<uint32_t>((static_cast<uint64_t>(product) + 32768u) >> 16);
}

// Four independent roots in one loop, by the kernel set in use
// (dsp/network_kernels.h). The loop starts at the highest even bit of the
// largest value; smaller values just shift zeros until their own bits come
// up, which changes nothing.
void isqrt_round64_x4(const uint64_t x[4], uint32_t roots[4]) {
  const uint64_t any = x[0] | x[1] | x[2] | x[3];
  if (any == 0) {
    roots[0] = roots[1] = roots[2] = roots[3] = 0;
    return;
  }
  network_kernels()->roots_u64_x4(x, roots, 1ull << (top_bit64(any) & ~1));
}
