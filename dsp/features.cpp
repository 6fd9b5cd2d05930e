// Feature front end: frames from the mirrored sample FIFO become log mel
// features in the feature FIFO, and stacked windows are drawn from there.
//
// feature_state_init checks every size the run-time loops index with, so
// that feature_next_window and feature_rewind can run without bounds checks:
// a configuration or first-layer geometry that would make them read or write
// outside a buffer is refused (null) instead.
#include "dsp/features.h"

#include <string.h>

#include "dsp/feature_stages.h"
#include "kiss_fftr.h"

namespace {

// Copies `count` values starting at `pos` of a circular buffer of `capacity`
// values (count <= capacity) into dest.
void copy_wrapped(const int16_t* data, uint32_t capacity, uint32_t pos, uint32_t count,
                  int16_t* dest) {
  uint32_t first = capacity - pos;
  if (first >= count) {
    memcpy(dest, data + pos, count * sizeof(int16_t));
  } else {
    memcpy(dest, data + pos, first * sizeof(int16_t));
    memcpy(dest + first, data, (count - first) * sizeof(int16_t));
  }
}

bool is_power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

uint64_t round_up(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Frames in one window.
int64_t window_frames(const FrontEndConfig* c) {
  return static_cast<int64_t>(c->left_context) + 1 + c->right_context;
}

// Everything the run-time loops rely on without checking again.
bool config_supported(const FrontEndConfig* c) {
  const MelFilterbank& mel = c->mel;
  if (c->frame_length < 1 || c->frame_step < 1 || !c->window) return false;
  // The real FFT needs an even size (KISS FFT refuses odd ones); a power of
  // two also keeps it away from the generic butterfly, which allocates.
  if (!is_power_of_two(c->fft_size) || c->fft_size < 2 || c->frame_length > c->fft_size)
    return false;
  if (mel.channel_count < 1 || mel.channel_count > 65535) return false;
  if (mel.band_count != mel.channel_count + 1) return false;
  if (!mel.band_first_bin || !mel.band_weight_offset || !mel.band_weight_count) return false;
  if (mel.weight_total < 0 || (mel.weight_total > 0 && (!mel.falling_weight || !mel.rising_weight)))
    return false;
  if (c->left_context < 0 || c->right_context < 0) return false;
  const int64_t frames = window_frames(c);
  if (static_cast<int64_t>(c->window_values) != frames * mel.channel_count) return false;
  // A window must not advance past the frames it holds.
  if (c->frame_skip < 1 || c->frame_skip > frames) return false;
  if (c->spectrum_divisor < 1) return false;
  if (c->log_table_length < LOG_TABLE_LENGTH) return false;
  const int32_t bins = c->fft_size / 2 + 1;
  for (int32_t k = 0; k < mel.band_count; ++k) {
    const int32_t first = mel.band_first_bin[k];
    const int32_t offset = mel.band_weight_offset[k];
    const int32_t count = mel.band_weight_count[k];
    if (first < 0 || offset < 0 || count < 0) return false;
    if (offset + count > mel.weight_total || first + count > bins) return false;
  }
  if (c->agc.enabled &&
      (c->agc.lookahead == 0 || c->agc.update_period == 0 || c->agc.block_length == 0))
    return false;
  return true;
}

// Applies the first layer's patch geometry; false when it is not supported.
bool patch_layout_setup(const uint8_t geometry[4], const FrontEndConfig* c, FeatureState* s) {
  uint8_t pf = geometry ? geometry[0] : 0;
  uint8_t pc = geometry ? geometry[1] : 0;
  uint8_t sf = geometry ? geometry[2] : 0;
  uint8_t sc = geometry ? geometry[3] : 0;
  s->patch_frames = pf;
  s->patch_channels = pc;
  s->stride_frames = sf;
  s->stride_channels = sc;
  s->time_groups = 0;
  s->channel_groups = 0;
  s->patch_size = 0;
  s->group_block = 0;
  if (pf == 0) return true;  // plain layout
  if (pc == 0) return false;  // patches without channels: nothing to place

  const int64_t frames = window_frames(c);
  const int64_t channels = c->mel.channel_count;
  if (pf == frames && pc != sc) {
    // Overlapping channel patches spanning the whole window: one column per
    // channel instead.
    pf = static_cast<uint8_t>(frames);
    pc = 1;
    sf = static_cast<uint8_t>(frames);
    sc = 1;
  } else if (pf != frames && (pf != sf || pc != sc)) {
    return false;
  }
  // Patches must tile the window exactly: a remainder would either be left
  // out or read past the window.
  if (frames % pf != 0 || channels % pc != 0) return false;
  const int64_t time_groups = frames / pf;
  const int64_t channel_groups = channels / pc;
  const int64_t patch_size = static_cast<int64_t>(round_up(static_cast<uint64_t>(pf) * pc, 8));
  const int64_t group_block = channel_groups * patch_size;
  if (time_groups > 255 || channel_groups > 255 || patch_size > 65535 || group_block > 65535)
    return false;
  s->patch_frames = pf;
  s->patch_channels = pc;
  s->stride_frames = sf;
  s->stride_channels = sc;
  s->time_groups = static_cast<uint8_t>(time_groups);
  s->channel_groups = static_cast<uint8_t>(channel_groups);
  s->patch_size = static_cast<uint16_t>(patch_size);
  s->group_block = static_cast<uint16_t>(group_block);
  return true;
}

// The bins the filterbank reads (including bin 0 for empty bands and a last
// band that may reach end_bin itself), joined with [first_bin, end_bin) and
// kept inside the spectrum. Every bin read then holds a computed power.
void power_range(const FrontEndConfig* c, int32_t* first_out, int32_t* end_out) {
  const MelFilterbank& mel = c->mel;
  const int32_t bins = c->fft_size / 2 + 1;
  int32_t lo = mel.first_bin < 0 ? 0 : mel.first_bin;
  int32_t hi = mel.end_bin > bins ? bins : mel.end_bin;
  if (hi < lo) hi = lo;
  for (int32_t k = 0; k < mel.band_count; ++k) {
    const int32_t count = mel.band_weight_count[k];
    if (count == 0) continue;
    const int32_t first = mel.band_first_bin[k];
    if (first < lo) lo = first;
    if (first + count > hi) hi = first + count;
  }
  if (lo > bins) lo = bins;
  if (hi > bins) hi = bins;
  *first_out = lo;
  *end_out = hi;
}

// One frame: samples -> log mel features appended to the feature FIFO,
// through the stages of dsp/feature_stages.h. Root, noise floor and
// logarithm run per group of four channels, straight into the FIFO.
void compute_frame(const FrontEndConfig* c, FeatureState* s) {
  SampleFifo* in = &s->samples;
  const int16_t* x = in->data + in->read_index;  // contiguous thanks to the mirror
  feature_emphasise_frame(x, c->window, s->time_buffer, c->frame_length, c->first_gain_q12,
                          c->preemph_q12);

  uint32_t next_read = in->read_index + static_cast<uint32_t>(c->frame_step);
  if (next_read >= in->capacity) next_read -= in->capacity;
  in->read_index = next_read;
  if (in->read_index == in->write_index) in->empty = 1;

  int16_t* freq = s->freq_buffer;
  kiss_fftr(static_cast<kiss_fftr_cfg>(s->fft), s->time_buffer, reinterpret_cast<kiss_fft_cpx*>(freq));
  feature_bin_powers(freq, s->power_first_bin, s->power_end_bin);
  feature_filterbank(c->mel, freq, s->mel_energy);

  SampleFifo* out = &s->features;
  const bool was_empty = fifo_fill(out) == 0;
  int16_t* frame = out->data + out->write_index;
  const NoiseFloorConfig noise = c->noise;
  const uint32_t divisor = static_cast<uint32_t>(c->spectrum_divisor);
  const uint32_t scale = static_cast<uint32_t>(c->log_scale);
  const int32_t channels = c->mel.channel_count;
  uint32_t* tracker = s->noise_floor;
  for (int32_t group = 0; group < channels; group += 4) {
    // A short last group is padded with 0.
    const int32_t members = channels - group < 4 ? channels - group : 4;
    uint32_t roots[4];
    feature_roots4(s->mel_energy + group, members, roots);
    for (int32_t j = 0; j < members; ++j) {
      const uint64_t level = feature_noise_floor(roots[j], tracker + group + j, noise);
      frame[group + j] = feature_log(level, divisor, scale, c->log_table);
    }
  }

  const uint32_t frame_values = static_cast<uint32_t>(channels);
  auto advance = [out, frame_values]() {
    out->write_index += frame_values;
    if (out->write_index == out->capacity) out->write_index = 0;
    out->empty = 0;
  };
  advance();
  if (was_empty && s->frame_index == 0) {
    // The first frame after a reset also stands in for the left context, so
    // the first window is complete. Only then: when frame_skip equals the
    // window's frame count the FIFO also runs empty after every window, and
    // copies there would put repeated frames in the middle of the stream.
    for (int32_t copy = 0; copy < c->left_context; ++copy) {
      memcpy(out->data + out->write_index, frame, frame_values * sizeof(int16_t));
      advance();
    }
  }
}

// Writes the next window when the feature FIFO holds one.
bool emit_window(const FrontEndConfig* c, FeatureState* s, int16_t* window_out,
                 int64_t* index_out) {
  SampleFifo* f = &s->features;
  const uint32_t window_values = static_cast<uint32_t>(c->window_values);
  if (fifo_fill(f) < window_values) return false;
  const uint32_t channels = static_cast<uint32_t>(c->mel.channel_count);
  const uint32_t base = f->read_index;
  if (s->patch_frames == 0) {
    copy_wrapped(f->data, f->capacity, base, window_values, window_out);
  } else {
    const uint32_t pf = s->patch_frames;
    const uint32_t pc = s->patch_channels;
    const uint32_t patch_values = pf * pc;
    for (uint32_t g = 0; g < s->time_groups; ++g) {
      int16_t* group = window_out + g * s->group_block;
      for (uint32_t h = 0; h < s->channel_groups; ++h) {
        int16_t* patch = group + h * s->patch_size;
        for (uint32_t fr = 0; fr < pf; ++fr) {
          uint64_t pos = base + static_cast<uint64_t>(g * pf + fr) * channels + h * pc;
          copy_wrapped(f->data, f->capacity, static_cast<uint32_t>(pos % f->capacity), pc,
                       patch + fr * pc);
        }
        // Padding up to patch_size: keep it defined.
        memset(patch + patch_values, 0, (s->patch_size - patch_values) * sizeof(int16_t));
      }
    }
  }
  // Either way the window advances by frame_skip frames.
  uint64_t next = base + static_cast<uint64_t>(c->frame_skip) * channels;
  f->read_index = static_cast<uint32_t>(next % f->capacity);
  if (f->read_index == f->write_index) f->empty = 1;
  *index_out = s->frame_index;
  s->frame_index += 1;
  return true;
}

}  // namespace

FeatureState* feature_state_init(uint32_t extra_frames, const uint8_t geometry[4],
                                 const FrontEndConfig* config, FeatureState* dest, Arena* arena) {
  if (!config || !arena || !config_supported(config)) return nullptr;
  FeatureState* s = dest;
  if (!s) {
    s = static_cast<FeatureState*>(arena_alloc_record(arena, sizeof(FeatureState)));
    if (!s) return nullptr;
  }
  memset(s, 0, sizeof(*s));
  s->config = config;
  if (!patch_layout_setup(geometry, config, s)) return nullptr;

  const uint32_t channels = static_cast<uint32_t>(config->mel.channel_count);

  // Sample FIFO: capacity R = frame_length rounded up to whole steps, stored
  // twice so any frame starting below R is contiguous.
  const uint64_t r = round_up(static_cast<uint64_t>(config->frame_length),
                              static_cast<uint64_t>(config->frame_step));
  if (2 * r > UINT32_MAX / 2) return nullptr;
  s->samples.capacity = static_cast<uint32_t>(r);
  s->samples.storage_count = static_cast<uint32_t>(2 * r);
  s->samples.guard = 1;
  if (!arena_alloc_array_of(1, s->samples.storage_count, 8, 16, &s->samples.data, arena))
    return nullptr;

  // FFT workspace.
  s->fft_size = config->fft_size;
  const uint32_t fft_size = static_cast<uint32_t>(config->fft_size);
  if (!arena_alloc_array_of(0, fft_size, 8, 16, &s->time_buffer, arena) ||
      !arena_alloc_array_of(0, 2 * fft_size, 8, 16, &s->freq_buffer, arena))
    return nullptr;
  size_t fft_bytes = 0;
  kiss_fftr_alloc(config->fft_size, 0, nullptr, &fft_bytes);
  if (fft_bytes == 0 || fft_bytes > UINT32_MAX / 2) return nullptr;
  const uint32_t fft_units = static_cast<uint32_t>((fft_bytes + 1) / 2);
  int16_t* fft_memory = nullptr;
  if (!arena_alloc_array_of(0, fft_units, 8, 16, &fft_memory, arena)) return nullptr;
  size_t given = static_cast<size_t>(fft_units) * sizeof(int16_t);
  s->fft = kiss_fftr_alloc(config->fft_size, 0, fft_memory, &given);
  if (!s->fft) return nullptr;

  if (!arena_alloc_array_of(1, channels, 1, 16, &s->mel_energy, arena)) return nullptr;

  // Feature FIFO: whole frames, so a frame never straddles the wrap point.
  const uint64_t feature_capacity =
      static_cast<uint64_t>(channels) * extra_frames + static_cast<uint32_t>(config->window_values);
  if (feature_capacity > UINT32_MAX / 4) return nullptr;
  s->features.capacity = static_cast<uint32_t>(feature_capacity);
  s->features.storage_count = static_cast<uint32_t>(feature_capacity);
  s->features.guard = 0;
  if (!arena_alloc_array_of(0, s->features.storage_count, 8, 16, &s->features.data, arena))
    return nullptr;

  if (!arena_alloc_array_of(0, channels, 1, 16, &s->noise_floor, arena)) return nullptr;
  s->noise_count = static_cast<uint16_t>(channels);

  power_range(config, &s->power_first_bin, &s->power_end_bin);

  // Gain control: a look-ahead delay line and its work buffer, only when on.
  if (config->agc.enabled) {
    SampleFifo* delay = static_cast<SampleFifo*>(arena_alloc_record(arena, sizeof(SampleFifo)));
    if (!delay) return nullptr;
    memset(delay, 0, sizeof(*delay));
    delay->capacity = config->agc.lookahead;
    delay->storage_count = config->agc.lookahead;
    if (!arena_alloc_array_of(0, delay->storage_count, 8, 16, &delay->data, arena) ||
        !arena_alloc_array_of(0, config->agc.lookahead, 8, 16, &s->agc.work, arena))
      return nullptr;
    s->agc.delay = delay;
  }

  feature_state_reset(s);
  return s;
}

void feature_state_reset(FeatureState* s) {
  if (!s) return;
  fifo_reset(&s->samples);
  fifo_reset(&s->features);
  if (s->time_buffer) memset(s->time_buffer, 0, static_cast<size_t>(s->fft_size) * sizeof(int16_t));
  if (s->freq_buffer)
    memset(s->freq_buffer, 0, 2 * static_cast<size_t>(s->fft_size) * sizeof(int16_t));
  if (s->mel_energy) memset(s->mel_energy - 1, 0, (s->noise_count + 1u) * sizeof(int64_t));
  if (s->noise_floor) memset(s->noise_floor, 0, s->noise_count * sizeof(uint32_t));
  s->frame_index = 0;
  agc_state_reset(s->config ? &s->config->agc : nullptr, &s->agc);
}

int32_t feature_next_window(const FrontEndConfig* config, FeatureState* state, int16_t* window_out,
                            int64_t* index_out) {
  // A frame needs frame_length samples and consumes frame_step of them.
  const uint32_t needed = static_cast<uint32_t>(
      config->frame_length > config->frame_step ? config->frame_length : config->frame_step);
  for (;;) {
    if (emit_window(config, state, window_out, index_out)) return 1;
    if (fifo_fill(&state->samples) < needed) return 0;
    compute_frame(config, state);
  }
}

void feature_rewind(const FrontEndConfig* config, FeatureState* state, int64_t windows) {
  if (windows <= 0) return;
  SampleFifo* f = &state->features;
  const int64_t channels = config->mel.channel_count;
  const int64_t skip = config->frame_skip;
  // Consumed frames still present: everything outside the unread part.
  const int64_t room = static_cast<int64_t>(f->capacity) - fifo_fill(f);
  int64_t frames = windows < state->frame_index ? windows : state->frame_index;
  frames *= skip;
  if (room / channels < frames) frames = room / channels;
  const int64_t k = frames / skip;
  if (k <= 0) return;
  const uint64_t back = static_cast<uint64_t>(k * skip * channels);  // <= room <= capacity
  f->read_index = static_cast<uint32_t>((f->read_index + f->capacity - back) % f->capacity);
  f->empty = 0;
  state->frame_index -= k;
}

void feature_rewind_all(const FrontEndConfig* config, FeatureState* state) {
  feature_rewind(config, state, state->frame_index);
}
