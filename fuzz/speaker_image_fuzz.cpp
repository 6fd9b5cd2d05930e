// Speaker-model images chosen by the fuzzer, loaded into a slot of a detector
// whose model has a speaker network. An accepted image must survive a round
// trip: written back, loaded again and written again, the bytes agree.
//
// Input: model choice (u8), then the image bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "detector/earshot.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::LoadedModel& m = fuzz::speaker_model(in.u8());
  size_t length = 0;
  const uint8_t* image = in.rest(&length);
  HotwordDetector* detector = detector_create(m.handle, 2);
  if (!detector) __builtin_trap();

  const uint32_t image_size = detector_speaker_model_size(m.handle);
  std::vector<uint8_t> before(image_size), after(image_size), again(image_size);
  detector_get_speaker_model(detector, 1, before.data(), image_size);
  const int32_t status = detector_set_speaker_model(detector, 1, image, static_cast<uint32_t>(length));
  if (status != EARSHOT_OK && status != EARSHOT_REJECTED) __builtin_trap();
  if (detector_get_speaker_model(detector, 1, after.data(), image_size) != EARSHOT_OK) __builtin_trap();
  if (status == EARSHOT_REJECTED) {
    if (after != before) __builtin_trap();  // a refused image leaves the slot alone
  } else {
    if (detector_set_speaker_model(detector, 0, after.data(), image_size) != EARSHOT_OK) __builtin_trap();
    detector_get_speaker_model(detector, 0, again.data(), image_size);
    if (again != after) __builtin_trap();
    // Matching against the loaded slot.
    std::vector<int16_t> audio = m.utterance;
    DetectionResult result;
    uint32_t consumed = 0;
    detector_process(detector, audio.data(), static_cast<uint32_t>(audio.size()), &consumed, &result);
    float progress = 0.0f;
    if (result.fired) detector_adapt_speaker(detector, 1, &progress);
  }
  detector_destroy(detector);
  return 0;
}
