// Front-end configuration: the integer tables the feature front end and the
// gain control run on, derived once from the model's FrontEndParams and the
// sample rate. All floating point of the front end happens here.
#ifndef EARSHOT_DSP_FRONT_END_CONFIG_H
#define EARSHOT_DSP_FRONT_END_CONFIG_H

#include <stdint.h>

#include "dsp/front_end_params.h"
#include "model/arena.h"

enum { LOG_TABLE_LENGTH = 129 };

struct MelFilterbank {
  int32_t channel_count;         // C
  int32_t band_count;            // C + 1
  int16_t* band_first_bin;       // [C+1]
  int16_t* band_weight_offset;   // [C+1]
  int16_t* band_weight_count;    // [C+1]
  int32_t weight_total;
  int16_t* falling_weight;       // [weight_total], Q12
  int16_t* rising_weight;        // [weight_total], Q12
  int32_t first_bin;             // first bin whose power is computed
  int32_t end_bin;               // one past the last such bin
};

struct NoiseFloorConfig {
  int32_t rate_q14;
  int32_t keep_q14;
  int32_t floor_q14;
  int32_t reset;
};

struct AgcConfig {
  uint32_t block_length;          // sample_rate / 10
  int32_t max_gain_q9;
  int32_t max_gain_overlap_q9;
  uint16_t overlap_level_divisor;
  uint32_t enabled;
  uint32_t lookahead;             // samples of look-ahead delay
  uint32_t update_period;         // samples between gain updates
};

struct FrontEndConfig {
  int32_t frame_length;    // N samples
  int32_t frame_step;
  int32_t frame_step_ms;
  int32_t fft_size;
  int16_t* window;         // [N], Q12 Hann
  int16_t preemph_q12;
  int16_t first_gain_q12;  // (1 - p) in Q12, for the first sample of a frame
  int32_t left_context;
  int32_t right_context;
  int32_t frame_skip;
  int32_t window_values;   // (left + 1 + right) * C
  MelFilterbank mel;
  int32_t log_scale;
  int32_t spectrum_divisor;
  int32_t log_table[LOG_TABLE_LENGTH];
  int32_t log_table_length;
  NoiseFloorConfig noise;
  AgcConfig agc;
  int32_t sample_rate;     // Hz, as given at load
};

// Derives the whole configuration; allocates `dest` from the arena when null.
// Null when an allocation fails or the parameters cannot give a working front
// end (see the .cpp for the exact rules).
FrontEndConfig* feature_config_derive(const FrontEndParams* params, int32_t sample_rate,
                                      FrontEndConfig* dest, Arena* arena);

// Q12 Hann window of n values.
void hann_window_build(int32_t n, int16_t* window);

// Q16 correction table of the integer logarithm (129 values).
void log_table_build(int32_t* table);

// Mel filterbank tables for `bins` FFT bins. Returns 1, or 0 on failure.
int32_t mel_filterbank_build(int32_t bins, int32_t sample_rate, const FilterbankParams* params,
                             MelFilterbank* mel, Arena* arena);

// Gain-control configuration. Returns 1, or 0 when it is rejected.
int32_t agc_config_derive(const GainControlParams* params, int32_t sample_rate, AgcConfig* config);

#endif
