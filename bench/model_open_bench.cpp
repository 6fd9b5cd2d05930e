// Loading a checksummed model of about 100 KB, against the MD5 pass over
// the same bytes that the checksum verification costs by itself.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "model/checksum.h"
#include "model/model.h"
#include "support/model_builders.h"

namespace {

// 7 x 40 feature window -> 320 -> 32 -> 3 int8 weights: about 100 KB.
// The blob in 16-byte aligned memory, as a loader's caller provides it.
struct AlignedModel {
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::vector<Block> storage;
  uint32_t size = 0;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(storage.data()); }
};

const AlignedModel& model_100k() {
  static const AlignedModel model = [] {
    TestModelSpec spec;
    spec.network.layer_outputs = {320, 32, 3};
    spec.checksum = true;
    std::vector<uint8_t> blob = build_test_model(spec);
    AlignedModel m;
    m.storage.resize((blob.size() + 15) / 16);
    memcpy(m.storage.data(), blob.data(), blob.size());
    m.size = static_cast<uint32_t>(blob.size());
    return m;
  }();
  return model;
}

void BM_ModelOpen(benchmark::State& state) {
  const AlignedModel& m = model_100k();
  for (auto _ : state) {
    ModelHandle* h = model_open(m.data(), m.size, 16000, nullptr, nullptr);
    if (!h) {
      state.SkipWithError("model_open rejected the benchmark model");
      break;
    }
    benchmark::DoNotOptimize(h);
    model_close(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m.size);
  state.counters["model_bytes"] = m.size;
}
BENCHMARK(BM_ModelOpen);

void BM_Md5SameBytes(benchmark::State& state) {
  const AlignedModel& m = model_100k();
  uint8_t digest[MD5_DIGEST_SIZE];
  for (auto _ : state) {
    md5_digest(m.data(), m.size - MODEL_CHECKSUM_TEXT_SIZE, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (m.size - MODEL_CHECKSUM_TEXT_SIZE));
}
BENCHMARK(BM_Md5SameBytes);

}  // namespace
