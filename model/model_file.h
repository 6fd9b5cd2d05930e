// File records of the model blob and their parse functions.
//
// A model blob is a tree of tagged records: each record is a uint8 field
// count followed by (uint8 field id, value) pairs in any order, little-endian.
// Parsing fills the records below from a ByteReader; arrays (weights, biases,
// chain indices, the trailer) are referenced inside the blob, never copied, so
// the blob must outlive everything parsed from it.
//
// Every parse_<record>(reader, dest, ok, arena) returns the record or null and
// leaves *ok = 0 on failure. With dest null the record is allocated from the
// arena; otherwise it is filled in place.
#ifndef EARSHOT_MODEL_MODEL_FILE_H
#define EARSHOT_MODEL_MODEL_FILE_H

#include <stdint.h>

#include "dsp/front_end_params.h"
#include "model/arena.h"

enum : uint16_t { MODEL_MAGIC = 0x7373, MODEL_VERSION = 6, NETWORK_VERSION = 128 };

struct KernelRecord {
  uint8_t patch_frames;
  uint8_t patch_channels;
  uint8_t stride_frames;
  uint8_t stride_channels;
  uint16_t filters;
};

struct LayerRecord {
  int32_t weight_count;
  const uint8_t* weights;  // in the blob: weight_count * element_size bytes
  int32_t bias_count;
  const uint8_t* biases;   // in the blob: bias_count * bias_size bytes
  int32_t divisor;
  int32_t input_length;
  uint32_t rows;
  uint32_t row_stride;
  uint8_t element_size;
  uint8_t bias_size;
  uint32_t linear;
  uint8_t square_patch;
  uint16_t layer_word_11;
  uint16_t layer_word_12;
  uint16_t layer_word_13;
  uint32_t kind;
  KernelRecord kernel;
};

struct NetworkRecord {
  uint32_t layer_count;
  LayerRecord* layers;
  uint8_t network_byte_3;
  uint8_t network_byte_4;
  uint32_t network_word_5;
};

struct KeywordEntryRecord {
  float entry_weight;
  int16_t index_count;
  const uint8_t* indices;  // in the blob: index_count little-endian int16
};

struct KeywordStepRecord {
  int16_t step_duration;
  float step_weight;
};

struct KeywordRecord {
  int32_t entry_count;
  int32_t step_count;
  KeywordEntryRecord* entries;
  KeywordStepRecord* steps;
  int32_t window_frames;
};

struct SpeakerCheckRecord {
  uint32_t speaker_params[2];  // 64-bit identity, low word first
  float speaker_threshold;
  uint32_t speaker_flag;
};

// The front end's parameter records (FrontEndParams with its FilterbankParams,
// NoiseFloorParams and GainControlParams) are the front end's own, declared
// in dsp/front_end_params.h; the file embeds them as they are.
struct ModelConfig {
  uint32_t config_word_1;
  FrontEndParams front_end;
  KeywordRecord keyword;
  SpeakerCheckRecord* speaker_check;  // nullable
  KeywordRecord* second_keyword;      // nullable
  uint32_t extra_frames;
  uint32_t gate_hold_steps;
  uint32_t config_word_8;
};

struct ModelFile {
  ModelConfig config;
  NetworkRecord* network;          // nullable
  NetworkRecord* second_network;   // nullable
  NetworkRecord* speaker_network;  // nullable
  uint16_t trailer_length;
  const uint8_t* trailer;          // in the blob
};

ModelFile* parse_model_file(ByteReader* reader, ModelFile* dest, int32_t* ok, Arena* arena);
ModelConfig* parse_model_config(ByteReader* reader, ModelConfig* dest, int32_t* ok, Arena* arena);
FrontEndParams* parse_front_end_params(ByteReader* reader, FrontEndParams* dest, int32_t* ok, Arena* arena);
FilterbankParams* parse_filterbank_params(ByteReader* reader, FilterbankParams* dest, int32_t* ok, Arena* arena);
NoiseFloorParams* parse_noise_floor_params(ByteReader* reader, NoiseFloorParams* dest, int32_t* ok, Arena* arena);
GainControlParams* parse_gain_control_params(ByteReader* reader, GainControlParams* dest, int32_t* ok, Arena* arena);
NetworkRecord* parse_network_record(ByteReader* reader, NetworkRecord* dest, int32_t* ok, Arena* arena);
LayerRecord* parse_layer_record(ByteReader* reader, LayerRecord* dest, int32_t* ok, Arena* arena);
KernelRecord* parse_kernel_record(ByteReader* reader, KernelRecord* dest, int32_t* ok, Arena* arena);
KeywordRecord* parse_keyword_record(ByteReader* reader, KeywordRecord* dest, int32_t* ok, Arena* arena);
KeywordEntryRecord* parse_keyword_entry(ByteReader* reader, KeywordEntryRecord* dest, int32_t* ok, Arena* arena);
KeywordStepRecord* parse_keyword_step(ByteReader* reader, KeywordStepRecord* dest, int32_t* ok, Arena* arena);
SpeakerCheckRecord* parse_speaker_check(ByteReader* reader, SpeakerCheckRecord* dest, int32_t* ok, Arena* arena);

#endif
