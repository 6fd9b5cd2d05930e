// The kernel sets of builds the test programs do not run directly (ARM64
// under qemu-user, WebAssembly under node): every set the build has must
// give the portable kernels' bits, on random and extreme inputs of every
// length and row count around the vector widths, and the same roots. Prints
// one line per set;
// exits 1 on the first difference.
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <vector>

#include "dsp/network_kernels.h"

namespace {

// Runs every comparison for one set against the portable set, printing and returning false at the
// first mismatch; checks counts the comparisons made, for the summary line.
bool check(const NetworkKernels* k, const NetworkKernels* portable) {
  // A fixed seed makes a failing input reproducible from run to run.
  std::mt19937 rng(7);
  // 1400 elements cover the furthest read: row 8 at stride 107 plus 100 values ends before element
  // 956, and dot products at offset 1 reach index 300.
  const size_t size = 1400;
  std::vector<int16_t> x16(size);
  std::vector<int8_t> x8(size), w(size);
  std::vector<int32_t> got(12), want(12);
  long checks = 0;
  // Patterns 0 and 1 fill everything with extremes so products reach their largest magnitudes,
  // INT16_MIN times INT8_MIN being 4194304 per element; patterns 2 to 5 draw fresh random values.
  for (int pattern = 0; pattern < 6; ++pattern) {
    for (size_t i = 0; i < size; ++i) {
      if (pattern == 0) {
        x16[i] = INT16_MIN, x8[i] = INT8_MIN, w[i] = INT8_MIN;
      } else if (pattern == 1) {
        x16[i] = INT16_MAX, x8[i] = INT8_MAX, w[i] = INT8_MIN;
      } else {
        x16[i] = static_cast<int16_t>(rng()), x8[i] = static_cast<int8_t>(rng()), w[i] = static_cast<int8_t>(rng());
      }
    }
    // Offset 1 starts both arrays one element in, so the kernels also see misaligned addresses.
    for (uint32_t offset = 0; offset < 2; ++offset) {
      for (uint32_t n = 0; n <= 300; ++n) {
        ++checks;
        if (k->dot_s16_s8(&x16[offset], &w[offset], n) != portable->dot_s16_s8(&x16[offset], &w[offset], n) ||
            k->dot_s8_s8(&x8[offset], &w[offset], n) != portable->dot_s8_s8(&x8[offset], &w[offset], n)) {
          printf("%s: dot differs at length %u, pattern %d, offset %u\n", k->name, n, pattern, offset);
          return false;
        }
      }
    }
    for (uint32_t rows = 0; rows <= 9; ++rows) {
      for (uint32_t n : {0u, 5u, 16u, 33u, 100u}) {
        // A stride equal to n packs the rows, n + 7 leaves an odd gap between them, and 104 is a
        // fixed stride.
        for (uint64_t stride : {uint64_t{n}, uint64_t{n} + 7, uint64_t{104}}) {
          ++checks;
          for (uint32_t r = 0; r < rows; ++r) want[r] = portable->dot_s16_s8(x16.data(), w.data() + r * stride, n);
          k->rows_s16_s8(x16.data(), w.data(), stride, rows, n, got.data());
          for (uint32_t r = 0; r < rows; ++r)
            if (got[r] != want[r]) {
              printf("%s: s16 rows differ (rows %u, length %u, stride %llu)\n", k->name, rows, n,
                     static_cast<unsigned long long>(stride));
              return false;
            }
          for (uint32_t r = 0; r < rows; ++r) want[r] = portable->dot_s8_s8(x8.data(), w.data() + r * stride, n);
          k->rows_s8_s8(x8.data(), w.data(), stride, rows, n, got.data());
          for (uint32_t r = 0; r < rows; ++r)
            if (got[r] != want[r]) {
              printf("%s: s8 rows differ (rows %u, length %u, stride %llu)\n", k->name, rows, n,
                     static_cast<unsigned long long>(stride));
              return false;
            }
        }
      }
    }
  }
  std::mt19937_64 rng64(13);
  for (int i = 0; i < 20000; ++i, ++checks) {
    uint64_t x[4];
    // Shifting right by a random amount spreads values over every magnitude, not just near 2^64.
    for (auto& v : x) v = rng64() >> (rng64() % 64);
    const uint64_t any = x[0] | x[1] | x[2] | x[3];
    // All zero is skipped because __builtin_clzll is undefined for 0.
    if (any == 0) continue;
    // The highest set bit of the four values, lowered to an even position: any of 0x30 has bit 5,
    // masked to 4, so top_bit is 16.
    const uint64_t top_bit = 1ull << ((63 - __builtin_clzll(any)) & ~1);
    uint32_t got_roots[4], want_roots[4];
    k->roots_u64_x4(x, got_roots, top_bit);
    portable->roots_u64_x4(x, want_roots, top_bit);
    for (int j = 0; j < 4; ++j)
      if (got_roots[j] != want_roots[j]) {
        printf("%s: roots differ at %llu\n", k->name, static_cast<unsigned long long>(x[j]));
        return false;
      }
  }
  printf("%s: %ld checks, same bits as portable\n", k->name, checks);
  return true;
}

}  // namespace

int main() {
  const NetworkKernels* sets[8];
  // The first set returned is taken as the portable reference the others must match.
  uint32_t n = network_kernel_sets(sets, 8);
  if (n < 2) {
    printf("only the portable kernels in this build\n");
    return 1;
  }
  for (uint32_t i = 1; i < n; ++i)
    if (!check(sets[i], sets[0])) return 1;
  return 0;
}
