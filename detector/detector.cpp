// Detector construction, destruction and the speaker-slot operations.
#include <stdint.h>
#include <string.h>

#include "detector/detector_state.h"

namespace {

uint64_t round_up(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// The values feature_next_window writes into a window for this front end:
// the plain stacked frames, or the patch layout's groups.
uint64_t front_end_window_values(const FrontEndConfig* config, const FeatureState* features) {
  if (features->patch_frames != 0)
    return static_cast<uint64_t>(features->time_groups) * features->group_block;
  return config->window_values > 0 ? static_cast<uint64_t>(config->window_values) : 0;
}

// The scorer reads posteriors 0 .. step_count-1 of its network; they must
// exist in the posterior array.
bool keywords_fit_outputs(const KeywordModel* keywords, uint32_t output_count) {
  return keywords->step_count >= 0 && static_cast<uint32_t>(keywords->step_count) <= output_count;
}

// The slot behind `slot`, or a status code when there is none to work on.
// The range check comes first; a model without a speaker stage has no
// SpeakerModel behind any slot.
int32_t find_slot(HotwordDetector* detector, int32_t slot, SpeakerModel** out) {
  if (!detector || !detector->state) return EARSHOT_BAD_SLOT;
  DetectorState* s = detector->state;
  if (slot < 0 || slot >= s->slot_count) return EARSHOT_BAD_SLOT;
  if (!s->model->speaker_check || !s->model->speaker_network || !s->speaker_accumulator ||
      !s->slots || !s->slots[slot])
    return EARSHOT_NO_SPEAKER_NETWORK;
  *out = s->slots[slot];
  return EARSHOT_OK;
}

}  // namespace

DetectorState* detector_build(HotwordModel* m, uint32_t slot_count, Arena* arena) {
  if (!m || !m->network || !m->keyword_model || m->network->layer_count == 0) return nullptr;
  // Slot indices are signed 32-bit everywhere else.
  if (slot_count > static_cast<uint32_t>(INT32_MAX)) return nullptr;

  DetectorState* s =
      static_cast<DetectorState*>(arena_alloc(arena, 16, sizeof(DetectorState), 1));
  if (!s) return nullptr;
  s->model = m;

  const LayerModel& first = m->network->layers[0];
  const uint8_t geometry[4] = {first.patch_frames, first.patch_channels, first.stride_frames,
                               first.stride_channels};
  if (!feature_state_init(m->config.extra_frames, geometry, &m->front_end_config, &s->features,
                          arena))
    return nullptr;

  s->scorer = phrase_scorer_create(m->keyword_model, arena);
  s->scratch = network_scratch_create(m->network, arena);
  if (!s->scorer || !s->scratch) return nullptr;

  // Output counts are held in 8 bits; a wider network would overrun the
  // posterior arrays sized from them.
  uint32_t outputs = network_output_count(m->network);
  if (outputs > 255) return nullptr;
  s->output_count = static_cast<uint8_t>(outputs);
  if (!keywords_fit_outputs(m->keyword_model, outputs)) return nullptr;

  int64_t input_length;
  if (first.kind != LAYER_FULLY_CONNECTED)
    input_length = static_cast<int64_t>(first.positions) *
                   static_cast<int64_t>(round_up(first.kernel_length, 8));
  else
    input_length = network_input_length(m->network);
  if (input_length <= 0 || input_length > INT32_MAX) return nullptr;
  s->input_length = static_cast<int32_t>(input_length);

  // Every network runs on this one window: the front end must not write past
  // it, and no first layer may read past it.
  const uint64_t window_capacity = round_up(static_cast<uint64_t>(input_length), 4);
  if (front_end_window_values(&m->front_end_config, &s->features) > window_capacity) return nullptr;
  if (network_window_length(m->network) > window_capacity) return nullptr;

  if (m->second_keyword_model) {
    if (!m->second_network) return nullptr;
    uint32_t gate_outputs = network_output_count(m->second_network);
    if (gate_outputs > 255) return nullptr;
    if (!keywords_fit_outputs(m->second_keyword_model, gate_outputs)) return nullptr;
    if (network_window_length(m->second_network) > window_capacity) return nullptr;
    s->gate_output_count = static_cast<uint8_t>(gate_outputs);
    s->gate_scorer = phrase_scorer_create(m->second_keyword_model, arena);
    s->gate_scratch = network_scratch_create(m->second_network, arena);
    if (!s->gate_scorer || !s->gate_scratch) return nullptr;
  }

  s->slot_count = static_cast<int32_t>(slot_count);
  void* p = nullptr;
  if (!arena_alloc_array(0, static_cast<uint32_t>(input_length), 4, 16, sizeof(int16_t), &p, arena))
    return nullptr;
  s->window = static_cast<int16_t*>(p);
  if (!arena_alloc_array_of(0, s->output_count, 1, 16, &s->posteriors, arena) ||
      !arena_alloc_array_of(0, s->output_count, 1, 16, &s->probabilities, arena) ||
      !arena_alloc_array_of(0, s->gate_output_count, 1, 16, &s->gate_posteriors, arena) ||
      !arena_alloc_array_of(0, s->gate_output_count, 1, 16, &s->gate_probabilities, arena) ||
      !arena_alloc_array_of(0, slot_count, 1, 16, &s->slots, arena))
    return nullptr;

  if (m->speaker_check) {
    const NetworkModel* net = m->speaker_network;
    // The embedding is the last hidden layer's output, so the network needs
    // one, and it is read from the same window as the main network.
    if (!net || net->layer_count < 2) return nullptr;
    if (network_window_length(net) > window_capacity) return nullptr;
    uint32_t rows = net->layers[net->layer_count - 2].rows;
    if (rows > static_cast<uint32_t>(INT32_MAX) - 8) return nullptr;
    s->speaker_accumulator =
        speaker_accumulator_create(static_cast<int32_t>(rows), s->slot_count, arena);
    s->speaker_scratch = network_scratch_create(net, arena);
    if (!s->speaker_accumulator || !s->speaker_scratch) return nullptr;
    for (int32_t slot = 0; slot < s->slot_count; ++slot) {
      s->slots[slot] = speaker_model_create(m->speaker_check, s->speaker_accumulator, arena);
      if (!s->slots[slot]) return nullptr;
    }
  }

  detector_reset_state(s);
  return s;
}

void detector_reset_state(DetectorState* s) {
  const HotwordModel* m = s->model;
  feature_state_reset(&s->features);
  memset(s->window, 0, static_cast<size_t>(round_up(static_cast<uint64_t>(s->input_length), 4)) *
                           sizeof(int16_t));
  s->interval_left = m->interval;

  phrase_scorer_reset(s->scorer);
  if (s->scratch) network_scratch_zero(s->scratch);
  if (s->output_count) {
    memset(s->posteriors, 0, s->output_count * sizeof(uint16_t));
    memset(s->probabilities, 0, s->output_count * sizeof(float));
  }
  s->last_fired_step = -1;

  s->gate_open = 0;
  s->gate_last_step = -1;
  s->gate_hold = 0;
  if (s->gate_scorer) phrase_scorer_reset(s->gate_scorer);
  if (s->gate_scratch) network_scratch_zero(s->gate_scratch);
  if (s->gate_output_count) {
    memset(s->gate_posteriors, 0, s->gate_output_count * sizeof(uint16_t));
    memset(s->gate_probabilities, 0, s->gate_output_count * sizeof(float));
  }

  if (s->speaker_accumulator) speaker_accumulator_reset(s->speaker_accumulator);
  if (s->speaker_scratch) network_scratch_zero(s->speaker_scratch);
  s->speaker_start = -1;
}

const char* earshot_version(void) { return EARSHOT_VERSION; }

HotwordDetector* detector_create(const ModelHandle* handle, uint32_t slot_count) {
  if (!handle || !handle->model) return nullptr;
  Arena arena;
  arena_init(&arena);  // on failure every allocation below fails
  // The loader bounds what a model may ask for; the ceiling makes sure no
  // combination of model and slot count has a detector take more.
  arena_set_limit(&arena, EARSHOT_DETECTOR_MEMORY_LIMIT);
  HotwordDetector* detector =
      static_cast<HotwordDetector*>(arena_alloc(&arena, 16, sizeof(HotwordDetector), 1));
  DetectorState* state = detector ? detector_build(handle->model, slot_count, &arena) : nullptr;
  if (!state) {
    arena_release(&arena);
    return nullptr;
  }
  detector->state = state;
  detector->arena = arena;
  return detector;
}

uint32_t detector_memory_size(const HotwordDetector* detector) {
  return detector ? detector->arena.used : 0;
}

void detector_destroy(HotwordDetector* detector) {
  if (!detector) return;
  // The handle is a block of its own arena: release from a copy.
  Arena arena = detector->arena;
  arena_release(&arena);
}

int32_t detector_adapt_speaker(HotwordDetector* detector, int32_t slot, float* progress) {
  SpeakerModel* model = nullptr;
  int32_t status = find_slot(detector, slot, &model);
  if (status != EARSHOT_OK) return status;
  DetectorState* s = detector->state;
  speaker_enroll(s->model->speaker_check, s->speaker_accumulator, model);
  const int32_t u = model->utterances;
  if (progress) *progress = 1.0f - 1.0f / static_cast<float>(static_cast<int64_t>(u) + 1);
  return u > 4 ? EARSHOT_OK : EARSHOT_MORE_UTTERANCES;
}

int32_t detector_get_speaker_model(HotwordDetector* detector, int32_t slot, uint8_t* buffer,
                                   uint32_t size) {
  SpeakerModel* model = nullptr;
  int32_t status = find_slot(detector, slot, &model);
  if (status != EARSHOT_OK) return status;
  ByteWriter writer;
  writer.data = buffer;
  writer.size = buffer ? size : 0;  // nothing can be written into a null buffer
  writer.pos = 0;
  return speaker_model_write(model, &writer) ? EARSHOT_OK : EARSHOT_BUFFER_TOO_SMALL;
}

int32_t detector_set_speaker_model(HotwordDetector* detector, int32_t slot, const uint8_t* bytes,
                                   uint32_t size) {
  SpeakerModel* model = nullptr;
  int32_t status = find_slot(detector, slot, &model);
  if (status != EARSHOT_OK) return status;
  const SpeakerCheck* check = detector->state->model->speaker_check;

  const SpeakerModel saved = *model;
  Arena no_memory;  // the slot exists, so the read must not allocate
  arena_init_buffer(&no_memory, nullptr, 0);
  ByteReader reader = reader_make(bytes, bytes ? size : 0);
  int32_t ok = 1;
  SpeakerModel* parsed = speaker_model_read(&reader, model, &ok, &no_memory);

  // The stored centroid must have exactly the slot's length: a shorter one
  // would be read past its end, a longer one would not fit the slot's buffer.
  const bool accepted = parsed && ok && model->speaker_id[0] == check->speaker_params[0] &&
                        model->speaker_id[1] == check->speaker_params[1] &&
                        static_cast<uint32_t>(model->pooling) == check->speaker_flag &&
                        model->dimension == saved.dimension &&
                        (saved.dimension == 0 || model->centroid != nullptr);
  if (!accepted) {
    *model = saved;
    return EARSHOT_REJECTED;
  }
  if (saved.dimension > 0)
    memcpy(saved.centroid, model->centroid, static_cast<size_t>(saved.dimension));
  model->centroid = saved.centroid;
  return EARSHOT_OK;
}

int32_t detector_reset_speaker(HotwordDetector* detector, int32_t slot) {
  SpeakerModel* model = nullptr;
  int32_t status = find_slot(detector, slot, &model);
  if (status != EARSHOT_OK) return status;
  speaker_model_reset(model);
  return EARSHOT_OK;
}

uint32_t detector_speaker_model_size(const ModelHandle* handle) {
  if (!handle || !handle->model) return 0;
  const HotwordModel* m = handle->model;
  if (!m->speaker_network || !m->speaker_check || m->speaker_network->layer_count < 2) return 0;
  uint32_t rows = m->speaker_network->layers[m->speaker_network->layer_count - 2].rows;
  if (rows > static_cast<uint32_t>(INT32_MAX) - 8) return 0;
  return speaker_model_byte_size(static_cast<int32_t>(rows));
}
