// Cost of one keyword-network evaluation: 40 channels x 31 stacked frames of
// int16 features -> 128 -> 128 (ReLU) -> 5 logits, all fully connected.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "dsp/network.h"
#include "dsp/network_kernels.h"
#include "model/arena.h"

namespace {

// Owns the weight and bias bytes that one LayerModel points at.
struct BenchLayer {
  std::vector<int8_t> weights;
  std::vector<uint8_t> biases;
};

// The LayerModel pointers into storage are set only by finish, and model.layers then points into
// the layers vector, so neither vector may grow afterwards.
struct BenchNetwork {
  std::vector<BenchLayer> storage;
  std::vector<LayerModel> layers;
  NetworkModel model{};
};

// A fully connected layer with rows padded to a multiple of 8 bytes.
void add_layer(BenchNetwork* net, uint32_t inputs, uint32_t rows, int32_t divisor,
               std::mt19937* rng) {
  BenchLayer storage;
  // Rounds the row length up to a multiple of 8, e.g. 1241 inputs give a stride of 1248; the
  // padding weights stay zero.
  const uint32_t stride = (inputs + 7) & ~7u;
  storage.weights.assign(static_cast<size_t>(stride) * rows, 0);
  std::uniform_int_distribution<int> weight(-128, 127);
  std::uniform_int_distribution<int> bias(-20000, 20000);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t k = 0; k < inputs; ++k)
      storage.weights[r * stride + k] = static_cast<int8_t>(weight(*rng));
  // Four bytes per bias, with the row count rounded up to 8: the 5-row layer gets 32 bytes, of
  // which the last 12 stay zero.
  storage.biases.assign(((rows + 7) & ~7u) * 4, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    // The cast keeps the two's-complement bits, so the loop below writes the int32 least
    // significant byte first.
    uint32_t b = static_cast<uint32_t>(bias(*rng));
    for (int i = 0; i < 4; ++i) storage.biases[r * 4 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  net->storage.push_back(std::move(storage));
  LayerModel layer{};
  // Counts padded weights: 1240 inputs by 128 rows gives 158720.
  layer.weight_count = static_cast<int32_t>(stride * rows);
  layer.bias_count = static_cast<int32_t>(rows);
  layer.divisor = divisor;
  layer.input_length = static_cast<int32_t>(inputs);
  layer.rows = rows;
  layer.row_stride = stride;
  layer.element_size = 1;
  layer.bias_size = 4;
  net->layers.push_back(layer);
}

// Call after the last add_layer.
void finish(BenchNetwork* net) {
  for (size_t i = 0; i < net->layers.size(); ++i) {
    net->layers[i].weights = net->storage[i].weights.data();
    net->layers[i].biases = net->storage[i].biases.data();
  }
  net->model.layer_count = static_cast<uint32_t>(net->layers.size());
  net->model.layers = net->layers.data();
}

void BM_KeywordNetworkForward(benchmark::State& state) {
  std::mt19937 rng(7);
  BenchNetwork net;
  // 1240 inputs are 40 channels by 31 stacked frames.
  add_layer(&net, 1240, 128, 1 << 16, &rng);
  add_layer(&net, 128, 128, 256, &rng);
  add_layer(&net, 128, 5, 64, &rng);
  finish(&net);
  if (!network_validate(&net.model)) {
    state.SkipWithError("network rejected");
    return;
  }
  Arena arena;
  arena_init(&arena);
  NetworkScratch* scratch = network_scratch_create(&net.model, &arena);
  // Only the first 1240 values are set below; any further length the network asks for stays zero.
  std::vector<int16_t> window(network_window_length(&net.model), 0);
  std::uniform_int_distribution<int> feature(0, 12000);
  for (size_t i = 0; i < 1240; ++i) window[i] = static_cast<int16_t>(feature(rng));
  for (auto _ : state) {
    network_forward(window.data(), &net.model, scratch);
    // Keeps the forward pass from being optimised away.
    benchmark::DoNotOptimize(scratch->outputs[0]);
  }
  arena_release(&arena);
}
BENCHMARK(BM_KeywordNetworkForward)->Unit(benchmark::kMicrosecond);

void BM_DotS16S8(benchmark::State& state) {
  std::vector<int16_t> x(1240, 1234);
  std::vector<int8_t> w(1240, -77);
  // Times the int16 by int8 dot product kernel alone over one first-layer row length.
  for (auto _ : state) benchmark::DoNotOptimize(network_dot_s16_s8(x.data(), w.data(), 1240));
}
BENCHMARK(BM_DotS16S8);

}  // namespace
