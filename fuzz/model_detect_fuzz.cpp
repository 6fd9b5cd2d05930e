// A model blob chosen by the fuzzer, opened at a sample rate it chooses, and
// when it loads, a detector run over audio it chooses.
//
// Input: rate (u32, taken as int32), model length (u32), slot count (u8),
// block length (u16), the model bytes, then the audio (int16 LE).
#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "detector/earshot.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int32_t rate = static_cast<int32_t>(in.u32());
  const uint32_t model_length = in.u32();
  const uint32_t slots = in.u8() % 3;
  const uint32_t block = 1 + in.u16() % 4000;
  size_t got = 0;
  const uint8_t* model_bytes = in.bytes(model_length, &got);
  fuzz::AlignedCopy blob(model_bytes, got);
  size_t audio_bytes = 0;
  const uint8_t* audio = in.rest(&audio_bytes);

  ModelHandle* model = model_open(blob.data, static_cast<uint32_t>(blob.size), rate, nullptr, nullptr);
  if (!model) return 0;
  HotwordDetector* detector = detector_create(model, slots);
  if (detector) {
    // Only the stored speaker model is bounded by the model; ask for it.
    const uint32_t image_size = detector_speaker_model_size(model);
    if (image_size > 0 && image_size < (1u << 20)) {
      std::vector<uint8_t> image(image_size);
      detector_get_speaker_model(detector, 0, image.data(), image_size);
    }
    const std::vector<int16_t> samples = fuzz::samples_of(audio, audio_bytes);
    // Every detection is enrolled into slot 0, as an enrollment run would.
    struct Feed {
      HotwordDetector* detector;
      uint32_t last_taken;
      uint32_t stalls;  // detections in a row that took nothing
    } feed = {detector, 0, 0};
    const EarshotDetectionCallback enroll = [](const DetectionResult*, uint32_t taken,
                                               void* context) -> int32_t {
      Feed* f = static_cast<Feed*>(context);
      f->stalls = taken == f->last_taken ? f->stalls + 1 : 0;
      f->last_taken = taken;
      if (f->stalls > 1000) __builtin_trap();  // offering the rest must get through
      float progress = 0.0f;
      detector_adapt_speaker(f->detector, 0, &progress);
      return 1;
    };
    for (size_t next = 0; next < samples.size(); next += block) {
      const uint32_t offered = static_cast<uint32_t>(std::min<size_t>(block, samples.size() - next));
      feed.last_taken = 0;
      if (detector_stream(detector, samples.data() + next, offered, nullptr, enroll, &feed) != offered)
        __builtin_trap();  // only a detection the callback stops at may end a block early
    }
    detector_stream(detector, nullptr, 0, nullptr, nullptr, nullptr);  // the end of the stream
    detector_destroy(detector);
  }
  model_close(model);
  return 0;
}
