// The stages of one feature frame, in the order feature_next_window runs
// them: pre-emphasis and window, (the FFT), bin powers, mel filterbank,
// rounded root, noise floor, logarithm.
//
// Internal to the front end: dsp/features.cpp fuses them into one pass per
// frame, and tests call them one at a time with a few integers. They are
// inline over plain arrays and integers so that the fused loop compiles to
// the same code as if they were written out in place.
#ifndef EARSHOT_DSP_FEATURE_STAGES_H
#define EARSHOT_DSP_FEATURE_STAGES_H

#include <stdint.h>
#include <string.h>

#include "dsp/features.h"
#include "dsp/front_end_config.h"

// Pre-emphasis and window of one sample pair, Q12. Division truncates
// toward zero; the result keeps its low 16 bits (no saturation).
inline int16_t feature_emphasise(int32_t sample, int32_t previous, int32_t weight, int32_t preemph) {
  const int32_t t = (4096 * sample - preemph * previous) / 4096;
  return static_cast<int16_t>((t * weight) / 4096);
}

// Pre-emphasis and Q12 window of the n >= 1 samples x into time[0 .. n-1].
// The first sample has no predecessor in the frame: it is scaled by
// first_gain = 1 - p instead. The rest go in blocks of 8 so the compiler
// can vectorise the body without a run-time trip-count or alias check.
inline void feature_emphasise_frame(const int16_t* __restrict x, const int16_t* __restrict window,
                                    int16_t* __restrict time, int32_t n, int32_t first_gain_q12,
                                    int32_t preemph_q12) {
  const int32_t t0 = (first_gain_q12 * static_cast<int32_t>(x[0])) / 4096;
  time[0] = static_cast<int16_t>((t0 * window[0]) / 4096);
  int32_t i = 1;
  for (; i + 8 <= n; i += 8)
    for (int32_t j = 0; j < 8; ++j)
      time[i + j] = feature_emphasise(x[i + j], x[i + j - 1], window[i + j], preemph_q12);
  for (; i < n; ++i) time[i] = feature_emphasise(x[i], x[i - 1], window[i], preemph_q12);
}

// re^2 + im^2 of the FFT bins [first, end) as uint32, each written over its
// own (re, im) pair of freq.
inline void feature_bin_powers(int16_t* __restrict freq, int32_t first, int32_t end) {
  int32_t b = first;
  for (; b + 8 <= end; b += 8) {
    uint32_t power[8];
    for (int32_t j = 0; j < 8; ++j) {
      const int32_t re = freq[2 * (b + j)];
      const int32_t im = freq[2 * (b + j) + 1];
      power[j] = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
    }
    memcpy(freq + 2 * b, power, sizeof power);
  }
  for (; b < end; ++b) {
    const int32_t re = freq[2 * b];
    const int32_t im = freq[2 * b + 1];
    const uint32_t power = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
    memcpy(freq + 2 * b, &power, sizeof power);
  }
}

// Triangular filterbank over the powers left by feature_bin_powers: band k's
// falling weights finish channel k - 1 and its rising weights start channel
// k. energy[-1 .. C-1] are written; band 0 finishes the discarded half
// channel in energy[-1], so the caller provides that slot.
inline void feature_filterbank(const MelFilterbank& mel, const int16_t* powers, int64_t* energy) {
  int64_t current = 0;
  for (int32_t k = 0; k < mel.band_count; ++k) {
    const int16_t* power_slot = powers + 2 * mel.band_first_bin[k];
    const int16_t* falling = mel.falling_weight + mel.band_weight_offset[k];
    const int16_t* rising = mel.rising_weight + mel.band_weight_offset[k];
    const int32_t count = mel.band_weight_count[k];
    int64_t next = 0;
    for (int32_t j = 0; j < count; ++j) {
      uint32_t p;
      memcpy(&p, power_slot + 2 * j, sizeof p);
      const int64_t power = p;
      current += power * falling[j];
      next += power * rising[j];
    }
    energy[k - 1] = current;
    current = next;
  }
}

// Rounded roots of `members` (1 .. 4) channel energies; roots[j] for j at
// or past members is 0. Weights are never negative, so neither is an
// energy; a negative one is taken as 0 rather than rooted as a wrapped value.
inline void feature_roots4(const int64_t* energy, int32_t members, uint32_t roots[4]) {
  uint64_t e[4] = {0, 0, 0, 0};
  for (int32_t j = 0; j < members; ++j) e[j] = energy[j] > 0 ? static_cast<uint64_t>(energy[j]) : 0u;
  isqrt_round64_x4(e, roots);
}

// Noise floor of one channel with root m, all unsigned: the tracker s moves
// to (rate x m + keep x s) >> 14; the result is m - s, but never below
// (m x floor) >> 14 (which a floor factor above 1.0 can take past 32 bits).
// When s rises above m the difference is 0 and, with `reset`, the tracker
// drops to m.
inline uint64_t feature_noise_floor(uint32_t m, uint32_t* tracker, const NoiseFloorConfig& noise) {
  const uint64_t rate = static_cast<uint32_t>(noise.rate_q14);
  const uint64_t keep = static_cast<uint32_t>(noise.keep_q14);
  const uint64_t floor_factor = static_cast<uint32_t>(noise.floor_q14);
  uint32_t floor_level = static_cast<uint32_t>((rate * m + keep * *tracker) >> 14);
  uint32_t above;
  if (floor_level <= m) {
    above = m - floor_level;
  } else {
    above = 0;
    if (noise.reset) floor_level = m;
  }
  *tracker = floor_level;
  const uint64_t least = (static_cast<uint64_t>(m) * floor_factor) >> 14;
  return above > least ? above : least;
}

// The feature of one channel level: the level divided by spectrum_divisor
// and rounded (shifts for 8 and 16), then 0 below 2, else ln(v) x scale
// rounded and clamped to 32767.
inline int16_t feature_log(uint64_t level, uint32_t divisor, uint32_t scale, const int32_t* table) {
  uint64_t v;
  if (divisor == 8)
    v = (level + 4) >> 3;
  else if (divisor == 16)
    v = (level + 8) >> 4;
  else
    v = (level + divisor / 2) / divisor;
  if (v < 2) return 0;
  const uint32_t log_value = int_log_scaled(static_cast<uint32_t>(v), scale, table);
  return static_cast<int16_t>(log_value < 32767u ? log_value : 32767u);
}

#endif
