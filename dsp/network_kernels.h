// Dot products of the network layers. Sums are 32-bit and wrap modulo 2^32
// like the machine's adders.
#ifndef EARSHOT_DSP_NETWORK_KERNELS_H
#define EARSHOT_DSP_NETWORK_KERNELS_H

#include <stdint.h>

// int16 features x int8 weights; the callers pass a multiple of 4.
int32_t network_dot_s16_s8(const int16_t* x, const int8_t* w, uint32_t length);

// int8 activations x int8 weights; the callers pass a multiple of 8.
int32_t network_dot_s8_s8(const int8_t* x, const int8_t* w, uint32_t length);

#endif
