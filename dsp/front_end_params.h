// The front end's parameters as a model states them: frame sizes, the mel
// filterbank, the noise floor and the gain control, in the units a person
// would write (milliseconds, Hz, plain floats). feature_config_derive turns
// them into the integer tables the front end runs on; the model file embeds
// them as its FrontEndParams record.
#ifndef EARSHOT_DSP_FRONT_END_PARAMS_H
#define EARSHOT_DSP_FRONT_END_PARAMS_H

#include <stdint.h>

struct FilterbankParams {
  uint32_t filterbank_word_1;
  uint32_t channel_count;
  float high_hz;
  float low_hz;
  uint32_t log_scale;
};

struct NoiseFloorParams {
  float rate;
  float floor;
  uint32_t reset;
};

struct GainControlParams {
  uint32_t enabled;
  float max_gain;
  float max_gain_overlap;
  uint16_t overlap_level_divisor;
  float lookahead_ms;
  uint32_t update_ms;
};

struct FrontEndParams {
  uint32_t frame_step_ms;
  uint32_t frame_length_ms;
  float preemphasis;
  uint32_t left_context;
  uint32_t right_context;
  uint32_t frame_skip;
  FilterbankParams mel;
  NoiseFloorParams noise;
  GainControlParams agc;
};

// The usual front end: 25 ms frames every 10 ms, pre-emphasis 0.97, no
// stacked context (left = right = 0), frame skip 1; 40 mel channels from 20
// to 7600 Hz (filterbank word 12), log scale 1000; noise floor rate 0.04 and
// floor 0.05, no reset; gain control off, with max gain 30, overlap gain 10,
// level divisor 10, 100 ms look-ahead and 10 ms updates. The noise-floor and
// gain-control values are also what a model file gets for fields it leaves
// out; the JSON form of a model takes every field it omits from here.
FrontEndParams front_end_params_default(void);

#endif
