// A tiny byte emitter for hand-made model blobs, where the exact bytes are
// the point of the test (header counting, padding, shuffled or repeated
// fields). Alignment is measured from the start of the emitted buffer, so a
// record must be emitted into the blob it will be parsed from.
#ifndef EARSHOT_TESTS_MODEL_TEST_BLOB_H
#define EARSHOT_TESTS_MODEL_TEST_BLOB_H

#include <stdint.h>
#include <string.h>

#include <vector>

namespace test_blob {

struct Blob {
  std::vector<uint8_t> b;

  Blob& u8(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Blob& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Blob& u32(uint32_t v) { return u16(v).u16(v >> 16); }
  Blob& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Blob& f32(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return u32(bits);
  }
  // Zero bytes until the size is a multiple of `align`.
  Blob& pad_to(uint32_t align, uint8_t fill = 0) {
    while (b.size() % align) b.push_back(fill);
    return *this;
  }
  Blob& fill(uint32_t n, uint8_t value) {
    b.insert(b.end(), n, value);
    return *this;
  }
  uint32_t size() const { return static_cast<uint32_t>(b.size()); }
};

// Layer arrays: 16-byte aligned, then padded to a whole number of groups of
// 8 elements. Bytes are value, value+1, ... so the test can find them.
inline uint32_t layer_array(Blob& o, uint32_t count, uint32_t element_size, uint8_t first) {
  o.pad_to(16, 0xEE);
  uint32_t at = o.size();
  for (uint32_t i = 0; i < count * element_size; ++i) o.u8(first + i);
  o.fill(((8 - count % 8) % 8) * element_size, 0xEE);
  return at;
}

struct LayerShape {
  int32_t weight_count = 6;
  int32_t bias_count = 3;
  int32_t input_length = 2;
  uint32_t rows = 3;
};

// A fully connected layer with all ten required fields in canonical order.
// Returns the offset of its first weight.
inline uint32_t layer(Blob& o, const LayerShape& s = {}, uint8_t first_weight = 1) {
  o.u8(10);
  o.u8(0xFE).i32(s.weight_count);
  o.u8(7).u8(1);
  o.u8(1);
  uint32_t weights = layer_array(o, static_cast<uint32_t>(s.weight_count), 1, first_weight);
  o.u8(0xFD).i32(s.bias_count);
  o.u8(8).u8(4);
  o.u8(2);
  layer_array(o, static_cast<uint32_t>(s.bias_count), 4, 0);
  o.u8(3).i32(1);
  o.u8(4).i32(s.input_length);
  o.u8(5).u32(s.rows);
  o.u8(6).u32(static_cast<uint32_t>(s.input_length));
  return weights;
}

// A network of two fully connected layers (inputs -> hidden -> outputs).
inline void network(Blob& o, uint32_t inputs = 4, uint32_t hidden = 3, uint32_t outputs = 3) {
  o.u8(6).u16(128);
  o.u8(1).u32(2);
  o.u8(2);
  LayerShape first{static_cast<int32_t>(inputs * hidden), static_cast<int32_t>(hidden),
                   static_cast<int32_t>(inputs), hidden};
  LayerShape second{static_cast<int32_t>(hidden * outputs), static_cast<int32_t>(outputs),
                    static_cast<int32_t>(hidden), outputs};
  layer(o, first, 1);
  layer(o, second, 101);
  o.u8(3).u8(0x33);
  o.u8(4).u8(0x44);
  o.u8(5).u32(0x55555555);
}

// A 16 kHz-friendly front end: 25 ms frames, 10 ms step, no context,
// 8 mel channels, empty noise record (all defaults), no agc record.
inline void front_end(Blob& o, uint32_t channels = 8) {
  o.u8(8);
  o.u8(1).u32(10);
  o.u8(2).u32(25);
  o.u8(3).f32(0.96875f);
  o.u8(4).u32(0);
  o.u8(5).u32(0);
  o.u8(6).u32(1);
  o.u8(7).u8(4).u8(2).u32(channels).u8(3).f32(4000.0f).u8(4).f32(100.0f).u8(5).u32(16);
  o.u8(8).u8(0);
}

// One phrase over channels 1 then 2, three channels in all.
inline void keyword(Blob& o) {
  o.u8(5);
  o.u8(1).i32(1);
  o.u8(2).i32(3);
  o.u8(3);
  o.u8(3).u8(1).f32(0.5f).u8(2).u16(2).u8(3).pad_to(2, 0xEE).u16(1).u16(2);
  o.u8(4);
  for (int i = 0; i < 3; ++i) o.u8(2).u8(1).u16(3).u8(2).f32(0.25f);
  o.u8(5).i32(20);
}

inline void config(Blob& o) {
  o.u8(2);
  o.u8(2);
  front_end(o);
  o.u8(3);
  keyword(o);
}

// Header, config and one main network: the smallest complete model.
inline Blob minimal_model() {
  Blob o;
  o.u8(4).u16(0x7373).u16(6);
  o.u8(1);
  config(o);
  o.u8(2);
  network(o, 8, 3, 3);
  return o;
}

}  // namespace test_blob

#endif
