// The integer front end against a double-precision model of the same
// definition.
//
// Reference, per frame of N samples x (all in double precision):
//   y[0] = (g/4096) x[0] w[0]/4096,  y[i] = (x[i] - (p/4096) x[i-1]) w[i]/4096
// with g, p and w the configuration's own Q12 first-sample gain, pre-emphasis
// and Hann window values (so table quantisation is not an error source);
// X[k] = (1/nfft) sum_n y[n] exp(-2 pi i k n / nfft), the true DFT of the
// zero-padded frame scaled like the fixed-point FFT; P[k] = |X[k]|^2;
// E[c] = sum_k W[c][k] P[k] with W the configuration's Q12 weights as
// integers (the integer pipeline keeps that factor 4096 in its energies);
// v = sqrt(E[c]) / spectrum_divisor; feature = ln(v) * log_scale.
// The noise floor is neutralised (rate 0, floor 0: the tracker stays at 0,
// so the integer pipeline's subtraction passes M through unchanged).
//
// Error bound, per channel, derived from the formats:
//  - Time domain: the two truncations toward zero (pre-emphasis, window)
//    leave |e[n]| < 1 + w[n]/4096, so sum |e| < N + sum w/4096 and every bin
//    moves by at most E_time = (N + sum w/4096) / nfft.
//  - FFT: KISS FFT's 16-bit build scales every stage with a rounded multiply;
//    treating each of the log2(nfft) halvings as adding rounding noise of
//    0.5 LSB gives an rms error of sigma = 0.5 sqrt(log2 nfft) per bin of the
//    1/nfft-scaled output; we allow E_fft = 4 sigma (the
//    FixedPointFftErrorWithinModel test checks that model). Each stage
//    divides by multiplying with (32767 / r) / 32768 rather than 1 / r,
//    which shrinks the whole output by a relative amount below 1e-3,
//    carried as a relative term rho = 1e-3.
//  - Weighted energies are squared norms: by the triangle inequality
//    |sqrt(E_int) - sqrt(E_ref)| <= (E_time + E_fft) sqrt(sum_k W[c][k])
//    + rho sqrt(E_ref); the integer root and the divisor's rounding add
//    0.5 each, so |v_int - v_ref| <= dv = (that + 0.5) / D + 0.5.
//  - The table logarithm is within 0.0025 (log2 table step, in nats) and its
//    output rounding within 0.5 feature units.
// So |f_int - f_ref| <= log_scale * (-ln(1 - dv / v_ref) + 0.0025) + 0.5.
// "Enough energy" means v_ref >= 4 dv, where this is at most
// log_scale * 0.29 + 0.5: well under the log_scale * ln 2 = 0.69 that a wrong
// FFT scale or spectrum divisor (a factor 2 in v) would cause. Channels below
// that are dominated by quantisation (which is also why v < 2 gives 0) and
// are not compared, except silence, which must give exact zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/features.h"
#include "dsp/front_end_config.h"
#include "kiss_fftr.h"
#include "support/front_end_setup.h"

namespace {

constexpr int32_t kRate = 16000;

// No context (one frame per window) and no noise floor.
FrontEndParams reference_params() {
  FrontEndParams p = typical_front_end_params();
  p.left_context = 0;
  p.right_context = 0;
  p.mel.high_hz = 7600.0f;  // 243.2 bins: the last band reaches end_bin itself
  p.noise.rate = 0.0f;
  p.noise.floor = 0.0f;
  return p;
}

// Double-precision features of one frame, with the per-channel bound.
struct ReferenceFrame {
  std::vector<double> feature;  // ln(v) * log_scale, -inf when v == 0
  std::vector<double> v;
  std::vector<double> dv;
};

class Reference {
 public:
  explicit Reference(const FrontEndConfig* c) : c_(c) {
    const int32_t n = c->fft_size;
    twiddle_.resize(n);
    for (int32_t k = 0; k < n; ++k) twiddle_[k] = std::polar(1.0, -2.0 * M_PI * k / n);
    double window_sum = 0;
    for (int32_t i = 0; i < c->frame_length; ++i) window_sum += c->window[i] / 4096.0;
    const double e_time = (c->frame_length + window_sum) / n;
    const double e_fft = 4.0 * 0.5 * std::sqrt(std::log2(static_cast<double>(n)));
    e_bin_ = e_time + e_fft;
  }

  ReferenceFrame frame(const int16_t* x) const {
    const int32_t n = c_->fft_size;
    const int32_t len = c_->frame_length;
    std::vector<double> y(n, 0.0);
    y[0] = c_->first_gain_q12 / 4096.0 * x[0] * c_->window[0] / 4096.0;
    for (int32_t i = 1; i < len; ++i)
      y[i] = (x[i] - c_->preemph_q12 / 4096.0 * x[i - 1]) * c_->window[i] / 4096.0;
    const int32_t bins = n / 2 + 1;
    std::vector<double> power(bins);
    for (int32_t k = 0; k < bins; ++k) {
      std::complex<double> sum = 0;
      for (int32_t i = 0; i < len; ++i) sum += y[i] * twiddle_[(static_cast<int64_t>(k) * i) % n];
      sum /= n;
      power[k] = std::norm(sum);
    }
    const MelFilterbank& mel = c_->mel;
    const int32_t channels = mel.channel_count;
    std::vector<double> energy(channels + 1, 0.0), weight_sum(channels + 1, 0.0);
    // Band k's rising weights belong to channel k, its falling weights to
    // channel k - 1 (index shifted by one here; slot 0 is the discarded half).
    for (int32_t k = 0; k < mel.band_count; ++k) {
      for (int32_t j = 0; j < mel.band_weight_count[k]; ++j) {
        const double p = power[mel.band_first_bin[k] + j];
        const int32_t w = mel.band_weight_offset[k] + j;
        energy[k] += p * mel.falling_weight[w];
        weight_sum[k] += mel.falling_weight[w];
        if (k + 1 <= channels) {
          energy[k + 1] += p * mel.rising_weight[w];
          weight_sum[k + 1] += mel.rising_weight[w];
        }
      }
    }
    ReferenceFrame out;
    const double d = c_->spectrum_divisor;
    for (int32_t ch = 0; ch < channels; ++ch) {
      const double root = std::sqrt(energy[ch + 1]);
      const double v = root / d;
      out.v.push_back(v);
      out.feature.push_back(std::log(v) * c_->log_scale);
      const double ds = e_bin_ * std::sqrt(weight_sum[ch + 1]) + 1e-3 * root + 0.5;
      out.dv.push_back(ds / d + 0.5);
    }
    return out;
  }

 private:
  const FrontEndConfig* c_;
  std::vector<std::complex<double>> twiddle_;
  double e_bin_ = 0;
};

struct Pipeline : TestFrontEnd {
  explicit Pipeline(const FrontEndParams& params) : TestFrontEnd(params, kRate) {}

  // Every frame's features (one frame per window: no context).
  std::vector<std::vector<int16_t>> run(const std::vector<int16_t>& samples) {
    std::vector<std::vector<int16_t>> frames;
    std::vector<int16_t> window(config->window_values);
    size_t pushed = 0;
    int64_t index = 0;
    while (true) {
      pushed += agc_push_samples(samples.data() + pushed, static_cast<uint32_t>(samples.size() - pushed),
                                 config, state);
      bool drew = false;
      while (feature_next_window(config, state, window.data(), &index)) {
        EXPECT_EQ(index, static_cast<int64_t>(frames.size()));
        frames.push_back(window);
        drew = true;
      }
      if (pushed == samples.size() && !drew) break;
    }
    return frames;
  }
};

struct Comparison {
  int checked = 0;
};

// Compares every channel with enough energy; returns how many were checked.
Comparison compare(const Pipeline& p, const std::vector<int16_t>& samples,
                   const std::vector<std::vector<int16_t>>& frames, const char* what) {
  Reference ref(p.config);
  Comparison result;
  const int32_t step = p.config->frame_step;
  const int32_t len = p.config->frame_length;
  EXPECT_EQ(frames.size(), (samples.size() - len) / step + 1) << what;
  for (size_t f = 0; f < frames.size(); ++f) {
    ReferenceFrame r = ref.frame(samples.data() + f * step);
    for (int32_t ch = 0; ch < p.config->mel.channel_count; ++ch) {
      if (!(r.v[ch] >= 4.0 * r.dv[ch])) continue;
      const double nats = -std::log(1.0 - r.dv[ch] / r.v[ch]) + 0.0025;
      const double bound = p.config->log_scale * nats + 0.5;
      const double error = std::fabs(frames[f][ch] - r.feature[ch]);
      EXPECT_LE(error, bound) << what << " frame " << f << " channel " << ch << ": integer "
                              << frames[f][ch] << ", reference " << r.feature[ch];
      ++result.checked;
    }
  }
  return result;
}

std::vector<int16_t> tone(double hz, double amplitude, size_t count, double phase = 0.3) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i)
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / kRate + phase)));
  return s;
}

constexpr size_t kSamples = 400 + 23 * 160;  // 24 frames

TEST(FrontEndReference, TonesAcrossTheBand) {
  Pipeline p(reference_params());
  ASSERT_NE(p.state, nullptr);
  // Include the frequency of bin end_bin (7593.75 Hz): the last band reads
  // that bin, so its power must have been computed like any other.
  const double end_bin_hz = p.config->mel.end_bin * 31.25;
  ASSERT_DOUBLE_EQ(end_bin_hz, 7593.75);
  for (double hz : {150.0, 440.0, 1000.0, 2500.0, 4000.0, 6000.0, end_bin_hz}) {
    for (double amplitude : {16000.0, 2000.0}) {
      // Pre-emphasis leaves a 150 Hz tone at 6.5% of its amplitude: at 2000
      // that is quantisation-level energy, so only the loud one is used.
      if (hz < 200.0 && amplitude < 10000.0) continue;
      std::vector<int16_t> s = tone(hz, amplitude, kSamples);
      Pipeline run(reference_params());
      std::vector<std::vector<int16_t>> frames = run.run(s);
      Comparison c = compare(run, s, frames, "tone");
      // At least the channel holding the tone, in every frame.
      EXPECT_GE(c.checked, 24) << hz << " Hz at " << amplitude;
    }
  }
}

TEST(FrontEndReference, ToneAtTheLastBinReachesTheLastChannel) {
  Pipeline p(reference_params());
  ASSERT_NE(p.state, nullptr);
  const MelFilterbank& mel = p.config->mel;
  const int32_t last = mel.band_count - 1;
  // The last band's final bin is end_bin itself (outside [first_bin, end_bin)).
  ASSERT_EQ(mel.band_first_bin[last] + mel.band_weight_count[last] - 1, mel.end_bin);
  std::vector<int16_t> s = tone(mel.end_bin * 31.25, 12000.0, kSamples);
  std::vector<std::vector<int16_t>> frames = p.run(s);
  Reference ref(p.config);
  const int32_t top = mel.channel_count - 1;
  int compared = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    ReferenceFrame r = ref.frame(s.data() + f * 160);
    ASSERT_GE(r.v[top], 4.0 * r.dv[top]);
    const double bound = p.config->log_scale * (-std::log(1.0 - r.dv[top] / r.v[top]) + 0.0025) + 0.5;
    EXPECT_NEAR(frames[f][top], r.feature[top], bound) << "frame " << f;
    ++compared;
  }
  EXPECT_EQ(compared, 24);
}

TEST(FrontEndReference, ChirpAndNoiseLevels) {
  // Linear chirp 100 Hz -> 7800 Hz.
  std::vector<int16_t> chirp(kSamples);
  const double duration = static_cast<double>(kSamples) / kRate;
  for (size_t i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double phase = 2 * M_PI * (100.0 * t + 0.5 * (7700.0 / duration) * t * t);
    chirp[i] = static_cast<int16_t>(std::lround(9000.0 * std::sin(phase)));
  }
  {
    Pipeline p(reference_params());
    ASSERT_NE(p.state, nullptr);
    std::vector<std::vector<int16_t>> frames = p.run(chirp);
    EXPECT_GE(compare(p, chirp, frames, "chirp").checked, 24 * 3);  // a few channels per frame
  }

  // White noise; the peak stays below 16384 so pre-emphasis cannot leave
  // the int16 range of the time buffer.
  std::mt19937 rng(1234);
  for (double sigma : {100.0, 1000.0, 5000.0}) {
    std::normal_distribution<double> normal(0.0, sigma);
    std::vector<int16_t> noise(kSamples);
    for (auto& v : noise) v = static_cast<int16_t>(std::lround(std::clamp(normal(rng), -16000.0, 16000.0)));
    Pipeline p(reference_params());
    ASSERT_NE(p.state, nullptr);
    std::vector<std::vector<int16_t>> frames = p.run(noise);
    Comparison c = compare(p, noise, frames, "noise");
    // Loud noise has enough energy in most channels (pre-emphasis starves
    // the lowest ones); at sigma 100 the spectrum is mostly quantisation.
    if (sigma >= 5000.0) {
      EXPECT_GE(c.checked, 24 * 25) << sigma;
    } else if (sigma >= 1000.0) {
      EXPECT_GE(c.checked, 24 * 8) << sigma;
    }
  }
}

TEST(FrontEndReference, SilenceGivesZeros) {
  Pipeline p(reference_params());
  ASSERT_NE(p.state, nullptr);
  std::vector<int16_t> silence(kSamples, 0);
  std::vector<std::vector<int16_t>> frames = p.run(silence);
  ASSERT_EQ(frames.size(), 24u);
  for (const auto& f : frames)
    for (int16_t v : f) EXPECT_EQ(v, 0);
}

// The FFT error model the bound rests on: rms error per bin of the 16-bit
// transform against the exact scaled DFT stays below 0.5 sqrt(log2 nfft),
// and no bin is off by more than four times that.
TEST(FrontEndReference, FixedPointFftErrorWithinModel) {
  for (int nfft : {256, 512}) {
    size_t length = 0;
    kiss_fftr_alloc(nfft, 0, nullptr, &length);
    std::vector<unsigned char> memory(length);
    kiss_fftr_cfg cfg = kiss_fftr_alloc(nfft, 0, memory.data(), &length);
    ASSERT_NE(cfg, nullptr);
    std::vector<std::complex<double>> twiddle(nfft);
    for (int k = 0; k < nfft; ++k) twiddle[k] = std::polar(1.0, -2.0 * M_PI * k / nfft);
    std::mt19937 rng(99);
    const double sigma_model = 0.5 * std::sqrt(std::log2(static_cast<double>(nfft)));
    double sum_squares = 0, worst = 0;
    int count = 0;
    for (int trial = 0; trial < 12; ++trial) {
      std::normal_distribution<double> normal(0.0, trial % 2 ? 5000.0 : 500.0);
      std::vector<kiss_fft_scalar> x(nfft);
      for (auto& v : x) v = static_cast<kiss_fft_scalar>(std::lround(std::clamp(normal(rng), -32768.0, 32767.0)));
      std::vector<kiss_fft_cpx> out(nfft / 2 + 1);
      kiss_fftr(cfg, x.data(), out.data());
      for (int k = 0; k <= nfft / 2; ++k) {
        std::complex<double> sum = 0;
        for (int i = 0; i < nfft; ++i) sum += static_cast<double>(x[i]) * twiddle[(k * i) % nfft];
        sum /= nfft;
        const double e = std::abs(std::complex<double>(out[k].r, out[k].i) - sum);
        sum_squares += e * e;
        worst = std::max(worst, e);
        ++count;
      }
    }
    EXPECT_LE(std::sqrt(sum_squares / count), sigma_model) << nfft;
    EXPECT_LE(worst, 4 * sigma_model) << nfft;
  }
}

}  // namespace
