// Feeding a stream to a detector: detector_process stops at a detection and
// leaves the rest of the samples with the caller; this loop offers them
// again, so that every caller hears the same stream the same way. The mix
// of several channels into the one a detector hears lives here for the same
// reason.
#include <stddef.h>

#include "detector/earshot.h"

extern "C" uint32_t detector_stream(HotwordDetector* detector, const int16_t* samples,
                                    uint32_t count, DetectionResult* result,
                                    EarshotDetectionCallback on_detection, void* context) {
  DetectionResult local;
  if (!result) result = &local;
  if (!samples) count = 0;
  uint32_t taken = 0;
  for (;;) {
    uint32_t consumed = 0;
    detector_process(detector, samples ? samples + taken : nullptr, count - taken, &consumed,
                     result);
    taken += consumed;
    // Without a detection the detector took all it could: nothing is left
    // to offer again.
    if (!result->fired) return taken;
    if (!on_detection || !on_detection(result, taken, context)) return taken;
    // A detection at the very end of a block: the next block comes from
    // the caller. With no samples at all, pending windows are scored until
    // one does not fire.
    if (count != 0 && taken == count) return taken;
  }
}

extern "C" void earshot_mix_to_mono(const int16_t* interleaved, uint32_t frames, uint32_t channels,
                                    int16_t* mono) {
  if (channels == 0) return;
  // Frame f is read before mono[f] is written, and f * channels >= f: the
  // mix may overwrite its own input.
  for (uint32_t f = 0; f < frames; ++f) {
    const int16_t* frame = interleaved + static_cast<size_t>(f) * channels;
    int64_t sum = 0;  // 64 bits: any channel count
    for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
    mono[f] = static_cast<int16_t>(sum / static_cast<int64_t>(channels));
  }
}
