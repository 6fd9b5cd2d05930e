// Feeding a stream to a detector: detector_process stops at a detection and
// leaves the rest of the samples with the caller; this loop offers them
// again, so that every caller hears the same stream the same way.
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
