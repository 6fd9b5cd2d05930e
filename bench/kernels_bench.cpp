// The whole detector against the floor of its front end: one 512-point
// 16-bit real FFT per 10 ms frame, timed bare (KISS FFT alone) in the same
// iteration, so the ratio holds on a busy machine. Each kernel set this
// machine runs is forced in turn, on the representative model (stepping
// every 10 ms, and every 30 ms) and, when there is one, the shipped model (models/hey_computer.model, or the file in
// EARSHOT_BENCH_MODEL).
//
// Counters: x_fft_floor = detector time / bare FFT time (the aim: 2 or
// less), x_realtime = audio seconds per second of detector time.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "detector/earshot.h"
#include "dsp/network_kernels.h"
#include "kiss_fftr.h"

namespace {

using bench_inputs::kRate;
using bench_inputs::kSeconds;

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One real FFT of 512 samples every 160 samples of the audio: the front
// end's floor for ten minutes.
double bare_fft_seconds(const std::vector<int16_t>& audio) {
  size_t bytes = 0;
  kiss_fftr_alloc(512, 0, nullptr, &bytes);
  std::vector<char> memory(bytes);
  kiss_fftr_cfg cfg = kiss_fftr_alloc(512, 0, memory.data(), &bytes);
  std::vector<kiss_fft_cpx> out(257);
  int64_t checksum = 0;
  double start = now();
  for (size_t at = 0; at + 512 <= audio.size(); at += 160) {
    kiss_fftr(cfg, audio.data() + at, out.data());
    checksum += out[3].r;
  }
  double seconds = now() - start;
  benchmark::DoNotOptimize(checksum);
  return seconds;
}

struct Blob {
  std::vector<uint64_t> words;
  uint32_t size = 0;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
  explicit Blob(const std::vector<uint8_t>& bytes) : words((bytes.size() + 7) / 8 + 2), size(static_cast<uint32_t>(bytes.size())) {
    memcpy(words.data(), bytes.data(), bytes.size());
  }
};

std::vector<uint8_t> shipped_model() {
  const char* named = getenv("EARSHOT_BENCH_MODEL");
  std::ifstream in(named ? named : EARSHOT_SOURCE_DIR "/models/hey_computer.model", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  const NetworkKernels* sets[8];
  uint32_t count = network_kernel_sets(sets, 8);
  if (state.range(0) >= count) {
    state.SkipWithError("kernel set not supported here");
    return;
  }
  const NetworkKernels* chosen = network_kernels();
  network_kernels_use(sets[state.range(0)]->name);
  state.SetLabel(sets[state.range(0)]->name);
  if (bytes.empty()) {
    state.SkipWithError("no model file");
    return;
  }
  Blob blob(bytes);
  ModelHandle* model = model_open(blob.data(), blob.size, kRate, nullptr, nullptr);
  if (!model) {
    state.SkipWithError("model rejected");
    return;
  }
  const std::vector<int16_t>& audio = bench_inputs::ten_minutes();
  double detector_total = 0, fft_total = 0;
  for (auto _ : state) {
    fft_total += bare_fft_seconds(audio);
    double start = now();
    HotwordDetector* detector = detector_create(model, 0);
    benchmark::DoNotOptimize(
        bench_inputs::stream_in_blocks(detector, audio.data(), audio.size(), kRate / 10));
    detector_destroy(detector);
    double seconds = now() - start;
    detector_total += seconds;
    state.SetIterationTime(seconds);
  }
  model_close(model);
  network_kernels_use(chosen->name);
  state.counters["x_fft_floor"] = detector_total / fft_total;
  state.counters["x_realtime"] =
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()) / detector_total;
}

void BM_Representative(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = build_test_model(bench_inputs::representative(false));
  run(state, bytes);
}

// The same network stepping every 30 ms (frame skip 3).
void BM_Representative30ms(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = [] {
    TestModelSpec spec = bench_inputs::representative(false);
    spec.frame_skip = 3;
    return build_test_model(spec);
  }();
  run(state, bytes);
}

void BM_Shipped(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = shipped_model();
  run(state, bytes);
}

BENCHMARK(BM_Representative)->DenseRange(0, 2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Representative30ms)->DenseRange(0, 2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shipped)->DenseRange(0, 2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
