// Detector construction, argument handling, the speaker-slot operations and
// enrollment.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "detector/detector_state.h"
#include "detector/earshot.h"
#include "detector/speaker.h"
#include "tests/detector/tone_models.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/model_builders.h"

namespace {

using tone::Detector;
using tone::OpenModel;
using tone::Options;
using tone::ToneModel;

Options with_speaker() {
  Options o;
  o.speaker = true;
  return o;
}

// detector_build into a scratch arena; true when it accepted the model.
bool builds(HotwordModel* model, uint32_t slots = 0) {
  Arena arena;
  arena_init(&arena);
  DetectorState* s = detector_build(model, slots, &arena);
  arena_release(&arena);
  return s != nullptr;
}

// A speaker-model image made with the writer, for the model's check.
std::vector<uint8_t> image(uint32_t id0, uint32_t id1, int32_t pooling, int32_t dimension,
                           int8_t fill, int32_t utterances = 3) {
  std::vector<int8_t> centroid((dimension + 7) / 8 * 8 + 8, 0);
  for (int32_t i = 0; i < dimension; ++i) centroid[i] = static_cast<int8_t>(fill + i);
  SpeakerModel m;
  memset(&m, 0, sizeof(m));
  m.speaker_id[0] = id0;
  m.speaker_id[1] = id1;
  m.norm = 77;
  m.utterances = utterances;
  m.dimension = dimension;
  m.centroid = centroid.data();
  m.pooling = pooling;
  std::vector<uint8_t> bytes(speaker_model_byte_size(dimension));
  ByteWriter w{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  EXPECT_TRUE(speaker_model_write(&m, &w));
  return bytes;
}

std::vector<uint8_t> slot_bytes(HotwordDetector* d, int32_t slot) {
  std::vector<uint8_t> bytes(256, 0xAB);
  int32_t status = detector_get_speaker_model(d, slot, bytes.data(), 256);
  EXPECT_EQ(status, 0);
  return bytes;
}

TEST(Construction, NullAndRejectedModels) {
  EXPECT_EQ(detector_create(nullptr, 0), nullptr);
  ModelHandle empty;
  memset(&empty, 0, sizeof(empty));
  EXPECT_EQ(detector_create(&empty, 1), nullptr);
  detector_destroy(nullptr);  // ignored

  ToneModel tm{with_speaker()};
  OpenModel model(tm.blob());
  ASSERT_NE(model.handle(), nullptr);
  // Slot indices are signed 32-bit.
  EXPECT_EQ(detector_create(model.handle(), 0x80000000u), nullptr);
  // Ten million slots would take 80 MB of slot table alone: past the ceiling
  // on what one detector may hold, so nothing is built.
  EXPECT_EQ(detector_create(model.handle(), 10000000u), nullptr);
  Detector one(model.handle(), 1);
  ASSERT_NE(one.d, nullptr);
  EXPECT_EQ(detector_memory_size(one.d), one.d->arena.used);
  EXPECT_LT(detector_memory_size(one.d), EARSHOT_DETECTOR_MEMORY_LIMIT);
}

TEST(Construction, BuildsWhatTheModelCarries) {
  {
    ToneModel tm{Options{}};
    OpenModel model(tm.blob());
    Detector det(model.handle(), 2);
    ASSERT_NE(det.d, nullptr);
    const DetectorState* s = det.d->state;
    EXPECT_EQ(s->model, model.model());
    EXPECT_EQ(s->input_length, tone::kWindow);
    EXPECT_EQ(s->output_count, 3);
    EXPECT_EQ(s->gate_scorer, nullptr);
    EXPECT_EQ(s->gate_scratch, nullptr);
    EXPECT_EQ(s->gate_posteriors, nullptr);
    EXPECT_EQ(s->gate_probabilities, nullptr);
    EXPECT_EQ(s->speaker_accumulator, nullptr);
    EXPECT_EQ(s->speaker_scratch, nullptr);
    EXPECT_EQ(s->slot_count, 2);
    ASSERT_NE(s->slots, nullptr);
    EXPECT_EQ(s->slots[0], nullptr);
    EXPECT_EQ(s->last_fired_step, -1);
    EXPECT_EQ(s->gate_last_step, -1);
    EXPECT_EQ(s->speaker_start, -1);
    EXPECT_GT(det.d->arena.used, 0u);
  }
  {
    Options o = with_speaker();
    o.gate = true;
    o.gate_keyword.outputs = {-1, 1, 2, 6};
    ToneModel tm{o};
    OpenModel model(tm.blob());
    Detector det(model.handle(), 0);
    ASSERT_NE(det.d, nullptr);
    const DetectorState* s = det.d->state;
    EXPECT_EQ(s->gate_output_count, 4);
    EXPECT_NE(s->gate_scorer, nullptr);
    EXPECT_NE(s->gate_posteriors, nullptr);
    ASSERT_NE(s->speaker_accumulator, nullptr);
    EXPECT_EQ(s->speaker_accumulator->dimension, 8);
    EXPECT_EQ(s->slots, nullptr);
  }
}

// A patch-wise first layer: the window holds positions x (kernel rounded up
// to 8) values, which is what the front end's patch layout writes.
TEST(Construction, PatchLayerWindow) {
  TestModelSpec spec;
  spec.channel_count = 30;
  spec.left_context = 1;
  spec.right_context = 1;  // 3 x 30 = 90 features
  spec.network.layer_outputs = {40, 3};
  RecordStore store;
  ModelFile file = make_test_model_file(spec, &store);
  LayerRecord& first = file.network->layers[0];
  first.square_patch = 3;  // 10 positions of 3 x 3, 4 filters each
  first.row_stride = 16;
  first.weight_count = 40 * 16;
  OpenModel model(model_write(file));
  ASSERT_NE(model.handle(), nullptr);
  const LayerModel& layer = model.model()->network->layers[0];
  ASSERT_EQ(layer.positions, 10);
  ASSERT_EQ(layer.kernel_length, 9);
  Detector det(model.handle());
  ASSERT_NE(det.d, nullptr);
  EXPECT_EQ(det.d->state->input_length, 10 * 16);
  // It runs (under the sanitizers this also shows every window write fits).
  std::vector<int16_t> audio = tone::render({{0.5, {1, 5}}});
  uint32_t consumed = 0;
  DetectionResult r;
  detector_process(det.d, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &r);
  EXPECT_GT(det.d->state->features.frame_index, 40);
}

// Every network runs on the main network's window; models whose networks
// would read or write past it are refused rather than run.
TEST(Construction, RefusesNetworksThatDoNotFitTheWindow) {
  Options o = with_speaker();
  o.gate = true;
  ToneModel tm{o};
  OpenModel model(tm.blob());
  ASSERT_NE(model.handle(), nullptr);
  HotwordModel* good = model.model();
  ASSERT_TRUE(builds(good, 1));

  // A copy of a network whose first layer reads `input_length` values.
  struct Wider {
    Wider(const NetworkModel* n, int32_t input_length)
        : layers(n->layers, n->layers + n->layer_count), net(*n) {
      layers[0].input_length = input_length;
      net.layers = layers.data();
    }
    std::vector<LayerModel> layers;
    NetworkModel net;
  };

  {
    Wider gate(good->second_network, tone::kWindow + 8);
    HotwordModel m = *good;
    m.second_network = &gate.net;
    EXPECT_FALSE(builds(&m, 1));
  }
  {
    Wider speaker(good->speaker_network, tone::kWindow + 4);
    HotwordModel m = *good;
    m.speaker_network = &speaker.net;
    EXPECT_FALSE(builds(&m, 1));
  }
  {
    // A narrower gate reads only part of the window: harmless.
    Wider gate(good->second_network, tone::kWindow - 8);
    HotwordModel m = *good;
    m.second_network = &gate.net;
    EXPECT_TRUE(builds(&m, 1));
  }
  {
    // A main network narrower than the stacked frames: the front end would
    // write past a window of that length.
    Wider main(good->network, tone::kWindow - 8);
    HotwordModel m = *good;
    m.network = &main.net;
    EXPECT_FALSE(builds(&m, 1));
  }
  {
    // The embedding is the last hidden layer: a one-layer speaker network
    // has none.
    NetworkModel one = *good->speaker_network;
    one.layer_count = 1;
    HotwordModel m = *good;
    m.speaker_network = &one;
    EXPECT_FALSE(builds(&m, 1));
  }
  {
    // Output counts are kept in 8 bits.
    Wider main(good->network, tone::kWindow);
    main.layers[1].rows = 256;
    HotwordModel m = *good;
    m.network = &main.net;
    EXPECT_FALSE(builds(&m, 1));
  }
  {
    // A keyword reading more posterior channels than its network has.
    KeywordModel kw = *good->keyword_model;
    kw.step_count = 4;
    HotwordModel m = *good;
    m.keyword_model = &kw;
    EXPECT_FALSE(builds(&m, 1));
    KeywordModel gate_kw = *good->second_keyword_model;
    gate_kw.step_count = 3;
    m = *good;
    m.second_keyword_model = &gate_kw;
    EXPECT_FALSE(builds(&m, 1));
  }
}

TEST(Process, NullArgumentsTakeNothing) {
  ToneModel tm{Options{}};
  OpenModel model(tm.blob());
  Detector det(model.handle(), 1);
  std::vector<int16_t> audio = tone::render({{0.5, {1}}});
  const uint32_t n = static_cast<uint32_t>(audio.size());

  uint32_t consumed = 5;
  DetectionResult r;
  memset(&r, 0x5A, sizeof(r));
  detector_process(nullptr, audio.data(), n, &consumed, &r);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.fired, 0);
  EXPECT_EQ(r.phrases, nullptr);
  EXPECT_EQ(r.speaker_slot, -1);
  EXPECT_EQ(r.speaker_scores, nullptr);
  detector_process(nullptr, audio.data(), n, nullptr, nullptr);

  // Without a result or a count to report into, nothing is taken.
  consumed = 5;
  detector_process(det.d, audio.data(), n, &consumed, nullptr);
  EXPECT_EQ(consumed, 0u);
  memset(&r, 0x5A, sizeof(r));
  detector_process(det.d, audio.data(), n, nullptr, &r);
  EXPECT_EQ(r.fired, 0);
  EXPECT_EQ(r.slot_count, 1);
  EXPECT_EQ(det.d->state->features.frame_index, 0);
  EXPECT_EQ(det.d->state->features.samples.empty, 1u);

  // A null span has no samples; it still scores what is pending (nothing).
  detector_process(det.d, nullptr, n, &consumed, &r);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(r.phrases, nullptr);

  // The detector is untouched: a real call takes everything.
  detector_process(det.d, audio.data(), n, &consumed, &r);
  EXPECT_EQ(consumed, n);
}

TEST(Process, AllocatesNothing) {
  Options o = with_speaker();
  o.gate = true;
  ToneModel tm{o};
  OpenModel model(tm.blob());
  Detector det(model.handle(), 1);
  ASSERT_NE(det.d, nullptr);
  std::vector<int16_t> audio = tone::render(tone::utterance(0.5, 0.6, {3}));
  const EarshotDetectionCallback count = [](const DetectionResult*, uint32_t,
                                            void* fired) -> int32_t {
    ++*static_cast<int*>(fired);
    return 1;
  };
  size_t blocks = 0;
  {
    AllocCounter allocations;
    // Firings, gate rewinds, speaker replays and the rest of a block offered
    // again all happen in here.
    int fired = 0;
    for (size_t next = 0; next < audio.size(); next += 1600, ++blocks)
      detector_stream(det.d, audio.data() + next,
                      static_cast<uint32_t>(std::min<size_t>(1600, audio.size() - next)), nullptr,
                      count, &fired);
    detector_stream(det.d, nullptr, 0, nullptr, count, &fired);
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_GT(fired, 0);
  }
  EXPECT_TRUE(AllocCounter::counts_malloc());
  EXPECT_GT(blocks, 10u);
}

TEST(Slots, RangeChecksAndModelsWithoutSpeakerNetwork) {
  ToneModel plain_tm{Options{}};
  OpenModel plain(plain_tm.blob());
  ToneModel speaker_tm{with_speaker()};
  OpenModel speaker(speaker_tm.blob());
  EXPECT_EQ(detector_speaker_model_size(plain.handle()), 0u);
  EXPECT_EQ(detector_speaker_model_size(nullptr), 0u);
  // 8 embedding values: 34 + 8 bytes.
  EXPECT_EQ(detector_speaker_model_size(speaker.handle()), 42u);

  std::vector<uint8_t> good = image(0x5eed1234u, 0x00c0ffeeu, 0, 8, 5);
  for (const ModelHandle* handle : {plain.handle(), speaker.handle()}) {
    for (uint32_t slots : {0u, 2u}) {
      Detector det(handle, slots);
      ASSERT_NE(det.d, nullptr);
      std::vector<uint8_t> buffer(64, 0xAB);
      float progress = -1.0f;
      for (int32_t bad : {-1, static_cast<int32_t>(slots), INT32_MIN}) {
        EXPECT_EQ(detector_adapt_speaker(det.d, bad, &progress), 1);
        EXPECT_EQ(detector_get_speaker_model(det.d, bad, buffer.data(), 64), 1);
        EXPECT_EQ(detector_set_speaker_model(det.d, bad, good.data(), 42), 1);
        EXPECT_EQ(detector_reset_speaker(det.d, bad), 1);
      }
      if (slots > 0 && handle == plain.handle()) {
        // In range, but there is no speaker model behind the slot.
        EXPECT_EQ(detector_adapt_speaker(det.d, 1, &progress), EARSHOT_NO_SPEAKER_NETWORK);
        EXPECT_EQ(detector_get_speaker_model(det.d, 0, buffer.data(), 64),
                  EARSHOT_NO_SPEAKER_NETWORK);
        EXPECT_EQ(detector_set_speaker_model(det.d, 0, good.data(), 42),
                  EARSHOT_NO_SPEAKER_NETWORK);
        EXPECT_EQ(detector_reset_speaker(det.d, 1), EARSHOT_NO_SPEAKER_NETWORK);
      }
      EXPECT_EQ(progress, -1.0f);
      EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAB));
    }
  }
  EXPECT_EQ(detector_adapt_speaker(nullptr, 0, nullptr), 1);
  EXPECT_EQ(detector_reset_speaker(nullptr, 0), 1);
}

TEST(Slots, ImagesRoundTripAndForeignOnesAreRejected) {
  ToneModel tm{with_speaker()};
  OpenModel model(tm.blob());
  Detector det(model.handle(), 2);
  ASSERT_NE(det.d, nullptr);

  // A fresh slot: 0 utterances, norm 1, zero centroid, the model's identity.
  std::vector<uint8_t> fresh = slot_bytes(det.d, 1);
  EXPECT_EQ(fresh[0], 7);
  uint32_t id[2];
  memcpy(id, &fresh[4], 8);
  EXPECT_EQ(id[0], 0x5eed1234u);
  EXPECT_EQ(id[1], 0x00c0ffeeu);
  EXPECT_EQ(fresh[13] | fresh[14] << 8, 1);  // norm
  EXPECT_EQ(fresh[16], 0);                   // utterances
  EXPECT_EQ(fresh[21], 8);                   // dimension
  EXPECT_EQ(fresh[41], 0);                   // pooling
  EXPECT_EQ(fresh[42], 0xAB);                // nothing written past the image

  // Too small a buffer: 3, and the buffer's tail is not written past.
  std::vector<uint8_t> small(42, 0xCD);
  EXPECT_EQ(detector_get_speaker_model(det.d, 0, small.data(), 41), 3);
  EXPECT_EQ(small[41], 0xCD);
  EXPECT_EQ(detector_get_speaker_model(det.d, 0, nullptr, 100), 3);
  EXPECT_EQ(detector_get_speaker_model(det.d, 0, small.data(), 42), 0);

  // A valid image loads; the slot keeps its own copy of the centroid.
  std::vector<uint8_t> good = image(0x5eed1234u, 0x00c0ffeeu, 0, 8, 5);
  std::vector<uint8_t> caller = good;
  ASSERT_EQ(detector_set_speaker_model(det.d, 0, caller.data(), 42), 0);
  std::fill(caller.begin(), caller.end(), 0);
  std::vector<uint8_t> loaded = slot_bytes(det.d, 0);
  EXPECT_TRUE(std::equal(good.begin(), good.end(), loaded.begin()));
  EXPECT_EQ(det.d->state->slots[0]->utterances, 3);
  EXPECT_EQ(slot_bytes(det.d, 1), fresh);  // the other slot is untouched

  // Rejections leave the slot exactly as it was.
  std::vector<std::vector<uint8_t>> foreign = {
      image(0x5eed1235u, 0x00c0ffeeu, 0, 8, 9),  // another model's identity
      image(0x5eed1234u, 0x00c0ffefu, 0, 8, 9),
      image(0x5eed1234u, 0x00c0ffeeu, 1, 8, 9),  // another pooling mode
      image(0x5eed1234u, 0x00c0ffeeu, 0, 4, 9),  // shorter centroid
      image(0x5eed1234u, 0x00c0ffeeu, 0, 16, 9), // longer centroid
      image(0x5eed1234u, 0x00c0ffeeu, 0, 0, 9),  // no centroid
  };
  std::vector<uint8_t> corrupt = good;
  corrupt[1] = 1;  // nonzero header
  foreign.push_back(corrupt);
  corrupt = good;
  corrupt[25] = 9;  // unknown field id
  foreign.push_back(corrupt);
  for (size_t i = 0; i < foreign.size(); ++i) {
    EXPECT_EQ(detector_set_speaker_model(det.d, 0, foreign[i].data(),
                                         static_cast<uint32_t>(foreign[i].size())),
              2)
        << i;
    EXPECT_EQ(slot_bytes(det.d, 0), loaded) << i;
  }
  for (uint32_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);  // exact-size copy: ASan sees overreads
    EXPECT_EQ(detector_set_speaker_model(det.d, 0, cut.empty() ? nullptr : cut.data(), n), 2) << n;
  }
  EXPECT_EQ(slot_bytes(det.d, 0), loaded);
  EXPECT_EQ(detector_set_speaker_model(det.d, 0, nullptr, 42), 2);

  // Reset: back to the fresh state.
  EXPECT_EQ(detector_reset_speaker(det.d, 0), 0);
  std::vector<uint8_t> reset = slot_bytes(det.d, 0);
  EXPECT_EQ(reset, fresh);
}

// Runs `audio` through the detector; after the first firing of each new
// detection, folds it into slot 0. Returns the statuses and progress values.
void enroll(HotwordDetector* d, const std::vector<int16_t>& audio, std::vector<int32_t>* statuses,
            std::vector<float>* progress) {
  size_t next = 0;
  int64_t start = -2;
  DetectionResult r;
  r.fired = 0;
  int calls = 0;
  while (next < audio.size() || r.fired) {
    if (++calls > 5000) {
      ADD_FAILURE() << "no end";
      return;
    }
    uint32_t consumed = 0;
    detector_process(d, audio.data() + next, static_cast<uint32_t>(audio.size() - next), &consumed,
                     &r);
    next += consumed;
    if (r.fired && d->state->speaker_start != start) {
      start = d->state->speaker_start;
      float p = -1.0f;
      statuses->push_back(detector_adapt_speaker(d, 0, &p));
      progress->push_back(p);
    }
  }
}

std::vector<tone::Segment> utterances(int count, int voice) {
  std::vector<tone::Segment> all;
  for (int i = 0; i < count; ++i) {
    std::vector<tone::Segment> one = tone::utterance(0.4, 0.3, {voice});
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

TEST(Enrollment, ProgressSavingAndIdentification) {
  ToneModel tm{with_speaker()};
  OpenModel model(tm.blob());
  std::vector<uint8_t> saved(detector_speaker_model_size(model.handle()));
  {
    Detector det(model.handle(), 1);
    // Before any detection there is nothing to fold in.
    float p = -1.0f;
    EXPECT_EQ(detector_adapt_speaker(det.d, 0, &p), 4);
    EXPECT_EQ(p, 0.0f);
    EXPECT_EQ(det.d->state->slots[0]->utterances, 0);

    std::vector<int32_t> statuses;
    std::vector<float> progress;
    enroll(det.d, tone::render(utterances(6, 3)), &statuses, &progress);
    EXPECT_EQ(statuses, (std::vector<int32_t>{4, 4, 4, 4, 0, 0}));
    std::vector<float> expected = {0.5f, 0.6667f, 0.75f, 0.8f, 0.8333f, 0.8571f};
    ASSERT_EQ(progress.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-4);
    EXPECT_EQ(det.d->state->slots[0]->utterances, 6);
    ASSERT_EQ(detector_get_speaker_model(det.d, 0, saved.data(),
                                         static_cast<uint32_t>(saved.size())),
              0);
  }

  // A new detector restores the slot and recognises the same voice.
  for (int voice : {3, 4}) {
    Detector det(model.handle(), 1);
    ASSERT_EQ(detector_set_speaker_model(det.d, 0, saved.data(),
                                         static_cast<uint32_t>(saved.size())),
              0);
    std::vector<uint8_t> back(saved.size());
    ASSERT_EQ(detector_get_speaker_model(det.d, 0, back.data(),
                                         static_cast<uint32_t>(back.size())),
              0);
    EXPECT_EQ(back, saved);

    std::vector<int16_t> audio = tone::render(tone::utterance(0.4, 0.3, {voice}));
    size_t next = 0;
    DetectionResult r;
    float best = -1.0f;
    int matched = 0, fired = 0;
    r.fired = 0;
    while (next < audio.size() || r.fired) {
      uint32_t consumed = 0;
      detector_process(det.d, audio.data() + next, static_cast<uint32_t>(audio.size() - next),
                       &consumed, &r);
      next += consumed;
      if (!r.fired) continue;
      ++fired;
      EXPECT_EQ(r.slot_count, 1);
      ASSERT_NE(r.speaker_scores, nullptr);
      best = std::max(best, r.speaker_scores[0]);
      if (r.speaker_slot == 0) ++matched;
      // The threshold 0.9 is 230 in Q8.
      EXPECT_EQ(r.speaker_slot == 0, r.speaker_scores[0] >= 230.0f / 256);
    }
    ASSERT_GT(fired, 0);
    if (voice == 3) {
      EXPECT_EQ(matched, fired);
      EXPECT_GT(best, 0.95f);
    } else {
      // The hotword is heard, but not from the enrolled voice.
      EXPECT_EQ(matched, 0);
      EXPECT_LT(best, 0.9f);
    }
  }
}

}  // namespace
