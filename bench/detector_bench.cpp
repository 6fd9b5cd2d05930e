// The whole detector on ten minutes of audio, fed in 100 ms blocks: gain
// control, front end, networks and phrase scoring. Reports how many times
// faster than real time it runs, and the memory a detector holds (the sum of
// its arena's blocks). Model and audio: bench_inputs.h.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "detector/detector_state.h"
#include "detector/earshot.h"
#include "bench_inputs.h"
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

void BM_DetectorTenMinutes(benchmark::State& state) {
  const bool speaker = state.range(0) != 0;
  AlignedBlob blob(build_test_model(representative(speaker)));
  ModelHandle* model = model_open(blob.data(), blob.size, kRate, nullptr, nullptr);
  if (!model) {
    state.SkipWithError("model rejected");
    return;
  }
  const std::vector<int16_t>& audio = ten_minutes();
  const size_t block = kRate / 10;
  int64_t firings = 0;
  uint32_t arena_bytes = 0;
  for (auto _ : state) {
    HotwordDetector* detector = detector_create(model, speaker ? 1 : 0);
    arena_bytes = detector->arena.used;
    size_t next = 0, available = 0;
    DetectionResult result;
    uint32_t consumed = 0;
    while (next < audio.size()) {
      if (next == available) available = std::min(audio.size(), available + block);
      detector_process(detector, audio.data() + next, static_cast<uint32_t>(available - next),
                       &consumed, &result);
      next += consumed;
      firings += result.fired;
    }
    benchmark::DoNotOptimize(result);
    detector_destroy(detector);
  }
  model_close(model);
  const double audio_seconds = static_cast<double>(kSeconds) * static_cast<double>(state.iterations());
  // Times faster than real time: audio seconds per second of processing.
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  state.counters["detector_bytes"] = arena_bytes;
  state.counters["firings_per_run"] =
      static_cast<double>(firings) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DetectorTenMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)
    ->UseRealTime();

}  // namespace
