// Automatic gain control with look-ahead, feeding the front end's sample FIFO.
//
// Samples pass through a delay line of `lookahead` samples: while a delayed
// sample is scaled and written out, the sample arriving now is measured, so
// the clip guard can lower the gain before a loud onset reaches the output.
// The target gain comes from two running clusters of 100 ms block peaks, a
// loud one (speech) and a quiet one (background).
//
// Arithmetic that the fixed widths could overflow for extreme settings
// (products of gains, peaks and periods) is carried in 64 bits; for every
// setting the configuration produces the results are the same as in 32 bits.
#include <stddef.h>
#include <string.h>

#include "dsp/features.h"

namespace {

constexpr int64_t kClipLimit = 1 << 24;  // Q9 gain x magnitude at full scale: 512 x 32768
constexpr uint32_t kInitialVariance = 1073741;
constexpr uint32_t kVarianceCeiling = 1u << 28;

inline int16_t sat16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// Moves one cluster toward the block peak: rate 1 for a clear member, 3 for
// an ambiguous one (a third of the weight).
void cluster_update(uint32_t peak, uint32_t rate, int32_t* mean, uint32_t* var) {
  const uint32_t w = 256u / rate;
  const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(peak - static_cast<uint32_t>(*mean)));
  const uint32_t d2 = static_cast<uint32_t>(static_cast<int32_t>(d) * d);
  *var = d2 / 3u + 2u * (*var / 3u);
  *mean = static_cast<int32_t>(((512u - w) * static_cast<uint32_t>(*mean) + w * peak) >> 9);
}

uint32_t squared_distance(uint32_t peak, int32_t mean) {
  const int64_t d = static_cast<int64_t>(peak) - mean;
  return static_cast<uint32_t>(d * d);
}

// Once per block of block_length samples: fold the block's peak into a
// cluster and derive a new target gain from the cluster levels.
void block_end(const AgcConfig* cfg, AgcState* a) {
  const uint32_t peak = a->block_peak;
  if (!a->initialised && peak * 200u > 32768u) {
    a->loud_mean = static_cast<int32_t>(peak);
    a->quiet_mean = static_cast<int32_t>(peak);
    a->loud_var = peak * peak;
    a->quiet_var = peak * peak;
    a->initialised = 1;
  }
  if (peak != 0) {
    if (static_cast<int32_t>(peak) > a->loud_mean) {
      cluster_update(peak, 1, &a->loud_mean, &a->loud_var);
    } else if (static_cast<int32_t>(peak) < a->quiet_mean) {
      cluster_update(peak, 1, &a->quiet_mean, &a->quiet_var);
    } else {
      // Variances never reach 0 here (the growth step below keeps them at
      // least 1), but a zero divisor would be undefined, so guard it.
      const uint32_t loud_score =
          squared_distance(peak, a->loud_mean) / (a->loud_var ? a->loud_var : 1u);
      const uint32_t quiet_score =
          squared_distance(peak, a->quiet_mean) / (a->quiet_var ? a->quiet_var : 1u);
      if (loud_score < quiet_score)
        cluster_update(peak, 3, &a->loud_mean, &a->loud_var);
      else
        cluster_update(peak, 3, &a->quiet_mean, &a->quiet_var);
    }

    const uint32_t half_sum = (a->quiet_var >> 1) + (a->loud_var >> 1);
    const uint32_t growth = (half_sum >> 5) > 1u ? (half_sum >> 5) : 1u;
    if (a->loud_var < kVarianceCeiling) a->loud_var += growth;
    if (a->quiet_var < kVarianceCeiling) a->quiet_var += growth;

    const int64_t loud_spread = isqrt_round32(a->loud_var) & 0xFFFFu;
    const int64_t quiet_spread = isqrt_round32(a->quiet_var) & 0xFFFFu;
    const int64_t loud_low = a->loud_mean - loud_spread;
    const int64_t loud_high = a->loud_mean + loud_spread;
    const int64_t quiet_high = a->quiet_mean + quiet_spread;

    int64_t gain;
    int64_t cap;
    if (loud_low < quiet_high) {
      // Overlapping clusters: no clear speech level; aim the lower of the two
      // upper levels at full scale / divisor. A divisor of 0 would divide by
      // zero; it is taken as 1 (aim at full scale, the most a level can take).
      const int64_t level = loud_high < quiet_high ? loud_high : quiet_high;
      const int64_t divisor = cfg->overlap_level_divisor ? cfg->overlap_level_divisor : 1;
      cap = cfg->max_gain_overlap_q9;
      gain = level > 0 ? kClipLimit / (level * divisor) : cap;
    } else {
      // Separated: the loud cluster's upper level goes to 0.8 of full scale.
      cap = cfg->max_gain_q9;
      gain = loud_high > 0 ? (4 * (kClipLimit / loud_high)) / 5 : cap;
    }
    int64_t target = gain < cap ? gain : cap;
    if (target < 512)
      target = 512;
    else if (target * peak > kClipLimit)
      target = kClipLimit / peak;
    a->target_gain = static_cast<uint32_t>(target);
    a->clipping = static_cast<int64_t>(a->gain) * peak > kClipLimit ? 1u : 0u;
  }
  a->block_count = 0;
  a->block_peak = 0;
}

// Clip guard for a look-ahead magnitude: if it would clip at the current
// gain once it is output, lower the target so that it would not.
inline void clip_guard(AgcState* a, uint32_t magnitude) {
  if (static_cast<int64_t>(a->gain) * magnitude > kClipLimit) {
    a->clipping = 1;
    const uint32_t safe = (4u * (static_cast<uint32_t>(kClipLimit) / magnitude)) / 5u;
    if (safe < a->target_gain) a->target_gain = safe;
  }
}

inline int16_t scaled(int16_t sample, int32_t gain) {
  const int32_t v = (sample * gain) >> 9;
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// Applies the gain to n delayed samples. Blocks of 8 let the compiler
// vectorise without run-time checks.
void scale_samples(int16_t* __restrict work, uint32_t n, int32_t gain) {
  if (gain <= -65536 || gain > 65535) {
    for (uint32_t i = 0; i < n; ++i) work[i] = sat16((static_cast<int64_t>(work[i]) * gain) >> 9);
    return;
  }
  // |gain| <= 65535, so |sample x gain| < 2^31: 32-bit products are exact.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int16_t* block = work + i;
    for (int j = 0; j < 8; ++j) block[j] = scaled(block[j], gain);
  }
  for (; i < n; ++i) work[i] = scaled(work[i], gain);
}

inline uint32_t magnitude_of(int16_t v) {
  const int32_t w = v;
  return static_cast<uint32_t>(w < 0 ? -w : w);
}

uint32_t peak_magnitude(const int16_t* __restrict samples, uint32_t n) {
  size_t i = 0;
  uint32_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (; i + 8 <= n; i += 8) {
    const int16_t* block = samples + i;
    for (int j = 0; j < 8; ++j) {
      const uint32_t m = magnitude_of(block[j]);
      lanes[j] = m > lanes[j] ? m : lanes[j];
    }
  }
  uint32_t peak = 0;
  for (uint32_t j = 0; j < 8; ++j) peak = lanes[j] > peak ? lanes[j] : peak;
  for (; i < n; ++i) {
    const uint32_t m = magnitude_of(samples[i]);
    peak = m > peak ? m : peak;
  }
  return peak;
}

// Scales k delayed samples in work[] while measuring the k new samples that
// follow them by `lookahead`. Per sample: measure, then on an update sample
// (every update_period) end the block when it is complete, guard against
// clipping, move the gain, and scale. Between update samples the gain is
// constant, so such runs are handled in bulk: the guard's effect of a run is
// that of its largest magnitude (the lowered target falls as the magnitude
// grows), and the gain scales the whole run.
void process_chunk(const AgcConfig* cfg, AgcState* a, const int16_t* fresh, int16_t* work,
                   uint32_t k) {
  const uint32_t block_length = cfg->block_length;
  const uint32_t update_period = cfg->update_period;
  // block_count only matters up to block_length; stopping just past it keeps
  // it from ever overflowing when block ends are never reached.
  const int64_t count_limit = static_cast<int64_t>(block_length) + 1;
  uint32_t i = 0;
  while (i < k) {
    // Plain samples before the next update sample.
    const uint32_t until = a->period_pos + 1 < update_period ? update_period - a->period_pos - 1 : 0;
    const uint32_t run = k - i < until ? k - i : until;
    if (run > 0) {
      const uint32_t peak = peak_magnitude(fresh + i, run);
      if (peak > a->block_peak) a->block_peak = static_cast<uint16_t>(peak);
      a->period_pos += run;
      const int64_t count = static_cast<int64_t>(a->block_count) + run;
      a->block_count = static_cast<int32_t>(count < count_limit ? count : count_limit);
      if (peak != 0) clip_guard(a, peak);
      scale_samples(work + i, run, a->gain);
      i += run;
      if (i == k) break;
    }

    // The update sample.
    const int32_t sample = fresh[i];
    const uint32_t magnitude = static_cast<uint16_t>(sample < 0 ? -sample : sample);
    if (magnitude > a->block_peak) a->block_peak = static_cast<uint16_t>(magnitude);
    a->period_pos += 1;
    if (a->block_count < count_limit) a->block_count += 1;
    if (static_cast<uint32_t>(a->block_count) == block_length) block_end(cfg, a);
    if (magnitude != 0) clip_guard(a, magnitude);
    a->period_pos = 0;
    if (block_length != 0) {
      const int64_t step = (static_cast<int64_t>(a->target_gain) - a->gain) * update_period *
                           (a->clipping ? 5 : 1) / static_cast<int64_t>(block_length);
      int64_t gain = a->gain + step;
      if (gain > INT32_MAX) gain = INT32_MAX;
      if (gain < INT32_MIN) gain = INT32_MIN;
      a->gain = static_cast<int32_t>(gain);
    }
    work[i] = sat16((static_cast<int64_t>(work[i]) * a->gain) >> 9);
    i += 1;
  }
}

}  // namespace

void agc_state_reset(const AgcConfig* config, AgcState* agc) {
  agc->loud_mean = 0;
  agc->loud_var = kInitialVariance;
  agc->quiet_mean = 0;
  agc->quiet_var = kInitialVariance;
  agc->target_gain = 512;
  agc->gain = 512;
  agc->clipping = 0;
  agc->block_peak = 0;
  agc->initialised = 0;
  agc->block_count = 0;
  agc->period_pos = 0;
  if (agc->delay) {
    SampleFifo* d = agc->delay;
    d->read_index = 0;
    d->write_index = 0;
    d->empty = 1;
    memset(d->data, 0, d->storage_count * sizeof(int16_t));
    // The work buffer was sized with the delay line.
    memset(agc->work, 0, d->capacity * sizeof(int16_t));
    agc->chunk = d->capacity;
  } else {
    agc->chunk = config ? config->lookahead : 0;
  }
}

uint32_t agc_push_samples(const int16_t* samples, uint32_t count, const FrontEndConfig* config,
                          FeatureState* state) {
  SampleFifo* out = &state->samples;
  const uint32_t room = out->capacity - fifo_fill(out);
  const uint32_t n = count < room ? count : room;
  if (n == 0) return 0;

  AgcState* a = &state->agc;
  SampleFifo* delay = a->delay;
  if (!config->agc.enabled || !delay || a->chunk == 0) {
    fifo_push_mirrored(out, samples, n);
    return n;
  }

  if (fifo_fill(delay) == 0) {
    // First use after a reset: advancing the write index by the whole
    // capacity turns the zeroed storage into `lookahead` samples of leading
    // silence (the index itself comes back to where it was).
    delay->empty = 0;
  }

  uint32_t done = 0;
  while (done < n) {
    const uint32_t k = n - done < a->chunk ? n - done : a->chunk;
    fifo_pop(delay, a->work, k);
    fifo_push(delay, samples + done, k);
    process_chunk(&config->agc, a, samples + done, a->work, k);
    fifo_push_mirrored(out, a->work, k);
    done += k;
  }
  return n;
}
