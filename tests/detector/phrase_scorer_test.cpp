/*
 * Tests the phrase scorer. Keywords turns plain vectors into a KeywordModel, and each test creates
 * a scorer from it in the fixture's arena. Each step's posteriors go in through
 * phrase_scorer_update, and the test then reads the scorer's own results, start_offsets and
 * channel state. The tests cover the per-channel moving average and its floor, chain scores built
 * from Q15 products over a ring of window_steps steps, tie-breaking, start offsets, millisecond
 * times, reset, and which models create refuses. A seeded random test checks every score and trace
 * against a brute-force search over the same smoothed history.
 */
#include "detector/phrase_scorer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace {

// A KeywordModel assembled from plain vectors, the way the model loader would
// hand it to the scorer.
struct Keywords {
  // One entry per posterior channel, holding its smoothing duration and floor; a chain's values
  // index this vector.
  std::vector<KeywordStep> steps;
  // The channel sequence of each phrase; entries point into these vectors, so build must run again
  // after any of them changes.
  std::vector<std::vector<int16_t>> chains;
  std::vector<int16_t> thresholds;
  std::vector<KeywordEntry> entries;
  // Points into the vectors above only after build; before that its counts and pointers are zero.
  KeywordModel model{};

  Keywords(int32_t window_steps, int64_t ms_per_step) {
    model.window_steps = window_steps;
    model.ms_per_step = ms_per_step;
  }
  // The floor is stored signed but the scorer compares it unsigned, so a negative value acts as a
  // floor above 32767.
  void channel(int16_t duration, int16_t floor_q15 = 0) { steps.push_back({duration, floor_q15}); }
  void phrase(std::vector<int16_t> chain, int16_t threshold) {
    chains.push_back(std::move(chain));
    thresholds.push_back(threshold);
  }
  // Rebuilds entries from scratch on each call and gives empty vectors null pointers, so tests may
  // add phrases or channels and call it again.
  const KeywordModel* build() {
    entries.clear();
    for (size_t k = 0; k < chains.size(); ++k) {
      entries.push_back({thresholds[k], static_cast<int32_t>(chains[k].size()),
                         chains[k].empty() ? nullptr : chains[k].data()});
    }
    model.entry_count = static_cast<int32_t>(entries.size());
    model.step_count = static_cast<int32_t>(steps.size());
    model.entries = entries.empty() ? nullptr : entries.data();
    model.steps = steps.empty() ? nullptr : steps.data();
    return &model;
  }
};

class PhraseScorerTest : public ::testing::Test {
 protected:
  // Every scorer comes from this arena and is freed with it in TearDown; there is no per-scorer
  // destroy.
  void SetUp() override { ASSERT_EQ(arena_init(&arena_), 1); }
  void TearDown() override { arena_release(&arena_); }

  PhraseScorer* create(const KeywordModel* kw) { return phrase_scorer_create(kw, &arena_); }

  // Feeds one step and checks that the three outputs are the scorer's own.
  int32_t feed(PhraseScorer* s, const KeywordModel* kw, std::vector<uint16_t> posteriors, int64_t step) {
    int32_t count = -1;
    PhraseResult* results = nullptr;
    int32_t* offsets = nullptr;
    // The return value is a flag, not a count: in the first test three phrases fire at once and it
    // still returns 1.
    int32_t fired = phrase_scorer_update(posteriors.data(), step, kw, s, &count, &results, &offsets);
    EXPECT_EQ(count, kw->entry_count);
    EXPECT_EQ(results, s->results);
    EXPECT_EQ(offsets, s->start_offsets);
    return fired;
  }

  Arena arena_;
};

// A channel of duration 4 divides the sum of the values it has seen by 4 even before four have
// arrived, so a steady 32768 climbs 8192, 16384, 24576, 32768.
TEST_F(PhraseScorerTest, MovingAverageStartsDilutedAndAppliesUnsignedFloor) {
  Keywords kw(6, 30);
  kw.channel(4);
  kw.channel(4, 16385);
  kw.channel(4, static_cast<int16_t>(-32768));  // floor 32768 when read unsigned
  kw.phrase({0}, 24576);
  kw.phrase({1}, 0);
  kw.phrase({2}, 0);
  const KeywordModel* m = kw.build();
  PhraseScorer* s = create(m);
  ASSERT_NE(s, nullptr);

  // floored is ramp with 8192 and 16384 zeroed (both below 16385); high_floor keeps only values of
  // at least 32768, which the ramp first reaches at step 3.
  const int32_t ramp[] = {8192, 16384, 24576, 32768, 32768, 32768, 32768, 32768, 32768};
  const int32_t floored[] = {0, 0, 24576, 32768, 32768};
  const int32_t high_floor[] = {0, 0, 0, 32768, 32768};
  for (int i = 0; i < 9; ++i) {
    int32_t fired = feed(s, m, {32768, 32768, 32768}, i);
    EXPECT_EQ(s->results[0].score_q15, ramp[i]) << "step " << i;
    EXPECT_EQ(s->results[0].fired, i >= 2 ? 1 : 0);
    // Phrases 1 and 2 fire at threshold 0 even while they score 0, so the flag is 1 from the first
    // step.
    EXPECT_EQ(fired, 1);  // phrases 1 and 2 have threshold 0
    if (i < 5) {
      EXPECT_EQ(s->results[1].score_q15, floored[i]) << "step " << i;
      EXPECT_EQ(s->results[2].score_q15, high_floor[i]) << "step " << i;
    }
  }
  // Once the input drops the average falls one quarter per step.
  feed(s, m, {0, 0, 0}, 9);
  // The window now holds three 32768s and one 0: 98304 / 4 = 24576.
  EXPECT_EQ(s->results[0].score_q15, 24576);
  feed(s, m, {0, 0, 0}, 10);
  EXPECT_EQ(s->results[0].score_q15, 16384);
  EXPECT_EQ(s->results[0].fired, 0);
  EXPECT_EQ(s->results[1].score_q15, 0);  // 16384 is below the floor 16385
}

// For a one-unit phrase the onset is the unit's step minus (duration - 1), and the offset counts
// back from the newest step to the onset, clipped to the history that exists.
TEST_F(PhraseScorerTest, OneUnitPhraseOffsetAndTimes) {
  Keywords kw(3, 30);
  kw.channel(2);
  kw.channel(4);  // longer than the history: offset stops at the steps seen
  kw.phrase({0}, 0);
  kw.phrase({1}, 0);
  const KeywordModel* m = kw.build();
  PhraseScorer* s = create(m);
  ASSERT_NE(s, nullptr);

  // Channel 0 (duration 2) at step 2: n = 3, the newest position is 2, onset 2 - 1 = 1, offset 3 -
  // 1 = 2; channel 1's onset stays negative, so its offset is n.
  const int32_t offsets0[] = {1, 2, 2, 2, 2};
  const int32_t offsets1[] = {1, 2, 3, 3, 3};
  const uint16_t inputs[] = {1000, 3000, 5000, 7000, 9000};
  const int32_t newest0[] = {500, 2000, 4000, 6000, 8000};
  for (int i = 0; i < 5; ++i) {
    const int64_t step = 100 + i;
    feed(s, m, {inputs[i], 0}, step);
    EXPECT_EQ(s->results[0].score_q15, newest0[i]);
    EXPECT_EQ(s->start_offsets[0], offsets0[i]);
    EXPECT_EQ(s->start_offsets[1], offsets1[i]);
    // Times count the end of a step: step 100 at 30 ms per step ends at 101 * 30 = 3030.
    EXPECT_EQ(s->results[0].end_ms, (step + 1) * 30);
    EXPECT_EQ(s->results[0].start_ms, (step + 1 - offsets0[i]) * 30);
    EXPECT_EQ(s->results[1].start_ms, (step + 1 - offsets1[i]) * 30);
    EXPECT_EQ(s->results[0].chain->steps[0], step);
  }
}

// Until the history holds as many steps as the chain has units there is no valid placement, yet
// every phrase is still reported and compared against its threshold.
TEST_F(PhraseScorerTest, ChainLongerThanHistoryScoresZeroAndStillFiresAtThresholdZero) {
  Keywords kw(5, 10);
  kw.channel(1);
  kw.channel(1);
  kw.channel(1);
  kw.phrase({0, 1, 2}, 0);
  kw.phrase({0, 1, 2}, 1);
  const KeywordModel* m = kw.build();
  PhraseScorer* s = create(m);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->results[0].chain->count, 3);

  for (int64_t step = 40; step < 42; ++step) {
    EXPECT_EQ(feed(s, m, {32768, 32768, 32768}, step), 1);
    for (int k = 0; k < 2; ++k) {
      const PhraseResult& r = s->results[k];
      EXPECT_EQ(r.score_q15, 0);
      EXPECT_EQ(s->start_offsets[k], 0);
      // With no placement, every unit of the trace points at the current step and start_ms equals
      // end_ms.
      for (int j = 0; j < 3; ++j) EXPECT_EQ(r.chain->steps[j], step);
      EXPECT_EQ(r.start_ms, (step + 1) * 10);
      EXPECT_EQ(r.end_ms, (step + 1) * 10);
    }
    EXPECT_EQ(s->results[0].fired, 1);
    EXPECT_EQ(s->results[1].fired, 0);
  }
  // The third step completes the chain.
  feed(s, m, {32768, 32768, 32768}, 42);
  EXPECT_EQ(s->results[1].score_q15, 32768);
  EXPECT_EQ(s->results[1].fired, 1);
}

// With history 0, 20000, 20000, 5000 on channel 0 and 32768 newest on channel 1, both 20000s give
// 20000 * 32768 >> 15 = 20000; the scorer keeps the later one.
TEST_F(PhraseScorerTest, TwoUnitTieGoesToLaterStepAndRingWalkSurvivesWrap) {
  Keywords kw(4, 20);
  kw.channel(1);
  kw.channel(1);
  kw.phrase({0, 1}, 20000);
  kw.phrase({0, 1}, 20001);
  const KeywordModel* m = kw.build();
  PhraseScorer* s = create(m);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->back_count, 4);

  feed(s, m, {0, 0}, 10);
  feed(s, m, {20000, 0}, 11);
  feed(s, m, {20000, 0}, 12);
  EXPECT_EQ(feed(s, m, {5000, 32768}, 13), 1);
  const PhraseResult& r = s->results[0];
  EXPECT_EQ(r.score_q15, 20000);
  EXPECT_EQ(r.chain->steps[0], 12);  // the later of the two 20000s
  EXPECT_EQ(r.chain->steps[1], 13);
  // The first unit sits at window position 2 of 4 with duration 1, so the offset is 4 - 2 = 2.
  EXPECT_EQ(s->start_offsets[0], 2);
  EXPECT_EQ(r.start_ms, (14 - 2) * 20);
  EXPECT_EQ(r.fired, 1);
  EXPECT_EQ(s->results[1].fired, 0);

  // The ring now wraps: history (oldest first) H0 = 20000 20000 5000 0.
  EXPECT_EQ(feed(s, m, {0, 0}, 14), 0);
  // Channel 1 is 0 at the newest step and the last unit is fixed to the newest step, so every
  // product is 0.
  EXPECT_EQ(r.score_q15, 0);
  // H0 = 20000 5000 0 0, H1 = 0 32768 0 32768: only the oldest 20000 is left.
  feed(s, m, {0, 32768}, 15);
  EXPECT_EQ(r.score_q15, 20000);
  EXPECT_EQ(r.chain->steps[0], 12);
  EXPECT_EQ(r.chain->steps[1], 15);
  // The first unit is now the oldest step left in the ring, position 0 of 4, so the offset is the
  // whole window.
  EXPECT_EQ(s->start_offsets[0], 4);

  // Three units: the middle row also takes the later of two equal products.
  Keywords kw3(4, 20);
  kw3.channel(1);
  kw3.channel(1);
  kw3.channel(1);
  kw3.phrase({0, 1, 2}, 0);
  const KeywordModel* m3 = kw3.build();
  PhraseScorer* s3 = create(m3);
  ASSERT_NE(s3, nullptr);
  feed(s3, m3, {32768, 0, 0}, 0);
  feed(s3, m3, {32768, 16384, 0}, 1);
  feed(s3, m3, {32768, 16384, 0}, 2);
  feed(s3, m3, {32768, 0, 32768}, 3);
  const PhraseResult& r3 = s3->results[0];
  // 32768 * 16384 >> 15 = 16384; units 0 and 1 sharing step 2 shows that consecutive units may sit
  // on the same step.
  EXPECT_EQ(r3.score_q15, 16384);
  EXPECT_EQ(r3.chain->steps[0], 2);
  EXPECT_EQ(r3.chain->steps[1], 2);
  EXPECT_EQ(r3.chain->steps[2], 3);
  EXPECT_EQ(s3->start_offsets[0], 2);
}

TEST_F(PhraseScorerTest, SmoothingLongerThanHistoryNeverSubtracts) {
  Keywords kw(3, 10);
  kw.channel(5);  // longer than the history
  kw.channel(3);  // equal to it: values leave the window normally
  kw.phrase({0}, 0);
  kw.phrase({1}, 0);
  const KeywordModel* m = kw.build();
  PhraseScorer* s = create(m);
  ASSERT_NE(s, nullptr);
  // 32768 * k / 5 keeps growing and is kept to 16 bits (65536 -> 0).
  const int32_t growing[] = {6553, 13107, 19660, 26214, 32768, 39321, 45875, 52428, 58982, 0};
  // A duration equal to the window: 32768 / 3 = 10922, then 21845, then the full 32768 once three
  // values are held.
  const int32_t steady[] = {10922, 21845, 32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768};
  for (int i = 0; i < 10; ++i) {
    feed(s, m, {32768, 32768}, i);
    EXPECT_EQ(s->results[0].score_q15, growing[i]) << "step " << i;
    EXPECT_EQ(s->results[1].score_q15, steady[i]) << "step " << i;
  }
}

// Times are formed in 32 bits, from the low 32 bits of both the step index and ms_per_step.
TEST_F(PhraseScorerTest, MillisecondsWrapIn32Bits) {
  Keywords kw(4, (int64_t{1} << 32) + 10);  // only the low 32 bits (10) count
  kw.channel(1);
  kw.phrase({0}, 0);
  const KeywordModel* m = kw.build();
  PhraseScorer* s = create(m);
  ASSERT_NE(s, nullptr);

  feed(s, m, {100}, 214748364);
  // 214748365 * 10 = 2147483650 does not fit an int32.
  EXPECT_EQ(s->results[0].end_ms, -2147483646);
  // Start is (214748365 - 1) * 10 = 2147483640, which still fits, while the end wraps.
  EXPECT_EQ(s->results[0].start_ms, 2147483640);
  // Only the low 32 bits of the step index are used.
  feed(s, m, {100}, (int64_t{1} << 32) + 5);
  // The step's low 32 bits are 5, so the end is 6 * 10 = 60 and the start 50.
  EXPECT_EQ(s->results[0].end_ms, 60);
  EXPECT_EQ(s->results[0].start_ms, 50);
}

TEST_F(PhraseScorerTest, ResetRestoresInitialState) {
  Keywords kw(4, 10);
  kw.channel(4);
  kw.channel(1);
  kw.phrase({0, 1}, 0);
  const KeywordModel* m = kw.build();
  PhraseScorer* s = create(m);
  ASSERT_NE(s, nullptr);
  // start_ms is -1 before any step has been scored; reset restores the same value.
  EXPECT_EQ(s->results[0].start_ms, -1);
  for (int i = 0; i < 6; ++i) feed(s, m, {32768, 32768}, i);
  EXPECT_EQ(s->results[0].score_q15, 32768);

  // Clears the ring position, step count, channel sums, results and offsets, so the next values
  // are diluted as if from a new scorer.
  phrase_scorer_reset(s);
  EXPECT_EQ(s->steps_seen, 0);
  EXPECT_EQ(s->ring_pos, 0);
  EXPECT_EQ(s->results[0].fired, 0);
  EXPECT_EQ(s->results[0].score_q15, 0);
  EXPECT_EQ(s->results[0].start_ms, -1);
  EXPECT_EQ(s->results[0].end_ms, 0);
  EXPECT_EQ(s->results[0].chain->steps[0], 0);
  EXPECT_EQ(s->results[0].chain->steps[1], 0);
  EXPECT_EQ(s->start_offsets[0], 0);
  EXPECT_EQ(s->channels[0].sum, 0);
  // The next value is diluted again; the chain needs two steps of history.
  feed(s, m, {32768, 32768}, 6);
  EXPECT_EQ(s->results[0].score_q15, 0);
  feed(s, m, {32768, 32768}, 7);
  EXPECT_EQ(s->results[0].score_q15, 16384);  // best first unit 16384 at t=1
}

// Each case changes one field of a model that otherwise builds, so a null result can come only
// from that field.
TEST_F(PhraseScorerTest, CreateRejectsModelsItCannotIndex) {
  auto make = [](std::function<void(Keywords&)> tweak) {
    Keywords kw(4, 10);
    kw.channel(2);
    kw.channel(1);
    kw.phrase({0, 1}, 100);
    tweak(kw);
    return kw;
  };
  {
    Keywords ok = make([](Keywords&) {});
    EXPECT_NE(create(ok.build()), nullptr);
  }
  {
    Keywords kw = make([](Keywords& k) { k.chains[0][1] = 2; });  // channel == P
    EXPECT_EQ(create(kw.build()), nullptr);
  }
  {
    Keywords kw = make([](Keywords& k) { k.chains[0][0] = -1; });
    EXPECT_EQ(create(kw.build()), nullptr);
  }
  {
    Keywords kw = make([](Keywords& k) { k.model.window_steps = 0; });
    EXPECT_EQ(create(kw.build()), nullptr);
  }
  {
    // Both 0 and 65537 are refused for the window length.
    Keywords kw = make([](Keywords& k) { k.model.window_steps = 65537; });
    EXPECT_EQ(create(kw.build()), nullptr);
  }
  {
    Keywords kw = make([](Keywords& k) { k.steps[1].duration_steps = 0; });
    EXPECT_EQ(create(kw.build()), nullptr);
  }
  {
    // The entries are edited after build, since build would overwrite them; the second build
    // restores valid entries so that only entry_count is wrong in the last case.
    Keywords kw = make([](Keywords&) {});
    const KeywordModel* m = kw.build();
    kw.entries[0].index_count = -1;
    EXPECT_EQ(create(m), nullptr);
    kw.entries[0].index_count = 2;
    kw.entries[0].indices = nullptr;
    EXPECT_EQ(create(m), nullptr);
    kw.build();
    kw.model.entry_count = -1;
    EXPECT_EQ(create(&kw.model), nullptr);
  }
  EXPECT_EQ(create(nullptr), nullptr);
}

TEST_F(PhraseScorerTest, EmptyModelAndEmptyChain) {
  {
    Keywords kw(3, 10);
    kw.channel(1);
    const KeywordModel* m = kw.build();
    PhraseScorer* s = create(m);
    ASSERT_NE(s, nullptr);
    // With no phrases back_count is 0 and an update reports nothing fired.
    EXPECT_EQ(s->back_count, 0);
    EXPECT_EQ(feed(s, m, {32768}, 0), 0);
  }
  {
    Keywords kw(3, 10);
    kw.channel(1);
    kw.phrase({}, 0);
    kw.phrase({}, 5);
    const KeywordModel* m = kw.build();
    PhraseScorer* s = create(m);
    ASSERT_NE(s, nullptr);
    // An empty chain scores 0 with offset 0, so only the phrase with threshold 0 fires.
    EXPECT_EQ(feed(s, m, {32768}, 7), 1);
    EXPECT_EQ(s->results[0].score_q15, 0);
    EXPECT_EQ(s->start_offsets[0], 0);
    EXPECT_EQ(s->results[0].fired, 1);
    EXPECT_EQ(s->results[1].fired, 0);
  }
}

// Reference: smoothed history per channel, recomputed from all raw inputs.
uint16_t reference_smoothed(const std::vector<uint16_t>& raw, int32_t duration, uint16_t floor_q15) {
  // Mirrors the dilution the scorer uses: the sum of the last min(k, duration) raw values divided
  // by the full duration.
  const size_t k = raw.size();
  const size_t take = std::min<size_t>(k, static_cast<size_t>(duration));
  int64_t sum = 0;
  for (size_t i = k - take; i < k; ++i) sum += raw[i];
  // A value equal to the floor is kept; only values strictly below it become 0.
  uint16_t v = static_cast<uint16_t>(sum / duration);
  return v < floor_q15 ? 0 : v;
}

// Best chain score over every non-decreasing tuple of positions whose last
// position is the newest step, products shifted after each unit.
int32_t brute_force(const std::vector<std::vector<uint16_t>>& h, const std::vector<int16_t>& chain) {
  // Searches every placement: positions never decrease from one unit to the next, and the last
  // unit is fixed at the newest step n - 1.
  const int32_t n = static_cast<int32_t>(h[0].size());
  const size_t m = chain.size();
  int32_t best = 0;
  std::function<void(size_t, int32_t, uint32_t)> walk = [&](size_t j, int32_t from, uint32_t acc) {
    if (j == m - 1) {
      // The last unit multiplies the running product by the newest value; for example 20000 *
      // 32768 >> 15 = 20000.
      uint32_t v = static_cast<uint32_t>((static_cast<uint64_t>(acc) * h[chain[j]][n - 1]) >> 15);
      best = std::max(best, static_cast<int32_t>(v));
      return;
    }
    for (int32_t t = from; t < n; ++t) {
      // The first unit starts the product with its raw value, and each later unit multiplies and
      // shifts right by 15, rounding down after each unit as the scorer does.
      uint32_t next = j == 0 ? h[chain[0]][t]
                             : static_cast<uint32_t>((static_cast<uint64_t>(acc) * h[chain[j]][t]) >> 15);
      walk(j + 1, t, next);
    }
  };
  // The starting product is unused, because callers pass chains of at least two units.
  walk(0, 0, 0);
  return best;
}

// Sixty seeds vary the window (3 to 9), the channel count, durations, floors, chains and
// thresholds, and check each phrase at every step against the reference.
TEST_F(PhraseScorerTest, ChainsMatchBruteForceBeforeAndAfterRingWraps) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int32_t W = pick(3, 9);
    const int32_t P = pick(3, 4);
    Keywords kw(W, 16);
    for (int c = 0; c < P; ++c) {
      // About half the channels get floor 0; the rest get a floor between 0 and 9000.
      kw.channel(static_cast<int16_t>(pick(1, 3)), static_cast<int16_t>(pick(0, 1) ? 0 : pick(0, 9000)));
    }
    for (int k = 0; k < 3; ++k) {
      std::vector<int16_t> chain;
      // Phrase 0 always has three units, so it is scored 0 for the first two steps.
      const int len = k == 0 ? 3 : pick(2, 4);
      for (int j = 0; j < len; ++j) chain.push_back(static_cast<int16_t>(pick(0, P - 1)));
      kw.phrase(chain, static_cast<int16_t>(pick(0, 20000)));
    }
    const KeywordModel* m = kw.build();
    PhraseScorer* s = create(m);
    ASSERT_NE(s, nullptr);

    // Small value sets make ties common; large ones exercise the products.
    const bool coarse = seed % 2 == 0;
    // raw holds every input per channel; smoothed holds the reference value after each step, from
    // which the last n are taken as the ring's contents.
    std::vector<std::vector<uint16_t>> raw(P);
    std::vector<std::vector<uint16_t>> smoothed(P);
    // 3W + 2 steps make the ring wrap at least twice.
    const int steps = 3 * W + 2;
    for (int i = 0; i < steps; ++i) {
      std::vector<uint16_t> post(P);
      for (int c = 0; c < P; ++c) {
        post[c] = static_cast<uint16_t>(coarse ? pick(0, 4) * 8192 : pick(0, 32768));
        raw[c].push_back(post[c]);
        smoothed[c].push_back(reference_smoothed(raw[c], kw.steps[c].duration_steps,
                                                 static_cast<uint16_t>(kw.steps[c].weight_q15)));
      }
      const int64_t step_index = 1000 + i;
      feed(s, m, post, step_index);

      // The history the scorer can see: every step so far until the window is full, then the last
      // W.
      const int32_t n = std::min(i + 1, W);
      std::vector<std::vector<uint16_t>> h(P);
      for (int c = 0; c < P; ++c) h[c].assign(smoothed[c].end() - n, smoothed[c].end());

      for (int k = 0; k < 3; ++k) {
        const std::vector<int16_t>& chain = kw.chains[k];
        const int32_t mlen = static_cast<int32_t>(chain.size());
        const PhraseResult& r = s->results[k];
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << i << " phrase " << k);
        // A chain longer than the history has no placement, so only a zero score is checked.
        if (mlen > n) {
          EXPECT_EQ(r.score_q15, 0);
          continue;
        }
        const int32_t expect = brute_force(h, chain);
        ASSERT_EQ(r.score_q15, expect);
        // The threshold is compared as unsigned, like the floor.
        EXPECT_EQ(r.fired, static_cast<uint16_t>(kw.thresholds[k]) <= expect ? 1 : 0);

        // The trace must be a time-ordered chain ending now that scores as reported.
        std::vector<int32_t> pos(mlen);
        // Converts absolute step indices to positions in the window; the oldest held step,
        // step_index + 1 - n, maps to 0.
        for (int j = 0; j < mlen; ++j) pos[j] = static_cast<int32_t>(r.chain->steps[j] - (step_index + 1 - n));
        ASSERT_EQ(pos[mlen - 1], n - 1);
        uint32_t acc = h[chain[0]][pos[0]];
        ASSERT_GE(pos[0], 0);
        for (int j = 1; j < mlen; ++j) {
          ASSERT_LE(pos[j - 1], pos[j]);
          acc = static_cast<uint32_t>((static_cast<uint64_t>(acc) * h[chain[j]][pos[j]]) >> 15);
        }
        EXPECT_EQ(static_cast<int32_t>(acc), expect);
        // Onset and offset are derived as in the one-unit test: the first unit's position minus
        // (its duration - 1), clipped at the window's start.
        const int32_t onset = pos[0] - (kw.steps[chain[0]].duration_steps - 1);
        const int32_t offset = n - std::max(0, onset);
        EXPECT_EQ(s->start_offsets[k], offset);
        EXPECT_EQ(r.start_ms, (step_index + 1 - offset) * 16);
        EXPECT_EQ(r.end_ms, (step_index + 1) * 16);
      }
    }
  }
}

}  // namespace
