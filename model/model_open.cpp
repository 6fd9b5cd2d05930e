// Loading a model: parse the blob, verify its checksum, check that every
// network comes with the configuration it needs, assemble the runtime model,
// and hand the arena that owns it all to the returned handle.
#include <stdio.h>
#include <string.h>

#include "model/checksum.h"
#include "model/model.h"
#include "model/record_schema.h"

namespace {

// Records the first failure when the caller wants to know.
void describe(ModelLoadError* error, const char* record, const char* field, uint32_t offset,
              const char* reason) {
  if (!error || error->reason[0] != 0) return;
  snprintf(error->record, sizeof error->record, "%s", record);
  snprintf(error->field, sizeof error->field, "%s", field);
  error->offset = offset;
  snprintf(error->reason, sizeof error->reason, "%s", reason);
}

// Compares `stored` with the digest of everything but the blob's last 23
// bytes.
bool digest_matches(const uint8_t* data, uint32_t size, const uint8_t* stored,
                    ModelLoadError* error) {
  const uint32_t stored_at = static_cast<uint32_t>(stored - data);
  char expected[MODEL_CHECKSUM_TEXT_SIZE];
  if (!verify_model_checksum(data, size, expected)) {
    describe(error, "ModelFile", "trailer", stored_at, "cannot compute the checksum");
    return false;
  }
  if (memcmp(expected, stored, MODEL_CHECKSUM_TEXT_SIZE) != 0) {
    describe(error, "ModelFile", "trailer", stored_at, "checksum mismatch");
    return false;
  }
  return true;
}

}  // namespace

// The trailer's length and id decide whether a blob claims a checksum, and
// they lie inside the hashed range: one changed byte there (a field count
// that stops before the trailer, a shorter trailer_length, id 0xFE for 0xFF)
// would turn the check off and leave the weights open to change. A blob that
// still ends with checksum text is therefore held to it even when its parsed
// trailer does not claim it. A blob written without a checksum ends in that
// shape only by a coincidence no real writer produces.
int32_t model_checksum_check(const uint8_t* data, uint32_t size, const ModelFile& file,
                             ModelLoadError* error) {
  if (file.trailer_length >= MODEL_CHECKSUM_TEXT_SIZE) {
    if (!file.trailer) {
      describe(error, "ModelFile", "trailer", size,
               "trailer_length announces a checksum but there is no trailer");
      return MODEL_CHECKSUM_REJECTED;
    }
    const uint8_t* stored = file.trailer + file.trailer_length - MODEL_CHECKSUM_TEXT_SIZE;
    return digest_matches(data, size, stored, error) ? MODEL_CHECKSUM_VERIFIED
                                                     : MODEL_CHECKSUM_REJECTED;
  }
  if (size > MODEL_CHECKSUM_TEXT_SIZE &&
      is_checksum_text(data + size - MODEL_CHECKSUM_TEXT_SIZE)) {
    return digest_matches(data, size, data + size - MODEL_CHECKSUM_TEXT_SIZE, error)
               ? MODEL_CHECKSUM_UNCLAIMED
               : MODEL_CHECKSUM_REJECTED;
  }
  return MODEL_CHECKSUM_NONE;
}

namespace {

// The assembly builds a keyword model per network: the main network needs
// none extra, the gate network its second keyword, the speaker network its
// speaker check.
bool networks_paired(const ModelFile& file, uint32_t end, ModelLoadError* error) {
  if (!file.network) {
    describe(error, "ModelFile", "network", end, "the main network is missing");
    return false;
  }
  if (file.second_network && !file.config.second_keyword) {
    describe(error, "ModelFile", "second_network", end,
             "a gate network needs config.second_keyword");
    return false;
  }
  if (file.speaker_network && !file.config.speaker_check) {
    describe(error, "ModelFile", "speaker_network", end,
             "a speaker network needs config.speaker_check");
    return false;
  }
  return true;
}

}  // namespace

ModelHandle* model_open_diagnosed(const uint8_t* data, uint32_t size, int32_t sample_rate,
                                  void* callback_context, DetectorEventCallback event_callback,
                                  ModelLoadError* error) {
  if (error) memset(error, 0, sizeof *error);
  Arena arena;
  if (!arena_init(&arena)) {
    describe(error, "ModelHandle", "", 0, "out of memory");
    return nullptr;
  }
  ModelHandle* handle = static_cast<ModelHandle*>(arena_alloc_record(&arena, sizeof(ModelHandle)));
  if (!handle) {
    describe(error, "ModelHandle", "", 0, "out of memory");
    arena_release(&arena);
    return nullptr;
  }

  ByteReader reader = reader_make(data, size);
  int32_t ok = 1;
  ModelFile file;
  memset(&file, 0, sizeof file);
  if (!parse_record(schema_model_file(), &reader, &file, &ok, &arena, error) || !ok) {
    arena_release(&arena);
    return nullptr;
  }
  const uint32_t end = reader.pos;  // just past the top record

  if (model_checksum_check(data, size, file, error) == MODEL_CHECKSUM_REJECTED) {
    arena_release(&arena);
    return nullptr;
  }
  handle->trailer = file.trailer;
  handle->trailer_length = file.trailer_length;

  if (!networks_paired(file, end, error)) {
    arena_release(&arena);
    return nullptr;
  }
  HotwordModel* model = assemble_model(sample_rate, callback_context, event_callback, &file, &arena);
  if (!model || !model->keyword_model) {
    describe(error, "HotwordModel", "", 0,
             "assembly rejected the model (front end, network or keyword parameters)");
    arena_release(&arena);
    return nullptr;
  }
  handle->model = model;
  handle->arena = arena;  // the handle's own block is now owned by the arena inside it
  return handle;
}

extern "C" ModelHandle* model_open(const uint8_t* data, uint32_t size, int32_t sample_rate,
                                   void* callback_context, DetectorEventCallback event_callback) {
  return model_open_diagnosed(data, size, sample_rate, callback_context, event_callback, nullptr);
}

extern "C" void model_close(ModelHandle* handle) {
  if (!handle) return;
  Arena arena = handle->arena;  // the handle lives in one of the blocks being freed
  arena_release(&arena);
}
