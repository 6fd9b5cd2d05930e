// Integer evaluation of the model's feed-forward networks, and the softmax
// that turns logits into Q15 posteriors.
//
// A network is a read-only descriptor: NetworkModel and its LayerModel array
// point at weights and biases that stay in the model blob. Model assembly
// fills them from the file's records; everything mutable lives in the
// per-detector NetworkScratch.
#ifndef EARSHOT_DSP_NETWORK_H
#define EARSHOT_DSP_NETWORK_H

#include <stdint.h>

#include "model/arena.h"

// How a layer's rows meet its input (LayerModel.kind).
enum LayerKind : uint32_t {
  LAYER_FULLY_CONNECTED = 0,
  LAYER_LOCALLY_CONNECTED = 1,
  LAYER_CONVOLUTION = 2,
  LAYER_MAX_POOLING = 3,
};

// One layer, in evaluation order. For kinds 1 and 2 the patch geometry is
// resolved: kernel_length inputs per dot product, filters outputs at each of
// `positions` positions (rows = positions x filters). For max pooling
// patch_channels is the pool size and stride_channels its stride (in rows),
// filters the row width in bytes.
struct LayerModel {
  int32_t weight_count;
  const int8_t* weights;   // in the blob (int8 rows)
  int32_t bias_count;
  const uint8_t* biases;   // in the blob: little-endian int32, read with memcpy (may be unaligned)
  int32_t divisor;
  int32_t input_length;
  uint32_t rows;
  uint32_t row_stride;
  uint8_t element_size;
  uint8_t bias_size;
  uint32_t linear;
  uint32_t kind;
  uint8_t patch_frames;
  uint8_t patch_channels;
  uint8_t stride_frames;
  uint8_t stride_channels;
  uint16_t filters;
  uint16_t kernel_length;
  uint16_t positions;
};

// At least two layers: the first reads the int16 feature window, the last
// produces int32 logits.
struct NetworkModel {
  uint32_t layer_count;
  LayerModel* layers;
  uint8_t network_byte_3;
  uint8_t network_byte_4;
  uint32_t network_word_5;
};

struct NetworkScratch {
  int32_t output_count;
  int32_t* outputs;         // logits, rounded up to a multiple of 8
  int32_t activation_bytes;
  int8_t* activations;
  int32_t hidden_count;     // layer_count - 1
  int8_t** layer_output;    // [hidden_count]
  uint16_t input_stride;    // int16 values between positions of a patch first layer
};

// 1 when every read network_forward makes from the weights, biases, its input
// window and the activations stays inside them, 0 otherwise. Model loading
// rejects networks that fail this.
int32_t network_validate(const NetworkModel* network);

// int16 values the first layer reads from the feature window.
uint32_t network_window_length(const NetworkModel* network);

NetworkScratch* network_scratch_create(const NetworkModel* network, Arena* arena);
void network_scratch_zero(NetworkScratch* scratch);
void network_forward(const int16_t* features, const NetworkModel* network, NetworkScratch* scratch);
uint32_t network_output_count(const NetworkModel* network);
int32_t network_input_length(const NetworkModel* network);
int32_t network_output_scale(const NetworkModel* network);

void softmax_q15(const int32_t* logits, uint32_t count, int32_t scale, int32_t q,
                 uint16_t* posterior_q15, float* probability);

#endif
