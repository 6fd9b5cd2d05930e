// Model assembly: turns the parsed file records into the runtime HotwordModel.
//
// Layer geometry is resolved from the file's shorthand, keyword thresholds
// and floors become Q15, durations become network evaluation steps, the
// speaker threshold becomes Q8, and the front-end tables are derived. Every
// block comes from the model's arena; weights and biases stay in the blob.
//
// Beyond the plain conversion, assembly is where a model that would make the
// run-time code read, write or divide unsafely is turned away (null result):
//   - a network with fewer than 2 layers (the first layer reads the feature
//     window, a distinct last layer produces the logits);
//   - a network whose last layer has more than 255 outputs (the detector
//     keeps output counts in 8 bits);
//   - a patch-wise layer (kind != 0) whose geometry cannot be resolved: no
//     patch area when the filters must be derived from it, or for kinds 1 and
//     2 at all; an input shorter than one patch or negative; zero positions or
//     zero filters; positions or filters beyond their 16-bit fields;
//   - a network that network_validate refuses (checked by assemble_model);
//   - frame_skip below 1; negative entry, step or index counts; a chain
//     naming a channel outside 0 .. step_count - 1; a step_count above the
//     paired network's output count; a window longer than kMaxWindowSteps
//     steps; non-finite thresholds, floors or speaker thresholds;
//   - a missing main network, or a second or speaker network without its
//     paired record.
#include "model/model.h"

#include <math.h>
#include <string.h>

#include "dsp/network.h"

namespace {

// The phrase search keeps step positions inside the window in 16 bits.
constexpr int32_t kMaxWindowSteps = 65536;
constexpr uint32_t kMaxOutputs = 255;

// value x scale truncated toward zero; the low 16 bits of that integer are
// stored (so 1.0 in Q15 becomes the pattern 0x8000). Works for any finite
// product without an out-of-range conversion; false for NaN or infinity.
bool fixed_point_low16(float value, double scale, int16_t* out) {
  const double v = static_cast<double>(value) * scale;
  if (!isfinite(v)) return false;
  double m = fmod(trunc(v), 65536.0);  // exact
  if (m < 0) m += 65536.0;
  const uint16_t bits = static_cast<uint16_t>(m);
  memcpy(out, &bits, sizeof(bits));
  return true;
}

// Resolves one layer. False when its geometry cannot be used safely.
bool layer_build(const LayerRecord* r, LayerModel* l) {
  l->weight_count = r->weight_count;
  l->weights = reinterpret_cast<const int8_t*>(r->weights);
  l->bias_count = r->bias_count;
  l->biases = r->biases;
  l->divisor = r->divisor;
  l->input_length = r->input_length;
  l->rows = r->rows;
  l->row_stride = r->row_stride;
  l->element_size = r->element_size;
  l->bias_size = r->bias_size;
  l->linear = r->linear;
  l->filters = r->kernel.filters;
  l->kind = r->kind;

  const uint32_t side = r->square_patch;
  if (side != 0) {
    // A square patch on a fully connected layer makes it locally connected.
    if (r->kind == LAYER_FULLY_CONNECTED) l->kind = LAYER_LOCALLY_CONNECTED;
    l->patch_frames = l->patch_channels = l->stride_frames = l->stride_channels =
        static_cast<uint8_t>(side);
  } else if (r->kind != LAYER_FULLY_CONNECTED) {
    l->patch_frames = r->kernel.patch_frames;
    l->patch_channels = r->kernel.patch_channels;
    l->stride_frames = r->kernel.stride_frames;
    l->stride_channels = r->kernel.stride_channels;
  }
  if (l->kind == LAYER_FULLY_CONNECTED) return true;

  const uint32_t area = side != 0 ? side * side
                                  : static_cast<uint32_t>(r->kernel.patch_frames) *
                                        r->kernel.patch_channels;  // <= 255 * 255
  l->kernel_length = static_cast<uint16_t>(area);
  // A patch layer of the first-layer kinds with an empty patch computes
  // nothing; refuse it rather than run empty dot products.
  if (area == 0 && (l->kind == LAYER_LOCALLY_CONNECTED || l->kind == LAYER_CONVOLUTION))
    return false;

  uint32_t positions = 0;
  uint32_t filters = 0;
  if (r->kernel.filters != 0) {
    filters = r->kernel.filters;
    positions = r->rows / filters;
  } else {
    if (area == 0 || r->input_length < 0 || static_cast<uint32_t>(r->input_length) < area)
      return false;
    positions = static_cast<uint32_t>(r->input_length) / area;
    filters = r->rows / positions;
  }
  if (positions == 0 || filters == 0 || positions > UINT16_MAX || filters > UINT16_MAX)
    return false;
  l->positions = static_cast<uint16_t>(positions);
  l->filters = static_cast<uint16_t>(filters);
  return true;
}

// Rows of a built network's last layer (its output count).
uint32_t output_rows(const NetworkModel* network) {
  return network->layers[network->layer_count - 1].rows;
}

}  // namespace

NetworkModel* build_network(const NetworkRecord* record, NetworkModel* dest, Arena* arena) {
  if (!record || !arena) return nullptr;
  if (record->layer_count < 2 || !record->layers) return nullptr;

  NetworkModel* network =
      dest ? dest : static_cast<NetworkModel*>(arena_alloc_record(arena, sizeof(NetworkModel)));
  if (!network) return nullptr;
  network->layer_count = record->layer_count;
  network->layers = nullptr;
  network->network_byte_3 = record->network_byte_3;
  network->network_byte_4 = record->network_byte_4;
  network->network_word_5 = record->network_word_5;

  LayerModel* layers = nullptr;
  if (!arena_alloc_array_of(0, record->layer_count, 1, 16, &layers, arena)) return nullptr;
  for (uint32_t i = 0; i < record->layer_count; ++i)
    if (!layer_build(&record->layers[i], &layers[i])) return nullptr;
  network->layers = layers;

  if (output_rows(network) > kMaxOutputs) return nullptr;
  return network;
}

KeywordModel* build_keyword_model(int32_t frame_step_ms, int32_t frame_skip,
                                  const KeywordRecord* record, KeywordModel* dest, Arena* arena) {
  if (!record || !arena || frame_skip < 1) return nullptr;
  const int32_t entry_count = record->entry_count;
  const int32_t step_count = record->step_count;
  if (entry_count < 0 || step_count < 0) return nullptr;
  if ((entry_count > 0 && !record->entries) || (step_count > 0 && !record->steps)) return nullptr;

  // Both read as unsigned; a result that is not positive as a signed value
  // means a window of one step.
  const uint32_t steps =
      static_cast<uint32_t>(record->window_frames) / static_cast<uint32_t>(frame_skip);
  const int32_t window_steps = (steps == 0 || steps > INT32_MAX) ? 1 : static_cast<int32_t>(steps);
  if (window_steps > kMaxWindowSteps) return nullptr;

  KeywordModel* model =
      dest ? dest : static_cast<KeywordModel*>(arena_alloc_record(arena, sizeof(KeywordModel)));
  if (!model) return nullptr;
  model->entry_count = entry_count;
  model->step_count = step_count;
  model->entries = nullptr;
  model->steps = nullptr;
  model->window_steps = window_steps;
  model->ms_per_step = static_cast<int64_t>(frame_skip) * static_cast<int64_t>(frame_step_ms);

  KeywordEntry* entries = nullptr;
  KeywordStep* steps_out = nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(entry_count), 1, 16, &entries, arena) ||
      !arena_alloc_array_of(0, static_cast<uint32_t>(step_count), 1, 16, &steps_out, arena))
    return nullptr;

  for (int32_t e = 0; e < entry_count; ++e) {
    const KeywordEntryRecord* in = &record->entries[e];
    KeywordEntry* out = &entries[e];
    if (!fixed_point_low16(in->entry_weight, 32768.0, &out->weight_q15)) return nullptr;
    out->index_count = in->index_count;
    out->indices = nullptr;
    if (in->index_count < 0) return nullptr;
    if (in->index_count == 0) continue;
    if (!in->indices) return nullptr;
    const uint32_t n = static_cast<uint32_t>(in->index_count);
    int16_t* indices = static_cast<int16_t*>(arena_alloc(arena, 2, n * 2u, 1));
    if (!indices) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      // Little-endian int16 in the blob, possibly unaligned.
      const uint16_t bits = static_cast<uint16_t>(in->indices[2 * i] | (in->indices[2 * i + 1] << 8));
      int16_t channel;
      memcpy(&channel, &bits, sizeof(channel));
      if (channel < 0 || channel >= step_count) return nullptr;
      indices[i] = channel;
    }
    out->indices = indices;
  }

  for (int32_t s = 0; s < step_count; ++s) {
    const KeywordStepRecord* in = &record->steps[s];
    KeywordStep* out = &steps_out[s];
    if (!fixed_point_low16(in->step_weight, 32768.0, &out->weight_q15)) return nullptr;
    // Frames to steps, truncating toward zero; never shorter than one step.
    int32_t duration = static_cast<int32_t>(in->step_duration) / frame_skip;
    if (duration < 1) duration = 1;
    out->duration_steps = static_cast<int16_t>(duration);
  }

  model->entries = entries;
  model->steps = steps_out;
  return model;
}

SpeakerCheck* build_speaker_check(const SpeakerCheckRecord* record, Arena* arena) {
  if (!record || !arena) return nullptr;
  SpeakerCheck* check = static_cast<SpeakerCheck*>(arena_alloc_record(arena, sizeof(SpeakerCheck)));
  if (!check) return nullptr;
  check->speaker_params[0] = record->speaker_params[0];
  check->speaker_params[1] = record->speaker_params[1];
  check->speaker_flag = record->speaker_flag;
  if (!fixed_point_low16(record->speaker_threshold, 256.0, &check->threshold_q8)) return nullptr;
  return check;
}

HotwordModel* assemble_model(int32_t sample_rate, void* callback_context,
                             EarshotEventCallback event_callback, const ModelFile* model_file,
                             Arena* arena) {
  if (!model_file || !arena) return nullptr;
  // Every optional network needs its paired record, and the main one must exist.
  if (!model_file->network) return nullptr;
  if (model_file->speaker_network && !model_file->config.speaker_check) return nullptr;
  if (model_file->second_network && !model_file->config.second_keyword) return nullptr;

  HotwordModel* model = static_cast<HotwordModel*>(arena_alloc(arena, 16, sizeof(HotwordModel), 1));
  if (!model) return nullptr;
  model->event_callback = event_callback;
  model->callback_context = callback_context;
  model->config = model_file->config;
  const FrontEndParams* front_end = &model->config.front_end;

  if (!feature_config_derive(front_end, sample_rate, &model->front_end_config, arena))
    return nullptr;

  // feature_config_derive has bounded both: they fit int32.
  const int32_t frame_step_ms = static_cast<int32_t>(front_end->frame_step_ms);
  const int32_t frame_skip = static_cast<int32_t>(front_end->frame_skip);

  model->network = build_network(model_file->network, nullptr, arena);
  if (!model->network || !network_validate(model->network)) return nullptr;

  model->keyword_model =
      build_keyword_model(frame_step_ms, frame_skip, &model->config.keyword, nullptr, arena);
  if (!model->keyword_model ||
      static_cast<uint32_t>(model->keyword_model->step_count) > output_rows(model->network))
    return nullptr;

  if (model_file->speaker_network) {
    model->speaker_network = build_network(model_file->speaker_network, nullptr, arena);
    if (!model->speaker_network || !network_validate(model->speaker_network)) return nullptr;
    model->speaker_check = build_speaker_check(model->config.speaker_check, arena);
    if (!model->speaker_check) return nullptr;
  }

  if (model_file->second_network) {
    model->second_network = build_network(model_file->second_network, nullptr, arena);
    if (!model->second_network || !network_validate(model->second_network)) return nullptr;
    model->second_keyword_model =
        build_keyword_model(frame_step_ms, frame_skip, model->config.second_keyword, nullptr, arena);
    if (!model->second_keyword_model ||
        static_cast<uint32_t>(model->second_keyword_model->step_count) >
            output_rows(model->second_network))
      return nullptr;
  }

  model->interval = 0;
  model->config_word_8 = model->config.config_word_8;
  return model;
}
