// Pins what the front end relies on from KISS FFT: the 16-bit fixed-point
// build, the two-call allocation protocol into caller memory, and the forward
// real transform scaled by 1/nfft.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kiss_fftr.h"

static_assert(sizeof(kiss_fft_scalar) == 2, "KISS FFT must be built with FIXED_POINT=16");

TEST(KissFft, TwoCallAllocationAndScaledSinusoid) {
  const int nfft = 512;
  size_t length = 0;
  EXPECT_EQ(kiss_fftr_alloc(nfft, 0, nullptr, &length), nullptr);
  ASSERT_GT(length, 0u);

  // Too little memory: no state, and the needed length is reported again.
  std::vector<unsigned char> small(length - 1);
  size_t short_length = small.size();
  EXPECT_EQ(kiss_fftr_alloc(nfft, 0, small.data(), &short_length), nullptr);
  EXPECT_EQ(short_length, length);

  std::vector<unsigned char> memory(length);
  size_t given = memory.size();
  kiss_fftr_cfg cfg = kiss_fftr_alloc(nfft, 0, memory.data(), &given);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(cfg), memory.data());

  // A cosine of amplitude A at bin 32: the unscaled transform has A * nfft / 2
  // there, so the 1/nfft-scaled output holds A / 2.
  const int bin = 32;
  const double amplitude = 16000.0;
  std::vector<kiss_fft_scalar> time(nfft);
  for (int i = 0; i < nfft; ++i)
    time[i] = static_cast<kiss_fft_scalar>(std::lround(amplitude * std::cos(2 * M_PI * bin * i / nfft)));
  std::vector<kiss_fft_cpx> freq(nfft / 2 + 1);
  kiss_fftr(cfg, time.data(), freq.data());

  EXPECT_NEAR(freq[bin].r, amplitude / 2, 16);
  EXPECT_NEAR(freq[bin].i, 0, 16);
  for (int k = 0; k <= nfft / 2; ++k) {
    if (k == bin) continue;
    EXPECT_LE(std::abs(freq[k].r) + std::abs(freq[k].i), 8) << "bin " << k;
  }
}
