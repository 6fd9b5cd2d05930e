// The representative model and audio of the speed measurements.
//
// Model: 16 kHz, 25/10 ms frames, 40 mel channels, 15 + 1 + 15 stacked frames
// (1240 features) -> 128 -> 128 -> 5 with pseudo-random weights and a
// one-unit phrase that they fire now and then; optionally a speaker network
// (1240 -> 64 -> 32 -> 4) with one slot.
//
// Audio: ten minutes of speech-like noise whose loudness and colour change
// every 300 ms, with tonal stretches, so the networks see varied input.
#ifndef EARSHOT_BENCH_BENCH_INPUTS_H
#define EARSHOT_BENCH_BENCH_INPUTS_H

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "detector/earshot.h"
#include "support/model_builders.h"

namespace bench_inputs {

// Streams `count` samples through `detector` in blocks of `block` as a live
// source delivers them (the rest of a block offered again after each
// detection); returns the number of detections.
inline uint32_t stream_in_blocks(HotwordDetector* detector, const int16_t* samples, size_t count,
                                 size_t block) {
  uint32_t detections = 0;
  const EarshotDetectionCallback count_one = [](const DetectionResult*, uint32_t,
                                                void* n) -> int32_t {
    ++*static_cast<uint32_t*>(n);
    return 1;
  };
  for (size_t next = 0; next < count; next += block)
    detector_stream(detector, samples + next, static_cast<uint32_t>(std::min(block, count - next)),
                    nullptr, count_one, &detections);
  return detections;
}

constexpr int kRate = 16000;
constexpr size_t kSeconds = 600;

inline TestModelSpec representative(bool speaker) {
  TestModelSpec spec;
  spec.channel_count = 40;
  spec.left_context = 15;
  spec.right_context = 15;
  spec.network.layer_outputs = {128, 128, 5};
  spec.network.weight_limit = 8;
  spec.phrases = {TestPhrase{0.95f, {3}}};
  spec.step_duration = 3;
  spec.extra_frames = 50;
  spec.speaker = speaker;
  spec.speaker_network.layer_outputs = {64, 32, 4};
  return spec;
}

inline const std::vector<int16_t>& ten_minutes() {
  static const std::vector<int16_t> audio = [] {
    std::vector<int16_t> a(kSeconds * kRate);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    double level = 1000.0, freq = 300.0, smooth = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
      if (i % 4800 == 0) {
        level = 200.0 + 6000.0 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        freq = 150.0 + 3000.0 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      }
      smooth = 0.7 * smooth + 0.3 * noise(rng);
      double v = level * (0.6 * smooth + 0.4 * sin(2.0 * M_PI * freq * static_cast<double>(i) / kRate));
      a[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    return a;
  }();
  return audio;
}

}  // namespace bench_inputs

#endif
