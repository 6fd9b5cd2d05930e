// Front-end configuration: frame sizes, window, log table, mel filterbank,
// noise-floor and gain-control coefficients, and the parameters refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/front_end_config.h"
#include "model/arena.h"
#include "support/front_end_setup.h"

namespace {

struct ScopedArena {
  Arena arena;
  ScopedArena() { arena_init(&arena); }
  ~ScopedArena() { arena_release(&arena); }
};

// 16 kHz-style front end: 25 ms frames every 10 ms, 40 channels 20..7600 Hz,
// 31 stacked frames, gain control at its defaults (disabled).
FrontEndParams typical_params() {
  FrontEndParams p = typical_front_end_params();
  p.left_context = 15;
  p.right_context = 15;
  p.mel.log_scale = 2048;
  return p;
}

double mel_reference(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

TEST(FrontEndConfig, WorkedSizesAndCoefficientsAt16k) {
  ScopedArena a;
  FrontEndParams p = typical_params();
  p.noise.reset = 1;
  const FrontEndConfig* c = feature_config_derive(&p, 16000, nullptr, &a.arena);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->frame_length, 400);
  EXPECT_EQ(c->frame_step, 160);
  EXPECT_EQ(c->frame_step_ms, 10);
  EXPECT_EQ(c->fft_size, 512);
  EXPECT_EQ(c->spectrum_divisor, 8);
  EXPECT_EQ(c->sample_rate, 16000);
  EXPECT_EQ(c->left_context, 15);
  EXPECT_EQ(c->right_context, 15);
  EXPECT_EQ(c->frame_skip, 1);
  EXPECT_EQ(c->window_values, 31 * 40);
  EXPECT_EQ(c->log_scale, 2048);
  // 0.97 -> 3973.12 -> 3973; 1 - 0.97 -> 122.88 -> 123.
  EXPECT_EQ(c->preemph_q12, 3973);
  EXPECT_EQ(c->first_gain_q12, 123);
  // 257 bins of 31.25 Hz: 20 / 31.25 + 1.5 -> 2, 7600 / 31.25 + 0.5 -> 243.
  EXPECT_EQ(c->mel.channel_count, 40);
  EXPECT_EQ(c->mel.band_count, 41);
  EXPECT_EQ(c->mel.first_bin, 2);
  EXPECT_EQ(c->mel.end_bin, 243);
  // Noise floor: 0.04 -> 655 (655.36), ceil(0.96 * 16384) = 15729, 0.05 -> 819.
  EXPECT_EQ(c->noise.rate_q14, 655);
  EXPECT_EQ(c->noise.keep_q14, 15729);
  EXPECT_EQ(c->noise.floor_q14, 819);
  EXPECT_EQ(c->noise.reset, 1);
  EXPECT_EQ(c->agc.enabled, 0u);
  EXPECT_EQ(c->agc.block_length, 1600u);
  EXPECT_EQ(c->agc.lookahead, 1600u);
  EXPECT_EQ(c->agc.update_period, 160u);
}

TEST(FrontEndConfig, FftSizeAndSpectrumDivisor) {
  struct Case {
    int32_t sample_rate;
    uint32_t frame_ms;
    int32_t frame_length;
    int32_t fft_size;
    int32_t divisor;
  };
  const Case cases[] = {
      {16000, 16, 256, 256, 16},   {16000, 256, 4096, 4096, 1}, {16000, 512, 8192, 8192, 2},
      {16040, 25, 401, 512, 8},    {1000, 2, 2, 2, 2048},       {8000, 4, 32, 32, 128},
      // The ms factor is the single-precision 0.001 (slightly above 0.001):
      // 1001 Hz x 21499 ms is 21520.499 exactly but gives 21521 here.
      {1001, 21499, 21521, 32768, 8},
  };
  for (const Case& k : cases) {
    ScopedArena a;
    FrontEndParams p = typical_params();
    p.frame_length_ms = k.frame_ms;
    p.frame_step_ms = 1;
    p.mel.high_hz = 0.4f * static_cast<float>(k.sample_rate);
    p.mel.low_hz = 0.0f;
    p.mel.channel_count = 4;
    const FrontEndConfig* c = feature_config_derive(&p, k.sample_rate, nullptr, &a.arena);
    ASSERT_NE(c, nullptr) << k.sample_rate << " Hz, " << k.frame_ms << " ms";
    EXPECT_EQ(c->frame_length, k.frame_length) << k.frame_ms;
    EXPECT_EQ(c->fft_size, k.fft_size) << k.frame_ms;
    EXPECT_EQ(c->spectrum_divisor, k.divisor) << k.frame_ms;
  }
}

TEST(FrontEndConfig, LogTable) {
  int32_t table[LOG_TABLE_LENGTH];
  log_table_build(table);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[128], 0);
  // (log2(1 + x) - x) * 65536 rounded: x = 1/4, 1/2, 3/4.
  EXPECT_EQ(table[32], 4714);
  EXPECT_EQ(table[64], 5568);
  EXPECT_EQ(table[96], 3759);
  for (int i = 0; i < LOG_TABLE_LENGTH; ++i) {
    const double x = i / 128.0;
    EXPECT_NEAR(table[i], (std::log2(1.0 + x) - x) * 65536.0, 0.5 + 1e-9) << i;
  }

  ScopedArena a;
  FrontEndParams p = typical_params();
  const FrontEndConfig* c = feature_config_derive(&p, 16000, nullptr, &a.arena);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->log_table_length, 129);
  for (int i = 0; i < LOG_TABLE_LENGTH; ++i) EXPECT_EQ(c->log_table[i], table[i]) << i;
}

TEST(FrontEndConfig, HannWindow) {
  ScopedArena a;
  FrontEndParams p = typical_params();
  const FrontEndConfig* c = feature_config_derive(&p, 16000, nullptr, &a.arena);
  ASSERT_NE(c, nullptr);
  const int n = c->frame_length;
  ASSERT_EQ(n, 400);
  // Worked values of floor(4096 * (0.5 - 0.5 cos(2 pi (i + 0.5) / 400)) + 0.5).
  EXPECT_EQ(c->window[0], 0);
  EXPECT_EQ(c->window[1], 1);
  EXPECT_EQ(c->window[50], 611);
  EXPECT_EQ(c->window[100], 2064);
  EXPECT_EQ(c->window[199], 4096);
  EXPECT_EQ(c->window[200], 4096);
  EXPECT_EQ(c->window[300], 2032);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(c->window[i], c->window[n - 1 - i]) << i;
    const double h = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / n);
    EXPECT_NEAR(c->window[i], 4096.0 * h, 0.5 + 1e-3) << i;
  }

  // Single precision shows at 245 points: the value at 64 is 2218.49... in
  // double but rounds up once h is rounded to single precision, and its
  // mirror at 180 stays at 2218 only because the angle step is single
  // precision too.
  std::vector<int16_t> w245(245);
  hann_window_build(245, w245.data());
  EXPECT_EQ(w245[64], 2219);
  EXPECT_EQ(w245[180], 2218);

  // An odd length is built the same way, directly.
  int16_t w[7];
  hann_window_build(7, w);
  const int16_t expected[7] = {203, 1592, 3325, 4096, 3325, 1592, 203};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(w[i], expected[i]) << i;
}

TEST(MelFilterbank, EmptyBandsShareOneLeadingZeroWeight) {
  // 64-point FFT at 16 kHz (33 bins of 250 Hz), 6 channels over 1600..2975 Hz:
  // the bands are narrower than the bins, so bands 1 and 5 hold no bin.
  ScopedArena a;
  FilterbankParams f{12, 6, 2975.0f, 1600.0f, 2048};
  MelFilterbank m{};
  ASSERT_EQ(mel_filterbank_build(33, 16000, &f, &m, &a.arena), 1);
  EXPECT_EQ(m.channel_count, 6);
  EXPECT_EQ(m.band_count, 7);
  EXPECT_EQ(m.first_bin, 7);   // 1600 / 250 + 1.5
  EXPECT_EQ(m.end_bin, 12);    // 2975 / 250 + 0.5
  const int16_t first[7] = {7, 0, 8, 9, 10, 0, 11};
  const int16_t offset[7] = {1, 0, 2, 3, 4, 0, 5};  // band 0 moved up by the shared zero
  const int16_t count[7] = {1, 1, 1, 1, 1, 1, 1};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(m.band_first_bin[k], first[k]) << k;
    EXPECT_EQ(m.band_weight_offset[k], offset[k]) << k;
    EXPECT_EQ(m.band_weight_count[k], count[k]) << k;
  }
  ASSERT_EQ(m.weight_total, 6);
  // Weight 0 is the shared zero; the others are the bins' positions between
  // their band's edges (worked in double precision, far from rounding ties).
  const int16_t falling[6] = {0, 230, 2478, 1156, 275, 3865};
  const int16_t rising[6] = {0, 3865, 1617, 2939, 3820, 230};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(m.falling_weight[i], falling[i]) << i;
    EXPECT_EQ(m.rising_weight[i], rising[i]) << i;
  }
}

TEST(MelFilterbank, TypicalBankCoversBinsWithComplementaryWeights) {
  ScopedArena a;
  FrontEndParams p = typical_params();
  const FrontEndConfig* c = feature_config_derive(&p, 16000, nullptr, &a.arena);
  ASSERT_NE(c, nullptr);
  const MelFilterbank& m = c->mel;

  const double mel_low = mel_reference(20.0);
  const double mel_high = mel_reference(7600.0);
  const double spacing = (mel_high - mel_low) / 41.0;

  int32_t next_bin = m.first_bin;
  int32_t next_offset = 0;
  for (int k = 0; k < m.band_count; ++k) {
    const int count = m.band_weight_count[k];
    ASSERT_GT(count, 0) << "band " << k << " is empty in a 40-channel bank";
    // Bands take consecutive bins and consecutive weights.
    EXPECT_EQ(m.band_first_bin[k], next_bin) << k;
    EXPECT_EQ(m.band_weight_offset[k], next_offset) << k;
    next_bin += count;
    next_offset += count;

    const double upper = mel_low + (k + 1) * spacing;
    const double lower = mel_low + k * spacing;
    for (int j = 0; j < count; ++j) {
      const int i = m.band_weight_offset[k] + j;
      const int sum = m.falling_weight[i] + m.rising_weight[i];
      EXPECT_TRUE(sum == 4095 || sum == 4096) << "band " << k << " bin " << j << " sum " << sum;
      if (j > 0) {
        EXPECT_LE(m.falling_weight[i], m.falling_weight[i - 1]);
      }
      // Against a double-precision triangle.
      const double mel = mel_reference((m.band_first_bin[k] + j) * 31.25);
      const double r = (upper - mel) / (upper - lower);
      EXPECT_NEAR(m.falling_weight[i], 4096.0 * r, 1.5) << "band " << k << " bin " << j;
    }
  }
  EXPECT_EQ(m.weight_total, next_offset);
  // Two weights where single-precision mel values and edges give a different
  // truncation than double precision would (2671/1424 and 1447/2648 there).
  EXPECT_EQ(m.falling_weight[74], 2672);
  EXPECT_EQ(m.rising_weight[74], 1423);
  EXPECT_EQ(m.falling_weight[137], 1448);
  EXPECT_EQ(m.rising_weight[137], 2647);
  // The last band ends at or just past end_bin (it may take end_bin itself),
  // never beyond the spectrum.
  EXPECT_GE(next_bin, m.end_bin);
  EXPECT_LE(next_bin, m.end_bin + 1);
  EXPECT_LE(next_bin, c->fft_size / 2 + 1);
}

TEST(MelFilterbank, EdgesAboveNyquistStopAtTheLastBin) {
  // 12 kHz upper edge at 16 kHz: the walk stops at bin 256, end_bin is capped
  // at the bin count, and the channels above Nyquist are empty.
  ScopedArena a;
  FrontEndParams p = typical_params();
  p.mel.high_hz = 12000.0f;
  const FrontEndConfig* c = feature_config_derive(&p, 16000, nullptr, &a.arena);
  ASSERT_NE(c, nullptr);
  const MelFilterbank& m = c->mel;
  const int bins = c->fft_size / 2 + 1;
  EXPECT_EQ(m.end_bin, bins);
  int empty = 0;
  int last_bin = -1;
  for (int k = 0; k < m.band_count; ++k) {
    if (m.band_weight_offset[k] == 0) {
      ++empty;
      EXPECT_EQ(m.band_first_bin[k], 0);
      EXPECT_EQ(m.band_weight_count[k], 1);
      continue;
    }
    last_bin = m.band_first_bin[k] + m.band_weight_count[k] - 1;
    EXPECT_LT(last_bin, bins) << k;
  }
  EXPECT_EQ(last_bin, bins - 1);
  EXPECT_GT(empty, 0);
  EXPECT_EQ(m.falling_weight[0], 0);
  EXPECT_EQ(m.rising_weight[0], 0);

  // A low edge above Nyquist leaves every band empty, on the shared zero.
  ScopedArena b;
  FilterbankParams f{12, 4, 9500.0f, 9000.0f, 2048};
  MelFilterbank e{};
  ASSERT_EQ(mel_filterbank_build(bins, 16000, &f, &e, &b.arena), 1);
  EXPECT_EQ(e.first_bin, bins);
  EXPECT_EQ(e.end_bin, bins);
  EXPECT_EQ(e.weight_total, 1);
  for (int k = 0; k < e.band_count; ++k) {
    EXPECT_EQ(e.band_first_bin[k], 0);
    EXPECT_EQ(e.band_weight_offset[k], 0);
    EXPECT_EQ(e.band_weight_count[k], 1);
  }
}

TEST(FrontEndConfig, NoiseFloorComplementCeilingInSinglePrecision) {
  // rate just below 0.25: (1 - rate) rounds to 0.75 in single precision, so
  // the ceiling is 12288; in double it would be 12289.
  ScopedArena a;
  FrontEndParams p = typical_params();
  p.noise.rate = std::nextafter(0.25f, 0.0f);
  p.noise.floor = 0.5f;
  p.noise.reset = 7;
  const FrontEndConfig* c = feature_config_derive(&p, 16000, nullptr, &a.arena);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->noise.rate_q14, 4095);
  EXPECT_EQ(c->noise.keep_q14, 12288);
  EXPECT_EQ(c->noise.floor_q14, 8192);
  EXPECT_NE(c->noise.reset, 0);
}

TEST(FrontEndConfig, BuildsIntoGivenDestination) {
  ScopedArena a;
  FrontEndParams p = typical_params();
  FrontEndConfig dest;
  memset(&dest, 0xAB, sizeof(dest));
  EXPECT_EQ(feature_config_derive(&p, 16000, &dest, &a.arena), &dest);
  EXPECT_EQ(dest.frame_length, 400);
  EXPECT_NE(dest.window, nullptr);
  EXPECT_EQ(dest.mel.band_count, 41);
}

TEST(AgcConfig, DefaultsAndLookaheadRounding) {
  GainControlParams g{1, 30.0f, 10.0f, 10, 100.0f, 10};
  AgcConfig c;
  ASSERT_EQ(agc_config_derive(&g, 16000, &c), 1);
  EXPECT_EQ(c.enabled, 1u);
  EXPECT_EQ(c.block_length, 1600u);
  EXPECT_EQ(c.max_gain_q9, 15360);
  EXPECT_EQ(c.max_gain_overlap_q9, 5120);
  EXPECT_EQ(c.overlap_level_divisor, 10);
  EXPECT_EQ(c.lookahead, 1600u);
  EXPECT_EQ(c.update_period, 160u);

  // 105 ms = 1680 samples, rounded up to a multiple of 160: 1760.
  g.lookahead_ms = 105.0f;
  ASSERT_EQ(agc_config_derive(&g, 16000, &c), 1);
  EXPECT_EQ(c.lookahead, 1760u);
  // 7 ms periods are 112 samples: 1600 -> 1680.
  g.lookahead_ms = 100.0f;
  g.update_ms = 7;
  ASSERT_EQ(agc_config_derive(&g, 16000, &c), 1);
  EXPECT_EQ(c.update_period, 112u);
  EXPECT_EQ(c.lookahead, 1680u);
  // Disabled: no rounding.
  g.enabled = 0;
  ASSERT_EQ(agc_config_derive(&g, 16000, &c), 1);
  EXPECT_EQ(c.lookahead, 1600u);
  // Caps truncate: 1.999 * 512 = 1023.49 -> 1023.
  g.max_gain = 1.999f;
  g.max_gain_overlap = 0.0f;
  ASSERT_EQ(agc_config_derive(&g, 16000, &c), 1);
  EXPECT_EQ(c.max_gain_q9, 1023);
  EXPECT_EQ(c.max_gain_overlap_q9, 0);
  // 22050 Hz: 2205-sample blocks, 220-sample periods, 2205 -> 2420 look-ahead.
  GainControlParams h{1, 30.0f, 10.0f, 10, 100.0f, 10};
  ASSERT_EQ(agc_config_derive(&h, 22050, &c), 1);
  EXPECT_EQ(c.block_length, 2205u);
  EXPECT_EQ(c.update_period, 220u);
  EXPECT_EQ(c.lookahead, 2420u);
}

TEST(AgcConfig, RejectsSettingsThatWouldDivideByZeroOrOverflow) {
  AgcConfig c;
  const GainControlParams base{1, 30.0f, 10.0f, 10, 100.0f, 10};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  GainControlParams g = base;
  g.lookahead_ms = 0.05f;  // 0 samples
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0);
  g.enabled = 0;  // rejected whether enabled or not
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0);

  g = base;
  g.update_ms = 0;
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0);
  g.enabled = 0;  // nothing divides by the period when disabled
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 1);
  EXPECT_EQ(c.update_period, 0u);

  g = base;
  g.overlap_level_divisor = 0;
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0);
  g.enabled = 0;
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 1);

  g = base;  // 9 Hz: blocks of 0 samples
  g.update_ms = 1000;
  g.lookahead_ms = 1000.0f;
  EXPECT_EQ(agc_config_derive(&g, 9, &c), 0);
  g.enabled = 0;
  EXPECT_EQ(agc_config_derive(&g, 9, &c), 1);

  for (float bad : {nan, inf, -1.0f, 5e6f}) {
    g = base;
    g.max_gain = bad;
    EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0) << bad;
    g = base;
    g.max_gain_overlap = bad;
    EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0) << bad;
    g = base;
    g.lookahead_ms = bad;
    EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0) << bad;
  }
  g = base;
  g.lookahead_ms = 10001.0f;  // more than 10 s of delay
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0);
  g.lookahead_ms = 10000.0f;
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 1);
  g = base;
  g.update_ms = 300000;  // 300000 * 16000 wraps 32 bits
  EXPECT_EQ(agc_config_derive(&g, 16000, &c), 0);

  // A rejected gain control fails the whole front end.
  ScopedArena a;
  FrontEndParams p = typical_params();
  p.agc.lookahead_ms = 0.0f;
  EXPECT_EQ(feature_config_derive(&p, 16000, nullptr, &a.arena), nullptr);
}

TEST(FrontEndConfig, RejectsParametersTheFrontEndCannotRun) {
  struct Case {
    const char* what;
    int32_t sample_rate;
    void (*edit)(FrontEndParams*);
  };
  const Case cases[] = {
      {"zero sample rate", 0, [](FrontEndParams*) {}},
      {"negative sample rate", -16000, [](FrontEndParams*) {}},
      {"sample rate above the limit", 384001, [](FrontEndParams*) {}},
      {"one-sample frame", 1000, [](FrontEndParams* p) { p->frame_length_ms = 1; p->frame_step_ms = 1; }},
      {"zero-length frame", 16000, [](FrontEndParams* p) { p->frame_length_ms = 0; }},
      {"frame too long for the tables", 16000, [](FrontEndParams* p) { p->frame_length_ms = 2049; }},
      {"frame ms beyond int32", 16000, [](FrontEndParams* p) { p->frame_length_ms = 0xFFFFFFFFu; }},
      {"zero frame step", 16000, [](FrontEndParams* p) { p->frame_step_ms = 0; }},
      {"step longer than the frame", 16000, [](FrontEndParams* p) { p->frame_step_ms = 26; }},
      {"frame_skip 0", 16000, [](FrontEndParams* p) { p->frame_skip = 0; }},
      {"frame_skip beyond the window", 16000, [](FrontEndParams* p) { p->frame_skip = 32; }},
      {"no channel", 16000, [](FrontEndParams* p) { p->mel.channel_count = 0; }},
      {"window values wrap", 16000,
       [](FrontEndParams* p) { p->left_context = 0xFFFFFFFFu; p->right_context = 0xFFFFFFFFu; p->mel.channel_count = 0xFFFFFFFFu; }},
      {"window values above the limit", 16000, [](FrontEndParams* p) { p->left_context = 30000; }},
      {"NaN pre-emphasis", 16000, [](FrontEndParams* p) { p->preemphasis = std::numeric_limits<float>::quiet_NaN(); }},
      {"pre-emphasis beyond int16 in Q12", 16000, [](FrontEndParams* p) { p->preemphasis = 8.0f; }},
      {"complement beyond int16 in Q12", 16000, [](FrontEndParams* p) { p->preemphasis = -7.5f; }},
      {"negative low edge", 16000, [](FrontEndParams* p) { p->mel.low_hz = -100.0f; }},
      {"high edge below low edge", 16000, [](FrontEndParams* p) { p->mel.high_hz = 10.0f; }},
      {"high edge equal to low edge", 16000, [](FrontEndParams* p) { p->mel.high_hz = 20.0f; }},
      {"NaN high edge", 16000, [](FrontEndParams* p) { p->mel.high_hz = std::numeric_limits<float>::quiet_NaN(); }},
      {"infinite high edge", 16000, [](FrontEndParams* p) { p->mel.high_hz = std::numeric_limits<float>::infinity(); }},
      {"NaN noise rate", 16000, [](FrontEndParams* p) { p->noise.rate = std::numeric_limits<float>::quiet_NaN(); }},
      {"noise floor beyond int32 in Q14", 16000, [](FrontEndParams* p) { p->noise.floor = 1e6f; }},
  };
  for (const Case& k : cases) {
    ScopedArena a;
    FrontEndParams p = typical_params();
    k.edit(&p);
    EXPECT_EQ(feature_config_derive(&p, k.sample_rate, nullptr, &a.arena), nullptr) << k.what;
  }

  // The generous side of the same limits still loads.
  const Case accepted[] = {
      {"two-sample frame", 1000, [](FrontEndParams* p) { p->frame_length_ms = 2; p->frame_step_ms = 2; p->mel.high_hz = 400.0f; }},
      {"step equal to the frame", 16000, [](FrontEndParams* p) { p->frame_step_ms = 25; }},
      {"frame_skip equal to the window", 16000, [](FrontEndParams* p) { p->frame_skip = 31; }},
      {"48 kHz", 48000, [](FrontEndParams*) {}},
      {"no context", 16000, [](FrontEndParams* p) { p->left_context = 0; p->right_context = 0; }},
      {"2048 ms frame", 16000, [](FrontEndParams* p) { p->frame_length_ms = 2048; }},
  };
  for (const Case& k : accepted) {
    ScopedArena a;
    FrontEndParams p = typical_params();
    k.edit(&p);
    EXPECT_NE(feature_config_derive(&p, k.sample_rate, nullptr, &a.arena), nullptr) << k.what;
  }
}
