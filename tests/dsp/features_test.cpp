// Feature front end: buffer sizing, window emission and layouts, rewinds,
// each stage of a frame with worked numbers, the noise floor on a hand-made
// configuration whose spectrum is exact, rejected set-ups, and
// allocation-free running.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/feature_stages.h"
#include "dsp/features.h"
#include "dsp/front_end_config.h"
#include "support/alloc_counter.h"
#include "support/front_end_setup.h"

namespace {

constexpr int32_t kRate = 16000;

FrontEndParams params_with_context(uint32_t left, uint32_t right, uint32_t skip) {
  FrontEndParams p = typical_front_end_params();
  p.left_context = left;
  p.right_context = right;
  p.frame_skip = skip;
  return p;
}

// A derived configuration and a front end built over it.
struct FrontEnd : TestFrontEnd {
  FrontEnd(const FrontEndParams& params, uint32_t extra_frames, const uint8_t* geometry = nullptr)
      : TestFrontEnd(params, kRate, extra_frames, geometry) {}

  size_t window_length() const {
    return state->patch_frames ? static_cast<size_t>(state->time_groups) * state->group_block
                               : static_cast<size_t>(config->window_values);
  }

  // Pushes samples (all of them) and collects every window with its index.
  std::vector<std::vector<int16_t>> feed(const std::vector<int16_t>& samples,
                                         std::vector<int64_t>* indices = nullptr) {
    std::vector<std::vector<int16_t>> windows;
    std::vector<int16_t> window(window_length(), 0x7777);
    size_t pushed = 0;
    while (true) {
      pushed += agc_push_samples(samples.data() + pushed,
                                 static_cast<uint32_t>(samples.size() - pushed), config, state);
      bool drew = false;
      int64_t index = -1;
      while (feature_next_window(config, state, window.data(), &index)) {
        windows.push_back(window);
        if (indices) indices->push_back(index);
        drew = true;
      }
      if (pushed == samples.size() && !drew) break;
    }
    return windows;
  }
};

std::vector<int16_t> test_audio(size_t count, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1500.0);
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i) {
    const double tone = 4000.0 * std::sin(2 * M_PI * (300.0 + 0.2 * i) * i / kRate);
    s[i] = static_cast<int16_t>(std::lround(std::clamp(tone + normal(rng), -16000.0, 16000.0)));
  }
  return s;
}

size_t samples_for_frames(size_t frames) { return 400 + (frames - 1) * 160; }

// Feature frames of the audio, one per window of a context-free front end.
std::vector<std::vector<int16_t>> frames_of(const std::vector<int16_t>& audio) {
  FrontEnd single(params_with_context(0, 0, 1), 0);
  return single.feed(audio);
}

TEST(FeatureState, SizesEveryBufferFromTheConfiguration) {
  FrontEnd fe(params_with_context(2, 1, 1), 5);
  ASSERT_NE(fe.state, nullptr);
  const FeatureState& s = *fe.state;
  // 400-sample frames every 160: capacity 480 (three steps), stored twice.
  EXPECT_EQ(s.samples.capacity, 480u);
  EXPECT_EQ(s.samples.storage_count, 960u);
  EXPECT_EQ(s.samples.guard, 1);
  EXPECT_EQ(s.samples.data[-1], 0);
  EXPECT_EQ(s.samples.empty, 1u);
  // 5 extra frames of 40 channels plus a window of 4 frames.
  EXPECT_EQ(fe.config->window_values, 160);
  EXPECT_EQ(s.features.capacity, 40u * 5 + 160);
  EXPECT_EQ(s.fft_size, 512);
  EXPECT_EQ(s.noise_count, 40);
  EXPECT_EQ(s.frame_index, 0);
  EXPECT_EQ(s.agc.delay, nullptr);  // gain control off: no delay line
  // Every bin a band reads has its power computed, including end_bin when
  // the last band reaches it.
  const MelFilterbank& mel = fe.config->mel;
  for (int32_t k = 0; k < mel.band_count; ++k) {
    if (mel.band_weight_count[k] == 0) continue;
    EXPECT_GE(mel.band_first_bin[k], s.power_first_bin) << k;
    EXPECT_LE(mel.band_first_bin[k] + mel.band_weight_count[k], s.power_end_bin) << k;
  }

  FrontEndParams agc = params_with_context(0, 0, 1);
  agc.agc.enabled = 1;
  FrontEnd with_agc(agc, 0);
  ASSERT_NE(with_agc.state, nullptr);
  ASSERT_NE(with_agc.state->agc.delay, nullptr);
  EXPECT_EQ(with_agc.state->agc.delay->capacity, 1600u);
  EXPECT_EQ(with_agc.state->agc.chunk, 1600u);
}

TEST(FeatureWindows, FirstWindowRepeatsTheFirstFrameAsLeftContext) {
  const std::vector<int16_t> audio = test_audio(samples_for_frames(12));
  const std::vector<std::vector<int16_t>> frames = frames_of(audio);
  ASSERT_EQ(frames.size(), 12u);

  FrontEnd fe(params_with_context(2, 1, 1), 0);  // 4 frames per window
  ASSERT_NE(fe.state, nullptr);
  // right_context + 1 = 2 frames are needed: one sample short gives nothing.
  std::vector<int16_t> window(160);
  int64_t index = -1;
  const uint32_t short_by_one = static_cast<uint32_t>(samples_for_frames(2)) - 1;
  uint32_t taken = agc_push_samples(audio.data(), short_by_one, fe.config, fe.state);
  EXPECT_EQ(taken, 480u);  // the sample FIFO holds 480
  EXPECT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 0);
  taken += agc_push_samples(audio.data() + taken, short_by_one - taken, fe.config, fe.state);
  ASSERT_EQ(taken, short_by_one);
  EXPECT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 0);
  EXPECT_EQ(index, -1);
  ASSERT_EQ(agc_push_samples(audio.data() + taken, 1, fe.config, fe.state), 1u);
  ASSERT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 1);
  EXPECT_EQ(index, 0);
  const std::vector<int16_t>* expected_first[4] = {&frames[0], &frames[0], &frames[0], &frames[1]};
  for (int f = 0; f < 4; ++f)
    for (int c = 0; c < 40; ++c) ASSERT_EQ(window[f * 40 + c], (*expected_first[f])[c]) << f;

  // From a fresh state, window i holds frames i-2 .. i+1 (clamped at 0).
  FrontEnd again(params_with_context(2, 1, 1), 0);
  std::vector<int64_t> indices;
  std::vector<std::vector<int16_t>> windows = again.feed(audio, &indices);
  ASSERT_EQ(windows.size(), 11u);  // the last frame has no right context yet
  for (size_t w = 0; w < windows.size(); ++w) {
    EXPECT_EQ(indices[w], static_cast<int64_t>(w));
    for (int f = 0; f < 4; ++f) {
      const size_t frame = static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(w) + f - 2));
      for (int c = 0; c < 40; ++c) ASSERT_EQ(windows[w][f * 40 + c], frames[frame][c]) << w << "/" << f;
    }
  }

  // A reset brings back the whole initial state: the same audio gives the
  // same windows (noise floor, FIFOs and indices included).
  feature_state_reset(again.state);
  EXPECT_EQ(again.state->frame_index, 0);
  std::vector<int64_t> indices_after;
  EXPECT_EQ(again.feed(audio, &indices_after), windows);
  EXPECT_EQ(indices_after, indices);
}

TEST(FeatureWindows, FrameSkipAdvancesSeveralFramesPerWindow) {
  const std::vector<int16_t> audio = test_audio(samples_for_frames(20));
  const std::vector<std::vector<int16_t>> frames = frames_of(audio);
  FrontEnd fe(params_with_context(2, 1, 3), 0);
  ASSERT_NE(fe.state, nullptr);
  std::vector<int64_t> indices;
  std::vector<std::vector<int16_t>> windows = fe.feed(audio, &indices);
  // The window sequence runs over [f0, f0, f0, f1, f2, ...] three frames at a time.
  ASSERT_EQ(windows.size(), 7u);
  for (size_t w = 0; w < windows.size(); ++w) {
    EXPECT_EQ(indices[w], static_cast<int64_t>(w));
    for (int f = 0; f < 4; ++f) {
      const size_t frame = static_cast<size_t>(std::max<int64_t>(0, 3 * static_cast<int64_t>(w) + f - 2));
      for (int c = 0; c < 40; ++c) ASSERT_EQ(windows[w][f * 40 + c], frames[frame][c]) << w << "/" << f;
    }
  }

  // frame_skip equal to the window's 4 frames empties the FIFO after every
  // window; the left-context copies still come only once, after the reset,
  // so the stream runs [f0, f0, f0, f1], [f2 .. f5], [f6 .. f9], ...
  FrontEnd whole(params_with_context(2, 1, 4), 0);
  ASSERT_NE(whole.state, nullptr);
  windows = whole.feed(audio);
  ASSERT_EQ(windows.size(), 5u);
  for (size_t w = 0; w < windows.size(); ++w)
    for (int f = 0; f < 4; ++f) {
      const size_t frame = static_cast<size_t>(std::max<int64_t>(0, 4 * static_cast<int64_t>(w) + f - 2));
      for (int c = 0; c < 40; ++c) ASSERT_EQ(windows[w][f * 40 + c], frames[frame][c]) << w << "/" << f;
    }
}

TEST(FeatureWindows, PatchLayoutPlacesEveryValue) {
  const FrontEndParams params = params_with_context(2, 1, 2);  // T = 4, skip 2
  const std::vector<int16_t> audio = test_audio(samples_for_frames(16));
  FrontEnd plain(params, 0);
  const std::vector<std::vector<int16_t>> reference = plain.feed(audio);
  ASSERT_FALSE(reference.empty());

  struct Case {
    uint8_t geometry[4];
    uint8_t pf, pc, time_groups, channel_groups;
    uint16_t patch_size, group_block;
  };
  const Case cases[] = {
      {{2, 5, 2, 5}, 2, 5, 2, 8, 16, 128},   // 10 values padded to 16
      {{2, 8, 2, 8}, 2, 8, 2, 5, 16, 80},    // no padding
      {{4, 8, 1, 8}, 4, 8, 1, 5, 32, 160},   // whole window, channel stride = width
      {{4, 3, 1, 1}, 4, 1, 1, 40, 8, 320},   // overlapping channels: one column per channel
  };
  for (const Case& k : cases) {
    FrontEnd fe(params, 0, k.geometry);
    ASSERT_NE(fe.state, nullptr) << int(k.geometry[0]) << "x" << int(k.geometry[1]);
    const FeatureState& s = *fe.state;
    EXPECT_EQ(s.patch_frames, k.pf);
    EXPECT_EQ(s.patch_channels, k.pc);
    EXPECT_EQ(s.time_groups, k.time_groups);
    EXPECT_EQ(s.channel_groups, k.channel_groups);
    EXPECT_EQ(s.patch_size, k.patch_size);
    EXPECT_EQ(s.group_block, k.group_block);
    std::vector<std::vector<int16_t>> windows = fe.feed(audio);
    ASSERT_EQ(windows.size(), reference.size());
    for (size_t w = 0; w < windows.size(); ++w) {
      const std::vector<int16_t>& out = windows[w];
      ASSERT_EQ(out.size(), static_cast<size_t>(k.time_groups) * k.group_block);
      for (uint32_t g = 0; g < k.time_groups; ++g)
        for (uint32_t h = 0; h < k.channel_groups; ++h) {
          const size_t patch = g * k.group_block + h * k.patch_size;
          for (uint32_t f = 0; f < k.pf; ++f)
            for (uint32_t c = 0; c < k.pc; ++c)
              ASSERT_EQ(out[patch + f * k.pc + c], reference[w][(g * k.pf + f) * 40 + h * k.pc + c])
                  << "window " << w << " group " << g << "/" << h << " frame " << f << " channel " << c;
          for (uint32_t i = k.pf * k.pc; i < k.patch_size; ++i) ASSERT_EQ(out[patch + i], 0);
        }
    }
  }
}

TEST(FeatureState, RejectsUnsupportedGeometry) {
  const FrontEndParams params = params_with_context(2, 1, 1);  // T = 4, C = 40
  const uint8_t rejected[][4] = {
      {2, 8, 1, 8},  // overlapping in time but not spanning the window
      {2, 8, 2, 4},  // overlapping in channels
      {3, 8, 3, 8},  // 4 frames are not a multiple of 3
      {2, 3, 2, 3},  // 40 channels are not a multiple of 3
      {2, 0, 2, 0},  // patches without channels
  };
  for (const auto& g : rejected) {
    FrontEnd fe(params, 0, g);
    ASSERT_NE(fe.config, nullptr);
    EXPECT_EQ(fe.state, nullptr) << int(g[0]) << "," << int(g[1]) << "," << int(g[2]) << "," << int(g[3]);
  }

  // Counts that do not fit their fields. 255 time groups fit, 256 do not.
  {
    const uint8_t g[4] = {2, 40, 2, 40};
    FrontEnd fits(params_with_context(509, 0, 1), 0, g);
    ASSERT_NE(fits.state, nullptr);
    EXPECT_EQ(fits.state->time_groups, 255);
    FrontEnd too_many(params_with_context(511, 0, 1), 0, g);
    ASSERT_NE(too_many.config, nullptr);
    EXPECT_EQ(too_many.state, nullptr);
  }
  {
    // One column per channel over 256 channels: 256 channel groups.
    FrontEndParams wide = params_with_context(1, 0, 1);
    wide.mel.channel_count = 256;
    const uint8_t g[4] = {2, 1, 2, 1};
    FrontEnd too_many(wide, 0, g);
    ASSERT_NE(too_many.config, nullptr);
    EXPECT_EQ(too_many.state, nullptr);
    wide.mel.channel_count = 255;
    FrontEnd fits(wide, 0, g);
    EXPECT_NE(fits.state, nullptr);
  }
  {
    // 255 groups of 40 x 8 values: a group block of 81600 > 65535.
    FrontEndParams wide = params_with_context(39, 0, 1);
    wide.mel.channel_count = 255 * 8;
    const uint8_t g[4] = {40, 8, 1, 8};
    FrontEnd too_big(wide, 0, g);
    ASSERT_NE(too_big.config, nullptr);
    EXPECT_EQ(too_big.state, nullptr);
  }
}

TEST(FeatureState, RejectsConfigurationsItCannotRunSafely) {
  FrontEnd fe(params_with_context(2, 1, 1), 0);
  ASSERT_NE(fe.state, nullptr);
  const uint8_t plain[4] = {0, 0, 0, 0};
  auto init_with = [&](void (*change)(FrontEndConfig*)) {
    FrontEndConfig copy = *fe.config;
    change(&copy);
    Arena arena;
    arena_init(&arena);
    testing::internal::CaptureStderr();
    FeatureState* s = feature_state_init(0, plain, &copy, nullptr, &arena);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");  // refused quietly, never through the FFT's own message
    arena_release(&arena);
    return s != nullptr;
  };
  EXPECT_TRUE(init_with([](FrontEndConfig*) {}));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->fft_size = 6; c->frame_length = 6; }));  // not a power of two
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->fft_size = 513; }));  // odd
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->fft_size = 1; c->frame_length = 1; }));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->fft_size = 256; }));  // frame longer than the FFT
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->frame_skip = 5; }));  // beyond the 4-frame window
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->frame_skip = 0; }));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->frame_step = 0; }));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->window_values = 200; }));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) { c->spectrum_divisor = 0; }));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) {
    c->agc.enabled = 1;
    c->agc.update_period = 0;
  }));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) {
    c->agc.enabled = 1;
    c->agc.block_length = 0;
  }));
  // A band whose bins would run past the spectrum or its weights.
  static int16_t counts[41];
  static int16_t offsets[41];
  EXPECT_FALSE(init_with([](FrontEndConfig* c) {
    for (int k = 0; k < 41; ++k) counts[k] = c->mel.band_weight_count[k];
    counts[40] = static_cast<int16_t>(258 - c->mel.band_first_bin[40]);
    c->mel.band_weight_count = counts;
  }));
  EXPECT_FALSE(init_with([](FrontEndConfig* c) {
    for (int k = 0; k < 41; ++k) offsets[k] = c->mel.band_weight_offset[k];
    offsets[40] = static_cast<int16_t>(c->mel.weight_total);
    c->mel.band_weight_offset = offsets;
  }));
}

TEST(FeatureState, FailsCleanlyWhenTheArenaRunsOut) {
  FrontEnd fe(params_with_context(2, 1, 1), 3);
  ASSERT_NE(fe.state, nullptr);
  const uint8_t plain[4] = {0, 0, 0, 0};
  // Every buffer comes from the arena: too little memory at any step gives
  // null (never a partly built state); the first size that fits works.
  alignas(16) static uint8_t memory[1 << 16];
  FeatureState* built = nullptr;
  uint32_t capacity = 0;
  for (; capacity <= sizeof memory && !built; capacity += 16) {
    Arena arena;
    arena_init_buffer(&arena, memory, capacity);
    built = feature_state_init(3, plain, fe.config, nullptr, &arena);
  }
  ASSERT_NE(built, nullptr);
  EXPECT_GT(capacity, 4096u);
  const std::vector<int16_t> audio = test_audio(samples_for_frames(10));
  std::vector<std::vector<int16_t>> expected = fe.feed(audio);
  FeatureState* original = fe.state;
  fe.state = built;
  EXPECT_EQ(fe.feed(audio), expected);
  fe.state = original;
}

TEST(FeatureRewind, ReplaysOnlyWhatIsStillHeld) {
  const std::vector<int16_t> audio = test_audio(samples_for_frames(6));
  FrontEnd fe(params_with_context(0, 0, 1), 2);  // the FIFO holds 3 frames
  ASSERT_NE(fe.state, nullptr);
  std::vector<int16_t> window(40);
  int64_t index = -1;

  // Nothing to replay before the first window.
  feature_rewind(fe.config, fe.state, 4);
  EXPECT_EQ(fe.state->frame_index, 0);

  // Two windows, then a rewind of five: only two were produced.
  std::vector<std::vector<int16_t>> first = fe.feed(std::vector<int16_t>(audio.begin(), audio.begin() + 560));
  ASSERT_EQ(first.size(), 2u);
  feature_rewind(fe.config, fe.state, 5);
  EXPECT_EQ(fe.state->frame_index, 0);
  for (int w = 0; w < 2; ++w) {
    ASSERT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 1);
    EXPECT_EQ(index, w);
    EXPECT_EQ(window, first[w]);
  }
  EXPECT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 0);

  // Six windows in all; only the last three frames are still held.
  std::vector<std::vector<int16_t>> rest = fe.feed(std::vector<int16_t>(audio.begin() + 560, audio.end()));
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(fe.state->frame_index, 6);
  feature_rewind(fe.config, fe.state, 0);
  feature_rewind(fe.config, fe.state, -3);
  EXPECT_EQ(fe.state->frame_index, 6);
  feature_rewind(fe.config, fe.state, 10);
  EXPECT_EQ(fe.state->frame_index, 3);
  for (int w = 3; w < 6; ++w) {
    ASSERT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 1);
    EXPECT_EQ(index, w);
    EXPECT_EQ(window, rest[w - 2]);
  }
  feature_rewind(fe.config, fe.state, 1);
  EXPECT_EQ(fe.state->frame_index, 5);
  feature_rewind_all(fe.config, fe.state);  // 5 asked, 2 more held
  EXPECT_EQ(fe.state->frame_index, 3);
}

TEST(FeatureRewind, CountsWholeWindowsOfSkippedFrames) {
  // Windows of 3 frames advancing 2; 4 extra frames: a 7-frame FIFO.
  const std::vector<int16_t> audio = test_audio(samples_for_frames(9));
  FrontEnd fe(params_with_context(1, 1, 2), 4);
  ASSERT_NE(fe.state, nullptr);
  EXPECT_EQ(fe.state->features.capacity, 280u);
  std::vector<std::vector<int16_t>> windows = fe.feed(audio);
  // Over [f0 f0 f1 ... f8]: [f0 f0 f1] [f1 f2 f3] [f3 f4 f5] [f5 f6 f7],
  // leaving f7 f8 unread.
  ASSERT_EQ(windows.size(), 4u);
  // 8 slots consumed and 5 of them still held beside the 2 unread ones: two
  // whole windows come back, not 2.5.
  feature_rewind_all(fe.config, fe.state);
  EXPECT_EQ(fe.state->frame_index, 2);
  std::vector<int16_t> window(120);
  int64_t index = -1;
  for (int w = 2; w < 4; ++w) {
    ASSERT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 1);
    EXPECT_EQ(index, w);
    EXPECT_EQ(window, windows[w]);
  }
  EXPECT_EQ(feature_next_window(fe.config, fe.state, window.data(), &index), 0);
}

// A front end whose spectrum is exact: 4-sample frames, a flat window, no
// pre-emphasis and one channel. A constant frame of even value c < 16384
// comes out of the FFT as c in bin 0 and 0 elsewhere, so P[0] = c^2 and the
// channel energy is c^2 * weight: every later stage can be checked exactly.
// Band 0 holds bin 0 (its rising weight is the channel's); band 1 is empty
// and reads bin 0 through the shared zero weight, adding nothing.
struct ExactFrontEnd {
  Arena arena{};
  FrontEndConfig config{};
  FeatureState* state = nullptr;
  int16_t window[8] = {4096, 4096, 4096, 4096};
  int16_t first_bin[8] = {0, 0};
  int16_t offset[8] = {1, 0};
  int16_t count[8] = {1, 1};
  int16_t falling[8] = {0, 0};
  int16_t rising[8] = {0, 0};

  ExactFrontEnd(int16_t weight, int32_t divisor, int32_t scale, NoiseFloorConfig noise) {
    rising[1] = weight;
    config.frame_length = 4;
    config.frame_step = 4;
    config.frame_step_ms = 1;
    config.fft_size = 4;
    config.window = window;
    config.preemph_q12 = 0;
    config.first_gain_q12 = 4096;
    config.left_context = 0;
    config.right_context = 0;
    config.frame_skip = 1;
    config.window_values = 1;
    config.mel.channel_count = 1;
    config.mel.band_count = 2;
    config.mel.band_first_bin = first_bin;
    config.mel.band_weight_offset = offset;
    config.mel.band_weight_count = count;
    config.mel.weight_total = 2;
    config.mel.falling_weight = falling;
    config.mel.rising_weight = rising;
    config.mel.first_bin = 0;
    config.mel.end_bin = 1;
    config.log_scale = scale;
    config.spectrum_divisor = divisor;
    log_table_build(config.log_table);
    config.log_table_length = LOG_TABLE_LENGTH;
    config.noise = noise;
    config.agc.lookahead = 1;
    config.sample_rate = 4000;
    arena_init(&arena);
    const uint8_t plain[4] = {0, 0, 0, 0};
    state = feature_state_init(0, plain, &config, nullptr, &arena);
  }
  ExactFrontEnd(const ExactFrontEnd&) = delete;
  ~ExactFrontEnd() { arena_release(&arena); }

  int16_t feature_of_constant(int16_t c) {
    const int16_t frame[4] = {c, c, c, c};
    EXPECT_EQ(agc_push_samples(frame, 4, &config, state), 4u);
    int16_t out = -1;
    int64_t index = -1;
    EXPECT_EQ(feature_next_window(&config, state, &out, &index), 1);
    return out;
  }
};

constexpr NoiseFloorConfig kNoFloor = {0, 16384, 0, 0};  // tracker stays 0: d = M

// Pre-emphasis and window, worked by hand with p = 0.97 (3973) and
// 1 - p (123): t[0] = 123 x 1000 / 4096 = 30; t[1] = (4096 x 2000 - 3973 x
// 1000) / 4096 = 1030, windowed by half: 515; t[2] = -12042000 / 4096 =
// -2939 (toward zero); t[3] = 969, a quarter of it: 242. A full-scale step
// keeps the low 16 bits: -64551 comes out as 985. A longer frame (the
// blocked body and its tail) against a double-precision model of the same
// definition.
TEST(FeatureStages, EmphasisAndWindowWorkedNumbers) {
  int16_t time[32];
  const int16_t x[] = {1000, 2000, -1000, 0};
  const int16_t window[] = {4096, 2048, 4096, 1024};
  feature_emphasise_frame(x, window, time, 4, 123, 3973);
  EXPECT_EQ(std::vector<int16_t>(time, time + 4), (std::vector<int16_t>{30, 515, -2939, 242}));
  const int16_t step[] = {32767, -32768};
  const int16_t flat[] = {4096, 4096};
  feature_emphasise_frame(step, flat, time, 2, 123, 3973);
  EXPECT_EQ(time[0], 983);
  EXPECT_EQ(time[1], 985);

  std::mt19937 rng(5);
  int16_t long_x[19], long_window[19];
  for (int i = 0; i < 19; ++i) {
    long_x[i] = static_cast<int16_t>(rng());
    long_window[i] = static_cast<int16_t>(rng() % 4097);
  }
  feature_emphasise_frame(long_x, long_window, time, 19, 123, 3973);
  for (int i = 1; i < 19; ++i) {
    const double t = std::trunc((4096.0 * long_x[i] - 3973.0 * long_x[i - 1]) / 4096.0);
    const int64_t v = static_cast<int64_t>(std::trunc(t * long_window[i] / 4096.0));
    EXPECT_EQ(time[i], static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF))) << i;
  }
}

// Bin b holds (100 b, -3 b), so its power is 10009 b^2, written over its
// own pair; bins outside [first, end) keep their pair. Ten bins cover the
// blocked body and its tail; (-32768, -32768) gives 2^31, which only fits
// unsigned.
TEST(FeatureStages, BinPowersOverTheirPairs) {
  int16_t freq[2 * 12];
  for (int b = 0; b < 12; ++b) {
    freq[2 * b] = static_cast<int16_t>(100 * b);
    freq[2 * b + 1] = static_cast<int16_t>(-3 * b);
  }
  feature_bin_powers(freq, 1, 11);
  for (int b = 1; b < 11; ++b) {
    uint32_t p;
    memcpy(&p, freq + 2 * b, sizeof p);
    EXPECT_EQ(p, 10009u * b * b) << b;
  }
  EXPECT_EQ(freq[0], 0);
  EXPECT_EQ(freq[22], 1100);
  EXPECT_EQ(freq[23], -33);
  int16_t extreme[2] = {-32768, -32768};
  feature_bin_powers(extreme, 0, 1);
  uint32_t p;
  memcpy(&p, extreme, sizeof p);
  EXPECT_EQ(p, 2147483648u);
}

// Two channels over bins 1 to 4 with powers 100, 200, 300 and 2^32 - 1.
// Band 0 (bin 1) starts channel 0 with its rising weight 3072 and sends
// 100 x 1024 to the guard slot; band 1 (bins 2, 3) finishes channel 0 with
// 3072 and 1024 and starts channel 1 with 1024 and 3072; band 2 (bin 4)
// finishes channel 1 with 2048. Channel 0: 307200 + 614400 + 307200 =
// 1228800; channel 1: 204800 + 921600 + (2^32 - 1) x 2048 = 8796094146560,
// which needs the 64-bit sums.
TEST(FeatureStages, FilterbankSplitsEachBandBetweenTwoChannels) {
  int16_t first_bin[] = {1, 2, 4};
  int16_t offset[] = {0, 1, 3};
  int16_t count[] = {1, 2, 1};
  int16_t falling[] = {1024, 3072, 1024, 2048};
  int16_t rising[] = {3072, 1024, 3072, 2048};
  MelFilterbank mel{};
  mel.channel_count = 2;
  mel.band_count = 3;
  mel.band_first_bin = first_bin;
  mel.band_weight_offset = offset;
  mel.band_weight_count = count;
  mel.weight_total = 4;
  mel.falling_weight = falling;
  mel.rising_weight = rising;
  const uint32_t powers[] = {0, 100, 200, 300, 4294967295u};
  int16_t slots[2 * 5];
  memcpy(slots, powers, sizeof powers);
  int64_t energy[3] = {-1, -1, -1};
  feature_filterbank(mel, slots, energy + 1);
  EXPECT_EQ(energy[0], 102400);
  EXPECT_EQ(energy[1], 1228800);
  EXPECT_EQ(energy[2], 8796094146560);
}

// Roots four at a time (a negative energy is taken as 0, a short group
// padded with 0), then the logarithm of the level divided by the spectrum
// divisor and rounded: 0 below v = 2, else ln(v) x scale rounded, clamped to
// 32767. Divisors 8 and 16 take shifts, any other a division. At powers of
// two the table logarithm is exact: ln(2) x 1000 = 693.1, ln(1024) x 1000 =
// 6931.5 (693 and 6931 after the Q16 rounding), ln(2^16) x 5000 = 55452.
TEST(FeatureStages, RootAndLogThresholds) {
  const int64_t energies[4] = {112, 144, 528, -5};  // roots 10.58, 12, 22.98
  uint32_t roots[4];
  feature_roots4(energies, 4, roots);
  EXPECT_EQ(std::vector<uint32_t>(roots, roots + 4), (std::vector<uint32_t>{11, 12, 23, 0}));
  feature_roots4(energies, 2, roots);
  EXPECT_EQ(std::vector<uint32_t>(roots, roots + 4), (std::vector<uint32_t>{11, 12, 0, 0}));

  int32_t table[LOG_TABLE_LENGTH];
  log_table_build(table);
  EXPECT_EQ(feature_log(0, 8, 1000, table), 0);
  EXPECT_EQ(feature_log(11, 8, 1000, table), 0);     // (11 + 4) >> 3 = 1
  EXPECT_EQ(feature_log(12, 8, 1000, table), 693);   // 2
  EXPECT_EQ(feature_log(8192, 8, 1000, table), 6931);
  EXPECT_EQ(feature_log(23, 16, 1000, table), 0);    // (23 + 8) >> 4 = 1
  EXPECT_EQ(feature_log(24, 16, 1000, table), 693);
  EXPECT_EQ(feature_log(4, 3, 1000, table), 0);      // (4 + 1) / 3 = 1
  EXPECT_EQ(feature_log(5, 3, 1000, table), 693);    // 2
  EXPECT_EQ(feature_log(1u << 19, 8, 5000, table), 32767);
}

TEST(FeatureStages, NoiseFloorTracksAndSubtracts) {
  int32_t table[LOG_TABLE_LENGTH];
  log_table_build(table);
  auto feature_for_level = [&](uint32_t level) {
    return static_cast<int16_t>(int_log_scaled((level + 4) >> 3, 1000, table));
  };
  // Rate 0.5, floor 0.25; weight 625 makes M = 25 c (1000 for c = 40, 100 for c = 4).
  for (int32_t reset : {0, 1}) {
    ExactFrontEnd fe(625, 8, 1000, NoiseFloorConfig{8192, 8192, 4096, reset});
    ASSERT_NE(fe.state, nullptr);
    // s: 500, 750, 875; d = M - s, but never below M / 4 = 250.
    EXPECT_EQ(fe.feature_of_constant(40), feature_for_level(500));
    EXPECT_EQ(fe.state->noise_floor[0], 500u);
    EXPECT_EQ(fe.feature_of_constant(40), feature_for_level(250));
    EXPECT_EQ(fe.feature_of_constant(40), feature_for_level(250));  // d = 125 < 250
    EXPECT_EQ(fe.state->noise_floor[0], 875u);
    // M drops to 100: s = (819200 + 7168000) >> 14 = 487 is above it, d = 0,
    // the floor gives 100 / 4 = 25; with reset the tracker drops to 100.
    EXPECT_EQ(fe.feature_of_constant(4), feature_for_level(25));
    EXPECT_EQ(fe.state->noise_floor[0], reset ? 100u : 487u);
    // Back to 1000: s = 743 (from 487) or 550 (from 100).
    EXPECT_EQ(fe.feature_of_constant(40), feature_for_level(reset ? 450 : 257));
  }
}

TEST(FeatureAllocation, RunningAllocatesNothing) {
  {
    // The counter itself sees allocations.
    AllocCounter allocations;
    void* volatile block = std::malloc(32);
    std::free(block);
    std::vector<int>* volatile vec = new std::vector<int>(10);
    delete vec;
    EXPECT_GE(allocations.count(), AllocCounter::counts_malloc() ? 3u : 2u);
  }
  const std::vector<int16_t> audio = test_audio(16000);
  const uint8_t patch[4] = {2, 8, 2, 8};
  for (int variant = 0; variant < 3; ++variant) {
    FrontEndParams params = params_with_context(2, 1, 1);
    params.agc.enabled = variant == 1 ? 1 : 0;
    FrontEnd fe(params, 10, variant == 2 ? patch : nullptr);
    ASSERT_NE(fe.state, nullptr);
    std::vector<int16_t> window(fe.window_length());
    int windows = 0;
    AllocCounter allocations;
    size_t pushed = 0;
    int64_t index = 0;
    while (pushed < audio.size()) {
      pushed += agc_push_samples(audio.data() + pushed, static_cast<uint32_t>(audio.size() - pushed),
                                 fe.config, fe.state);
      while (feature_next_window(fe.config, fe.state, window.data(), &index)) ++windows;
    }
    feature_rewind_all(fe.config, fe.state);
    feature_state_reset(fe.state);
    EXPECT_EQ(allocations.count(), 0u) << "variant " << variant;
    EXPECT_GT(windows, 90);
  }
}

}  // namespace
