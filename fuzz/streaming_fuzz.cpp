// Streaming with block sizes chosen by the fuzzer. No call may consume more
// than it was offered, offering the rest must always get through, and with
// no gate network the detections may not depend on where the blocks are cut:
// the run is compared with one that offers everything at once.
//
// Input: model choice (u8), number of block lengths n (u8), n block lengths
// (u16 each; 0 offers nothing), mixing level (u8), then audio (int16 LE),
// mixed over the model's own utterance so that detections happen.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "detector/earshot.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_models.h"

namespace {

struct Firing {
  int64_t start_ms, end_ms;
  int32_t score;
  bool operator==(const Firing& o) const {
    return start_ms == o.start_ms && end_ms == o.end_ms && score == o.score;
  }
};

// What a run saw: the firings, and how the calls moved on.
struct Run {
  std::vector<Firing> firings;
  uint32_t last_taken = 0;
  uint32_t stalls = 0;  // detections in a row that took nothing
};

int32_t on_detection(const DetectionResult* r, uint32_t taken, void* context) {
  Run* run = static_cast<Run*>(context);
  for (int32_t k = 0; k < r->phrase_count; ++k)
    if (r->phrases[k].fired)
      run->firings.push_back({r->phrases[k].start_ms, r->phrases[k].end_ms, r->phrases[k].score_q15});
  run->stalls = taken == run->last_taken ? run->stalls + 1 : 0;
  run->last_taken = taken;
  return run->stalls < 1000;  // offering the rest must get through
}

// Feeds `audio` in blocks of the given lengths (cycled), offering what a
// firing left over again before the next block, and collects the firings.
std::vector<Firing> run(const ModelHandle* model, const std::vector<int16_t>& audio,
                        const std::vector<uint32_t>& blocks) {
  HotwordDetector* detector = detector_create(model, 1);
  if (!detector) __builtin_trap();
  Run r;
  size_t next = 0, b = 0;
  while (next < audio.size()) {
    const uint32_t offered =
        static_cast<uint32_t>(std::min<size_t>(blocks[b++ % blocks.size()], audio.size() - next));
    r.last_taken = 0;
    const uint32_t taken = detector_stream(detector, audio.data() + next, offered, nullptr,
                                           on_detection, &r);
    if (r.stalls >= 1000) __builtin_trap();
    if (taken != offered) __builtin_trap();  // only a firing stops early, and none stopped this
    next += taken;
  }
  // The end of the stream: windows still pending, none of them taking samples.
  r.last_taken = 0;
  r.stalls = 0;
  if (detector_stream(detector, audio.data(), 0, nullptr, on_detection, &r) != 0) __builtin_trap();
  detector_destroy(detector);
  return r.firings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::LoadedModel& m = fuzz::streaming_model(in.u8());
  const uint32_t n = 1 + in.u8() % 16;
  std::vector<uint32_t> blocks(n);
  bool any = false;
  for (uint32_t& length : blocks) {
    length = in.u16() % 5000;
    any = any || length > 0;
  }
  if (!any) blocks[0] = 1;
  const int level = in.u8() % 9;  // 8: the fuzzer's audio alone
  size_t audio_bytes = 0;
  const uint8_t* raw = in.rest(&audio_bytes);
  std::vector<int16_t> audio = fuzz::samples_of(raw, audio_bytes);
  if (audio.size() > 48000) audio.resize(48000);  // three seconds keep runs fast
  // Mix in the model's utterance: noise >> level, utterance * (8 - level) / 8.
  const size_t length = std::max(audio.size(), level == 8 ? size_t{0} : m.utterance.size());
  audio.resize(length, 0);
  for (size_t i = 0; i < length; ++i) {
    int32_t v = audio[i] >> level;
    if (level < 8 && i < m.utterance.size()) v += m.utterance[i] * (8 - level) / 8;
    audio[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, v)));
  }

  const std::vector<Firing> cut = run(m.handle, audio, blocks);
  const std::vector<Firing> whole = run(m.handle, audio, {static_cast<uint32_t>(audio.size() + 1)});
  if (!(cut == whole)) __builtin_trap();
  return 0;
}
