// The streaming loop: samples in through the gain control, feature windows
// out, the optional gate network in front of the main network, the phrase
// scorer's decision, and the speaker stage over the frames of a detection.
#include <stdint.h>
#include <string.h>

#include "detector/detector_state.h"

namespace {

const FrontEndConfig* front_end(const DetectorState* s) { return &s->model->front_end_config; }

// Re-draws windows so that the speaker stage sees the `windows` windows ending
// with window `step` (which the front end has just delivered), running one
// speaker step on each. The rewind never reaches further back than the
// feature history holds; when it cannot move at all the window buffer still
// holds `step`, and that one window is used.
void speaker_replay(DetectorState* s, int64_t step, int64_t windows, RunResult* run) {
  if (windows > 0) feature_rewind(front_end(s), &s->features, windows);
  if (s->features.frame_index > step) {
    speaker_step(s, run);
    return;
  }
  while (s->features.frame_index <= step) {
    int64_t index = -1;
    // Cannot fail: the rewound frames are still in the feature FIFO.
    if (!feature_next_window(front_end(s), &s->features, s->window, &index)) return;
    speaker_step(s, run);
  }
}

// The gate opened on the live window: replay the front end's history through
// the main network up to and including the live window, stopping early on a
// detection (the rest is then delivered by later calls).
void gate_rescore(DetectorState* s, RunResult* run) {
  feature_rewind_all(front_end(s), &s->features);
  for (;;) {
    int64_t index = -1;
    if (s->features.frame_index > s->gate_last_step) {
      // Nothing could be rewound: the live window is still in the buffer.
      index = s->gate_last_step;
    } else if (!feature_next_window(front_end(s), &s->features, s->window, &index)) {
      return;
    }
    const bool live = index == s->gate_last_step;
    main_step(s, index, run);
    if (live) emit_event(s, 2);
    if (run->fired || live) return;
  }
}

// One window through the gate network (when the model has one).
void gate_step(DetectorState* s, int64_t index, RunResult* run) {
  const HotwordModel* m = s->model;
  if (index <= s->gate_last_step) {
    // Delivered again after a rewind: already judged, scored without the gate.
    if (index == s->gate_last_step) emit_event(s, 2);
    main_step(s, index, run);
    return;
  }
  s->gate_last_step = index;
  int32_t count = 0;
  PhraseResult* results = nullptr;
  int32_t* offsets = nullptr;
  const int32_t gate_fired =
      evaluate_step(index, s->window, m->second_network, s->gate_scratch, m->second_keyword_model,
                    s->gate_scorer, s->gate_posteriors, s->gate_probabilities, &count, &results,
                    &offsets);
  // A hold beyond int32 is as good as endless.
  const int32_t hold = m->config.gate_hold_steps > static_cast<uint32_t>(INT32_MAX)
                           ? INT32_MAX
                           : static_cast<int32_t>(m->config.gate_hold_steps);
  if (gate_fired && !s->gate_open) {
    s->gate_open = 1;
    s->gate_hold = hold;
    emit_event(s, 3);
    gate_rescore(s, run);
  } else if (gate_fired) {
    s->gate_hold = hold;
    main_step(s, index, run);
  } else if (s->gate_open && s->gate_hold > 0) {
    s->gate_hold -= 1;
    main_step(s, index, run);
  } else if (s->gate_open) {
    s->gate_open = 0;
    s->last_fired_step = -1;
    s->speaker_start = -1;
    phrase_scorer_reset(s->scorer);
    emit_event(s, 1);
  }
}

}  // namespace

void emit_event(const DetectorState* state, int32_t event) {
  const HotwordModel* m = state->model;
  if (m->event_callback) m->event_callback(event, m->callback_context);
}

int32_t evaluate_step(int64_t step_index, const int16_t* window, const NetworkModel* network,
                      NetworkScratch* scratch, const KeywordModel* keywords, PhraseScorer* scorer,
                      uint16_t* posteriors, float* probabilities, int32_t* phrase_count_out,
                      PhraseResult** results_out, int32_t** start_offsets_out) {
  const uint32_t n = network_output_count(network);
  const int32_t scale = network_output_scale(network);
  network_forward(window, network, scratch);
  softmax_q15(scratch->outputs, n, scale, 32768, posteriors, probabilities);
  return phrase_scorer_update(posteriors, step_index, keywords, scorer, phrase_count_out,
                              results_out, start_offsets_out);
}

void speaker_step(DetectorState* s, RunResult* run) {
  const HotwordModel* m = s->model;
  const NetworkModel* net = m->speaker_network;
  network_forward(s->window, net, s->speaker_scratch);
  speaker_accumulate(s->speaker_scratch->layer_output[net->layer_count - 2], m->speaker_check,
                     s->speaker_accumulator);
  if (s->slots)
    run->speaker_match = speaker_identify(m->speaker_check, s->slots, s->speaker_accumulator,
                                          &run->speaker_slot, &run->speaker_scores);
}

int32_t main_step(DetectorState* s, int64_t index, RunResult* run) {
  const HotwordModel* m = s->model;
  int32_t* offsets = nullptr;
  const int32_t fired =
      evaluate_step(index, s->window, m->network, s->scratch, m->keyword_model, s->scorer,
                    s->posteriors, s->probabilities, &run->phrase_count, &run->phrases, &offsets);
  run->fired = fired;
  if (!fired) return 0;
  if (!m->speaker_check) {
    s->last_fired_step = index;
    return fired;
  }
  // Only phrase 0's extent places the utterance for the speaker stage.
  int64_t start = index - offsets[0];
  if (start < 0) start = 0;
  if (start == s->speaker_start) {
    // The same detection goes on: pool the windows since the last firing.
    int64_t windows = index - s->last_fired_step - 1;
    speaker_replay(s, index, windows > 0 ? windows : 0, run);
  } else {
    speaker_accumulator_reset(s->speaker_accumulator);
    s->speaker_start = start;
    speaker_replay(s, index, offsets[0], run);
  }
  s->last_fired_step = index;
  return fired;
}

void detector_run(DetectorState* s, const int16_t* samples, uint32_t count, uint32_t* consumed,
                  RunResult* run) {
  memset(run, 0, sizeof(*run));
  *consumed = 0;
  const FrontEndConfig* config = front_end(s);
  const bool gated = s->model->second_keyword_model != nullptr;
  for (;;) {
    const uint32_t taken =
        agc_push_samples(samples + *consumed, count - *consumed, config, &s->features);
    *consumed += taken;
    const uint32_t fill_before = fifo_fill(&s->features.samples);
    bool drew = false;
    int64_t index = -1;
    while (!run->fired && feature_next_window(config, &s->features, s->window, &index)) {
      drew = true;
      if (gated)
        gate_step(s, index, run);
      else
        main_step(s, index, run);
    }
    if (run->fired || *consumed >= count) break;
    // Guard against a front end that neither takes samples nor turns any of
    // them into frames (it cannot happen with a configuration that loaded,
    // but a spin would hang the caller): return what was taken.
    if (taken == 0 && !drew && fifo_fill(&s->features.samples) == fill_before) break;
  }

  run->interval_elapsed = 0;
  const int32_t interval = s->model->interval;
  if (interval != 0) {
    int64_t left = static_cast<int64_t>(s->interval_left) - *consumed;
    if (left < INT32_MIN) left = INT32_MIN;
    s->interval_left = static_cast<int32_t>(left);
    if (s->interval_left <= 0 && !run->fired) {
      run->interval_elapsed = 1;
      s->interval_left = interval;
    }
  }
}

void detector_process(HotwordDetector* detector, const int16_t* samples, uint32_t count,
                      uint32_t* consumed, DetectionResult* result) {
  // Without somewhere to report how much was taken or what was found,
  // nothing is taken: no audio is silently dropped.
  if (!detector || !detector->state || !consumed || !result) {
    if (consumed) *consumed = 0;
    if (result) {
      memset(result, 0, sizeof(*result));
      result->version = 1;
      result->speaker_slot = -1;
      if (detector && detector->state) result->slot_count = detector->state->slot_count;
    }
    return;
  }
  // A null span carries no samples; windows already pending are still scored.
  if (!samples) count = 0;
  static const int16_t kNoSamples[1] = {0};
  RunResult run;
  detector_run(detector->state, samples ? samples : kNoSamples, count, consumed, &run);
  result->version = 1;
  result->fired = run.fired;
  result->phrases = run.phrases;
  result->phrase_count = run.phrase_count;
  result->slot_count = detector->state->slot_count;
  result->speaker_slot = run.speaker_match ? run.speaker_slot : -1;
  result->speaker_scores = run.speaker_scores;
  result->interval_elapsed = run.interval_elapsed;
}
