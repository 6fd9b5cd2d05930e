// The runtime model: what detectors read, assembled once from the file
// records and shared read-only by every detector built from it.
//
// model_open parses a blob, verifies its checksum and assembles a HotwordModel
// inside the handle's own arena. Weights stay in the blob: the caller keeps the
// blob alive (and, for int32 biases read in place, 16-byte aligned is best)
// until the model and every detector built from it are released.
#ifndef EARSHOT_MODEL_MODEL_H
#define EARSHOT_MODEL_MODEL_H

#include <stdint.h>

#include "dsp/front_end_config.h"
#include "dsp/network.h"
#include "model/arena.h"
#include "model/model_file.h"

// model_open, model_open_diagnosed, ModelLoadError and the event callback
// type are public: declared once, in the library's header.
#include "detector/earshot.h"

struct KeywordEntry {
  int16_t weight_q15;   // firing threshold, compared as uint16
  int32_t index_count;
  int16_t* indices;     // arena copy of the chain
};

struct KeywordStep {
  int16_t duration_steps;  // >= 1
  int16_t weight_q15;      // floor, compared as uint16
};

struct KeywordModel {
  int32_t entry_count;
  int32_t step_count;
  KeywordEntry* entries;
  KeywordStep* steps;
  int32_t window_steps;   // >= 1
  int64_t ms_per_step;
};

struct SpeakerCheck {
  uint32_t speaker_params[2];
  int16_t threshold_q8;
  uint32_t speaker_flag;
};

struct HotwordModel {
  ModelConfig config;
  FrontEndConfig front_end_config;
  KeywordModel* keyword_model;
  NetworkModel* network;
  SpeakerCheck* speaker_check;
  NetworkModel* speaker_network;
  KeywordModel* second_keyword_model;
  NetworkModel* second_network;
  EarshotEventCallback event_callback;
  void* callback_context;
  int32_t interval;
  uint32_t config_word_8;
};

struct ModelHandle {
  HotwordModel* model;
  Arena arena;
  const uint8_t* trailer;
  uint16_t trailer_length;
};

// What a blob's checksum says (model_checksum_check).
enum ModelChecksumStatus {
  MODEL_CHECKSUM_REJECTED = 0,  // a checksum that does not match: the blob must not load
  MODEL_CHECKSUM_VERIFIED = 1,  // the trailer's checksum text matches
  MODEL_CHECKSUM_NONE = 2,      // no checksum at all
  MODEL_CHECKSUM_UNCLAIMED = 3, // the blob ends with matching checksum text its trailer does not claim
};

// Verifies the checksum of a parsed blob: the text at the end of a trailer
// of 23 bytes or more, or checksum text ending the blob even when the parsed
// trailer does not claim it. Fills *error (when not null) on rejection.
int32_t model_checksum_check(const uint8_t* data, uint32_t size, const ModelFile& file,
                             ModelLoadError* error);

// Parses a blob's records into *file (blocks from `arena`) and verifies its
// checksum as model_open does, without assembling a runtime model. Returns
// the checksum status; MODEL_CHECKSUM_REJECTED also when the parse fails
// (*error says which). *end is the offset just past the top record.
int32_t model_parse_checked(const uint8_t* data, uint32_t size, ModelFile* file, uint32_t* end,
                            Arena* arena, ModelLoadError* error);

HotwordModel* assemble_model(int32_t sample_rate, void* callback_context,
                             EarshotEventCallback event_callback, const ModelFile* model_file,
                             Arena* arena);
NetworkModel* build_network(const NetworkRecord* record, NetworkModel* dest, Arena* arena);
KeywordModel* build_keyword_model(int32_t frame_step_ms, int32_t frame_skip,
                                  const KeywordRecord* record, KeywordModel* dest, Arena* arena);
SpeakerCheck* build_speaker_check(const SpeakerCheckRecord* record, Arena* arena);

#endif
