// End-to-end behaviour of the streaming loop on tone models: consumption and
// resumption around firings, the gate network, and the speaker stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "detector/detector_state.h"
#include "detector/earshot.h"
#include "dsp/features.h"
#include "dsp/network.h"
#include "support/model_builders.h"
#include "tests/detector/tone_models.h"

namespace {

using tone::Detector;
using tone::Firing;
using tone::OpenModel;
using tone::Options;
using tone::ToneModel;

void record_event(int32_t event, void* context) {
  static_cast<std::vector<int32_t>*>(context)->push_back(event);
}

TEST(Pipeline, CallWithoutDetectionConsumesEverything) {
  ToneModel tm{Options{}};
  OpenModel model(tm.blob());
  ASSERT_NE(model.handle(), nullptr);
  Detector det(model.handle());
  ASSERT_NE(det.d, nullptr);

  // Nothing pushed yet: a count-0 call takes nothing and scores nothing.
  uint32_t consumed = 99;
  DetectionResult r;
  detector_process(det.d, nullptr, 0, &consumed, &r);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.fired, 0);
  EXPECT_EQ(r.phrases, nullptr);
  EXPECT_EQ(r.phrase_count, 0);
  EXPECT_EQ(r.speaker_slot, -1);
  EXPECT_EQ(r.speaker_scores, nullptr);

  // A second of silence and a second of a single band: no phrase, all taken.
  std::vector<int16_t> audio = tone::render({{1.0, {}}, {1.0, {1}}});
  detector_process(det.d, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &r);
  EXPECT_EQ(consumed, audio.size());
  EXPECT_EQ(r.fired, 0);
  ASSERT_NE(r.phrases, nullptr);
  EXPECT_EQ(r.phrase_count, 1);
  EXPECT_EQ(r.phrases[0].fired, 0);
  EXPECT_EQ(r.slot_count, 0);
  EXPECT_EQ(r.interval_elapsed, 0);
  // The last scored window ends near the end of the audio: 2 s less the
  // right context and the frame overhang.
  EXPECT_GT(r.phrases[0].end_ms, 1900);
  EXPECT_LE(r.phrases[0].end_ms, 2000);
}

// Frames exactly one step long make the sample FIFO's capacity one step, so
// consuming a frame brings its read index back where it was. Calls that end
// in no detection must still take every sample: through gate openings,
// re-scoring of the history and detections inside it.
TEST(Pipeline, CallsWithoutDetectionTakeEverythingWhenFramesEqualSteps) {
  for (int16_t channel = 0; channel < 2; ++channel) {
    TestModelSpec spec;
    spec.frame_length_ms = 10;
    spec.frame_step_ms = 10;
    spec.frame_skip = 2;
    spec.extra_frames = 20;
    spec.gate = true;
    spec.gate_hold_steps = 1000;
    spec.gate_phrases = {TestPhrase{1.0f / 32768.0f, {channel, channel, channel}}};
    spec.phrases = {TestPhrase{0.0f, {1}}};
    std::vector<uint8_t> blob = build_test_model(spec);
    OpenModel model(blob);
    ASSERT_NE(model.handle(), nullptr);
    Detector det(model.handle());
    ASSERT_NE(det.d, nullptr);
    uint32_t state = 7;
    std::vector<int16_t> block(1600);
    int fired = 0;
    for (int call = 0; call < 200; ++call) {
      for (int16_t& v : block) {
        state = state * 1103515245u + 12345u;
        v = static_cast<int16_t>(static_cast<int32_t>((state >> 16) % 8000) - 4000);
      }
      uint32_t consumed = 0;
      DetectionResult r;
      detector_process(det.d, block.data(), static_cast<uint32_t>(block.size()), &consumed, &r);
      fired += r.fired;
      if (!r.fired) {
        ASSERT_EQ(consumed, block.size()) << "channel " << channel << " call " << call;
      }
    }
    EXPECT_GT(fired, 0) << "channel " << channel;
  }
}

TEST(Pipeline, FiringStopsTheCallAndTheRestResumes) {
  ToneModel tm{Options{}};
  OpenModel model(tm.blob());
  Detector det(model.handle());
  std::vector<int16_t> audio = tone::render(tone::utterance());  // band 1 at 0.5 s, band 6 at 0.8 s

  uint32_t consumed = 0;
  DetectionResult r;
  detector_process(det.d, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &r);
  ASSERT_EQ(r.fired, 1);
  ASSERT_EQ(r.phrase_count, 1);
  const PhraseResult first = r.phrases[0];
  EXPECT_EQ(first.fired, 1);
  EXPECT_GE(first.score_q15, 16384);
  // It fires once the second tone has filled enough of the window.
  EXPECT_GE(first.end_ms, 800);
  EXPECT_LE(first.end_ms, 900);
  EXPECT_GE(first.start_ms, 500);
  EXPECT_LT(first.start_ms, first.end_ms);
  // The chain places band 1 before band 6.
  ASSERT_EQ(first.chain->count, 2);
  EXPECT_LT(first.chain->steps[0], first.chain->steps[1]);
  EXPECT_EQ(first.chain->steps[1] + 1, first.end_ms / 10);

  // Window w (end_ms = 10 (w + 1)) needs frame w + 2, i.e. samples up to
  // 160 (w + 2) + 400; the front end takes at most one sample FIFO (480) and
  // one frame beyond that before it can score the window.
  const int64_t w = first.end_ms / 10 - 1;
  const int64_t needed = 160 * (w + 2) + 400;
  EXPECT_GE(static_cast<int64_t>(consumed), needed);
  EXPECT_LE(static_cast<int64_t>(consumed), needed + 480 + 160);
  ASSERT_LT(consumed, audio.size());

  // Offer the rest: the detection goes on window after window, then stops.
  std::vector<int64_t> ends = {first.end_ms};
  size_t next = consumed;
  int calls = 0;
  while (next < audio.size() || r.fired) {
    ASSERT_LT(++calls, 1000);
    detector_process(det.d, audio.data() + next, static_cast<uint32_t>(audio.size() - next),
                     &consumed, &r);
    next += consumed;
    if (r.fired) ends.push_back(r.phrases[0].end_ms);
  }
  EXPECT_EQ(next, audio.size());
  ASSERT_GE(ends.size(), 3u);
  for (size_t i = 1; i < ends.size(); ++i) EXPECT_EQ(ends[i], ends[i - 1] + 10) << i;
}

// The firings of `audio` streamed with detector_stream, block after block,
// then drained; *taken_out gets the samples it reported taken in all.
std::vector<Firing> stream_with_helper(HotwordDetector* d, const std::vector<int16_t>& audio,
                                       size_t block, size_t* taken_out = nullptr) {
  std::vector<Firing> firings;
  const EarshotDetectionCallback keep = [](const DetectionResult* r, uint32_t,
                                           void* context) -> int32_t {
    static_cast<std::vector<Firing>*>(context)->push_back(tone::firing_of(*r, 0));
    return 1;
  };
  size_t taken = 0;
  for (size_t next = 0; next < audio.size(); next += block) {
    const uint32_t n = static_cast<uint32_t>(std::min(block, audio.size() - next));
    DetectionResult r;
    taken += detector_stream(d, audio.data() + next, n, &r, keep, &firings);
  }
  DetectionResult r;
  EXPECT_EQ(detector_stream(d, nullptr, 0, &r, keep, &firings), 0u);
  EXPECT_EQ(r.fired, 0);  // the drain ends with a call that found nothing
  if (taken_out) *taken_out = taken;
  return firings;
}

TEST(Pipeline, HowTheAudioIsCutDoesNotChangeTheFirings) {
  ToneModel tm{Options{}};
  OpenModel model(tm.blob());
  std::vector<tone::Segment> segments = tone::utterance(0.4, 0.3);
  std::vector<tone::Segment> again = tone::utterance(0.2, 0.4);
  segments.insert(segments.end(), again.begin(), again.end());
  std::vector<int16_t> audio = tone::render(segments);

  std::vector<Firing> reference;
  {
    Detector det(model.handle());
    reference = tone::stream(det.d, audio, 1600);
  }
  ASSERT_GE(reference.size(), 4u);
  // Two utterances: a gap in the firing times separates them.
  size_t gaps = 0;
  for (size_t i = 1; i < reference.size(); ++i)
    if (reference[i].end_ms != reference[i - 1].end_ms + 10) ++gaps;
  EXPECT_EQ(gaps, 1u);

  for (size_t block : {size_t{1}, size_t{37}, size_t{479}, size_t{481}, audio.size()}) {
    for (bool drain : {false, true}) {
      if (block == 1 && drain) continue;
      Detector det(model.handle());
      EXPECT_EQ(tone::stream(det.d, audio, block, drain), reference)
          << "block " << block << " drain " << drain;
    }
    // The library's loop hears the stream the same way, and takes it all.
    Detector det(model.handle());
    size_t taken = 0;
    EXPECT_EQ(stream_with_helper(det.d, audio, block, &taken), reference) << "block " << block;
    EXPECT_EQ(taken, audio.size());
  }

  // Stopped at the first firing, it gives the detection point detector_process
  // gives; without a callback it stops there too, and the rest goes on.
  Detector by_hand(model.handle()), stopped(model.handle()), plain(model.handle());
  uint32_t consumed = 0;
  DetectionResult first;
  detector_process(by_hand.d, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &first);
  ASSERT_EQ(first.fired, 1);
  ASSERT_LT(consumed, audio.size());
  const EarshotDetectionCallback stop = [](const DetectionResult*, uint32_t taken,
                                           void* context) -> int32_t {
    *static_cast<uint32_t*>(context) = taken;
    return 0;
  };
  uint32_t seen = 0;
  DetectionResult r;
  EXPECT_EQ(detector_stream(stopped.d, audio.data(), static_cast<uint32_t>(audio.size()), &r, stop,
                            &seen),
            consumed);
  EXPECT_EQ(seen, consumed);
  EXPECT_EQ(r.fired, 1);
  EXPECT_EQ(r.phrases[0].end_ms, reference[0].end_ms);
  EXPECT_EQ(detector_stream(plain.d, audio.data(), static_cast<uint32_t>(audio.size()), &r,
                            nullptr, nullptr),
            consumed);
  EXPECT_EQ(r.fired, 1);
  EXPECT_EQ(detector_stream(nullptr, audio.data(), 1600, &r, stop, &seen), 0u);
}

TEST(Pipeline, CountZeroScoresOnlyPendingWindows) {
  ToneModel tm{Options{}};
  OpenModel model(tm.blob());
  Detector det(model.handle());
  std::vector<int16_t> audio = tone::render(tone::utterance());
  uint32_t consumed = 0;
  DetectionResult r;
  detector_process(det.d, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &r);
  ASSERT_EQ(r.fired, 1);
  int64_t last_end = r.phrases[0].end_ms;
  // Drain what the front end already holds: each call scores at least one
  // further window, takes no samples, and eventually stops firing.
  int fired_calls = 0;
  for (;;) {
    uint32_t taken = 77;
    detector_process(det.d, audio.data(), 0, &taken, &r);
    EXPECT_EQ(taken, 0u);
    if (!r.fired) break;
    ++fired_calls;
    EXPECT_EQ(r.phrases[0].end_ms, last_end + 10);
    last_end = r.phrases[0].end_ms;
    ASSERT_LT(fired_calls, 100);
  }
  // Whatever is pending was scored: the next window needs new samples.
  const int64_t held_until_ms = static_cast<int64_t>(consumed) * 1000 / tone::kRate;
  if (r.phrases) {
    EXPECT_LE(r.phrases[0].end_ms, held_until_ms);
  }
  detector_process(det.d, audio.data(), 0, &consumed, &r);
  EXPECT_EQ(r.fired, 0);
  EXPECT_EQ(r.phrases, nullptr);  // nothing left to score
}

// The model's sample countdown (always 0 from model files) elapses in calls
// without a detection and reloads.
TEST(Pipeline, IntervalCountdown) {
  ToneModel tm{Options{}};
  OpenModel model(tm.blob());
  model.model()->interval = 3000;
  Detector det(model.handle());
  std::vector<int16_t> silence(1000, 0);
  std::vector<int32_t> elapsed;
  for (int i = 0; i < 7; ++i) {
    uint32_t consumed = 0;
    DetectionResult r;
    detector_process(det.d, silence.data(), 1000, &consumed, &r);
    elapsed.push_back(r.interval_elapsed);
  }
  EXPECT_EQ(elapsed, (std::vector<int32_t>{0, 0, 1, 0, 0, 1, 0}));
}

// ---- Gate network ---------------------------------------------------------

Options gated(uint32_t hold) {
  Options o;
  o.gate = true;
  o.gate_hold_steps = hold;
  return o;
}

TEST(Gate, OpensRescoresTheHistoryHoldsAndCloses) {
  std::vector<int16_t> audio = tone::render(tone::utterance(0.5, 0.8));
  std::vector<Firing> plain;
  {
    ToneModel tm{Options{}};
    OpenModel model(tm.blob());
    Detector det(model.handle());
    plain = tone::stream(det.d, audio, 1600);
  }
  ASSERT_FALSE(plain.empty());

  // The gate listens for band 1 only and holds for 40 windows: band 6 comes
  // while it holds. The feature history reaches back to the stream start, so
  // the main network sees exactly the windows it sees without a gate.
  std::vector<int32_t> events;
  ToneModel tm{gated(40)};
  OpenModel model(tm.blob(), tone::kRate, &events, record_event);
  ASSERT_NE(model.handle(), nullptr);
  Detector det(model.handle());
  ASSERT_NE(det.d, nullptr);
  EXPECT_EQ(tone::stream(det.d, audio, 1600), plain);
  EXPECT_EQ(events, (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(det.d->state->gate_open, 0);
  EXPECT_EQ(det.d->state->last_fired_step, -1);
  // The main scorer was reset when the gate closed.
  EXPECT_EQ(det.d->state->scorer->steps_seen, 0);
}

TEST(Gate, HoldZeroClosesOnTheFirstQuietWindow) {
  // A fifth of a second of silence between the two tones: a gate that holds
  // bridges it, a gate without hold closes in it and the phrase is lost,
  // because closing resets the main scorer's history.
  std::vector<int16_t> audio =
      tone::render({{0.5, {}}, {0.3, {1}}, {0.2, {}}, {0.3, {6}}, {0.5, {}}});
  {
    ToneModel tm{gated(40)};
    OpenModel model(tm.blob());
    Detector det(model.handle());
    EXPECT_FALSE(tone::stream(det.d, audio, 1600).empty());
  }
  std::vector<int32_t> events;
  ToneModel tm{gated(0)};
  OpenModel model(tm.blob(), tone::kRate, &events, record_event);
  Detector det(model.handle());
  EXPECT_TRUE(tone::stream(det.d, audio, 1600).empty());
  EXPECT_EQ(events, (std::vector<int32_t>{3, 2, 1}));
}

// Events with the gate's last judged window at the time they were emitted.
struct EventLog {
  HotwordDetector* detector = nullptr;
  std::vector<std::pair<int32_t, int64_t>> events;
};

void log_event(int32_t event, void* context) {
  EventLog* log = static_cast<EventLog*>(context);
  log->events.push_back({event, log->detector->state->gate_last_step});
}

TEST(Gate, EveryQuietWindowUsesOneUnitOfHold) {
  std::vector<int16_t> audio = tone::render({{0.5, {}}, {0.3, {1}}, {0.5, {}}});
  std::vector<int64_t> opened, closed;
  for (uint32_t hold : {0u, 3u, 17u}) {
    EventLog log;
    ToneModel tm{gated(hold)};
    OpenModel model(tm.blob(), tone::kRate, &log, log_event);
    Detector det(model.handle());
    log.detector = det.d;
    tone::stream(det.d, audio, 1600);
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[0].first, 3);
    EXPECT_EQ(log.events[1].first, 2);
    EXPECT_EQ(log.events[1].second, log.events[0].second);  // re-scoring reached the live window
    EXPECT_EQ(log.events[2].first, 1);
    opened.push_back(log.events[0].second);
    closed.push_back(log.events[2].second);
  }
  // Same audio, same gate network: the gate opens at the same window and
  // closes `hold` windows later.
  EXPECT_EQ(opened[1], opened[0]);
  EXPECT_EQ(opened[2], opened[0]);
  EXPECT_EQ(closed[1], closed[0] + 3);
  EXPECT_EQ(closed[2], closed[0] + 17);
  EXPECT_GT(closed[0], opened[0] + 20);  // the tone lasts 30 windows
}

TEST(Gate, AHoldBeyondInt32NeverRunsOut) {
  std::vector<int16_t> audio = tone::render({{0.5, {}}, {0.3, {1}}, {0.5, {}}});
  std::vector<int32_t> events;
  ToneModel tm{gated(0xFFFFFFFFu)};
  OpenModel model(tm.blob(), tone::kRate, &events, record_event);
  Detector det(model.handle());
  tone::stream(det.d, audio, 1600);
  EXPECT_EQ(events, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(det.d->state->gate_open, 1);
}

TEST(Gate, AGateThatNeverFiresKeepsTheMainNetworkIdle) {
  Options o = gated(40);
  o.gate_keyword.outputs = {-1, 4};  // band 4 never sounds
  std::vector<int32_t> events;
  ToneModel tm{o};
  OpenModel model(tm.blob(), tone::kRate, &events, record_event);
  Detector det(model.handle());
  std::vector<int16_t> audio = tone::render(tone::utterance());
  uint32_t consumed = 0;
  DetectionResult r;
  detector_process(det.d, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &r);
  EXPECT_EQ(consumed, audio.size());
  EXPECT_EQ(r.fired, 0);
  EXPECT_EQ(r.phrases, nullptr);  // the main network never ran
  EXPECT_TRUE(events.empty());
  EXPECT_GT(det.d->state->gate_last_step, 100);
}

TEST(Gate, DetectionInTheHistoryEndsTheCallBeforeTheLiveWindow) {
  // Main: band 1 alone is the phrase. Gate: band 6. The gate opens only once
  // band 1 is over, and the replayed history holds the band-1 windows.
  Options o = gated(5);
  o.main.phrases = {{{1}, 0.5f}};
  o.gate_keyword.outputs = {-1, 6};
  std::vector<int32_t> events;
  ToneModel tm{o};
  OpenModel model(tm.blob(), tone::kRate, &events, record_event);
  Detector det(model.handle());
  std::vector<int16_t> audio = tone::render(tone::utterance());

  uint32_t consumed = 0;
  DetectionResult r;
  detector_process(det.d, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &r);
  ASSERT_EQ(r.fired, 1);
  EXPECT_EQ(events, (std::vector<int32_t>{3}));
  const int64_t live = det.d->state->gate_last_step;
  // The firing window lies in band 1, before the gate's live window.
  EXPECT_LT(r.phrases[0].end_ms / 10 - 1, live);
  EXPECT_LE(r.phrases[0].end_ms, 800 + 30);

  // Later calls replay the rest of the history (count 0 is enough: the
  // windows are already in the front end) and reach the live window.
  int calls = 0;
  while (events.size() < 2) {
    ASSERT_LT(++calls, 200);
    detector_process(det.d, audio.data(), 0, &consumed, &r);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(det.d->state->gate_last_step, live);  // the gate was not consulted
  }
  EXPECT_EQ(events, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(det.d->state->features.frame_index, live + 1);
}

// ---- Speaker stage ----------------------------------------------------------

Options with_speaker() {
  Options o;
  o.speaker = true;
  return o;
}

// Every window of `audio` as the front end delivers it, by index.
std::vector<std::vector<int16_t>> all_windows(const HotwordModel* m,
                                              const std::vector<int16_t>& audio) {
  Arena arena;
  arena_init(&arena);
  const uint8_t geometry[4] = {0, 0, 0, 0};
  FeatureState* fs = feature_state_init(0, geometry, &m->front_end_config, nullptr, &arena);
  std::vector<std::vector<int16_t>> windows;
  if (!fs) {
    ADD_FAILURE() << "front end not built";
    arena_release(&arena);
    return windows;
  }
  std::vector<int16_t> w(tone::kWindow);
  size_t pos = 0;
  for (;;) {
    pos += agc_push_samples(audio.data() + pos, static_cast<uint32_t>(audio.size() - pos),
                            &m->front_end_config, fs);
    int64_t index = 0;
    bool any = false;
    while (feature_next_window(&m->front_end_config, fs, w.data(), &index)) {
      EXPECT_EQ(index, static_cast<int64_t>(windows.size()));
      windows.push_back(w);
      any = true;
    }
    if (!any && pos >= audio.size()) break;
  }
  arena_release(&arena);
  return windows;
}

// The speaker network's int8 embedding of one window.
std::vector<int8_t> embedding(const HotwordModel* m, const std::vector<int16_t>& window) {
  Arena arena;
  arena_init(&arena);
  NetworkScratch* scratch = network_scratch_create(m->speaker_network, &arena);
  network_forward(window.data(), m->speaker_network, scratch);
  std::vector<int8_t> e(scratch->layer_output[0], scratch->layer_output[0] + 8);
  arena_release(&arena);
  return e;
}

TEST(SpeakerStage, DoesNotDisturbDetection) {
  std::vector<int16_t> audio = tone::render(tone::utterance(0.5, 0.3, {3}));
  std::vector<Firing> plain, pooled;
  {
    ToneModel tm{Options{}};
    OpenModel model(tm.blob());
    Detector det(model.handle());
    plain = tone::stream(det.d, audio, 1600);
  }
  ToneModel tm{with_speaker()};
  OpenModel model(tm.blob());
  // Without stored history the replays cannot reach back; still harmless.
  Options short_history = with_speaker();
  short_history.extra_frames = 0;
  ToneModel short_tm{short_history};
  OpenModel short_model(short_tm.blob());
  for (uint32_t slots : {0u, 1u, 2u}) {
    Detector det(slots == 2 ? short_model.handle() : model.handle(), slots == 2 ? 1 : slots);
    ASSERT_NE(det.d, nullptr);
    pooled = tone::stream(det.d, audio, 1600);
    ASSERT_EQ(pooled.size(), plain.size());
    // Speaker replays rewind the front end; the detections must not notice.
    for (size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(pooled[i].end_ms, plain[i].end_ms);
      EXPECT_EQ(pooled[i].start_ms, plain[i].start_ms);
      EXPECT_EQ(pooled[i].score_q15, plain[i].score_q15);
      EXPECT_EQ(pooled[i].speaker_slot, -1);  // no slot enrolled (or none at all)
    }
  }
}

TEST(SpeakerStage, PoolsTheWindowsOfOneDetection) {
  ToneModel tm{with_speaker()};
  OpenModel model(tm.blob());
  // The first utterance's second tone breaks off for 50 ms: its firings
  // pause and resume with the same start, so the replay after the pause
  // covers the windows missed.
  std::vector<tone::Segment> segments = {
      {0.5, {}}, {0.3, {1, 3}}, {0.15, {6, 3}}, {0.05, {}}, {0.15, {6, 3}}, {0.3, {}}};
  std::vector<tone::Segment> again = tone::utterance(0.2, 0.3, {4});
  segments.insert(segments.end(), again.begin(), again.end());
  std::vector<int16_t> audio = tone::render(segments);
  const std::vector<std::vector<int16_t>> windows = all_windows(model.model(), audio);

  Detector det(model.handle(), 0);
  DetectorState* s = det.d->state;
  ASSERT_NE(s->speaker_accumulator, nullptr);
  EXPECT_EQ(s->slots, nullptr);

  std::vector<int32_t> expected_sums(8, 0);
  int64_t start = -1, last = -1;
  int utterances = 0, continued = 0, resumed = 0;
  size_t next = 0;
  int calls = 0;
  DetectionResult r;
  r.fired = 0;
  while (next < audio.size() || r.fired) {
    ASSERT_LT(++calls, 2000);
    uint32_t consumed = 0;
    detector_process(det.d, audio.data() + next, static_cast<uint32_t>(audio.size() - next),
                     &consumed, &r);
    next += consumed;
    if (!r.fired) continue;
    EXPECT_EQ(r.speaker_scores, nullptr);  // no slots: nothing to compare with
    const int64_t i = r.phrases[0].end_ms / 10 - 1;
    const int64_t offset = s->scorer->start_offsets[0];
    const int64_t this_start = std::max<int64_t>(0, i - offset);
    int64_t first_window;
    if (this_start != start) {
      // A new detection: the offset's windows ending with the firing one.
      ++utterances;
      std::fill(expected_sums.begin(), expected_sums.end(), 0);
      first_window = offset > 0 ? i - offset + 1 : i;
      start = this_start;
    } else {
      // The same detection: the windows since the last firing.
      ++continued;
      const int64_t k = i - last - 1;
      first_window = k > 0 ? i - k + 1 : i;
      if (k > 0) ++resumed;
    }
    for (int64_t j = first_window; j <= i; ++j) {
      std::vector<int8_t> e = embedding(model.model(), windows[static_cast<size_t>(j)]);
      for (int k = 0; k < 8; ++k) expected_sums[k] += e[k];
    }
    last = i;
    EXPECT_EQ(s->speaker_start, start);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(s->speaker_accumulator->frame_sums[k], expected_sums[k]);
  }
  EXPECT_EQ(utterances, 2);
  EXPECT_GE(continued, 2);
  EXPECT_GE(resumed, 1);
}

}  // namespace
