// Integer evaluation of the model's feed-forward networks, and the softmax
// that turns logits into Q15 posteriors.
#ifndef EARSHOT_DSP_NETWORK_H
#define EARSHOT_DSP_NETWORK_H

#include <stdint.h>

#include "model/arena.h"
#include "model/model.h"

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
