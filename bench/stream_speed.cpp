#include "stream_speed.h"

#include <time.h>

#include "detector/earshot.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

extern "C" double earshot_stream_seconds(const uint8_t* model, uint32_t size, int32_t rate,
                                         const int16_t* samples, uint32_t count,
                                         uint32_t* firings) {
  double start = now();
  ModelHandle* handle = model_open(model, size, rate, nullptr, nullptr);
  if (!handle) return -1.0;
  HotwordDetector* detector = detector_create(handle, 0);
  if (!detector) {
    model_close(handle);
    return -1.0;
  }
  const uint32_t block = static_cast<uint32_t>(rate / 10);
  uint32_t next = 0, available = 0, fired = 0;
  DetectionResult result;
  while (next < count) {
    if (next == available) available = count - available < block ? count : available + block;
    uint32_t consumed = 0;
    detector_process(detector, samples + next, available - next, &consumed, &result);
    next += consumed;
    fired += result.fired ? 1 : 0;
  }
  detector_destroy(detector);
  model_close(handle);
  if (firings) *firings = fired;
  return now() - start;
}
