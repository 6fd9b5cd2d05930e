// Model assembly from file records built directly in C++: layer geometry,
// keyword tables in Q15 and steps, the speaker threshold in Q8, and every
// model refused at load.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "model/arena.h"
#include "model/model.h"
#include "support/front_end_setup.h"

namespace {

// Ties an arena's release to scope, so each test and each case frees its blocks even when an
// assertion returns early.
struct ScopedArena {
  Arena arena;
  ScopedArena() { arena_init(&arena); }
  ~ScopedArena() { arena_release(&arena); }
};

// Rounds up to a multiple of 8: 90 gives 96 and 1240 stays 1240, the row strides the expectations
// below use.
uint32_t round_up_8(uint32_t v) { return (v + 7u) / 8u * 8u; }

// Zeroed byte blocks standing in for arrays inside a blob; they stay put
// while more are added.
struct Blocks {
  // A deque keeps earlier vectors in place when more are appended, so pointers already handed out
  // stay valid for the test's life.
  std::deque<std::vector<uint8_t>> blocks;
  const uint8_t* zeros(size_t n) {
    // A zero-length request still gets one byte, so the pointer is never null and differs from
    // every other block.
    blocks.emplace_back(n ? n : 1, 0);
    return blocks.back().data();
  }
  // Writes the values little-endian one byte into a fresh block, so the code reading them must not
  // assume 2-byte alignment.
  const uint8_t* int16s(const std::vector<int16_t>& values) {
    blocks.emplace_back(values.size() * 2 + 1, 0);
    uint8_t* p = blocks.back().data() + 1;  // deliberately unaligned
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t v = static_cast<uint16_t>(values[i]);
      p[2 * i] = static_cast<uint8_t>(v & 0xFF);
      p[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return p;
  }
};

// A fully connected layer with int8 weights and int32 biases whose arrays
// cover every read the evaluation makes.
LayerRecord fc_layer(Blocks* blocks, int32_t inputs, uint32_t rows) {
  LayerRecord l{};
  // Each row starts on a multiple of 8 elements: 1240 inputs keep stride 1240, 90 inputs get 96.
  const uint32_t stride = round_up_8(static_cast<uint32_t>(inputs));
  l.weight_count = static_cast<int32_t>(rows * stride);
  // Rows times stride int8 weights, rounded up to 8 bytes.
  l.weights = blocks->zeros(round_up_8(rows * stride));
  l.bias_count = static_cast<int32_t>(rows);
  // bias_count is rows, but the block holds round_up_8(rows) int32 values, so 3 rows get 32 bytes.
  l.biases = blocks->zeros(round_up_8(rows) * 4);
  l.divisor = 1;
  l.input_length = inputs;
  l.rows = rows;
  l.row_stride = stride;
  l.element_size = 1;
  l.bias_size = 4;
  return l;
}

// A complete set of records: a 1240 -> 16 -> 3 keyword network with one
// two-unit phrase, and optional gate and speaker networks with their records.
struct TestModel {
  Blocks blocks;
  std::vector<LayerRecord> layers, second_layers, speaker_layers;
  std::vector<KeywordStepRecord> steps, second_steps;
  std::vector<KeywordEntryRecord> entries, second_entries;
  NetworkRecord network{}, second_network{}, speaker_network{};
  KeywordRecord second_keyword{};
  SpeakerCheckRecord speaker_check{};
  ModelFile file{};

  TestModel() {
    // The first layer takes the 1240 stacked values and the last has 3 outputs, one per keyword
    // step below.
    layers = {fc_layer(&blocks, 1240, 16), fc_layer(&blocks, 16, 3)};
    // 7, 9 and 0xDEADBEEF are values the first test expects to find copied onto the built network.
    network = NetworkRecord{2, layers.data(), 7, 9, 0xDEADBEEF};

    // Durations in frames with float weights; the -3 shows a non-positive duration still becomes
    // one step.
    steps = {{5, 0.5f}, {1, 0.25f}, {-3, 0.0f}};
    // One entry with weight 0.75, which is 24576 in Q15, chaining channels 1 and 2, both below the
    // 3 steps.
    entries = {{0.75f, 2, blocks.int16s({1, 2})}};
    second_layers = {fc_layer(&blocks, 1240, 8), fc_layer(&blocks, 8, 2)};
    second_network = NetworkRecord{2, second_layers.data(), 0, 0, 0};
    second_steps = {{2, 0.1f}, {2, 0.1f}};
    second_entries = {{0.5f, 1, blocks.int16s({1})}};
    // One entry, two steps matching the two outputs of the second network, and a 40-frame window.
    second_keyword = KeywordRecord{1, 2, second_entries.data(), second_steps.data(), 40};
    speaker_layers = {fc_layer(&blocks, 1240, 32), fc_layer(&blocks, 32, 4)};
    speaker_network = NetworkRecord{2, speaker_layers.data(), 0, 0, 0};
    // A threshold of 0.5 becomes 128 in Q8.
    speaker_check = SpeakerCheckRecord{{0x11223344u, 0x55667788u}, 0.5f, 1};

    file.config.config_word_1 = 0x1234;
    FrontEndParams& fe = file.config.front_end;
    fe = typical_front_end_params();
    // 15 + 1 + 15 frames of 40 channels make the 1240 inputs the first layer expects.
    fe.left_context = 15;  // 31 stacked frames of 40 channels: 1240 values
    fe.right_context = 15;
    fe.mel.log_scale = 2048;
    file.config.keyword = KeywordRecord{1, 3, entries.data(), steps.data(), 100};
    file.config.extra_frames = 20;
    file.config.gate_hold_steps = 5;
    file.config.config_word_8 = 0xCAFE;
    file.network = &network;
  }

  HotwordModel* assemble(Arena* arena) {
    // Passes the model itself as callback context with no callback; only the returned pointer
    // matters to these tests.
    return assemble_model(16000, this, nullptr, &file, arena);
  }
};

// Does nothing; only its address is compared.
void on_event(int32_t, void*) {}

}  // namespace

TEST(AssembleModel, BuildsTheRuntimeModel) {
  ScopedArena a;
  TestModel t;
  int context = 0;
  HotwordModel* m = assemble_model(16000, &context, on_event, &t.file, &a.arena);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->callback_context, &context);
  EXPECT_EQ(m->event_callback, &on_event);
  EXPECT_EQ(m->interval, 0);
  EXPECT_EQ(m->config_word_8, 0xCAFEu);
  EXPECT_EQ(m->config.config_word_1, 0x1234u);
  EXPECT_EQ(m->config.extra_frames, 20u);
  EXPECT_EQ(m->config.gate_hold_steps, 5u);
  EXPECT_EQ(m->config.keyword.entries, t.entries.data());  // pointers still reach the records

  // 400 samples at 16000 Hz is 25 ms per frame; 1240 is the stacked window from the contexts set
  // above.
  EXPECT_EQ(m->front_end_config.frame_length, 400);
  EXPECT_EQ(m->front_end_config.window_values, 1240);
  EXPECT_EQ(m->front_end_config.sample_rate, 16000);

  ASSERT_NE(m->network, nullptr);
  EXPECT_EQ(m->network->layer_count, 2u);
  EXPECT_EQ(m->network->network_byte_3, 7);
  EXPECT_EQ(m->network->network_byte_4, 9);
  EXPECT_EQ(m->network->network_word_5, 0xDEADBEEFu);
  // Weights and biases are used in place, never copied.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(m->network->layers[0].weights), t.layers[0].weights);
  EXPECT_EQ(m->network->layers[1].biases, t.layers[1].biases);

  const KeywordModel* k = m->keyword_model;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->entry_count, 1);
  EXPECT_EQ(k->step_count, 3);
  EXPECT_EQ(k->window_steps, 100);
  // The 100-frame window stays 100 steps, so each step here is one frame of 10 ms.
  EXPECT_EQ(k->ms_per_step, 10);
  // 0.75 times 32768 is 24576; the step weight 0.5 below becomes 16384.
  EXPECT_EQ(k->entries[0].weight_q15, 24576);
  ASSERT_EQ(k->entries[0].index_count, 2);
  EXPECT_EQ(k->entries[0].indices[0], 1);
  EXPECT_EQ(k->entries[0].indices[1], 2);
  EXPECT_EQ(k->steps[0].duration_steps, 5);
  EXPECT_EQ(k->steps[0].weight_q15, 16384);
  EXPECT_EQ(k->steps[2].duration_steps, 1);  // -3 frames: at least one step

  EXPECT_EQ(m->speaker_network, nullptr);
  EXPECT_EQ(m->speaker_check, nullptr);
  EXPECT_EQ(m->second_network, nullptr);
  EXPECT_EQ(m->second_keyword_model, nullptr);
}

// The speaker and second keyword parts are built only when both the record and its network are
// present.
TEST(AssembleModel, OptionalNetworksComeWithTheirRecords) {
  {
    // A speaker check record without a speaker network is ignored, and so is
    // a second keyword record without a second network.
    ScopedArena a;
    TestModel t;
    t.file.config.speaker_check = &t.speaker_check;
    t.file.config.second_keyword = &t.second_keyword;
    HotwordModel* m = t.assemble(&a.arena);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->speaker_check, nullptr);
    EXPECT_EQ(m->speaker_network, nullptr);
    EXPECT_EQ(m->second_keyword_model, nullptr);
    EXPECT_EQ(m->second_network, nullptr);
  }
  {
    ScopedArena a;
    TestModel t;
    t.file.config.speaker_check = &t.speaker_check;
    t.file.config.second_keyword = &t.second_keyword;
    t.file.speaker_network = &t.speaker_network;
    t.file.second_network = &t.second_network;
    // frame_skip 3 makes each step span three frames, 30 ms.
    t.file.config.front_end.frame_skip = 3;
    HotwordModel* m = t.assemble(&a.arena);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->speaker_network, nullptr);
    EXPECT_EQ(m->speaker_network->layers[1].rows, 4u);
    ASSERT_NE(m->speaker_check, nullptr);
    EXPECT_EQ(m->speaker_check->speaker_params[0], 0x11223344u);
    EXPECT_EQ(m->speaker_check->speaker_params[1], 0x55667788u);
    EXPECT_EQ(m->speaker_check->threshold_q8, 128);
    EXPECT_EQ(m->speaker_check->speaker_flag, 1u);
    ASSERT_NE(m->second_network, nullptr);
    EXPECT_EQ(m->second_network->layers[1].rows, 2u);
    ASSERT_NE(m->second_keyword_model, nullptr);
    // Both keyword models use the front end's frame_skip of 3.
    EXPECT_EQ(m->second_keyword_model->window_steps, 13);  // 40 / 3
    EXPECT_EQ(m->second_keyword_model->ms_per_step, 30);
    // 2 frames over 3 truncate to 0 and are raised to 1.
    EXPECT_EQ(m->second_keyword_model->steps[0].duration_steps, 1);
    EXPECT_EQ(m->keyword_model->window_steps, 33);  // 100 / 3
    EXPECT_EQ(m->keyword_model->steps[0].duration_steps, 1);  // 5 / 3
  }
}

TEST(AssembleModel, RejectsModelsTheDetectorCouldNotRunSafely) {
  // Each case changes one thing in a fresh valid model and expects assembly to return null; the
  // label names the case on failure.
  const std::vector<std::pair<const char*, std::function<void(TestModel*)>>> cases = {
      {"no main network", [](TestModel* t) { t->file.network = nullptr; }},
      {"speaker network without its check",
       [](TestModel* t) { t->file.speaker_network = &t->speaker_network; }},
      {"second network without its keyword",
       [](TestModel* t) { t->file.second_network = &t->second_network; }},
      {"frame_skip 0", [](TestModel* t) { t->file.config.front_end.frame_skip = 0; }},
      {"front end refused", [](TestModel* t) { t->file.config.front_end.mel.channel_count = 0; }},
      {"one-layer network", [](TestModel* t) { t->network.layer_count = 1; }},
      {"first layer without biases",
       [](TestModel* t) {
         // Clearing both count and pointer leaves the first layer with no biases at all.
         t->layers[0].bias_count = 0;
         t->layers[0].biases = nullptr;
       }},
      {"weights shorter than the rows read", [](TestModel* t) { t->layers[0].weight_count = 1240; }},
      {"hidden layer dividing by zero", [](TestModel* t) { t->layers[0].divisor = 0; }},
      {"more keyword channels than outputs",
       [](TestModel* t) {
         // A fourth step exceeds the network's 3 outputs.
         t->steps.push_back({1, 0.0f});
         t->file.config.keyword.steps = t->steps.data();
         t->file.config.keyword.step_count = 4;
       }},
      {"chain beyond the channels",
       [](TestModel* t) { t->entries[0].indices = t->blocks.int16s({1, 3}); }},
      {"negative chain channel",
       [](TestModel* t) { t->entries[0].indices = t->blocks.int16s({-1, 2}); }},
      {"speaker network refused",
       [](TestModel* t) {
         // The optional records are attached so the speaker network is actually built and reaches
         // its own validation.
         t->file.config.speaker_check = &t->speaker_check;
         t->file.speaker_network = &t->speaker_network;
         t->speaker_layers[1].divisor = 0;  // the softmax scale
       }},
      {"gate keyword with more channels than gate outputs",
       [](TestModel* t) {
         // The second network's last layer is swapped for one output while the second keyword
         // still has 2 steps.
         t->file.config.second_keyword = &t->second_keyword;
         t->file.second_network = &t->second_network;
         t->second_layers[1] = fc_layer(&t->blocks, 8, 1);
       }},
      {"second network refused",
       [](TestModel* t) {
         t->file.config.second_keyword = &t->second_keyword;
         t->file.second_network = &t->second_network;
         // A one-layer second network, as in the main network case above.
         t->second_network.layer_count = 1;
       }},
      {"NaN speaker threshold",
       [](TestModel* t) {
         t->file.config.speaker_check = &t->speaker_check;
         t->file.speaker_network = &t->speaker_network;
         // A NaN threshold cannot be turned into Q8.
         t->speaker_check.speaker_threshold = std::numeric_limits<float>::quiet_NaN();
       }},
  };
  // Every case starts from a fresh model and arena, so no change leaks into the next case.
  for (const auto& c : cases) {
    ScopedArena a;
    TestModel t;
    c.second(&t);
    EXPECT_EQ(t.assemble(&a.arena), nullptr) << c.first;
  }

  // The complete model with every optional part loads.
  ScopedArena a;
  TestModel t;
  t.file.config.speaker_check = &t.speaker_check;
  t.file.config.second_keyword = &t.second_keyword;
  t.file.speaker_network = &t.speaker_network;
  t.file.second_network = &t.second_network;
  // The same model with all optional parts attached loads, so each failure above comes from its
  // single change.
  EXPECT_NE(t.assemble(&a.arena), nullptr);
}

TEST(BuildNetwork, ResolvesPatchGeometry) {
  Blocks blocks;
  LayerRecord last = fc_layer(&blocks, 40, 3);

  // Square patch 3 on a fully connected layer: locally connected 3x3 patches.
  LayerRecord square = fc_layer(&blocks, 90, 40);
  // Square patch 3 means 3x3 patches: kernel length 9, 90 / 9 = 10 positions, and 40 rows / 10
  // positions = 4 filters.
  square.square_patch = 3;
  // Convolution with an explicit 5x4 kernel and 8 filters over 64 rows.
  LayerRecord conv = fc_layer(&blocks, 20, 64);
  conv.kind = LAYER_CONVOLUTION;
  // Fields as read back below: patch frames 5, patch channels 4, stride frames 5, stride channels
  // 2, filters 8; kernel length 20, and 64 rows / 8 filters give 8 positions.
  conv.kernel = KernelRecord{5, 4, 5, 2, 8};
  // A fully connected layer ignores a kernel record.
  LayerRecord dense = fc_layer(&blocks, 12, 40);
  // Only the filter count 6 carries over; patch, stride, kernel length and positions stay 0.
  dense.kernel = KernelRecord{3, 3, 1, 1, 6};
  // A square patch on a convolution keeps the kind.
  LayerRecord square_conv = fc_layer(&blocks, 50, 24);
  square_conv.kind = LAYER_CONVOLUTION;
  square_conv.square_patch = 2;
  // The square patch wins over this kernel: 2x2 gives kernel length 4, 50 / 4 truncates to 12
  // positions, and 24 / 12 gives 2 filters.
  square_conv.kernel = KernelRecord{9, 9, 9, 9, 0};
  // Pooling rows with an explicit width needs no patch area.
  LayerRecord pool = fc_layer(&blocks, 64, 32);
  pool.kind = LAYER_MAX_POOLING;
  // Pooling takes its width 2 and 8 filters from the kernel; 32 rows / 8 give 4 positions.
  pool.kernel = KernelRecord{0, 2, 0, 2, 8};

  std::vector<LayerRecord> layers = {square, conv, dense, square_conv, pool, last};
  NetworkRecord record{static_cast<uint32_t>(layers.size()), layers.data(), 1, 2, 3};
  ScopedArena a;
  NetworkModel* n = build_network(&record, nullptr, &a.arena);
  ASSERT_NE(n, nullptr);

  const LayerModel& s = n->layers[0];
  EXPECT_EQ(s.kind, LAYER_LOCALLY_CONNECTED);
  EXPECT_EQ(s.patch_frames, 3);
  EXPECT_EQ(s.patch_channels, 3);
  EXPECT_EQ(s.stride_frames, 3);
  EXPECT_EQ(s.stride_channels, 3);
  EXPECT_EQ(s.kernel_length, 9);
  EXPECT_EQ(s.positions, 10);  // 90 / 9
  EXPECT_EQ(s.filters, 4);     // 40 / 10
  EXPECT_EQ(s.input_length, 90);
  EXPECT_EQ(s.rows, 40u);
  // 90 inputs rounded up to 96 by fc_layer.
  EXPECT_EQ(s.row_stride, 96u);
  EXPECT_EQ(s.element_size, 1);
  EXPECT_EQ(s.bias_size, 4);
  EXPECT_EQ(s.weight_count, layers[0].weight_count);
  EXPECT_EQ(s.bias_count, 40);

  const LayerModel& c = n->layers[1];
  EXPECT_EQ(c.kind, LAYER_CONVOLUTION);
  EXPECT_EQ(c.patch_frames, 5);
  EXPECT_EQ(c.patch_channels, 4);
  EXPECT_EQ(c.stride_frames, 5);
  EXPECT_EQ(c.stride_channels, 2);
  EXPECT_EQ(c.kernel_length, 20);
  EXPECT_EQ(c.positions, 8);  // 64 / 8
  EXPECT_EQ(c.filters, 8);

  const LayerModel& d = n->layers[2];
  EXPECT_EQ(d.kind, LAYER_FULLY_CONNECTED);
  EXPECT_EQ(d.patch_frames, 0);
  EXPECT_EQ(d.patch_channels, 0);
  EXPECT_EQ(d.stride_frames, 0);
  EXPECT_EQ(d.stride_channels, 0);
  EXPECT_EQ(d.kernel_length, 0);
  EXPECT_EQ(d.positions, 0);
  EXPECT_EQ(d.filters, 6);  // copied, not derived

  const LayerModel& q = n->layers[3];
  EXPECT_EQ(q.kind, LAYER_CONVOLUTION);
  EXPECT_EQ(q.patch_frames, 2);
  EXPECT_EQ(q.stride_channels, 2);
  EXPECT_EQ(q.kernel_length, 4);
  EXPECT_EQ(q.positions, 12);  // 50 / 4
  EXPECT_EQ(q.filters, 2);      // 24 / 12

  const LayerModel& p = n->layers[4];
  EXPECT_EQ(p.kind, LAYER_MAX_POOLING);
  EXPECT_EQ(p.patch_channels, 2);
  EXPECT_EQ(p.stride_channels, 2);
  EXPECT_EQ(p.positions, 4);  // 32 / 8
  EXPECT_EQ(p.filters, 8);

  EXPECT_EQ(n->network_byte_3, 1);
  EXPECT_EQ(n->network_byte_4, 2);
  EXPECT_EQ(n->network_word_5, 3u);

  // Built in place when a destination is given.
  NetworkModel dest{};
  // Given a destination, the network is written there and that pointer is returned.
  EXPECT_EQ(build_network(&record, &dest, &a.arena), &dest);
  EXPECT_EQ(dest.layers[1].positions, 8);
}

TEST(BuildNetwork, RejectsUnusableLayers) {
  Blocks blocks;
  const LayerRecord last = fc_layer(&blocks, 40, 3);
  // Each case alters a 90-input, 40-row first layer ahead of a valid last layer, and the network
  // must be refused.
  const std::vector<std::pair<const char*, std::function<void(LayerRecord*)>>> cases = {
      {"locally connected without a patch", [](LayerRecord* l) { l->kind = LAYER_LOCALLY_CONNECTED; }},
      {"convolution with an empty patch but filters",
       [](LayerRecord* l) {
         l->kind = LAYER_CONVOLUTION;
         l->kernel = KernelRecord{0, 4, 0, 4, 8};
       }},
      {"pooling deriving its width from no patch",
       [](LayerRecord* l) {
         l->kind = LAYER_MAX_POOLING;
         l->kernel = KernelRecord{0, 2, 0, 2, 0};
       }},
      {"input shorter than one patch",
       [](LayerRecord* l) {
         l->kind = LAYER_CONVOLUTION;
         l->input_length = 8;
         // A 3x3 patch needs 9 inputs, one more than given.
         l->kernel = KernelRecord{3, 3, 3, 3, 0};
       }},
      {"negative input length",
       [](LayerRecord* l) {
         l->square_patch = 3;
         l->input_length = -90;
       }},
      {"fewer rows than filters",
       [](LayerRecord* l) {
         l->kind = LAYER_CONVOLUTION;
         l->rows = 7;
         // 7 rows cannot hold 8 filters.
         l->kernel = KernelRecord{5, 4, 5, 4, 8};
       }},
      {"fewer rows than positions",
       [](LayerRecord* l) {
         l->square_patch = 3;  // 10 positions
         // 3x3 patches over 90 inputs give 10 positions, one more than the rows.
         l->rows = 9;
       }},
      {"positions beyond 16 bits",
       [](LayerRecord* l) {
         l->kind = LAYER_LOCALLY_CONNECTED;
         l->rows = 70000;
         // With one filter, 70000 rows mean 70000 positions, past the 16-bit range.
         l->kernel = KernelRecord{1, 1, 1, 1, 1};
       }},
      {"filters beyond 16 bits",
       [](LayerRecord* l) {
         l->square_patch = 3;
         l->input_length = 9;  // one position
         // 9 inputs make one 3x3 position, so all 70000 rows become filters.
         l->rows = 70000;
       }},
  };
  for (const auto& c : cases) {
    LayerRecord first = fc_layer(&blocks, 90, 40);
    c.second(&first);
    std::vector<LayerRecord> layers = {first, last};
    NetworkRecord record{2, layers.data(), 0, 0, 0};
    ScopedArena a;
    EXPECT_EQ(build_network(&record, nullptr, &a.arena), nullptr) << c.first;
  }

  ScopedArena a;
  // The last layer may have up to 255 outputs; 256 is refused.
  std::vector<LayerRecord> layers = {fc_layer(&blocks, 40, 8), fc_layer(&blocks, 8, 255)};
  NetworkRecord record{2, layers.data(), 0, 0, 0};
  EXPECT_NE(build_network(&record, nullptr, &a.arena), nullptr) << "255 outputs";
  layers[1] = fc_layer(&blocks, 8, 256);
  EXPECT_EQ(build_network(&record, nullptr, &a.arena), nullptr) << "256 outputs";
  layers[1] = fc_layer(&blocks, 8, 3);
  // A network needs at least two layers and a layer list.
  record.layer_count = 1;
  EXPECT_EQ(build_network(&record, nullptr, &a.arena), nullptr) << "one layer";
  record.layer_count = 0;
  EXPECT_EQ(build_network(&record, nullptr, &a.arena), nullptr) << "no layer";
  record.layer_count = 2;
  record.layers = nullptr;
  EXPECT_EQ(build_network(&record, nullptr, &a.arena), nullptr) << "missing layer list";
}

TEST(BuildKeywordModel, StepsAndQ15Values) {
  Blocks blocks;
  std::vector<KeywordEntryRecord> entries = {
      {0.5f, 1, blocks.int16s({0})},
      {1.0f, 3, blocks.int16s({2, 0, 1})},
      {-0.25f, 0, nullptr},
      {1.5f, 1, blocks.int16s({2})},   // 49152: low 16 bits as int16
      {2.0f, 1, blocks.int16s({1})},   // 65536: low 16 bits 0
      {0.99999f, 1, blocks.int16s({1})},  // 32767.67 truncated
  };
  std::vector<KeywordStepRecord> steps = {
      {5, 0.5f}, {1, 1.0f}, {-4, -0.25f}, {0, 0.0f}, {7, 0.75f},
  };
  KeywordRecord record{static_cast<int32_t>(entries.size()), static_cast<int32_t>(steps.size()),
                       entries.data(), steps.data(), 0};
  ScopedArena a;

  // frame_skip 2: durations 5 -> 2, 1 -> 1 (not 0), -4 -> 1, 0 -> 1, 7 -> 3.
  KeywordModel* k = build_keyword_model(10, 2, &record, nullptr, &a.arena);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->entry_count, 6);
  EXPECT_EQ(k->step_count, 5);
  // A window of 0 frames is raised to one step.
  EXPECT_EQ(k->window_steps, 1);  // window_frames 0
  // Milliseconds per step are the frame time times frame_skip: 10 * 2.
  EXPECT_EQ(k->ms_per_step, 20);
  // Q15 is the weight times 32768, truncated and kept as its low 16 bits: 1.0 gives 0x8000, read
  // as -32768, and -0.25 gives -8192.
  const int16_t entry_q15[6] = {16384, static_cast<int16_t>(0x8000), -8192, -16384, 0, 32767};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(k->entries[i].weight_q15, entry_q15[i]) << i;
  EXPECT_EQ(static_cast<uint16_t>(k->entries[1].weight_q15), 0x8000);
  ASSERT_EQ(k->entries[1].index_count, 3);
  EXPECT_EQ(k->entries[1].indices[0], 2);
  EXPECT_EQ(k->entries[1].indices[1], 0);
  EXPECT_EQ(k->entries[1].indices[2], 1);
  // The indices are copied into the arena, not referenced from the record.
  EXPECT_NE(reinterpret_cast<const void*>(k->entries[1].indices), entries[1].indices);  // a copy
  EXPECT_EQ(k->entries[2].index_count, 0);
  EXPECT_EQ(k->entries[2].indices, nullptr);
  const int16_t durations[5] = {2, 1, 1, 1, 3};
  const int16_t step_q15[5] = {16384, static_cast<int16_t>(0x8000), -8192, 0, 24576};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(k->steps[i].duration_steps, durations[i]) << i;
    EXPECT_EQ(k->steps[i].weight_q15, step_q15[i]) << i;
  }

  // frame_skip 3: 1 -> 1, 7 -> 2; windows of frames / 3, at least 1.
  record.window_frames = 10;
  k = build_keyword_model(10, 3, &record, nullptr, &a.arena);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->steps[1].duration_steps, 1);
  EXPECT_EQ(k->steps[4].duration_steps, 2);
  // 10 frames over 3 truncate to 3 steps.
  EXPECT_EQ(k->window_steps, 3);
  EXPECT_EQ(k->ms_per_step, 30);
  record.window_frames = 2;
  // 2 frames over 3 would be 0 steps, raised to 1.
  EXPECT_EQ(build_keyword_model(10, 3, &record, nullptr, &a.arena)->window_steps, 1);
  // -1 frames read unsigned over 1 is -1 as signed: one step.
  record.window_frames = -1;
  EXPECT_EQ(build_keyword_model(10, 1, &record, nullptr, &a.arena)->window_steps, 1);
  // The largest window the phrase search can index.
  record.window_frames = 65536 * 2;
  // 131072 frames over 2 give 65536 steps, accepted; the next test refuses 65537.
  EXPECT_EQ(build_keyword_model(10, 2, &record, nullptr, &a.arena)->window_steps, 65536);

  // Counts of 0 give null arrays; built in place with a destination.
  KeywordRecord empty{0, 0, nullptr, nullptr, 30};
  KeywordModel dest{};
  // Counts of 0 need no arrays, so null pointers in the record are accepted.
  ASSERT_EQ(build_keyword_model(10, 1, &empty, &dest, &a.arena), &dest);
  EXPECT_EQ(dest.entries, nullptr);
  EXPECT_EQ(dest.steps, nullptr);
  EXPECT_EQ(dest.window_steps, 30);
}

TEST(BuildKeywordModel, RejectsWhatTheScorerCannotIndex) {
  Blocks blocks;
  std::vector<KeywordStepRecord> steps = {{1, 0.5f}, {1, 0.5f}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    KeywordRecord record;
    int32_t frame_skip;
  };
  std::vector<KeywordEntryRecord> good = {{0.5f, 2, blocks.int16s({0, 1})}};
  std::vector<KeywordEntryRecord> past_end = {{0.5f, 2, blocks.int16s({0, 2})}};
  std::vector<KeywordEntryRecord> negative_channel = {{0.5f, 1, blocks.int16s({-1})}};
  std::vector<KeywordEntryRecord> negative_count = {{0.5f, -1, blocks.int16s({0})}};
  std::vector<KeywordEntryRecord> missing_indices = {{0.5f, 2, nullptr}};
  std::vector<KeywordEntryRecord> nan_weight = {{nan, 1, blocks.int16s({0})}};
  std::vector<KeywordStepRecord> nan_floor = {{1, nan}, {1, 0.5f}};
  // Each case differs from the valid record built last in one field or in frame_skip.
  const Case cases[] = {
      {"frame_skip 0", {1, 2, good.data(), steps.data(), 10}, 0},
      {"negative frame_skip", {1, 2, good.data(), steps.data(), 10}, -2},
      {"chain channel at step_count", {1, 2, past_end.data(), steps.data(), 10}, 1},
      {"negative chain channel", {1, 2, negative_channel.data(), steps.data(), 10}, 1},
      {"negative index count", {1, 2, negative_count.data(), steps.data(), 10}, 1},
      {"indices missing", {1, 2, missing_indices.data(), steps.data(), 10}, 1},
      {"negative entry count", {-1, 2, good.data(), steps.data(), 10}, 1},
      {"negative step count", {1, -2, good.data(), steps.data(), 10}, 1},
      {"entries missing", {1, 2, nullptr, steps.data(), 10}, 1},
      {"steps missing", {1, 2, good.data(), nullptr, 10}, 1},
      {"NaN threshold", {1, 2, nan_weight.data(), steps.data(), 10}, 1},
      {"NaN floor", {1, 2, good.data(), nan_floor.data(), 10}, 1},
      {"window too long to index", {1, 2, good.data(), steps.data(), 65537}, 1},
      {"negative window read unsigned", {1, 2, good.data(), steps.data(), -1}, 2},
  };
  for (const Case& c : cases) {
    ScopedArena a;
    EXPECT_EQ(build_keyword_model(10, c.frame_skip, &c.record, nullptr, &a.arena), nullptr) << c.what;
  }
  ScopedArena a;
  KeywordRecord ok{1, 2, good.data(), steps.data(), 10};
  // The good record itself builds, so each refusal above comes from its single change.
  EXPECT_NE(build_keyword_model(10, 1, &ok, nullptr, &a.arena), nullptr);
}

TEST(BuildSpeakerCheck, ThresholdTruncatesToQ8) {
  ScopedArena a;
  SpeakerCheckRecord r{{1, 2}, 1.99f, 0};
  SpeakerCheck* s = build_speaker_check(&r, &a.arena);
  ASSERT_NE(s, nullptr);
  // 1.99 * 256 = 509.44.
  EXPECT_EQ(s->threshold_q8, 509);  // 509.44, truncated not rounded
  EXPECT_EQ(s->speaker_params[0], 1u);
  EXPECT_EQ(s->speaker_params[1], 2u);
  EXPECT_EQ(s->speaker_flag, 0u);

  r.speaker_threshold = -0.7f;  // -179.2 toward zero
  EXPECT_EQ(build_speaker_check(&r, &a.arena)->threshold_q8, -179);
  r.speaker_threshold = 200.0f;  // 51200: low 16 bits read as int16
  // 200 * 256 = 51200, which as int16 is 51200 - 65536 = -14336.
  EXPECT_EQ(build_speaker_check(&r, &a.arena)->threshold_q8, static_cast<int16_t>(51200 - 65536));
  r.speaker_threshold = std::numeric_limits<float>::infinity();
  // An infinite threshold and a missing record both give null.
  EXPECT_EQ(build_speaker_check(&r, &a.arena), nullptr);
  EXPECT_EQ(build_speaker_check(nullptr, &a.arena), nullptr);
}
