// FIFO of int16 values: the front end's mirrored sample FIFO, its feature
// FIFO and the gain control's look-ahead delay line.
//
// read_index == write_index means empty or full, told apart by `empty`.
// A mirrored FIFO stores every value twice, at i and i + capacity, so that
// any run of up to capacity values from read_index is contiguous; its
// storage is 2 x capacity values. `guard` zeroed values sit in front of
// data[0] (allocated with the storage, cleared by fifo_reset).
#ifndef EARSHOT_DSP_SAMPLE_FIFO_H
#define EARSHOT_DSP_SAMPLE_FIFO_H

#include <stdint.h>

struct SampleFifo {
  uint32_t capacity;
  uint32_t read_index;
  uint32_t write_index;
  uint32_t empty;          // 1: read == write means empty; 0: full
  uint32_t storage_count;
  int16_t* data;
  uint8_t guard;           // zeroed values in front of data[0]
};

// Values between read_index and write_index.
uint32_t fifo_fill(const SampleFifo* f);

// Both indices to 0, empty, and the storage (guard included) zeroed.
void fifo_reset(SampleFifo* f);

// Appends n values (n <= free room) to a plain circular FIFO.
void fifo_push(SampleFifo* f, const int16_t* src, uint32_t n);

// Takes the n oldest values (n <= fill) out of a plain circular FIFO.
void fifo_pop(SampleFifo* f, int16_t* dest, uint32_t n);

// Appends n values (n <= free room) to a mirrored FIFO: each value goes to
// index i and i + capacity.
void fifo_push_mirrored(SampleFifo* f, const int16_t* src, uint32_t n);

#endif
