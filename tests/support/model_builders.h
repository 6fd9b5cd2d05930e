// Whole, loadable test models in a few lines.
//
//   std::vector<uint8_t> blob = build_test_model();            // all defaults
//   TestModelSpec spec;  spec.speaker = true;  spec.checksum = true;
//   std::vector<uint8_t> with_speaker = build_test_model(spec);
//
// Defaults: front end at 16 kHz-friendly 25 ms / 10 ms frames, 40 mel
// channels, 3 + 1 + 3 frames of context, frame skip 1; a main network of two
// fully connected layers (16 hidden units, 3 outputs) with deterministic
// pseudo-random int8 weights; one phrase whose chain is channel 1 then
// channel 2 (channel 0 is the filler). Optional speaker network (its last
// hidden layer is the embedding) and gate network with its own keyword.
//
// To tweak records before writing, make_test_model_file() returns the
// ModelFile (its arrays owned by the RecordStore); model_write() encodes it.
#ifndef EARSHOT_TESTS_SUPPORT_MODEL_BUILDERS_H
#define EARSHOT_TESTS_SUPPORT_MODEL_BUILDERS_H

#include <stdint.h>

#include <vector>

#include "model/model_file.h"
#include "tools/model_io/model_writer.h"

struct TestPhrase {
  float threshold = 0.5f;            // entry_weight
  std::vector<int16_t> chain{1, 2};  // posterior channels in time order
};

struct TestNetworkSpec {
  // Outputs of each layer in evaluation order; the first layer reads the
  // whole feature window, each later one the previous layer's outputs.
  std::vector<uint32_t> layer_outputs{16, 3};
  uint32_t seed = 1;                 // weights and biases are a function of it
  int32_t hidden_divisor = 256;      // divisor of every layer but the last
  int32_t output_divisor = 64;       // last layer's divisor (the softmax scale)
  int8_t weight_limit = 20;          // weights drawn from [-limit, limit]
  int32_t bias_limit = 100;          // biases drawn from [-limit, limit]
};

struct TestModelSpec {
  // Front end.
  uint32_t frame_length_ms = 25;
  uint32_t frame_step_ms = 10;
  float preemphasis = 0.97f;
  uint32_t left_context = 3;
  uint32_t right_context = 3;
  uint32_t frame_skip = 1;
  uint32_t channel_count = 40;
  float low_hz = 125.0f;
  float high_hz = 7500.0f;
  uint32_t log_scale = 256;
  float noise_rate = 0.04f;
  float noise_floor = 0.05f;
  uint32_t noise_reset = 0;
  bool agc_enabled = false;          // other gain-control fields keep their defaults
  uint32_t extra_frames = 0;
  uint32_t gate_hold_steps = 0;

  // Main network and its keyword. One step record per network output.
  TestNetworkSpec network;
  std::vector<TestPhrase> phrases{TestPhrase{}};
  int16_t step_duration = 1;         // smoothing of every channel, in frames
  float step_floor = 0.0f;           // floor of every channel
  int32_t window_frames = 100;

  // Speaker network (embedding = last hidden layer) and its check.
  bool speaker = false;
  TestNetworkSpec speaker_network{{16, 8, 4}, 7, 256, 64, 20, 100};
  uint32_t speaker_params[2] = {0x12345678u, 0x9ABCDEF0u};
  float speaker_threshold = 0.5f;
  uint32_t speaker_flag = 0;

  // Gate network and its keyword.
  bool gate = false;
  TestNetworkSpec gate_network{{8, 2}, 13, 256, 64, 20, 100};
  std::vector<TestPhrase> gate_phrases{TestPhrase{0.5f, {1}}};

  bool checksum = false;
};

// Feature values in one window of the test front end: (left + 1 + right) * C.
uint32_t test_window_values(const TestModelSpec& spec);

// The records of the model; arrays live in `store`.
ModelFile make_test_model_file(const TestModelSpec& spec, RecordStore* store);

// The encoded blob (canonical form; checksummed when spec.checksum).
std::vector<uint8_t> build_test_model(const TestModelSpec& spec = TestModelSpec());

// One fully connected int8 layer with int32 biases: rows of row_stride =
// input_length rounded up to 8 bytes (the padding weights are 0), weights
// and biases drawn from `seed`.
LayerRecord make_test_dense_layer(int32_t input_length, uint32_t rows, uint32_t seed,
                                  int32_t divisor, int8_t weight_limit, int32_t bias_limit,
                                  RecordStore* store);

// A network record over `input_length` inputs.
NetworkRecord* make_test_network(const TestNetworkSpec& spec, int32_t input_length,
                                 RecordStore* store);

#endif
