// The byte layout the fuzz targets read their inputs from, shared with the
// seed maker so that seeds say what they mean.
//
// An input is a little header of fixed-size numbers, then byte sections
// whose lengths come from the header (cut to what is there), then the rest.
#ifndef EARSHOT_FUZZ_FUZZ_INPUT_H
#define EARSHOT_FUZZ_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace fuzz {

// Reads numbers and sections off the front; past the end everything is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }

  // The next `n` bytes, or fewer when the input ends first.
  const uint8_t* bytes(size_t n, size_t* got) {
    *got = n < size_ - pos_ ? n : size_ - pos_;
    const uint8_t* at = data_ + pos_;
    pos_ += *got;
    return at;
  }
  const uint8_t* rest(size_t* got) { return bytes(size_ - pos_, got); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Builds an input in the same layout, for seeds.
struct Output {
  std::vector<uint8_t> b;
  Output& u8(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Output& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Output& u32(uint32_t v) { return u16(v).u16(v >> 16); }
  Output& bytes(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    b.insert(b.end(), s, s + n);
    return *this;
  }
};

// Model blobs are read in place, 16-byte aligned like a downloaded blob.
struct AlignedCopy {
  uint8_t* data = nullptr;
  size_t size = 0;
  AlignedCopy(const uint8_t* bytes, size_t n) : data(static_cast<uint8_t*>(aligned_alloc(16, (n + 16) / 16 * 16))), size(n) {
    if (n) memcpy(data, bytes, n);
  }
  ~AlignedCopy() { free(data); }
  AlignedCopy(const AlignedCopy&) = delete;
  AlignedCopy& operator=(const AlignedCopy&) = delete;
};

// Little-endian int16 samples out of raw bytes (an odd last byte is dropped).
inline std::vector<int16_t> samples_of(const uint8_t* bytes, size_t n) {
  std::vector<int16_t> s(n / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return s;
}

}  // namespace fuzz

#endif
