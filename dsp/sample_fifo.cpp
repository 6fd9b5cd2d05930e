// The int16 FIFO shared by the front end and the gain control. Callers keep
// within the fill and the free room; nothing here checks again.
#include "dsp/sample_fifo.h"

#include <stddef.h>
#include <string.h>

// When write is ahead, the fill is the gap; when write has wrapped behind read, it is capacity
// minus the gap. Capacity 8, read 6 and write 2 give 4 (indices 6, 7, 0, 1). Equal indices give 0
// or capacity, depending on empty.
uint32_t fifo_fill(const SampleFifo* f) {
  if (f->write_index > f->read_index) return f->write_index - f->read_index;
  if (f->write_index < f->read_index) return f->capacity - (f->read_index - f->write_index);
  return f->empty ? 0u : f->capacity;
}

void fifo_reset(SampleFifo* f) {
  f->read_index = 0;
  f->write_index = 0;
  f->empty = 1;
  // The clear starts guard values before data, so storage_count + guard values are zeroed.
  if (f->data)
    memset(f->data - f->guard, 0, (static_cast<size_t>(f->storage_count) + f->guard) * sizeof(int16_t));
}

void fifo_push(SampleFifo* f, const int16_t* src, uint32_t n) {
  // first is what fits before the end of the storage. The second copy puts the rest at index 0 and
  // copies nothing when there is no wrap. With capacity 8, write 6 and n 5, two values go to 6..7
  // and three to 0..2, and write becomes 3.
  const uint32_t first = f->capacity - f->write_index < n ? f->capacity - f->write_index : n;
  memcpy(f->data + f->write_index, src, first * sizeof(int16_t));
  memcpy(f->data, src + first, (n - first) * sizeof(int16_t));
  f->write_index += n;
  if (f->write_index >= f->capacity) f->write_index -= f->capacity;
  f->empty = 0;
}

void fifo_pop(SampleFifo* f, int16_t* dest, uint32_t n) {
  const uint32_t first = f->capacity - f->read_index < n ? f->capacity - f->read_index : n;
  memcpy(dest, f->data + f->read_index, first * sizeof(int16_t));
  memcpy(dest + first, f->data, (n - first) * sizeof(int16_t));
  f->read_index += n;
  if (f->read_index >= f->capacity) f->read_index -= f->capacity;
  // When the read index meets the write index after a pop, everything was taken, so empty is set
  // to tell this state from full.
  if (f->read_index == f->write_index) f->empty = 1;
}

void fifo_push_mirrored(SampleFifo* f, const int16_t* src, uint32_t n) {
  const uint32_t r = f->capacity;
  const uint32_t first = r - f->write_index < n ? r - f->write_index : n;
  const size_t first_bytes = first * sizeof(int16_t);
  const size_t rest_bytes = (n - first) * sizeof(int16_t);
  memcpy(f->data + f->write_index, src, first_bytes);
  // Each value is also written capacity further on, including the wrapped part at data[capacity],
  // so the storage must hold 2 × capacity values.
  memcpy(f->data + f->write_index + r, src, first_bytes);
  memcpy(f->data, src + first, rest_bytes);
  memcpy(f->data + r, src + first, rest_bytes);
  f->write_index += n;
  if (f->write_index >= r) f->write_index -= r;
  f->empty = 0;
}
