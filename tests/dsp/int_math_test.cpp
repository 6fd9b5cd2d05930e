// Integer square roots and the table logarithm against exact references.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dsp/features.h"
#include "dsp/front_end_config.h"

namespace {

// Root rounded to nearest by comparing the two candidate squares: an
// independent formulation of "round(sqrt(x))" (no integer is exactly
// halfway, since (r + 1/2)^2 is never an integer).
uint64_t nearest_root(uint64_t x) {
  unsigned __int128 r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(x)));
  while (r * r > x) --r;
  while ((r + 1) * (r + 1) <= x) ++r;
  const unsigned __int128 below = x - r * r;
  const unsigned __int128 above = (r + 1) * (r + 1) - x;
  return static_cast<uint64_t>(above < below ? r + 1 : r);
}

TEST(IntMath, Isqrt32WorkedValuesAndLimits) {
  EXPECT_EQ(isqrt_round32(0), 0u);
  EXPECT_EQ(isqrt_round32(1), 1u);
  EXPECT_EQ(isqrt_round32(2), 1u);  // 1.414
  EXPECT_EQ(isqrt_round32(3), 2u);  // 1.732
  EXPECT_EQ(isqrt_round32(6), 2u);  // 2.449
  EXPECT_EQ(isqrt_round32(7), 3u);  // 2.646
  EXPECT_EQ(isqrt_round32(4294836225u), 65535u);  // 65535^2
  // 65535.5^2 = 4294901760.25: one above would round to 65536, which does
  // not fit 16 bits, so the root stays 65535 up to the largest argument.
  EXPECT_EQ(isqrt_round32(4294901760u), 65535u);
  EXPECT_EQ(isqrt_round32(4294901761u), 65535u);
  EXPECT_EQ(isqrt_round32(0xFFFFFFFFu), 65535u);

  for (uint32_t x = 0; x < (1u << 18); ++x)
    ASSERT_EQ(isqrt_round32(x), nearest_root(x)) << x;
  // Around every perfect square and half-way point of larger roots.
  for (uint64_t r = 1000; r < 65535; r += 97) {
    for (int64_t d = -2; d <= 2; ++d) {
      const uint64_t square = r * r + d;
      const uint64_t half = r * r + r + d;  // r^2 + r is just below (r + 1/2)^2
      EXPECT_EQ(isqrt_round32(static_cast<uint32_t>(square)), nearest_root(square)) << square;
      EXPECT_EQ(isqrt_round32(static_cast<uint32_t>(half)), nearest_root(half)) << half;
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t x = rng();
    const uint64_t want = std::min<uint64_t>(nearest_root(x), 65535u);
    ASSERT_EQ(isqrt_round32(x), want) << x;
  }
}

TEST(IntMath, Isqrt64WorkedValuesAndLimits) {
  EXPECT_EQ(isqrt_round64(0), 0u);
  EXPECT_EQ(isqrt_round64(3), 2u);
  EXPECT_EQ(isqrt_round64(0xFFFFFFFFull), 65535u);  // the 32-bit path and its limit
  EXPECT_EQ(isqrt_round64(1ull << 32), 65536u);      // the 64-bit path
  EXPECT_EQ(isqrt_round64((1ull << 32) + 65536), 65536u);  // just below 65536.5^2
  EXPECT_EQ(isqrt_round64((1ull << 32) + 65537), 65537u);
  EXPECT_EQ(isqrt_round64(1ull << 62), 1u << 31);
  // (2^32 - 1)^2 = 2^64 - 2^33 + 1: the largest root, never rounded up.
  EXPECT_EQ(isqrt_round64(0xFFFFFFFE00000001ull), 0xFFFFFFFFu);
  EXPECT_EQ(isqrt_round64(0xFFFFFFFFFFFFFFFFull), 0xFFFFFFFFu);

  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t x = rng() >> (rng() % 40);  // spread over magnitudes
    const uint64_t want = std::min<uint64_t>(nearest_root(x), 0xFFFFFFFFull);
    ASSERT_EQ(isqrt_round64(x), want) << x;
  }
}

TEST(IntMath, FourRootsAtOnceMatchOneByOne) {
  // Mixed magnitudes in one group (the loop runs from the largest value's
  // top bit), both rounding limits, zeros, and random groups.
  const uint64_t fixed[][4] = {
      {0, 0, 0, 0},
      {0, 1, 2, 3},
      {4294901761ull, 0xFFFFFFFFull, 1ull << 32, 0xFFFFFFFFFFFFFFFFull},
      {0xFFFFFFFE00000001ull, 7, (1ull << 32) + 65537, 12},
      {112, 144, 528, 576},
  };
  uint32_t roots[4];
  for (const auto& x : fixed) {
    isqrt_round64_x4(x, roots);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(roots[j], isqrt_round64(x[j])) << x[j];
  }
  std::mt19937_64 rng(23);
  for (int i = 0; i < 50000; ++i) {
    uint64_t x[4];
    for (auto& v : x) v = rng() >> (rng() % 64);
    isqrt_round64_x4(x, roots);
    for (int j = 0; j < 4; ++j) ASSERT_EQ(roots[j], isqrt_round64(x[j])) << x[j];
  }
}

TEST(IntMath, LogScaledAgainstNaturalLog) {
  int32_t table[LOG_TABLE_LENGTH];
  log_table_build(table);

  // Powers of two use no table correction: ln(2^e) * scale up to the two
  // roundings (45426 is ln 2 in Q16).
  EXPECT_EQ(int_log_scaled(1, 1000, table), 0u);
  EXPECT_EQ(int_log_scaled(2, 1000, table), 693u);   // 693.15
  EXPECT_EQ(int_log_scaled(1024, 1000, table), 6931u);  // 6931.47
  EXPECT_EQ(int_log_scaled(1u << 31, 1, table), 21u);   // 21.49: still 21 after rounding 31 * 45426
  // Zero takes log2 = -1 and wraps as unsigned: (2^32 - 45426 * 1000 + 32768) >> 16.
  EXPECT_EQ(int_log_scaled(0, 1000, table), 64843u);

  // Mantissas on the table's grid (v = 2^e (1 + i/128)): only roundings of
  // the Q16 values remain, for both the left-shift (e <= 15) and the
  // right-shift (e > 16) mantissa paths.
  for (uint32_t scale : {1u, 300u, 1000u, 2048u}) {
    for (int e = 7; e <= 31; ++e) {
      for (uint32_t i = 0; i < 128; i += 5) {
        const uint64_t v = (1ull << e) + (static_cast<uint64_t>(i) << (e - 7));
        if (v > 0xFFFFFFFFull) continue;
        const double want = std::log(static_cast<double>(v)) * scale;
        if (want >= 4294967296.0 / 65536.0 * 0.99) continue;  // the product wraps 32 bits
        EXPECT_NEAR(int_log_scaled(static_cast<uint32_t>(v), scale, table), want,
                    0.5 + scale * 1e-4)
            << "v " << v << " scale " << scale;
      }
    }
  }

  // Anywhere: the table is stepped at 1/128 of an octave (its interpolation
  // term is scaled down by 2^16 and adds at most 1 in Q16), so log2 may be
  // off by up to (1/ln 2 - 1) / 128 = 0.0035, i.e. 0.0024 in ln. With scale
  // 100 that stays within 1 of ln(v) * scale.
  std::mt19937 rng(5);
  for (int n = 0; n < 200000; ++n) {
    const uint32_t v = n < 5000 ? static_cast<uint32_t>(n + 1) : (rng() >> (rng() % 31)) | 1u;
    const double want100 = std::log(static_cast<double>(v)) * 100;
    ASSERT_NEAR(int_log_scaled(v, 100, table), want100, 1.0) << v;
    const double want1000 = std::log(static_cast<double>(v)) * 1000;
    ASSERT_NEAR(int_log_scaled(v, 1000, table), want1000, 0.5 + 1000 * 0.0025) << v;
  }
}

}  // namespace
