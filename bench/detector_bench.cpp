// The whole detector on ten minutes of audio, fed in 100 ms blocks: gain
// control, front end, networks and phrase scoring. Reports how many times
// faster than real time it runs, and the memory a detector holds (the sum of
// its arena's blocks).
//
// Model and audio: bench_inputs.h (the representative network, optionally
// with a speaker network and one slot).
//
// The shipped model (models/hey_computer.model, or the file named by
// EARSHOT_BENCH_MODEL) runs the same way, beside its front end alone (gain
// control, FFT, filterbank, logarithm: the floor any model of that front end
// pays), so that both ratios come from one run.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "detector/detector_state.h"
#include "bench_inputs.h"
#include "detector/earshot.h"
#include "dsp/features.h"
#include "model/model.h"
#include "support/model_builders.h"

namespace {

using bench_inputs::kRate;
using bench_inputs::kSeconds;
using bench_inputs::representative;
using bench_inputs::ten_minutes;

struct AlignedBlob {
  explicit AlignedBlob(const std::vector<uint8_t>& bytes) : words((bytes.size() + 15) / 16 + 1) {
    memcpy(words.data(), bytes.data(), bytes.size());
    size = static_cast<uint32_t>(bytes.size());
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
  struct alignas(16) Word {
    uint8_t b[16];
  };
  std::vector<Word> words;
  uint32_t size;
};

// Runs detectors over the ten minutes as often as the benchmark asks and
// reports the speed, the detector's memory and the firings per run.
void run_detector(benchmark::State& state, const ModelHandle* model, uint32_t slots) {
  const std::vector<int16_t>& audio = ten_minutes();
  const size_t block = kRate / 10;
  int64_t firings = 0;
  uint32_t arena_bytes = 0;
  for (auto _ : state) {
    HotwordDetector* detector = detector_create(model, slots);
    arena_bytes = detector->arena.used;
    firings += bench_inputs::stream_in_blocks(detector, audio.data(), audio.size(), block);
    detector_destroy(detector);
  }
  const double audio_seconds = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
  // Times faster than real time: audio seconds per second of processing.
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  state.counters["detector_bytes"] = arena_bytes;
  state.counters["firings_per_run"] =
      static_cast<double>(firings) / static_cast<double>(state.iterations());
}

void BM_DetectorTenMinutes(benchmark::State& state) {
  const bool speaker = state.range(0) != 0;
  AlignedBlob blob(build_test_model(representative(speaker)));
  ModelHandle* model = model_open(blob.data(), blob.size, kRate, nullptr, nullptr);
  if (!model) {
    state.SkipWithError("model rejected");
    return;
  }
  run_detector(state, model, speaker ? 1 : 0);
  model_close(model);
}
BENCHMARK(BM_DetectorTenMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)
    ->UseRealTime();

// The shipped model's bytes (kept alive by the caller) opened at 16 kHz;
// null, with the benchmark marked as skipped, when it is missing or rejected.
ModelHandle* open_shipped_model(benchmark::State& state, std::unique_ptr<AlignedBlob>* blob) {
  const char* env = getenv("EARSHOT_BENCH_MODEL");
  const std::string path = env ? env : EARSHOT_SOURCE_DIR "/models/hey_computer.model";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  blob->reset(new AlignedBlob(bytes));
  ModelHandle* model =
      bytes.empty() ? nullptr : model_open((*blob)->data(), (*blob)->size, kRate, nullptr, nullptr);
  if (!model) state.SkipWithError("shipped model missing or rejected");
  return model;
}

// The shipped model's whole pipeline, with one speaker slot (enrolled or
// not, the speaker network runs only on detections).
void BM_ShippedModel(benchmark::State& state) {
  std::unique_ptr<AlignedBlob> blob;
  ModelHandle* model = open_shipped_model(state, &blob);
  if (!model) return;
  run_detector(state, model, 1);
  model_close(model);
}
BENCHMARK(BM_ShippedModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Its front end alone: every window drawn, no network evaluated.
void BM_ShippedFrontEnd(benchmark::State& state) {
  std::unique_ptr<AlignedBlob> blob;
  ModelHandle* model = open_shipped_model(state, &blob);
  if (!model) return;
  const FrontEndConfig* config = &model->model->front_end_config;
  const std::vector<int16_t>& audio = ten_minutes();
  const uint8_t plain[4] = {0, 0, 0, 0};
  std::vector<int16_t> window(static_cast<size_t>(config->window_values) + 8);
  int64_t windows = 0;
  for (auto _ : state) {
    Arena arena;
    arena_init(&arena);
    FeatureState* features = feature_state_init(0, plain, config, nullptr, &arena);
    uint32_t pushed = 0;
    const uint32_t count = static_cast<uint32_t>(audio.size());
    int64_t index = 0;
    for (;;) {
      while (feature_next_window(config, features, window.data(), &index)) ++windows;
      if (pushed == count) break;
      pushed += agc_push_samples(audio.data() + pushed, std::min<uint32_t>(count - pushed, kRate / 10),
                                 config, features);
    }
    arena_release(&arena);
  }
  benchmark::DoNotOptimize(windows);
  const double audio_seconds = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  model_close(model);
}
BENCHMARK(BM_ShippedFrontEnd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
