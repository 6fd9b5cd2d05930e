// Shared front-end set-up for the tests and benches.
//
//   FrontEndParams p = typical_front_end_params();  // then adjust what differs
//   p.left_context = 15;
//   p.right_context = 15;
//   TestFrontEnd fe(p);                              // fe.config, fe.state
//
// typical_front_end_params() is the library's front_end_params_default()
// (dsp/front_end_params.h): 25 ms frames every 10 ms, pre-emphasis 0.97, no
// stacked context, frame skip 1; 40 mel channels from 20 to 7600 Hz, log
// scale 1000; noise floor rate 0.04 and floor 0.05, no reset; gain control
// off (max gain 30, overlap gain 10, level divisor 10, 100 ms look-ahead,
// 10 ms updates).
#ifndef EARSHOT_TESTS_SUPPORT_FRONT_END_SETUP_H
#define EARSHOT_TESTS_SUPPORT_FRONT_END_SETUP_H

#include <stdint.h>

#include "dsp/features.h"
#include "dsp/front_end_config.h"
#include "dsp/front_end_params.h"
#include "model/arena.h"

inline FrontEndParams typical_front_end_params() { return front_end_params_default(); }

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
