// Feature front end: gain-controlled samples in, stacked log-mel windows out.
// Integer arithmetic only; every buffer is sized by feature_state_init.
#ifndef EARSHOT_DSP_FEATURES_H
#define EARSHOT_DSP_FEATURES_H

#include <stdint.h>

#include "dsp/front_end_config.h"
#include "dsp/sample_fifo.h"
#include "model/arena.h"

struct AgcState {
  int32_t loud_mean;
  uint32_t loud_var;
  int32_t quiet_mean;
  uint32_t quiet_var;
  uint32_t target_gain;    // Q9
  int32_t gain;            // Q9
  uint32_t clipping;
  uint16_t block_peak;
  uint32_t initialised;
  int32_t block_count;
  SampleFifo* delay;       // look-ahead delay line (null when disabled)
  uint32_t chunk;
  int16_t* work;           // [lookahead]
  uint32_t period_pos;
};

struct FeatureState {
  SampleFifo samples;       // mirrored
  int32_t fft_size;
  int16_t* time_buffer;     // [fft_size]
  int16_t* freq_buffer;     // [fft_size] complex int16 pairs (re, im)
  void* fft;                // KISS FFT real-FFT state, in arena memory
  int64_t* mel_energy;      // [C], with one guard slot at mel_energy[-1]
  SampleFifo features;      // not mirrored; capacity = C * extra_frames + window_values
  int64_t frame_index;      // index of the next window to emit
  uint32_t* noise_floor;    // [C]
  uint16_t noise_count;
  AgcState agc;
  uint8_t patch_frames;
  uint8_t patch_channels;
  uint8_t stride_frames;
  uint8_t stride_channels;
  uint8_t time_groups;
  uint8_t channel_groups;
  uint16_t patch_size;
  uint16_t group_block;
  // Set by feature_state_init: the configuration the buffers were sized for
  // (the reset needs its gain-control settings), and the bins whose power the
  // filterbank reads, [power_first_bin, power_end_bin).
  const FrontEndConfig* config;
  int32_t power_first_bin;
  int32_t power_end_bin;
};

// Sizes and allocates every buffer, then resets. geometry = the first layer's
// patch_frames, patch_channels, stride_frames, stride_channels (all 0 for a
// fully connected first layer). Null on allocation failure or unsupported
// geometry.
FeatureState* feature_state_init(uint32_t extra_frames, const uint8_t geometry[4],
                                 const FrontEndConfig* config, FeatureState* dest, Arena* arena);

void feature_state_reset(FeatureState* state);

// 1 when a window was written to window_out (window_values values, or
// time_groups * group_block in the patch layout) with its index; 0 when more
// audio is needed.
int32_t feature_next_window(const FrontEndConfig* config, FeatureState* state, int16_t* window_out,
                            int64_t* index_out);

// Steps the feature FIFO back so recent windows are produced again.
void feature_rewind(const FrontEndConfig* config, FeatureState* state, int64_t windows);
void feature_rewind_all(const FrontEndConfig* config, FeatureState* state);

// Gain control: takes up to the sample FIFO's free room, returns how many.
uint32_t agc_push_samples(const int16_t* samples, uint32_t count, const FrontEndConfig* config,
                          FeatureState* state);
void agc_state_reset(const AgcConfig* config, AgcState* agc);

// Integer helpers.
uint32_t isqrt_round32(uint32_t x);
uint32_t isqrt_round64(uint64_t x);
// isqrt_round64 of four values at once (the same results, faster in bulk).
void isqrt_round64_x4(const uint64_t x[4], uint32_t roots[4]);
uint32_t int_log_scaled(uint32_t v, uint32_t scale, const int32_t* table);

#endif
