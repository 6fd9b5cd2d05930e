/*
 * Builds each fixed fuzz model on the first call of its accessor and keeps it for the rest of the
 * process. load writes a tone model, opens it at tone::kRate and renders its utterance. The
 * accessors pick from their static arrays by choice modulo the array size, so any byte selects a
 * model.
 */
#include "fuzz/fuzz_models.h"

#include <memory>

#include "tests/detector/tone_models.h"

namespace fuzz {
namespace {

LoadedModel* load(const tone::Options& options) {
  LoadedModel* m = new LoadedModel;  // kept for the whole run
  tone::ToneModel tm{options};
  m->blob = tm.blob();
  m->handle = model_open(m->blob.data(), static_cast<uint32_t>(m->blob.size()), tone::kRate,
                         nullptr, nullptr);
  // Traps rather than return a model without a handle.
  if (!m->handle) __builtin_trap();
  m->utterance = tone::render(tone::utterance(0.3, 0.3, options.speaker ? std::vector<int>{3} : std::vector<int>{}));
  return m;
}

tone::Options with_speaker(uint32_t pooling) {
  tone::Options o;
  o.speaker = true;
  o.speaker_check.pooling = pooling;
  return o;
}

}  // namespace

const LoadedModel& speaker_model(uint8_t choice) {
  static LoadedModel* models[2] = {load(with_speaker(0)), load(with_speaker(1))};
  return *models[choice % 2];
}

const LoadedModel& streaming_model(uint8_t choice) {
  static LoadedModel* models[4] = {
      load(tone::Options{}),
      [] {
        tone::Options o;
        o.extra_frames = 0;
        return load(o);
      }(),
      load(with_speaker(0)),
      [] {
        tone::Options o;
        o.main.window_frames = 30;
        return load(o);
      }(),
  };
  return *models[choice % 4];
}

}  // namespace fuzz
