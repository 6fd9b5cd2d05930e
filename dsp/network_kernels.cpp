// The portable dot products and roots, and the choice of kernel set.
#include "dsp/network_kernels.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The portable kernels stay reasonably fast where no other set exists: g++
// -O2 only vectorises loops it can do without an epilogue, so they ask for
// -O3 in optimised builds (debug builds keep their own level).
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#define NETWORK_VECTORIZE __attribute__((optimize("O3")))
#else
#define NETWORK_VECTORIZE
#endif

// Each product fits in 32 bits (|int16 x int8| <= 2^22); the running sum is
// kept unsigned so that a sum leaving the int32 range wraps instead of being
// undefined.
NETWORK_VECTORIZE int32_t dot_s16_s8(const int16_t* x, const int8_t* w, uint32_t length) {
  return static_cast<int32_t>(network_dot_tail(x, w, 0, length));
}

NETWORK_VECTORIZE int32_t dot_s8_s8(const int8_t* x, const int8_t* w, uint32_t length) {
  return static_cast<int32_t>(network_dot_tail(x, w, 0, length));
}

// One bit of a root: take it when the remainder allows, without a branch
// (the outcome is data-dependent).
inline void root_step(uint64_t bit, uint64_t* root, uint64_t* rem) {
  const uint64_t trial = *root + bit;
  const uint64_t take = *rem >= trial ? ~0ull : 0ull;
  *rem -= trial & take;
  *root = (*root >> 1) + (bit & take);
}

const NetworkKernels kPortable = {"portable", dot_s16_s8, dot_s8_s8,
                                  network_rows_by_row_s16_s8<dot_s16_s8>,
                                  network_rows_by_row_s8_s8<dot_s8_s8>,
                                  network_roots_u64_x4_portable};

const NetworkKernels* g_active = nullptr;

const NetworkKernels* named(const char* name) {
  const NetworkKernels* sets[8];
  uint32_t n = network_kernel_sets(sets, 8);
  for (uint32_t i = 0; i < n; ++i)
    if (strcmp(sets[i]->name, name) == 0) return sets[i];
  return nullptr;
}

// The best set, unless the environment names another the machine runs.
const NetworkKernels* choose() {
  const char* wanted = getenv("EARSHOT_KERNELS");
  if (wanted && *wanted) {
    if (const NetworkKernels* k = named(wanted)) return k;
  }
  const NetworkKernels* sets[8];
  uint32_t n = network_kernel_sets(sets, 8);
  return sets[n - 1];
}

}  // namespace

const NetworkKernels* network_kernels_portable(void) { return &kPortable; }

// Four bit-by-bit roots side by side: each bit step is a short dependency
// chain, so four chains at once keep the pipeline busy. Written out per
// chain so the four stay in registers.
void network_roots_u64_x4_portable(const uint64_t x[4], uint32_t roots[4], uint64_t top_bit) {
  uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
  uint64_t m0 = x[0], m1 = x[1], m2 = x[2], m3 = x[3];
  for (uint64_t bit = top_bit; bit != 0; bit >>= 2) {
    root_step(bit, &r0, &m0);
    root_step(bit, &r1, &m1);
    root_step(bit, &r2, &m2);
    root_step(bit, &r3, &m3);
  }
  const uint64_t root[4] = {r0, r1, r2, r3}, rem[4] = {m0, m1, m2, m3};
  network_roots_round(x, root, rem, roots);
}

uint32_t network_kernel_sets(const NetworkKernels** sets, uint32_t capacity) {
  const NetworkKernels* all[] = {network_kernels_portable(), network_kernels_sse41(),
                                 network_kernels_avx2(),     network_kernels_neon(),
                                 network_kernels_simd128()};
  uint32_t n = 0;
  for (const NetworkKernels* k : all) {
    if (!k) continue;
    if (n < capacity) sets[n] = k;
    ++n;
  }
  return n < capacity ? n : capacity;
}

const NetworkKernels* network_kernels(void) {
  // Chosen once; a race between two first uses picks the same set twice.
  if (!g_active) g_active = choose();
  return g_active;
}

bool network_kernels_use(const char* name) {
  const NetworkKernels* k = named(name);
  if (!k) return false;
  g_active = k;
  return true;
}

int32_t network_dot_s16_s8(const int16_t* x, const int8_t* w, uint32_t length) {
  return network_kernels()->dot_s16_s8(x, w, length);
}

int32_t network_dot_s8_s8(const int8_t* x, const int8_t* w, uint32_t length) {
  return network_kernels()->dot_s8_s8(x, w, length);
}

void network_rows_s16_s8(const int16_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                         uint32_t length, int32_t* sums) {
  network_kernels()->rows_s16_s8(x, w, stride, rows, length, sums);
}

void network_rows_s8_s8(const int8_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                        uint32_t length, int32_t* sums) {
  network_kernels()->rows_s8_s8(x, w, stride, rows, length, sums);
}
