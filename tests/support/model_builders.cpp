/*
 * Builds complete test models from a TestModelSpec and encodes them. build_test_model calls
 * make_test_model_file, which copies the front-end settings, builds each network through
 * make_test_network (one make_test_dense_layer per layer_outputs entry) and each keyword through
 * make_keyword. Every array goes into the RecordStore passed in, so a returned ModelFile is only
 * usable while that store lives. Weights and biases come from a seeded Xorshift, so the same spec
 * always yields the same bytes.
 */
#include "support/model_builders.h"

#include <string.h>

namespace {

// Small deterministic generator (xorshift32); never returns the zero state.
struct Xorshift {
  uint32_t state;
  // The seed is multiplied and offset to spread consecutive seeds apart; a zero state is replaced
  // because xorshift would map zero to zero forever.
  explicit Xorshift(uint32_t seed) : state(seed * 2654435761u + 0x9E3779B9u) {
    if (state == 0) state = 1;
  }
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Uniform in [-limit, limit].
  int32_t symmetric(int32_t limit) {
    if (limit <= 0) return 0;
    // With limit 20, next() % 41 lies in 0..40, and subtracting 20 gives -20..20; a non-positive
    // limit yields 0 without drawing.
    return static_cast<int32_t>(next() % (2u * static_cast<uint32_t>(limit) + 1u)) - limit;
  }
};

KeywordRecord make_keyword(const std::vector<TestPhrase>& phrases, uint32_t channels,
                           int16_t duration, float floor, int32_t window_frames,
                           RecordStore* store) {
  KeywordRecord k;
  // Zeroing leaves every field not set below at zero, and the entry and step pointers null when
  // there are no phrases or no channels.
  memset(&k, 0, sizeof k);
  k.entry_count = static_cast<int32_t>(phrases.size());
  k.step_count = static_cast<int32_t>(channels);
  k.window_frames = window_frames;
  if (!phrases.empty()) {
    k.entries = store->make<KeywordEntryRecord>(phrases.size());
    for (size_t i = 0; i < phrases.size(); ++i) {
      KeywordEntryRecord& e = k.entries[i];
      e.entry_weight = phrases[i].threshold;
      e.index_count = static_cast<int16_t>(phrases[i].chain.size());
      std::vector<uint8_t> bytes(phrases[i].chain.size() * 2);
      for (size_t j = 0; j < phrases[i].chain.size(); ++j) {
        // Each chain index is stored as two little-endian bytes, so chain {1, 2} becomes 01 00 02
        // 00.
        uint16_t v = static_cast<uint16_t>(phrases[i].chain[j]);
        bytes[2 * j] = static_cast<uint8_t>(v);
        bytes[2 * j + 1] = static_cast<uint8_t>(v >> 8);
      }
      e.indices = store->keep(bytes);
    }
  }
  if (channels > 0) {
    k.steps = store->make<KeywordStepRecord>(channels);
    for (uint32_t c = 0; c < channels; ++c) {
      k.steps[c].step_duration = duration;
      k.steps[c].step_weight = floor;
    }
  }
  return k;
}

}  // namespace

uint32_t test_window_values(const TestModelSpec& spec) {
  // With the defaults, (3 + 1 + 3) * 40 = 280 feature values.
  return (spec.left_context + 1 + spec.right_context) * spec.channel_count;
}

LayerRecord make_test_dense_layer(int32_t input_length, uint32_t rows, uint32_t seed,
                                  int32_t divisor, int8_t weight_limit, int32_t bias_limit,
                                  RecordStore* store) {
  LayerRecord l;
  memset(&l, 0, sizeof l);
  // Rounds up to a multiple of 8: 280 and 16 stay as they are, while 3 becomes 8, leaving the last
  // five bytes of each row at the zero the vector was filled with.
  const uint32_t stride = (static_cast<uint32_t>(input_length) + 7u) & ~7u;
  Xorshift rng(seed);
  std::vector<uint8_t> weights(static_cast<size_t>(stride) * rows, 0);
  // All weights are drawn row by row before any bias, so changing this order changes every
  // generated model.
  for (uint32_t r = 0; r < rows; ++r)
    for (int32_t k = 0; k < input_length; ++k)
      weights[static_cast<size_t>(r) * stride + k] =
          static_cast<uint8_t>(static_cast<int8_t>(rng.symmetric(weight_limit)));
  std::vector<uint8_t> biases(static_cast<size_t>(rows) * 4);
  for (uint32_t r = 0; r < rows; ++r) {
    // The int32 bias is written as four little-endian bytes of its two's-complement form, so -1
    // becomes FF FF FF FF.
    uint32_t b = static_cast<uint32_t>(rng.symmetric(bias_limit));
    for (int i = 0; i < 4; ++i) biases[4 * r + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  // weight_count counts padded bytes (stride * rows), while bias_count counts biases, not bytes.
  l.weight_count = static_cast<int32_t>(weights.size());
  l.weights = store->keep(weights);
  l.bias_count = static_cast<int32_t>(rows);
  l.biases = store->keep(biases);
  l.divisor = divisor;
  l.input_length = input_length;
  l.rows = rows;
  l.row_stride = stride;
  l.element_size = 1;
  l.bias_size = 4;
  return l;
}

NetworkRecord* make_test_network(const TestNetworkSpec& spec, int32_t input_length,
                                 RecordStore* store) {
  NetworkRecord* n = store->make<NetworkRecord>();
  n->layer_count = static_cast<uint32_t>(spec.layer_outputs.size());
  n->layers = store->make<LayerRecord>(spec.layer_outputs.size());
  int32_t inputs = input_length;
  for (size_t i = 0; i < spec.layer_outputs.size(); ++i) {
    const bool last = i + 1 == spec.layer_outputs.size();
    // Each layer gets its own seed, spec.seed * 1000 + i, and reads the previous layer's outputs;
    // with the defaults the layers map 280 to 16, then 16 to 3.
    n->layers[i] = make_test_dense_layer(inputs, spec.layer_outputs[i],
                                         spec.seed * 1000u + static_cast<uint32_t>(i),
                                         last ? spec.output_divisor : spec.hidden_divisor,
                                         spec.weight_limit, spec.bias_limit, store);
    inputs = static_cast<int32_t>(spec.layer_outputs[i]);
  }
  return n;
}

ModelFile make_test_model_file(const TestModelSpec& spec, RecordStore* store) {
  ModelFile f;
  memset(&f, 0, sizeof f);
  FrontEndParams& fe = f.config.front_end;
  fe.frame_step_ms = spec.frame_step_ms;
  fe.frame_length_ms = spec.frame_length_ms;
  fe.preemphasis = spec.preemphasis;
  fe.left_context = spec.left_context;
  fe.right_context = spec.right_context;
  fe.frame_skip = spec.frame_skip;
  fe.mel.filterbank_word_1 = 12;
  fe.mel.channel_count = spec.channel_count;
  fe.mel.high_hz = spec.high_hz;
  fe.mel.low_hz = spec.low_hz;
  fe.mel.log_scale = spec.log_scale;
  fe.noise.rate = spec.noise_rate;
  fe.noise.floor = spec.noise_floor;
  fe.noise.reset = spec.noise_reset;
  fe.agc.enabled = spec.agc_enabled ? 1 : 0;
  fe.agc.max_gain = 30.0f;
  fe.agc.max_gain_overlap = 10.0f;
  fe.agc.overlap_level_divisor = 10;
  fe.agc.lookahead_ms = 100.0f;
  fe.agc.update_ms = 10;
  f.config.extra_frames = spec.extra_frames;
  f.config.gate_hold_steps = spec.gate_hold_steps;

  const int32_t inputs = static_cast<int32_t>(test_window_values(spec));
  f.network = make_test_network(spec.network, inputs, store);
  // The keyword needs one step per output of the last layer; an empty layer list gives no steps.
  const uint32_t outputs = spec.network.layer_outputs.empty() ? 0 : spec.network.layer_outputs.back();
  f.config.keyword = make_keyword(spec.phrases, outputs, spec.step_duration, spec.step_floor,
                                  spec.window_frames, store);

  if (spec.speaker) {
    f.speaker_network = make_test_network(spec.speaker_network, inputs, store);
    SpeakerCheckRecord* s = store->make<SpeakerCheckRecord>();
    s->speaker_params[0] = spec.speaker_params[0];
    s->speaker_params[1] = spec.speaker_params[1];
    s->speaker_threshold = spec.speaker_threshold;
    s->speaker_flag = spec.speaker_flag;
    f.config.speaker_check = s;
  }
  if (spec.gate) {
    f.second_network = make_test_network(spec.gate_network, inputs, store);
    const uint32_t gate_outputs =
        spec.gate_network.layer_outputs.empty() ? 0 : spec.gate_network.layer_outputs.back();
    // The gate keyword is copied into the store because the config holds it by pointer, unlike the
    // main keyword, which it holds by value.
    KeywordRecord* k = store->make<KeywordRecord>();
    *k = make_keyword(spec.gate_phrases, gate_outputs, spec.step_duration, spec.step_floor,
                      spec.window_frames, store);
    f.config.second_keyword = k;
  }
  return f;
}

std::vector<uint8_t> build_test_model(const TestModelSpec& spec) {
  RecordStore store;
  ModelFile file = make_test_model_file(spec, &store);
  ModelWriteOptions options;
  options.checksum = spec.checksum;
  // The blob is encoded while the local store still holds every array the file points to, so the
  // returned bytes do not depend on the store.
  return model_write(file, options);
}
