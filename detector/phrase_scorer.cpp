#include "detector/phrase_scorer.h"

#include <string.h>

namespace {

// Back pointers are 16-bit step positions, so a history longer than this
// could not be traced back.
constexpr int32_t kMaxWindowSteps = 65536;

// Checks everything the scorer later indexes with: chain channels must name a
// posterior channel, counts must be non-negative, windows and smoothing
// lengths at least one step. A model that fails here would make the update
// read or write outside its arrays.
bool keywords_indexable(const KeywordModel* kw) {
  if (!kw) return false;
  if (kw->entry_count < 0 || kw->step_count < 0) return false;
  if (kw->window_steps < 1 || kw->window_steps > kMaxWindowSteps) return false;
  if (kw->entry_count > 0 && !kw->entries) return false;
  if (kw->step_count > 0 && !kw->steps) return false;
  for (int32_t c = 0; c < kw->step_count; ++c) {
    if (kw->steps[c].duration_steps < 1) return false;
  }
  for (int32_t k = 0; k < kw->entry_count; ++k) {
    const KeywordEntry& e = kw->entries[k];
    // The chain length is held as a 16-bit count in the model records.
    if (e.index_count < 0 || e.index_count > INT16_MAX) return false;
    if (e.index_count > 0 && !e.indices) return false;
    for (int32_t j = 0; j < e.index_count; ++j) {
      if (e.indices[j] < 0 || e.indices[j] >= kw->step_count) return false;
    }
  }
  return true;
}

// Milliseconds of a step boundary: the product is taken in 32-bit two's
// complement (it wraps after 2^31 ms of audio) and then widened.
int64_t step_ms(uint32_t steps, int64_t ms_per_step) {
  uint32_t product = steps * static_cast<uint32_t>(ms_per_step);
  return static_cast<int64_t>(static_cast<int32_t>(product));
}

}  // namespace

PhraseScorer* phrase_scorer_create(const KeywordModel* keywords, Arena* arena) {
  if (!arena || !keywords_indexable(keywords)) return nullptr;
  const int32_t K = keywords->entry_count;
  const int32_t P = keywords->step_count;
  const int32_t W = keywords->window_steps;

  int32_t longest = 0;
  for (int32_t k = 0; k < K; ++k) {
    if (keywords->entries[k].index_count > longest) longest = keywords->entries[k].index_count;
  }
  // One back-pointer row per chain position but the last; none for chains of
  // one unit or an empty model.
  const int64_t back_count = static_cast<int64_t>(W) * (longest > 1 ? longest - 1 : 0);
  if (back_count > INT32_MAX) return nullptr;

  PhraseScorer* s = static_cast<PhraseScorer*>(arena_alloc(arena, 16, sizeof(PhraseScorer), 1));
  if (!s) return nullptr;
  s->entry_count = K;
  s->channel_count = P;
  s->window_steps = W;
  s->back_count = static_cast<int32_t>(back_count);

  if (!arena_alloc_array_of(0, static_cast<uint32_t>(P), 1, 16, &s->channels, arena)) return nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(W), 1, 16, &s->best, arena)) return nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(s->back_count), 1, 16, &s->back, arena))
    return nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(K), 1, 16, &s->results, arena)) return nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(K), 1, 16, &s->start_offsets, arena))
    return nullptr;

  for (int32_t c = 0; c < P; ++c) {
    ScorerChannel* ch = &s->channels[c];
    ch->history_length = W;
    ch->duration = keywords->steps[c].duration_steps;
    if (!arena_alloc_array_of(0, static_cast<uint32_t>(W), 1, 16, &ch->history, arena)) return nullptr;
    if (!arena_alloc_array_of(0, static_cast<uint32_t>(ch->duration), 1, 16, &ch->raw, arena))
      return nullptr;
  }

  ChainTrace* traces = nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(K), 1, 16, &traces, arena)) return nullptr;
  for (int32_t k = 0; k < K; ++k) {
    traces[k].count = longest;
    if (!arena_alloc_array_of(0, static_cast<uint32_t>(longest), 1, 16, &traces[k].steps, arena))
      return nullptr;
    s->results[k].chain = &traces[k];
  }

  phrase_scorer_reset(s);
  return s;
}

void phrase_scorer_reset(PhraseScorer* s) {
  if (!s) return;
  s->steps_seen = 0;
  s->ring_pos = 0;
  for (int32_t c = 0; c < s->channel_count; ++c) {
    ScorerChannel* ch = &s->channels[c];
    memset(ch->history, 0, sizeof(uint16_t) * static_cast<size_t>(ch->history_length));
    memset(ch->raw, 0, sizeof(uint16_t) * static_cast<size_t>(ch->duration));
    ch->raw_index = 0;
    ch->sum = 0;
  }
  if (s->best) memset(s->best, 0, sizeof(uint16_t) * static_cast<size_t>(s->window_steps));
  if (s->back) memset(s->back, 0, sizeof(uint16_t) * static_cast<size_t>(s->back_count));
  for (int32_t k = 0; k < s->entry_count; ++k) {
    PhraseResult* r = &s->results[k];
    r->fired = 0;
    r->score_q15 = 0;
    r->start_ms = -1;
    r->end_ms = 0;
    if (r->chain->steps) memset(r->chain->steps, 0, sizeof(int64_t) * static_cast<size_t>(r->chain->count));
    s->start_offsets[k] = 0;
  }
}

namespace {

// Moving average of one channel over its last `duration` raw posteriors,
// written into history slot `slot`. The divisor is always the full length, so
// the first values after a reset are diluted by the zeros in `raw`.
void smooth_channel(ScorerChannel* ch, uint16_t x, uint16_t floor_q15, int32_t seen, int32_t slot) {
  const int32_t d = ch->duration;
  // Once `d` steps have been fed the oldest raw value leaves the window. The
  // step count stops at the history length, so a channel longer than the
  // history never reaches this point.
  if (d <= seen) ch->sum -= ch->raw[ch->raw_index];
  ch->sum += x;
  ch->raw[ch->raw_index] = x;
  uint16_t smoothed = static_cast<uint16_t>(ch->sum / d);
  if (smoothed < floor_q15) smoothed = 0;
  ch->history[slot] = smoothed;
  ch->raw_index = static_cast<int16_t>(ch->raw_index + 1);
  if (ch->raw_index >= d) ch->raw_index = 0;
}

// Best time-ordered chain over the n newest history slots, the oldest at ring
// slot `oldest`. Writes the step positions (0 = oldest) of the chain's first
// m-1 units into `back` rows and returns the score with *first_pos = t0.
int32_t search_chain(const PhraseScorer* s, const int16_t* chain, int32_t m, int32_t n,
                     int32_t oldest, int64_t step_index, int64_t* trace_steps, int32_t* first_pos) {
  const int32_t W = s->window_steps;
  uint16_t* best = s->best;

  // Row 0: running maximum of the first unit's history, latest on ties.
  {
    const uint16_t* h = s->channels[chain[0]].history;
    uint16_t* back = s->back;
    uint16_t run_max = 0;
    int32_t run_at = 0;
    int32_t slot = oldest;
    for (int32_t t = 0; t < n; ++t) {
      const uint16_t v = h[slot];
      if (t == 0 || v >= run_max) {
        run_max = v;
        run_at = t;
      }
      best[t] = run_max;
      back[t] = static_cast<uint16_t>(run_at);
      if (++slot == W) slot = 0;
    }
  }

  // Middle rows, in place: best[t] still holds the previous row when read.
  for (int32_t j = 1; j <= m - 2; ++j) {
    const uint16_t* h = s->channels[chain[j]].history;
    uint16_t* back = s->back + static_cast<size_t>(j) * static_cast<size_t>(W);
    uint64_t run_max = 0;
    int32_t run_at = 0;
    int32_t slot = oldest;
    for (int32_t t = 0; t < n; ++t) {
      const uint64_t p = static_cast<uint64_t>(h[slot]) * best[t];
      if (t == 0 || p >= run_max) {
        run_max = p;
        run_at = t;
      }
      best[t] = static_cast<uint16_t>(run_max >> 15);
      back[t] = static_cast<uint16_t>(run_at);
      if (++slot == W) slot = 0;
    }
  }

  // The last unit is tied to the current step, the newest slot.
  const int32_t newest = (oldest + n - 1) % W;
  const uint64_t last = static_cast<uint64_t>(s->channels[chain[m - 1]].history[newest]) * best[n - 1];
  const int32_t score = static_cast<int32_t>(last >> 15);

  trace_steps[m - 1] = step_index;
  int32_t t = n - 1;
  for (int32_t j = m - 2; j >= 0; --j) {
    t = s->back[static_cast<size_t>(j) * static_cast<size_t>(W) + static_cast<size_t>(t)];
    trace_steps[j] = step_index + t + 1 - n;
  }
  *first_pos = t;
  return score;
}

}  // namespace

int32_t phrase_scorer_update(const uint16_t* posteriors_q15, int64_t step_index,
                             const KeywordModel* keywords, PhraseScorer* s,
                             int32_t* phrase_count_out, PhraseResult** results_out,
                             int32_t** start_offsets_out) {
  const int32_t W = s->window_steps;
  int32_t n = s->steps_seen;
  int32_t r = s->ring_pos;

  for (int32_t c = 0; c < s->channel_count; ++c) {
    smooth_channel(&s->channels[c], posteriors_q15[c],
                   static_cast<uint16_t>(keywords->steps[c].weight_q15), n, r);
  }

  if (n < W) s->steps_seen = n + 1;
  s->ring_pos = (r + 1 >= W) ? 0 : r + 1;
  n = s->steps_seen;
  r = s->ring_pos;
  const int32_t newest = (r == 0) ? n - 1 : r - 1;
  const int32_t oldest = (n > r) ? r : 0;

  if (phrase_count_out) *phrase_count_out = s->entry_count;
  if (results_out) *results_out = s->results;
  if (start_offsets_out) *start_offsets_out = s->start_offsets;

  int32_t any_fired = 0;
  for (int32_t k = 0; k < s->entry_count; ++k) {
    const KeywordEntry& entry = keywords->entries[k];
    const int16_t* chain = entry.indices;
    const int32_t m = entry.index_count;
    int64_t* trace = s->results[k].chain->steps;
    int32_t score = 0;
    int32_t offset = 0;

    if (m > n) {
      // Not enough history for the chain yet.
      for (int32_t j = 0; j < m; ++j) trace[j] = step_index;
    } else if (m == 1) {
      trace[0] = step_index;
      const ScorerChannel& ch = s->channels[chain[0]];
      score = ch.history[newest];
      offset = ch.duration < n ? ch.duration : n;
    } else if (m >= 2) {
      int32_t t0 = 0;
      score = search_chain(s, chain, m, n, oldest, step_index, trace, &t0);
      // The first unit's peak lags its onset by the smoothing length less one.
      const int32_t onset = t0 - (s->channels[chain[0]].duration - 1);
      offset = n - (onset > 0 ? onset : 0);
    }
    // An empty chain keeps score 0 and offset 0.

    s->start_offsets[k] = offset;
    PhraseResult* res = &s->results[k];
    res->fired = static_cast<uint16_t>(entry.weight_q15) <= static_cast<uint16_t>(score) ? 1 : 0;
    res->score_q15 = score;
    const uint32_t end_steps = static_cast<uint32_t>(step_index) + 1u;
    res->end_ms = step_ms(end_steps, keywords->ms_per_step);
    res->start_ms = step_ms(end_steps - static_cast<uint32_t>(offset), keywords->ms_per_step);
    any_fired |= res->fired;
  }
  return any_fired;
}
