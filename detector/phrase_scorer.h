// Phrase scoring: smooths each posterior channel with a moving average, keeps
// a ring of smoothed history, and finds for every phrase the best time-ordered
// chain of its sub-units (max product of Q15 values). All integer.
#ifndef EARSHOT_DETECTOR_PHRASE_SCORER_H
#define EARSHOT_DETECTOR_PHRASE_SCORER_H

#include <stdint.h>

#include "detector/earshot.h"
#include "model/arena.h"
#include "model/model.h"

struct ScorerChannel {
  int32_t history_length;  // W
  uint16_t* history;       // [W] smoothed values, ring addressed by ring_pos
  int32_t duration;        // moving-average length in steps
  uint16_t* raw;           // [duration] last raw posteriors, a ring
  int16_t raw_index;
  int64_t sum;
};

// ChainTrace and PhraseResult are public (detector/earshot.h).

struct PhraseScorer {
  int32_t entry_count;     // K
  int32_t channel_count;   // P
  int32_t steps_seen;
  int32_t ring_pos;
  ScorerChannel* channels; // [P]
  int32_t window_steps;    // W
  uint16_t* best;          // [W]
  int32_t back_count;      // W * (L - 1)
  uint16_t* back;          // [back_count]
  PhraseResult* results;   // [K]
  int32_t* start_offsets;  // [K]
};

PhraseScorer* phrase_scorer_create(const KeywordModel* keywords, Arena* arena);
void phrase_scorer_reset(PhraseScorer* scorer);

// Feeds one step of Q15 posteriors; returns 1 when any phrase fired.
int32_t phrase_scorer_update(const uint16_t* posteriors_q15, int64_t step_index,
                             const KeywordModel* keywords, PhraseScorer* scorer,
                             int32_t* phrase_count_out, PhraseResult** results_out,
                             int32_t** start_offsets_out);

#endif
