// Speaker stage: pools the speaker network's last hidden layer over a
// detected phrase into one int8 embedding, enrolls it into a slot's centroid,
// compares it with enrolled slots by cosine similarity, and saves or loads a
// slot as bytes in the tagged record encoding.
#ifndef EARSHOT_DETECTOR_SPEAKER_H
#define EARSHOT_DETECTOR_SPEAKER_H

#include <stdint.h>

#include "model/arena.h"
#include "model/model.h"

struct SpeakerAccumulator {
  int32_t slot_count;
  int32_t dimension;       // D
  int16_t* frame_sums;     // [D8]
  uint16_t frames;
  int8_t* pooled;          // [D8]
  float* similarities;     // [slot_count]; null when 0
};

struct SpeakerModel {
  uint32_t speaker_id[2];
  uint16_t norm;
  int32_t utterances;
  int32_t dimension;
  int8_t* centroid;        // [D8], 8-byte aligned
  int32_t pooling;
};

// Output counterpart of ByteReader.
struct ByteWriter {
  uint8_t* data;
  uint32_t size;
  uint32_t pos;
};

SpeakerAccumulator* speaker_accumulator_create(int32_t dimension, int32_t slot_count, Arena* arena);
void speaker_accumulator_reset(SpeakerAccumulator* acc);
SpeakerModel* speaker_model_create(const SpeakerCheck* check, const SpeakerAccumulator* acc, Arena* arena);
void speaker_model_reset(SpeakerModel* model);

void speaker_accumulate(const int8_t* embedding, const SpeakerCheck* check, SpeakerAccumulator* acc);
int8_t* speaker_pool(const SpeakerCheck* check, SpeakerAccumulator* acc);
void speaker_enroll(const SpeakerCheck* check, SpeakerAccumulator* acc, SpeakerModel* model);
int32_t speaker_identify(const SpeakerCheck* check, SpeakerModel** slots, SpeakerAccumulator* acc,
                         int32_t* best_slot, float** scores);

uint8_t* writer_reserve(ByteWriter* writer, uint32_t n, uint32_t alignment, int32_t zero);
bool writer_write(ByteWriter* writer, const void* source, uint32_t n, uint32_t alignment);
bool speaker_model_write(const SpeakerModel* model, ByteWriter* writer);
SpeakerModel* speaker_model_read(ByteReader* reader, SpeakerModel* dest, int32_t* ok, Arena* arena);
uint32_t speaker_model_byte_size(int32_t dimension);

#endif
