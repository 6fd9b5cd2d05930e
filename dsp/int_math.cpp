// Integer square roots and the table logarithm shared by the front end, the
// gain control and the speaker stage. Everything here is exact integer
// arithmetic so that results are identical on every platform.
#include <stdint.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "dsp/features.h"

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

// One bit of the root: take it when the remainder allows, without a branch.
inline void root_step(uint64_t bit, uint64_t* root, uint64_t* rem) {
  const uint64_t trial = *root + bit;
  const uint64_t take = *rem >= trial ? ~0ull : 0ull;
  *rem -= trial & take;
  *root = (*root >> 1) + (bit & take);
}

namespace {

// The rounding step shared by both ways of taking four roots: the 32-bit
// helper's limit applies to 32-bit arguments, the 64-bit one's to the rest,
// exactly as isqrt_round64 delegates.
inline void round_roots(const uint64_t x[4], const uint64_t root[4], const uint64_t rem[4],
                        uint32_t roots[4]) {
  for (int j = 0; j < 4; ++j) {
    const uint64_t limit = (x[j] >> 32) == 0 ? 65535u : 0xFFFFFFFFull;
    roots[j] = static_cast<uint32_t>(rem[j] > root[j] && root[j] != limit ? root[j] + 1 : root[j]);
  }
}

void roots_portable(const uint64_t x[4], uint32_t roots[4], uint64_t top_bit) {
  // Written out per chain so the four stay in registers.
  uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  uint64_t m0 = x[0], m1 = x[1], m2 = x[2], m3 = x[3];
  for (uint64_t bit = top_bit; bit != 0; bit >>= 2) {
    root_step(bit, &r0, &m0);
    root_step(bit, &r1, &m1);
    root_step(bit, &r2, &m2);
    root_step(bit, &r3, &m3);
  }
  const uint64_t root[4] = {r0, r1, r2, r3}, rem[4] = {m0, m1, m2, m3};
  round_roots(x, root, rem, roots);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same steps on four 64-bit lanes at once. AVX2 compares signed, so
// both sides have their top bit flipped to compare as unsigned.
__attribute__((target("avx2"))) void roots_avx2(const uint64_t x[4], uint32_t roots[4],
                                                uint64_t top_bit) {
  const __m256i flip = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
  __m256i rem = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  __m256i root = _mm256_setzero_si256();
  for (uint64_t bit = top_bit; bit != 0; bit >>= 2) {
    const __m256i b = _mm256_set1_epi64x(static_cast<long long>(bit));
    const __m256i trial = _mm256_add_epi64(root, b);
    const __m256i short_of = _mm256_cmpgt_epi64(_mm256_xor_si256(trial, flip), _mm256_xor_si256(rem, flip));
    rem = _mm256_sub_epi64(rem, _mm256_andnot_si256(short_of, trial));
    root = _mm256_add_epi64(_mm256_srli_epi64(root, 1), _mm256_andnot_si256(short_of, b));
  }
  uint64_t root_out[4], rem_out[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(root_out), root);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rem_out), rem);
  round_roots(x, root_out, rem_out, roots);
}
#endif

using RootsFunction = void (*)(const uint64_t[4], uint32_t[4], uint64_t);

RootsFunction choose_roots() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) return roots_avx2;
#endif
  return roots_portable;
}

RootsFunction g_roots = nullptr;

}  // namespace

// Four independent roots in one loop: each bit step is a short dependency
// chain, so running four chains side by side (or in four vector lanes)
// keeps the pipeline busy. The loop starts at the highest even bit of the
// largest value; smaller values just shift zeros until their own bits come
// up, which changes nothing.
void isqrt_round64_x4(const uint64_t x[4], uint32_t roots[4]) {
  // Chosen at the first use (two first uses at once choose the same); a
  // plain pointer keeps the library free of the C++ runtime.
  if (!g_roots) g_roots = choose_roots();
  const RootsFunction roots_of = g_roots;
  const uint64_t any = x[0] | x[1] | x[2] | x[3];
  if (any == 0) {
    roots[0] = roots[1] = roots[2] = roots[3] = 0;
    return;
  }
  roots_of(x, roots, 1ull << (top_bit64(any) & ~1));
}
