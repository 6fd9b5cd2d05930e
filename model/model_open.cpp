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

int32_t model_parse_checked(const uint8_t* data, uint32_t size, ModelFile* file, uint32_t* end,
                            Arena* arena, ModelLoadError* error) {
  ByteReader reader = reader_make(data, size);
  int32_t ok = 1;
  memset(file, 0, sizeof *file);
  if (!parse_record(schema_model_file(), &reader, file, &ok, arena, error) || !ok)
    return MODEL_CHECKSUM_REJECTED;
  *end = reader.pos;
  return model_checksum_check(data, size, *file, error);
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

// What a model may ask each detector to hold. Real models need kilobytes;
// the ceilings leave room for generous ones while refusing a few bytes of
// model that would make every detector allocate gigabytes.
constexpr uint64_t kMaxFeatureHistoryBytes = 8u << 20;
constexpr uint64_t kMaxScoringHistoryBytes = 8u << 20;
constexpr uint64_t kMaxNetworkBufferBytes = 8u << 20;

uint64_t round_up_8(uint64_t v) { return (v + 7) / 8 * 8; }

// Refuses, naming the field, what would take more than `limit` bytes in
// every detector.
bool within(uint64_t bytes, uint64_t limit, const char* what, const char* record,
            const char* field, uint32_t end, ModelLoadError* error) {
  if (bytes <= limit) return true;
  char reason[128];
  snprintf(reason, sizeof reason, "%s would take %llu bytes per detector; at most %llu", what,
           static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(limit));
  describe(error, record, field, end, reason);
  return false;
}

// The feature FIFO keeps extra_frames consumed frames besides one window.
bool feature_history_fits(const HotwordModel& m, uint32_t end, ModelLoadError* error) {
  const FrontEndConfig& c = m.front_end_config;
  const uint64_t values = static_cast<uint64_t>(c.mel.channel_count) * m.config.extra_frames +
                          static_cast<uint64_t>(c.window_values);
  return within(values * sizeof(int16_t), kMaxFeatureHistoryBytes, "the feature history",
                "ModelConfig", "extra_frames", end, error);
}

// A phrase scorer keeps, over its window of steps, one smoothed value per
// channel, the best chain scores and the chains' back-pointers.
bool scoring_history_fits(const KeywordModel* k, uint32_t end, ModelLoadError* error) {
  if (!k) return true;
  int64_t longest = 0;
  for (int32_t i = 0; i < k->entry_count; ++i)
    if (k->entries[i].index_count > longest) longest = k->entries[i].index_count;
  const uint64_t per_step = static_cast<uint64_t>(k->step_count > 0 ? k->step_count : 0) + 1 +
                            static_cast<uint64_t>(longest > 1 ? longest - 1 : 0);
  const uint64_t window = static_cast<uint64_t>(k->window_steps > 0 ? k->window_steps : 0);
  return within(window * per_step * sizeof(uint16_t), kMaxScoringHistoryBytes,
                "the phrase window", "KeywordRecord", "window_frames", end, error);
}

// Every layer's outputs get a buffer of their own in each detector.
bool network_buffers_fit(const NetworkModel* n, const char* field, uint32_t end,
                         ModelLoadError* error) {
  if (!n) return true;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < n->layer_count; ++i)
    bytes += round_up_8(n->layers[i].rows) * sizeof(int32_t);
  return within(bytes, kMaxNetworkBufferBytes, "the layers' rows", "ModelFile", field, end, error);
}

bool detector_demand_fits(const HotwordModel& m, uint32_t end, ModelLoadError* error) {
  return feature_history_fits(m, end, error) &&
         scoring_history_fits(m.keyword_model, end, error) &&
         scoring_history_fits(m.second_keyword_model, end, error) &&
         network_buffers_fit(m.network, "network", end, error) &&
         network_buffers_fit(m.second_network, "second_network", end, error) &&
         network_buffers_fit(m.speaker_network, "speaker_network", end, error);
}

}  // namespace

ModelHandle* model_open_diagnosed(const uint8_t* data, uint32_t size, int32_t sample_rate,
                                  void* callback_context, EarshotEventCallback event_callback,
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

  ModelFile file;
  uint32_t end = 0;  // just past the top record
  if (model_parse_checked(data, size, &file, &end, &arena, error) == MODEL_CHECKSUM_REJECTED) {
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
  if (!detector_demand_fits(*model, end, error)) {
    arena_release(&arena);
    return nullptr;
  }
  handle->model = model;
  handle->arena = arena;  // the handle's own block is now owned by the arena inside it
  return handle;
}

extern "C" ModelHandle* model_open(const uint8_t* data, uint32_t size, int32_t sample_rate,
                                   void* callback_context, EarshotEventCallback event_callback) {
  return model_open_diagnosed(data, size, sample_rate, callback_context, event_callback, nullptr);
}

extern "C" void model_close(ModelHandle* handle) {
  if (!handle) return;
  Arena arena = handle->arena;  // the handle lives in one of the blocks being freed
  arena_release(&arena);
}
