// Every kernel set this machine runs gives the portable kernels' bits, on
// random and extreme inputs of every length up to a few vectors, and the
// same roots.
#include <stdint.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/network_kernels.h"

namespace {

std::vector<const NetworkKernels*> available_sets() {
  const NetworkKernels* sets[8];
  uint32_t n = network_kernel_sets(sets, 8);
  return std::vector<const NetworkKernels*>(sets, sets + n);
}

TEST(NetworkKernels, EverySetMatchesThePortableBits) {
  const NetworkKernels* portable = network_kernels_portable();
  std::vector<const NetworkKernels*> sets = available_sets();
  ASSERT_EQ(sets.front(), portable);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_STREQ(sets.back()->name, "avx2");
  }
#endif
  std::mt19937 rng(11);
  const int16_t x16_extremes[] = {INT16_MIN, INT16_MAX, -1, 0, 1};
  const int8_t x8_extremes[] = {INT8_MIN, INT8_MAX, -1, 0, 1};
  // Lengths that are and are not multiples of every vector width, one
  // past a few blocks, and a first layer's length.
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (uint32_t n : {127u, 128u, 129u, 255u, 256u, 257u, 1239u, 1240u, 1241u}) lengths.push_back(n);
  // Inputs stored one element past an aligned start, as a row of a
  // matrix may begin.
  std::vector<int16_t> x16(1300 + 1);
  std::vector<int8_t> x8(1300 + 1), w(1300 + 1);
  for (const NetworkKernels* k : sets) {
    SCOPED_TRACE(k->name);
    for (int pattern = 0; pattern < 8; ++pattern) {
      for (size_t i = 0; i < w.size(); ++i) {
        switch (pattern) {
          case 0:  // the largest products, all of one sign: the sum wraps
            x16[i] = INT16_MIN, x8[i] = INT8_MIN, w[i] = INT8_MIN;
            break;
          case 1:
            x16[i] = INT16_MAX, x8[i] = INT8_MAX, w[i] = INT8_MIN;
            break;
          case 2:  // extremes mixed
            x16[i] = x16_extremes[i % 5], x8[i] = x8_extremes[(i * 3) % 5], w[i] = x8_extremes[(i * 7) % 5];
            break;
          default:
            x16[i] = static_cast<int16_t>(rng());
            x8[i] = static_cast<int8_t>(rng());
            w[i] = static_cast<int8_t>(rng());
        }
      }
      for (uint32_t offset : {0u, 1u}) {
        for (uint32_t n : lengths) {
          ASSERT_EQ(k->dot_s16_s8(x16.data() + offset, w.data() + offset, n),
                    portable->dot_s16_s8(x16.data() + offset, w.data() + offset, n))
              << "s16 x s8, pattern " << pattern << ", length " << n << ", offset " << offset;
          ASSERT_EQ(k->dot_s8_s8(x8.data() + offset, w.data() + offset, n),
                    portable->dot_s8_s8(x8.data() + offset, w.data() + offset, n))
              << "s8 x s8, pattern " << pattern << ", length " << n << ", offset " << offset;
        }
      }
    }
  }
  // Whole layers: every row count around the blocking and every stride
  // give the per-row products.
  std::vector<int32_t> got(12), want(12);
  for (const NetworkKernels* k : sets) {
    SCOPED_TRACE(k->name);
    for (uint32_t rows = 0; rows <= 9; ++rows) {
      for (uint32_t length : {0u, 5u, 16u, 33u, 100u}) {
        for (uint64_t stride : {static_cast<uint64_t>(length), uint64_t{length} + 7, uint64_t{104}}) {
          if (rows * stride + length > w.size()) continue;
          for (uint32_t r = 0; r < rows; ++r) want[r] = portable->dot_s16_s8(x16.data(), w.data() + r * stride, length);
          k->rows_s16_s8(x16.data(), w.data(), stride, rows, length, got.data());
          ASSERT_TRUE(std::equal(want.begin(), want.begin() + rows, got.begin()))
              << "s16 rows " << rows << ", length " << length << ", stride " << stride;
          for (uint32_t r = 0; r < rows; ++r) want[r] = portable->dot_s8_s8(x8.data(), w.data() + r * stride, length);
          k->rows_s8_s8(x8.data(), w.data(), stride, rows, length, got.data());
          ASSERT_TRUE(std::equal(want.begin(), want.begin() + rows, got.begin()))
              << "s8 rows " << rows << ", length " << length << ", stride " << stride;
        }
      }
    }
  }
  // The front end's roots: every set, both rounding limits, mixed
  // magnitudes in one group, and random groups spread over every width.
  std::vector<std::array<uint64_t, 4>> groups = {
      {1, 2, 3, 0},
      {4294901761ull, 0xFFFFFFFFull, 1ull << 32, 0xFFFFFFFFFFFFFFFFull},
      {0xFFFFFFFE00000001ull, 7, (1ull << 32) + 65537, 12}};
  std::mt19937_64 rng64(29);
  for (int i = 0; i < 2000; ++i) {
    std::array<uint64_t, 4> x;
    for (auto& v : x) v = rng64() >> (rng64() % 64);
    groups.push_back(x);
  }
  for (const NetworkKernels* k : sets) {
    SCOPED_TRACE(k->name);
    for (const auto& x : groups) {
      const uint64_t any = x[0] | x[1] | x[2] | x[3];
      if (any == 0) continue;
      const uint64_t top_bit = 1ull << ((63 - __builtin_clzll(any)) & ~1);
      uint32_t got_roots[4], want_roots[4];
      k->roots_u64_x4(x.data(), got_roots, top_bit);
      portable->roots_u64_x4(x.data(), want_roots, top_bit);
      for (int j = 0; j < 4; ++j) ASSERT_EQ(got_roots[j], want_roots[j]) << x[j];
    }
  }

  // A worked number: 1240 products of -32768 x -128 = 2^22 each sum to
  // 1240 * 2^22 = 5200936960, which wraps to 5200936960 - 2^32.
  std::vector<int16_t> big(1240, INT16_MIN);
  std::vector<int8_t> low(1240, INT8_MIN);
  for (const NetworkKernels* k : sets)
    EXPECT_EQ(k->dot_s16_s8(big.data(), low.data(), 1240), static_cast<int32_t>(5200936960LL - 4294967296LL))
        << k->name;
}

TEST(NetworkKernels, OnlySetsThisMachineRunsCanBeChosen) {
  const NetworkKernels* before = network_kernels();
  EXPECT_FALSE(network_kernels_use("no-such-set"));
  EXPECT_EQ(network_kernels(), before);
  for (const NetworkKernels* k : available_sets()) {
    EXPECT_TRUE(network_kernels_use(k->name));
    EXPECT_EQ(network_kernels(), k);
  }
  network_kernels_use(before->name);
}

}  // namespace
