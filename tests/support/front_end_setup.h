// Shared front-end set-up for the tests and benches.
//
//   FrontEndParams p = typical_front_end_params();  // then adjust what differs
//   p.left_context = 15;
//   p.right_context = 15;
//   TestFrontEnd fe(p);                              // fe.config, fe.state
//
// typical_front_end_params(): 25 ms frames every 10 ms, pre-emphasis 0.97,
// no stacked context (left = right = 0), frame skip 1; 40 mel channels from
// 20 to 7600 Hz, log scale 1000; noise floor rate 0.04 and floor 0.05, no
// reset; gain control off, its other fields at the usual values (max gain 30,
// overlap gain 10, level divisor 10, 100 ms look-ahead, 10 ms updates).
#ifndef EARSHOT_TESTS_SUPPORT_FRONT_END_SETUP_H
#define EARSHOT_TESTS_SUPPORT_FRONT_END_SETUP_H

#include <stdint.h>

#include "dsp/features.h"
#include "dsp/front_end_config.h"
#include "model/arena.h"
#include "model/model_file.h"

inline FrontEndParams typical_front_end_params() {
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

// A configuration derived from `params` and a front end built over it, both
// in one arena released on destruction. config is null when the parameters
// are refused, state when the front end could not be built; a null geometry
// means the plain one (four zero bytes).
struct TestFrontEnd {
  Arena arena{};
  FrontEndConfig* config = nullptr;
  FeatureState* state = nullptr;

  explicit TestFrontEnd(const FrontEndParams& params, int32_t sample_rate = 16000,
                        uint32_t extra_frames = 0, const uint8_t* geometry = nullptr) {
    arena_init(&arena);
    config = feature_config_derive(&params, sample_rate, nullptr, &arena);
    if (!config) return;
    const uint8_t plain[4] = {0, 0, 0, 0};
    state = feature_state_init(extra_frames, geometry ? geometry : plain, config, nullptr, &arena);
  }
  TestFrontEnd(const TestFrontEnd&) = delete;
  TestFrontEnd& operator=(const TestFrontEnd&) = delete;
  ~TestFrontEnd() { arena_release(&arena); }
};

#endif
