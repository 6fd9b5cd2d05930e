// Gain control: pass-through, the look-ahead delay, the clip guard, cluster
// seeding and updates with worked numbers, chunking independence, and the
// steady-state gains against a floating-point model of the level rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/features.h"
#include "dsp/front_end_config.h"
#include "support/front_end_setup.h"

namespace {

constexpr int32_t kRate = 16000;

FrontEndParams agc_params(uint32_t enabled, float lookahead_ms = 100.0f) {
  FrontEndParams p = typical_front_end_params();
  p.agc.enabled = enabled;
  p.agc.lookahead_ms = lookahead_ms;
  return p;
}

struct Gain : TestFrontEnd {
  explicit Gain(const FrontEndParams& params) : TestFrontEnd(params, kRate) {}

  AgcState& agc() { return state->agc; }

  // Everything the sample FIFO receives, pushing `step` samples at most per
  // call and emptying the FIFO after each (frames are not computed here).
  std::vector<int16_t> run(const std::vector<int16_t>& in, size_t step = 1u << 30) {
    std::vector<int16_t> out;
    SampleFifo& f = state->samples;
    size_t pushed = 0;
    while (pushed < in.size()) {
      const size_t ask = std::min(step, in.size() - pushed);
      const uint32_t taken = agc_push_samples(in.data() + pushed, static_cast<uint32_t>(ask), config, state);
      EXPECT_EQ(taken, std::min<size_t>(ask, f.capacity));
      // The mirror keeps the filled span contiguous from read_index.
      out.insert(out.end(), f.data + f.read_index, f.data + f.read_index + taken);
      for (uint32_t i = 0; i < f.capacity; ++i) EXPECT_EQ(f.data[i], f.data[i + f.capacity]) << i;
      f.read_index = f.write_index;
      f.empty = 1;
      pushed += taken;
    }
    return out;
  }
};

std::vector<int16_t> noise(size_t count, double sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  std::vector<int16_t> s(count);
  for (auto& v : s) v = static_cast<int16_t>(std::lround(std::clamp(normal(rng), -32768.0, 32767.0)));
  return s;
}

TEST(AgcDisabled, SamplesPassUnchanged) {
  Gain g(agc_params(0));
  ASSERT_NE(g.state, nullptr);
  std::vector<int16_t> in = noise(5000, 12000.0, 1);
  in[17] = -32768;
  in[18] = 32767;
  EXPECT_EQ(g.run(in), in);

  // Only the free room is taken.
  const std::vector<int16_t> more(1000, 5);
  EXPECT_EQ(agc_push_samples(more.data(), 100, g.config, g.state), 100u);
  EXPECT_EQ(agc_push_samples(more.data(), 1000, g.config, g.state), 380u);
  EXPECT_EQ(agc_push_samples(more.data(), 1000, g.config, g.state), 0u);
}

TEST(AgcEnabled, LookaheadDelaysBehindLeadingSilence) {
  Gain g(agc_params(1, 20.0f));  // 320 samples of look-ahead
  ASSERT_NE(g.state, nullptr);
  ASSERT_EQ(g.config->agc.lookahead, 320u);
  const std::vector<int16_t> in = noise(1700, 8000.0, 2);
  const std::vector<int16_t> out = g.run(in, 250);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(out[i], 0) << i;
  // Until the first block end (the 1600th sample) the gain is 1.0, which
  // never clips: the output is the input, delayed.
  for (size_t i = 320; i < 1599; ++i) ASSERT_EQ(out[i], in[i - 320]) << i;
}

TEST(AgcEnabled, OutputDoesNotDependOnHowSamplesArrive) {
  const std::vector<int16_t> in = [] {
    std::vector<int16_t> s = noise(40000, 300.0, 3);
    for (size_t i = 8000; i < 24000; ++i) s[i] = static_cast<int16_t>(s[i] * 40 / 3);  // loud stretch
    return s;
  }();
  Gain whole(agc_params(1));
  const std::vector<int16_t> reference = whole.run(in);
  for (size_t step : {1u, 7u, 160u, 479u}) {
    Gain pieces(agc_params(1));
    EXPECT_EQ(pieces.run(in, step), reference) << step;
    EXPECT_EQ(pieces.agc().gain, whole.agc().gain);
    EXPECT_EQ(pieces.agc().target_gain, whole.agc().target_gain);
  }
  // The loud stretch changed the gain and the clusters on the way.
  EXPECT_EQ(whole.agc().initialised, 1u);
  EXPECT_GT(whole.agc().loud_mean, whole.agc().quiet_mean);
}

TEST(AgcEnabled, ClipGuardLowersTheTargetAtOnce) {
  Gain g(agc_params(1));
  ASSERT_NE(g.state, nullptr);
  g.agc().gain = 1024;  // 2.0
  g.agc().target_gain = 1024;
  // A look-ahead sample of 32767 would clip at gain 2: the target drops to
  // (4 * (2^24 / 32767)) / 5 = (4 * 512) / 5 = 409, below the 512 floor
  // (which only block ends apply); the gain itself moves on update samples.
  std::vector<int16_t> in(1, 32767);
  g.run(in);
  EXPECT_EQ(g.agc().clipping, 1u);
  EXPECT_EQ(g.agc().target_gain, 409u);
  EXPECT_EQ(g.agc().gain, 1024);
  // The 160th sample is an update: while clipping the gain moves five
  // times faster, 1024 + ((409 - 1024) * 160 * 5) / 1600 = 1024 - 307.
  g.run(std::vector<int16_t>(159, 0));
  EXPECT_EQ(g.agc().gain, 717);
  // Without clipping the same step is a fifth: 1024 - 61.
  Gain calm(agc_params(1));
  calm.agc().gain = 1024;
  calm.agc().target_gain = 409;
  calm.run(std::vector<int16_t>(160, 0));
  EXPECT_EQ(calm.agc().gain, 963);
  // At the block end the target is recomputed and floored at 512.
  g.run(std::vector<int16_t>(1440, 0));
  EXPECT_GE(g.agc().target_gain, 512u);
}

TEST(AgcEnabled, ClippingAtABlockEndSpeedsUpTheNextUpdate) {
  Gain g(agc_params(1));
  ASSERT_NE(g.state, nullptr);
  g.agc().gain = 1024;
  g.agc().target_gain = 1024;
  // The peak arrives on the block's last sample, too late for the gain to
  // fall before the block end: the block end leaves clipping set and the
  // same update moves 1024 toward the floored target 512 five times faster.
  std::vector<int16_t> in(1600, 0);
  in[1599] = 20000;
  g.run(in);
  EXPECT_EQ(g.agc().clipping, 1u);
  EXPECT_EQ(g.agc().target_gain, 512u);
  EXPECT_EQ(g.agc().gain, 1024 + ((512 - 1024) * 160 * 5) / 1600);  // 768
}

TEST(AgcEnabled, ClustersSeedOnlyAbove163) {
  // One block whose only nonzero look-ahead sample is the peak.
  for (int16_t peak : {163, 164}) {
    Gain g(agc_params(1));
    ASSERT_NE(g.state, nullptr);
    std::vector<int16_t> in(1600, 0);
    in[700] = static_cast<int16_t>(-peak);  // magnitudes count
    g.run(in);
    const AgcState& a = g.agc();
    EXPECT_EQ(a.block_count, 0);
    EXPECT_EQ(a.block_peak, 0);
    if (peak == 163) {
      // 163 * 200 = 32600 does not exceed 32768: no seeding. The peak is
      // above the loud mean 0: loud update at rate 1, w = 256:
      // var = 163^2 / 3 + 2 (1073741 / 3) = 724682, mean = (256 * 163) >> 9 = 81;
      // both variances then grow by (536870 + 362341) >> 5 = 28100.
      EXPECT_EQ(a.initialised, 0u);
      EXPECT_EQ(a.loud_mean, 81);
      EXPECT_EQ(a.loud_var, 724682u + 28100u);
      EXPECT_EQ(a.quiet_mean, 0);
      EXPECT_EQ(a.quiet_var, 1073741u + 28100u);
      // Overlapping: L = min(81 + 868, 0 + 1050); 2^24 / (949 * 10) = 1767.
      EXPECT_EQ(a.target_gain, 1767u);
    } else {
      // Seeded at 164 / 164^2; the peak equals both means, a tie, so the
      // quiet cluster takes it at rate 3 (var 2 * (26896 / 3) = 17930);
      // growth (8965 + 13448) >> 5 = 700.
      EXPECT_EQ(a.initialised, 1u);
      EXPECT_EQ(a.loud_mean, 164);
      EXPECT_EQ(a.quiet_mean, 164);
      EXPECT_EQ(a.loud_var, 26896u + 700u);
      EXPECT_EQ(a.quiet_var, 17930u + 700u);
      // Overlapping: L = min(164 + 166, 164 + 136) = 300; 2^24 / 3000 = 5592,
      // capped at max_gain_overlap 10.0 = 5120.
      EXPECT_EQ(a.target_gain, 5120u);
    }
  }
}

// The per-sample rules written out plainly, one sample at a time, with its
// own delay line: the implementation (which handles the samples between
// gain updates in bulk) must match it bit for bit.
struct PlainAgc {
  AgcConfig cfg;
  std::vector<int16_t> delay;
  size_t delay_pos = 0;
  int32_t loud_mean = 0, quiet_mean = 0;
  uint32_t loud_var = 1073741, quiet_var = 1073741;
  uint32_t target = 512;
  int32_t gain = 512;
  uint32_t clipping = 0;
  uint32_t block_peak = 0;
  bool initialised = false;
  uint32_t block_count = 0, period_pos = 0;

  explicit PlainAgc(const AgcConfig& c) : cfg(c), delay(c.lookahead, 0) {}

  static void cluster(uint32_t peak, uint32_t rate, int32_t* mean, uint32_t* var) {
    const uint32_t w = 256 / rate;
    const int16_t d = static_cast<int16_t>(static_cast<int32_t>(peak) - *mean);
    *var = static_cast<uint32_t>(d * d) / 3 + 2 * (*var / 3);
    *mean = static_cast<int32_t>(((512 - w) * static_cast<uint32_t>(*mean) + w * peak) >> 9);
  }

  void end_block() {
    const uint32_t p = block_peak;
    if (!initialised && p * 200 > 32768) {
      loud_mean = quiet_mean = static_cast<int32_t>(p);
      loud_var = quiet_var = p * p;
      initialised = true;
    }
    if (p != 0) {
      const int64_t dl = static_cast<int64_t>(p) - loud_mean, dq = static_cast<int64_t>(p) - quiet_mean;
      if (static_cast<int32_t>(p) > loud_mean)
        cluster(p, 1, &loud_mean, &loud_var);
      else if (static_cast<int32_t>(p) < quiet_mean)
        cluster(p, 1, &quiet_mean, &quiet_var);
      else if (static_cast<uint32_t>(dl * dl) / loud_var < static_cast<uint32_t>(dq * dq) / quiet_var)
        cluster(p, 3, &loud_mean, &loud_var);
      else
        cluster(p, 3, &quiet_mean, &quiet_var);
      const uint32_t h = (quiet_var >> 1) + (loud_var >> 1);
      if (loud_var < (1u << 28)) loud_var += std::max(1u, h >> 5);
      if (quiet_var < (1u << 28)) quiet_var += std::max(1u, h >> 5);
      const int32_t sl = static_cast<int32_t>(isqrt_round32(loud_var));
      const int32_t sq = static_cast<int32_t>(isqrt_round32(quiet_var));
      int64_t g, cap;
      if (loud_mean - sl < quiet_mean + sq) {
        g = (1 << 24) / (static_cast<int64_t>(std::min(loud_mean + sl, quiet_mean + sq)) * cfg.overlap_level_divisor);
        cap = cfg.max_gain_overlap_q9;
      } else {
        g = (4 * ((1 << 24) / (loud_mean + sl))) / 5;
        cap = cfg.max_gain_q9;
      }
      int64_t t = std::min(g, cap);
      if (t < 512)
        t = 512;
      else if (t * p > (1 << 24))
        t = (1 << 24) / p;
      target = static_cast<uint32_t>(t);
      clipping = static_cast<int64_t>(gain) * p > (1 << 24);
    }
    block_count = 0;
    block_peak = 0;
  }

  int16_t push(int16_t in) {
    const int16_t delayed = delay[delay_pos];
    delay[delay_pos] = in;
    delay_pos = (delay_pos + 1) % delay.size();
    const uint32_t a = static_cast<uint32_t>(std::abs(static_cast<int32_t>(in)));
    block_peak = std::max(block_peak, a);
    ++period_pos;
    ++block_count;
    const bool update = period_pos == cfg.update_period;
    if (update && block_count == cfg.block_length) end_block();
    if (static_cast<int64_t>(gain) * a > (1 << 24)) {
      clipping = 1;
      target = std::min(target, (4 * ((1u << 24) / a)) / 5);
    }
    if (update) {
      period_pos = 0;
      gain += static_cast<int32_t>((static_cast<int64_t>(target) - gain) * cfg.update_period *
                                   (clipping ? 5 : 1) / static_cast<int64_t>(cfg.block_length));
    }
    const int64_t v = (static_cast<int64_t>(delayed) * gain) >> 9;
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
  }
};

TEST(AgcEnabled, MatchesThePlainPerSampleRules) {
  // Ten seconds of bursts at assorted levels, silences and full-scale clicks.
  std::mt19937 rng(17);
  std::vector<int16_t> in;
  const double levels[] = {0, 40, 120, 900, 3000, 12000, 30000};
  while (in.size() < 160000) {
    const double level = levels[rng() % 7];
    const size_t length = 400 + rng() % 6000;
    std::normal_distribution<double> normal(0.0, level / 2 + 1e-9);
    for (size_t i = 0; i < length; ++i) {
      double v = level == 0 ? 0.0 : normal(rng);
      if (rng() % 4000 == 0) v = rng() % 2 ? 32767.0 : -32768.0;
      in.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
    }
  }
  for (float lookahead_ms : {100.0f, 20.0f, 35.0f}) {
    Gain g(agc_params(1, lookahead_ms));
    ASSERT_NE(g.state, nullptr);
    PlainAgc plain(g.config->agc);
    std::vector<int16_t> expected(in.size());
    for (size_t i = 0; i < in.size(); ++i) expected[i] = plain.push(in[i]);
    const std::vector<int16_t> out = g.run(in, 333);
    ASSERT_EQ(out.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < out.size() && mismatches < 5; ++i)
      if (out[i] != expected[i]) {
        ADD_FAILURE() << "lookahead " << lookahead_ms << " sample " << i << ": " << out[i] << " vs " << expected[i];
        ++mismatches;
      }
    EXPECT_EQ(g.agc().gain, plain.gain);
    EXPECT_EQ(g.agc().target_gain, plain.target);
    EXPECT_EQ(g.agc().loud_mean, plain.loud_mean);
    EXPECT_EQ(g.agc().loud_var, plain.loud_var);
    EXPECT_EQ(g.agc().quiet_mean, plain.quiet_mean);
    EXPECT_EQ(g.agc().quiet_var, plain.quiet_var);
    EXPECT_EQ(g.agc().clipping, plain.clipping);
  }
}

// Floating-point model of the block-level rules: the same clusters, without
// integer truncation.
struct LevelModel {
  double loud_mean = 0, loud_var = 1073741, quiet_mean = 0, quiet_var = 1073741;
  bool initialised = false;
  double target = 512;

  static void update(double peak, int rate, double* mean, double* var) {
    const double w = static_cast<double>(256 / rate) / 512.0;
    const double d = peak - *mean;
    *var = d * d / 3 + 2 * *var / 3;
    *mean = (1 - w) * *mean + w * peak;
  }

  void block(double peak, double max_gain, double max_gain_overlap, double divisor) {
    if (!initialised && peak * 200 > 32768) {
      loud_mean = quiet_mean = peak;
      loud_var = quiet_var = peak * peak;
      initialised = true;
    }
    if (peak == 0) return;
    if (peak > loud_mean) {
      update(peak, 1, &loud_mean, &loud_var);
    } else if (peak < quiet_mean) {
      update(peak, 1, &quiet_mean, &quiet_var);
    } else {
      const double dl = (peak - loud_mean) * (peak - loud_mean) / loud_var;
      const double dq = (peak - quiet_mean) * (peak - quiet_mean) / quiet_var;
      if (dl < dq)
        update(peak, 3, &loud_mean, &loud_var);
      else
        update(peak, 3, &quiet_mean, &quiet_var);
    }
    const double growth = std::max(1.0, (loud_var + quiet_var) / 64);
    if (loud_var < (1 << 28)) loud_var += growth;
    if (quiet_var < (1 << 28)) quiet_var += growth;
    const double loud_high = loud_mean + std::sqrt(loud_var);
    const double quiet_high = quiet_mean + std::sqrt(quiet_var);
    double g;
    if (loud_mean - std::sqrt(loud_var) < quiet_high)
      g = std::min(16777216.0 / (std::min(loud_high, quiet_high) * divisor), max_gain_overlap * 512);
    else
      g = std::min(0.8 * 16777216.0 / loud_high, max_gain * 512);
    if (g < 512)
      g = 512;
    else if (g * peak > 16777216.0)
      g = 16777216.0 / peak;
    target = g;
  }
};

// Runs blocks of the given peaks (a block of sine at that amplitude each)
// through the gain control and the model; compares the targets at the end
// and returns the output of the last block.
std::vector<int16_t> compare_with_model(const std::vector<double>& amplitudes, Gain* g,
                                        LevelModel* model) {
  std::vector<int16_t> in;
  for (double a : amplitudes) {
    const size_t start = in.size();
    for (int i = 0; i < 1600; ++i)
      in.push_back(static_cast<int16_t>(std::lround(a * std::sin(2 * M_PI * 500.0 * (start + i) / kRate))));
    int32_t peak = 0;
    for (size_t i = start; i < in.size(); ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(in[i])));
    model->block(peak, 30.0, 10.0, 10.0);
  }
  std::vector<int16_t> out = g->run(in);
  EXPECT_NEAR(g->agc().target_gain, model->target, 0.01 * model->target);
  return out;
}

TEST(AgcLevels, SeparatedClustersDriveSpeechToFourFifthsOfFullScale) {
  // Alternating loud (4000) and quiet (150) blocks: the clusters separate,
  // their spreads shrink, and the loud level goes to 0.8 of full scale:
  // gain 0.8 * 32768 / 4000 = 6.55 (Q9 3355).
  std::vector<double> amplitudes;
  for (int b = 0; b < 62; ++b) amplitudes.push_back(b % 2 ? 150.0 : 4000.0);
  Gain g(agc_params(1));
  ASSERT_NE(g.state, nullptr);
  LevelModel model;
  const std::vector<int16_t> out = compare_with_model(amplitudes, &g, &model);
  EXPECT_NEAR(model.target, 0.8 * 16777216.0 / 4000, 0.03 * 3355);
  const AgcState& a = g.agc();
  EXPECT_GT(a.loud_mean - static_cast<int32_t>(isqrt_round32(a.loud_var)),
            a.quiet_mean + static_cast<int32_t>(isqrt_round32(a.quiet_var)));
  EXPECT_NEAR(a.gain, a.target_gain, 0.02 * a.target_gain);
  // The output lags one block (100 ms of look-ahead): its last block is the
  // last loud input block, and it peaks near 0.8 of full scale.
  int32_t loud_peak = 0;
  for (size_t i = out.size() - 1600; i < out.size(); ++i)
    loud_peak = std::max(loud_peak, std::abs(static_cast<int32_t>(out[i])));
  EXPECT_NEAR(loud_peak, 0.8 * 32768, 0.04 * 0.8 * 32768);
}

TEST(AgcLevels, SteadyToneUsesTheOverlapRule) {
  // One level only: the clusters overlap and the gain aims the lower of the
  // two upper levels at full scale / overlap_level_divisor.
  for (double amplitude : {300.0, 1500.0}) {
    std::vector<double> amplitudes(80, amplitude);
    Gain g(agc_params(1));
    ASSERT_NE(g.state, nullptr);
    LevelModel model;
    compare_with_model(amplitudes, &g, &model);
    const AgcState& a = g.agc();
    EXPECT_LE(a.loud_mean - static_cast<int32_t>(isqrt_round32(a.loud_var)),
              a.quiet_mean + static_cast<int32_t>(isqrt_round32(a.quiet_var)));
    EXPECT_GT(a.target_gain, 512u) << amplitude;  // the floor is not what decides
    EXPECT_LT(a.target_gain, 5120u) << amplitude;  // nor the cap
  }
}

}  // namespace
