/*
 * Times one detector over audio held in memory. It opens the model, creates a detector with no
 * speaker slots, and feeds the samples in blocks of a tenth of the sample rate. A callback counts
 * the detections, then the detector and the model are freed. The time reported covers loading and
 * teardown as well as streaming.
 */
#include "stream_speed.h"

#include <time.h>

#include "detector/earshot.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts a detection and goes on with the rest of the block.
int32_t count_detection(const DetectionResult*, uint32_t, void* count) {
  ++*static_cast<uint32_t*>(count);
  return 1;
}

}  // namespace

extern "C" double earshot_stream_seconds(const uint8_t* model, uint32_t size, int32_t rate,
                                         const int16_t* samples, uint32_t count,
                                         uint32_t* firings) {
  // The clock starts before model_open, so parsing the model counts.
  double start = now();
  ModelHandle* handle = model_open(model, size, rate, nullptr, nullptr);
  if (!handle) return -1.0;
  HotwordDetector* detector = detector_create(handle, 0);
  if (!detector) {
    model_close(handle);
    return -1.0;
  }
  // At 16000 Hz a block is 1600 samples; rates below 10 use blocks of one sample so the loop still
  // advances.
  const uint32_t block = rate >= 10 ? static_cast<uint32_t>(rate / 10) : 1;
  uint32_t fired = 0;
  for (uint32_t next = 0; next < count; next += block)
    detector_stream(detector, samples + next, count - next < block ? count - next : block, nullptr,
                    count_detection, &fired);
  detector_destroy(detector);
  model_close(handle);
  if (firings) *firings = fired;
  return now() - start;
}
