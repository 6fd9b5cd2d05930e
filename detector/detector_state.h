// Detector internals: the per-detector state record, the result of one
// streaming call, and the functions that build and run it.
//
// A detector is one Arena holding a HotwordDetector handle and a
// DetectorState; everything the pipeline touches while audio flows (feature
// FIFOs, network scratch, scorers, speaker arrays) is sized and allocated when
// the state is built, so processing never allocates.
#ifndef EARSHOT_DETECTOR_DETECTOR_STATE_H
#define EARSHOT_DETECTOR_DETECTOR_STATE_H

#include <stdint.h>

#include "detector/earshot.h"
#include "detector/phrase_scorer.h"
#include "detector/speaker.h"
#include "dsp/features.h"
#include "dsp/network.h"
#include "model/arena.h"
#include "model/model.h"

struct DetectorState {
  HotwordModel* model;
  FeatureState features;
  int32_t input_length;          // int16 values of one main-network input window
  int16_t* window;               // [input_length rounded up to 4]
  int32_t interval_left;         // sample countdown (0 = off in the model)
  uint8_t output_count;          // main network outputs
  PhraseScorer* scorer;
  NetworkScratch* scratch;
  uint16_t* posteriors;          // [output_count] Q15
  float* probabilities;          // [output_count]
  int64_t last_fired_step;       // -1 = none
  int32_t gate_open;
  int64_t gate_last_step;        // last window judged by the gate, -1 = none
  int32_t gate_hold;             // windows the gate stays open without firing
  PhraseScorer* gate_scorer;     // null without a second network
  NetworkScratch* gate_scratch;  // null without a second network
  uint8_t gate_output_count;
  uint16_t* gate_posteriors;     // [gate_output_count]
  float* gate_probabilities;     // [gate_output_count]
  SpeakerAccumulator* speaker_accumulator;  // null without a speaker network
  NetworkScratch* speaker_scratch;          // null without a speaker network
  int32_t slot_count;
  SpeakerModel** slots;          // [slot_count]; null when 0
  int64_t speaker_start;         // start window of the detection being pooled, -1 = none
};

// The public handle (opaque in detector/earshot.h). It lives in one block of
// its own arena, so releasing `arena` frees the handle too.
struct HotwordDetector {
  DetectorState* state;
  Arena arena;
};

// What one detector_run call found; detector_process copies it out.
struct RunResult {
  int32_t fired;             // the main network fired on the last window scored
  PhraseResult* phrases;     // main scorer results of the last main window, or null
  int32_t phrase_count;
  int32_t speaker_match;     // best enrolled speaker reached the threshold
  int32_t speaker_slot;      // best slot of the last comparison (stays 0 without one)
  float* speaker_scores;     // per-slot similarities, null without a comparison
  int32_t interval_elapsed;  // the sample countdown ran out without a detection
};

// Builds the whole run-time state for `model` inside `arena`. Null when an
// allocation fails or the model cannot be run safely (see detector.cpp); the
// caller then releases the arena.
DetectorState* detector_build(HotwordModel* model, uint32_t slot_count, Arena* arena);

// Returns every run-time part to its initial state; speaker slots are kept.
void detector_reset_state(DetectorState* state);

// Pushes samples and scores windows until the samples are used up or the
// main network fires; *consumed receives how many samples were taken.
void detector_run(DetectorState* state, const int16_t* samples, uint32_t count, uint32_t* consumed,
                  RunResult* run);

// One network evaluation over `window` and one scorer update; returns 1 when
// a phrase fired. The three outputs are the scorer's.
int32_t evaluate_step(int64_t step_index, const int16_t* window, const NetworkModel* network,
                      NetworkScratch* scratch, const KeywordModel* keywords, PhraseScorer* scorer,
                      uint16_t* posteriors, float* probabilities, int32_t* phrase_count_out,
                      PhraseResult** results_out, int32_t** start_offsets_out);

// Scores window `step_index` (already in state->window) with the main
// network and, on a firing, feeds the speaker stage. Returns the firing flag.
int32_t main_step(DetectorState* state, int64_t step_index, RunResult* run);

// Runs the speaker network on state->window, pools its embedding and, with
// slots, compares it with the enrolled speakers.
void speaker_step(DetectorState* state, RunResult* run);

// Calls the model's event callback, when there is one.
void emit_event(const DetectorState* state, int32_t event);

#endif
