// Front-end configuration: the one place where the front end uses floating
// point. Everything here runs once, when a model is loaded; the feature front
// end and the gain control then work on the integer tables alone.
//
// Precision matters: the tables must come out the same on every platform, so
// each step rounds to single precision exactly where the run-time tables were
// defined to (the window's angle step and values, the mel scale, the band
// edges, the noise-floor complement), and keeps double or extended precision
// elsewhere.
//
// Limits. Parameters that would make the run-time code read, write or divide
// unsafely are rejected (null result) instead of being built:
//   - sample rates outside 1 .. kMaxSampleRate Hz;
//   - frames shorter than 2 samples (the real FFT needs an even size of at
//     least 2) or longer than kMaxFftSize samples (bin numbers must fit the
//     int16 band tables);
//   - a frame step of 0 samples, or longer than the frame (the sample FIFO
//     would then be consumed past what it holds);
//   - frame_skip 0, or larger than the window's frame count (a window advance
//     longer than the window would consume frames never held);
//   - no mel channel, or a window ((left + 1 + right) x channels values) above
//     kMaxWindowValues;
//   - non-finite parameters, pre-emphasis whose Q12 forms leave int16, a
//     negative low edge, a high edge not above the low edge;
//   - noise-floor factors whose Q14 forms leave int32;
//   - gain-control settings: see agc_config_derive.
// A high edge above the Nyquist frequency is accepted: the bands simply stop
// at the last real bin (bins above it are empty bands) and end_bin is capped
// at the bin count.
#include "dsp/front_end_config.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kMaxSampleRate = 384000;
constexpr int64_t kMaxFftSize = 32768;           // bins <= 16385: fits int16 tables
constexpr uint64_t kMaxWindowValues = 1u << 20;  // int16 values per stacked window
constexpr uint64_t kMaxLookaheadSeconds = 10;

// Truncates toward zero into int32; false when the value is not finite or out
// of range (the conversion itself would be undefined then).
bool truncate_to_int32(double value, int32_t* out) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// floor(value + 0.5) into int16; false outside the int16 range.
bool round_to_int16(double value, int16_t* out) {
  const double r = floor(value + 0.5);
  if (!(r >= -32768.0 && r <= 32767.0)) return false;
  *out = static_cast<int16_t>(r);
  return true;
}

// Samples in `ms` milliseconds: the integer product is exact, 0.001 is the
// single-precision constant, and the sum is formed in extended precision.
// -1 when the result does not fit an int32.
int64_t samples_for_ms(int32_t sample_rate, uint32_t ms) {
  const uint64_t product = static_cast<uint64_t>(sample_rate) * ms;  // < 2^51
  const long double v =
      static_cast<long double>(product) * static_cast<long double>(0.001f) + 0.5L;
  if (!(v < 2147483648.0L)) return -1;
  return static_cast<int64_t>(v);
}

// 1127 ln(1 + f/700): the quotient in single precision, the logarithm in
// double precision, the result rounded to single precision.
float mel_of(float hz) {
  const float q = hz / 700.0f;
  return static_cast<float>(1127.0 * log(1.0 + static_cast<double>(q)));
}

bool finite(float v) { return isfinite(v) != 0; }

}  // namespace

void hann_window_build(int32_t n, int16_t* window) {
  if (n <= 0 || !window) return;
  // The angle step is rounded to single precision; the product and cosine
  // are not, and each value is rounded to single precision before scaling.
  const float theta = static_cast<float>(2.0 * kPi / n);
  for (int32_t i = 0; i < n; ++i) {
    const float h = static_cast<float>(0.5 - 0.5 * cos((i + 0.5) * static_cast<double>(theta)));
    window[i] = static_cast<int16_t>(floor(static_cast<double>(h) * 4096.0 + 0.5));
  }
}

void log_table_build(int32_t* table) {
  if (!table) return;
  // Q16 gap between log2(1 + x) and its chord x, at x = i / 128.
  const double ln2 = log(2.0);
  for (int32_t i = 0; i < LOG_TABLE_LENGTH; ++i) {
    const double x = i / 128.0;
    table[i] = static_cast<int32_t>((log(1.0 + x) / ln2 - x) * 65536.0 + 0.5);
  }
}

int32_t mel_filterbank_build(int32_t bins, int32_t sample_rate, const FilterbankParams* params,
                             MelFilterbank* mel, Arena* arena) {
  if (!params || !mel || !arena) return 0;
  if (bins < 2 || bins > kMaxFftSize / 2 + 1 || sample_rate <= 0) return 0;
  const uint32_t channels = params->channel_count;
  if (channels == 0 || channels > kMaxWindowValues) return 0;
  const float low_hz = params->low_hz;
  const float high_hz = params->high_hz;
  if (!finite(low_hz) || !finite(high_hz) || low_hz < 0.0f || !(high_hz > low_hz)) return 0;

  const int32_t c = static_cast<int32_t>(channels);
  const int32_t band_count = c + 1;

  float* edge = static_cast<float*>(malloc(sizeof(float) * band_count));
  int32_t* start = static_cast<int32_t*>(malloc(sizeof(int32_t) * band_count));
  int32_t* count = static_cast<int32_t*>(malloc(sizeof(int32_t) * band_count));
  int32_t ok = 0;
  do {
    if (!edge || !start || !count) break;

    const float mel_low = mel_of(low_hz);
    const float mel_high = mel_of(high_hz);
    const float spacing = (mel_high - mel_low) / static_cast<float>(band_count);
    for (int32_t k = 0; k < band_count; ++k)
      edge[k] = static_cast<float>(k + 1) * spacing + mel_low;

    // bins - 1 is a power of two, so this is exact in either precision.
    const float bin_hz = static_cast<float>((sample_rate * 0.5) / (bins - 1));
    // Both limits are capped at the bin count: nothing past the Nyquist bin
    // exists in the spectrum.
    double first = static_cast<double>(low_hz / bin_hz) + 1.5;
    double end = static_cast<double>(high_hz / bin_hz) + 0.5;
    if (!(first < bins)) first = bins;
    if (!(end < bins)) end = bins;
    mel->first_bin = static_cast<int32_t>(first);
    mel->end_bin = static_cast<int32_t>(end);

    // Walk the bins once, giving each band the bins up to its upper edge. An
    // empty band gets a count of 1 at bin 0 pointing at weight 0, which the
    // first empty band reserves as a shared zero weight.
    int32_t b = mel->first_bin;
    int32_t total = 0;
    bool had_empty = false;
    for (int32_t k = 0; k < band_count; ++k) {
      const int32_t s = b;
      while (b < bins && edge[k] >= mel_of(static_cast<float>(b) * bin_hz)) ++b;
      start[k] = s;
      count[k] = b - s;
      if (count[k] == 0 && !had_empty) {
        had_empty = true;
        total += 1;
      }
      total += count[k];
    }

    int16_t* band_first_bin = nullptr;
    int16_t* band_weight_offset = nullptr;
    int16_t* band_weight_count = nullptr;
    int16_t* falling = nullptr;
    int16_t* rising = nullptr;
    if (!arena_alloc_array_of(0, band_count, 8, 16, &band_first_bin, arena) ||
        !arena_alloc_array_of(0, band_count, 8, 16, &band_weight_offset, arena) ||
        !arena_alloc_array_of(0, band_count, 8, 16, &band_weight_count, arena) ||
        !arena_alloc_array_of(0, static_cast<uint32_t>(total), 8, 16, &falling, arena) ||
        !arena_alloc_array_of(0, static_cast<uint32_t>(total), 8, 16, &rising, arena))
      break;

    // Offsets: weight 0 is the shared zero only when some band is empty.
    int32_t offset = had_empty ? 1 : 0;
    for (int32_t k = 0; k < band_count; ++k) {
      if (count[k] == 0) {
        band_first_bin[k] = 0;
        band_weight_offset[k] = 0;
        band_weight_count[k] = 1;
        continue;
      }
      band_first_bin[k] = static_cast<int16_t>(start[k]);
      band_weight_offset[k] = static_cast<int16_t>(offset);
      band_weight_count[k] = static_cast<int16_t>(count[k]);

      const float upper = edge[k];
      const float lower = k == 0 ? mel_low : edge[k - 1];
      const float width = upper - lower;
      for (int32_t j = 0; j < count[k]; ++j) {
        const float m = mel_of(static_cast<float>(start[k] + j) * bin_hz);
        // r runs from 1 at the lower edge to 0 at the upper edge. Every bin of
        // a band lies between its edges, so the clamp only guards against a
        // zero-width band produced by rounding.
        float r = width > 0.0f ? (upper - m) / width : 0.0f;
        if (!(r >= 0.0f)) r = 0.0f;
        if (r > 1.0f) r = 1.0f;
        falling[offset + j] = static_cast<int16_t>(static_cast<int32_t>(r * 4096.0f));
        rising[offset + j] = static_cast<int16_t>(static_cast<int32_t>((1.0f - r) * 4096.0f));
      }
      offset += count[k];
    }

    mel->channel_count = c;
    mel->band_count = band_count;
    mel->band_first_bin = band_first_bin;
    mel->band_weight_offset = band_weight_offset;
    mel->band_weight_count = band_weight_count;
    mel->weight_total = total;
    mel->falling_weight = falling;
    mel->rising_weight = rising;
    ok = 1;
  } while (false);

  free(edge);
  free(start);
  free(count);
  return ok;
}

// Rejected: a look-ahead of 0 samples (always); non-finite gain caps or caps
// whose Q9 form leaves 0 .. INT32_MAX; look-ahead products that do not fit
// 32 bits or a look-ahead above kMaxLookaheadSeconds of audio; update periods
// whose millisecond product would wrap 32 bits. When the gain control is
// enabled, also an update period of 0 samples, an overlap level divisor of 0
// and a block length of 0 samples (each would be a division by zero). A
// disabled gain control never divides by those, so they are accepted then.
int32_t agc_config_derive(const GainControlParams* params, int32_t sample_rate, AgcConfig* config) {
  if (!params || !config || sample_rate <= 0) return 0;
  memset(config, 0, sizeof(*config));

  int32_t max_gain_q9 = 0;
  int32_t max_gain_overlap_q9 = 0;
  if (!truncate_to_int32(static_cast<double>(params->max_gain * 512.0f), &max_gain_q9) ||
      !truncate_to_int32(static_cast<double>(params->max_gain_overlap * 512.0f),
                         &max_gain_overlap_q9) ||
      max_gain_q9 < 0 || max_gain_overlap_q9 < 0)
    return 0;

  // Look-ahead: single-precision product, truncated, then unsigned division.
  const float lookahead_product = static_cast<float>(sample_rate) * params->lookahead_ms;
  if (!(lookahead_product >= 0.0f && lookahead_product < 4294967296.0f)) return 0;
  uint64_t lookahead = static_cast<uint32_t>(lookahead_product) / 1000u;

  const uint64_t update_product = static_cast<uint64_t>(params->update_ms) * sample_rate;
  if (update_product > UINT32_MAX) return 0;
  const uint64_t update_period = update_product / 1000u;

  const uint32_t block_length = static_cast<uint32_t>(sample_rate) / 10u;

  if (lookahead == 0) return 0;
  if (params->enabled) {
    if (update_period == 0 || params->overlap_level_divisor == 0 || block_length == 0) return 0;
    // The delay line is consumed in whole update periods.
    lookahead = (lookahead + update_period - 1) / update_period * update_period;
  }
  if (lookahead > kMaxLookaheadSeconds * static_cast<uint64_t>(sample_rate)) return 0;

  config->block_length = block_length;
  config->max_gain_q9 = max_gain_q9;
  config->max_gain_overlap_q9 = max_gain_overlap_q9;
  config->overlap_level_divisor = params->overlap_level_divisor;
  config->enabled = params->enabled;
  config->lookahead = static_cast<uint32_t>(lookahead);
  config->update_period = static_cast<uint32_t>(update_period);
  return 1;
}

FrontEndParams front_end_params_default(void) {
  FrontEndParams p{};
  p.frame_step_ms = 10;
  p.frame_length_ms = 25;
  p.preemphasis = 0.97f;
  p.left_context = 0;
  p.right_context = 0;
  p.frame_skip = 1;
  p.mel.filterbank_word_1 = 12;
  p.mel.channel_count = 40;
  p.mel.low_hz = 20.0f;
  p.mel.high_hz = 7600.0f;
  p.mel.log_scale = 1000;
  p.noise.rate = 0.04f;
  p.noise.floor = 0.05f;
  p.noise.reset = 0;
  p.agc.enabled = 0;
  p.agc.max_gain = 30.0f;
  p.agc.max_gain_overlap = 10.0f;
  p.agc.overlap_level_divisor = 10;
  p.agc.lookahead_ms = 100.0f;
  p.agc.update_ms = 10;
  return p;
}

FrontEndConfig* feature_config_derive(const FrontEndParams* params, int32_t sample_rate,
                                      FrontEndConfig* dest, Arena* arena) {
  if (!params || !arena) return nullptr;
  if (sample_rate <= 0 || sample_rate > kMaxSampleRate) return nullptr;
  if (params->frame_length_ms > INT32_MAX || params->frame_step_ms > INT32_MAX) return nullptr;

  // Frame sizes.
  const int64_t frame_length = samples_for_ms(sample_rate, params->frame_length_ms);
  const int64_t frame_step = samples_for_ms(sample_rate, params->frame_step_ms);
  if (frame_length < 2 || frame_length > kMaxFftSize) return nullptr;
  if (frame_step < 1 || frame_step > frame_length) return nullptr;

  // Window geometry.
  const uint64_t frames = static_cast<uint64_t>(params->left_context) + 1u + params->right_context;
  const uint64_t channels = params->mel.channel_count;
  // Each factor is checked first so that the product cannot wrap.
  if (channels == 0 || channels > kMaxWindowValues || frames > kMaxWindowValues ||
      frames * channels > kMaxWindowValues)
    return nullptr;
  if (params->frame_skip == 0 || params->frame_skip > frames) return nullptr;

  // Pre-emphasis in Q12; its complement is formed in single precision.
  int16_t preemph_q12 = 0;
  int16_t first_gain_q12 = 0;
  const float p = params->preemphasis;
  if (!finite(p) || !round_to_int16(static_cast<double>(p * 4096.0f), &preemph_q12) ||
      !round_to_int16(static_cast<double>((1.0f - p) * 4096.0f), &first_gain_q12))
    return nullptr;

  // Noise-floor coefficients in Q14; the complement's ceiling is taken in
  // single precision.
  NoiseFloorConfig noise;
  const float a = params->noise.rate;
  const float b = params->noise.floor;
  if (!finite(a) || !finite(b) ||
      !truncate_to_int32(static_cast<double>(a * 16384.0f), &noise.rate_q14) ||
      !truncate_to_int32(static_cast<double>(ceilf((1.0f - a) * 16384.0f)), &noise.keep_q14) ||
      !truncate_to_int32(static_cast<double>(b * 16384.0f), &noise.floor_q14))
    return nullptr;
  noise.reset = static_cast<int32_t>(params->noise.reset);

  AgcConfig agc;
  if (!agc_config_derive(&params->agc, sample_rate, &agc)) return nullptr;

  FrontEndConfig* config = dest;
  if (!config) {
    config = static_cast<FrontEndConfig*>(arena_alloc(arena, 16, sizeof(FrontEndConfig), 1));
    if (!config) return nullptr;
  } else {
    memset(config, 0, sizeof(*config));
  }

  const int32_t n = static_cast<int32_t>(frame_length);
  config->frame_length = n;
  config->frame_step = static_cast<int32_t>(frame_step);
  config->frame_step_ms = static_cast<int32_t>(params->frame_step_ms);

  int16_t* window = nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(n), 8, 16, &window, arena)) return nullptr;
  hann_window_build(n, window);
  config->window = window;
  config->preemph_q12 = preemph_q12;
  config->first_gain_q12 = first_gain_q12;

  int32_t fft_size = 1;
  while (fft_size < n) fft_size *= 2;
  config->fft_size = fft_size;
  const int32_t bins = fft_size / 2 + 1;

  log_table_build(config->log_table);
  config->log_table_length = LOG_TABLE_LENGTH;

  config->spectrum_divisor = fft_size < 4096 ? 4096 / fft_size : fft_size >> 12;

  config->log_scale = static_cast<int32_t>(params->mel.log_scale);
  if (!mel_filterbank_build(bins, sample_rate, &params->mel, &config->mel, arena)) return nullptr;

  config->left_context = static_cast<int32_t>(params->left_context);
  config->right_context = static_cast<int32_t>(params->right_context);
  config->frame_skip = static_cast<int32_t>(params->frame_skip);
  config->window_values = static_cast<int32_t>(frames * channels);

  config->noise = noise;
  config->agc = agc;
  config->sample_rate = sample_rate;
  return config;
}
