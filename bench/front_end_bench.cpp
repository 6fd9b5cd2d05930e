// Cost of the front end per 10 ms of 16 kHz audio: 160 samples through the
// gain control, then one 25 ms frame (512-point FFT, 40 mel channels) and
// one stacked window. Real-time factor = 10 ms / time per iteration.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/features.h"
#include "dsp/front_end_config.h"
#include "model/arena.h"
#include "support/front_end_setup.h"

namespace {

// Ten frames of left context and five of right, gain control as asked.
FrontEndParams bench_params(uint32_t agc_enabled) {
  FrontEndParams p = typical_front_end_params();
  p.left_context = 10;
  p.right_context = 5;
  p.agc.enabled = agc_enabled;
  return p;
}

struct BenchFrontEnd : TestFrontEnd {
  std::vector<int16_t> audio;
  std::vector<int16_t> window;
  size_t position = 0;

  explicit BenchFrontEnd(uint32_t agc_enabled) : TestFrontEnd(bench_params(agc_enabled), 16000) {
    // Two seconds of speech-like audio: a gliding tone over noise, with
    // loud and quiet stretches so the gain control does real work.
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 300.0);
    audio.resize(32000);
    for (size_t i = 0; i < audio.size(); ++i) {
      const double level = (i / 4000) % 2 ? 6000.0 : 800.0;
      const double v = level * std::sin(2 * M_PI * (200.0 + 0.05 * (i % 16000)) * i / 16000.0) + noise(rng);
      audio[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    if (config) window.resize(static_cast<size_t>(config->window_values));
  }

  // One 10 ms step: push 160 samples, draw what windows are ready.
  int step() {
    uint32_t taken = agc_push_samples(audio.data() + position, 160, config, state);
    int64_t index = 0;
    int drawn = 0;
    while (feature_next_window(config, state, window.data(), &index)) ++drawn;
    position += taken;
    if (position + 160 > audio.size()) position = 0;
    return drawn;
  }
};

void run(benchmark::State& bench, uint32_t agc_enabled) {
  BenchFrontEnd fe(agc_enabled);
  if (!fe.state) {
    bench.SkipWithError("front end could not be built");
    return;
  }
  // Past the start-up (look-ahead, first window) every step yields a window.
  for (int i = 0; i < 100; ++i) fe.step();
  int64_t windows = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    windows += fe.step();
    benchmark::ClobberMemory();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double iterations = static_cast<double>(bench.iterations());
  bench.counters["windows_per_step"] = benchmark::Counter(static_cast<double>(windows) / iterations);
  // 10 ms of audio per iteration: how many times faster than real time
  // (wall clock; "1.8k" means 1800 times).
  if (seconds > 0) bench.counters["realtime_factor"] = benchmark::Counter(0.010 * iterations / seconds);
}

void BM_FrontEndStep_AgcOff(benchmark::State& bench) { run(bench, 0); }
void BM_FrontEndStep_AgcOn(benchmark::State& bench) { run(bench, 1); }

BENCHMARK(BM_FrontEndStep_AgcOff);
BENCHMARK(BM_FrontEndStep_AgcOn);

}  // namespace
