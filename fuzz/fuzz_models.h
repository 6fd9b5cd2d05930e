// Fixed models for the fuzz targets that vary something else (speaker
// images, block sizes): tone models written by the project's own writer and
// opened once, with audio that makes them fire.
#ifndef EARSHOT_FUZZ_FUZZ_MODELS_H
#define EARSHOT_FUZZ_FUZZ_MODELS_H

#include <stdint.h>

#include <vector>

#include "detector/earshot.h"

namespace fuzz {

struct LoadedModel {
  std::vector<uint8_t> blob;
  ModelHandle* handle = nullptr;
  std::vector<int16_t> utterance;  // audio that makes it fire
};

// A model with a speaker network (mean or max pooling by `choice`).
const LoadedModel& speaker_model(uint8_t choice);

// Models without a gate network, so that detections cannot depend on how the
// audio is cut into blocks: plain, with no replay history, with a speaker
// network, with a short phrase window.
const LoadedModel& streaming_model(uint8_t choice);

}  // namespace fuzz

#endif
