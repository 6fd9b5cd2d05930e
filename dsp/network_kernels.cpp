#include "dsp/network_kernels.h"

// The inner products are nearly all of a network evaluation's time. g++ -O2
// only vectorises loops it can do without an epilogue, which leaves these
// scalar and about eight times slower, so they ask for -O3 in optimised builds
// (debug builds keep their own level).
#if defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#define NETWORK_VECTORIZE __attribute__((optimize("O3")))
#else
#define NETWORK_VECTORIZE
#endif

// Each product fits in 32 bits (|int16 x int8| <= 2^22); the running sum is
// kept unsigned so that a sum leaving the int32 range wraps instead of being
// undefined.
NETWORK_VECTORIZE int32_t network_dot_s16_s8(const int16_t* x, const int8_t* w, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i)
    sum += static_cast<uint32_t>(static_cast<int32_t>(x[i]) * static_cast<int32_t>(w[i]));
  return static_cast<int32_t>(sum);
}

NETWORK_VECTORIZE int32_t network_dot_s8_s8(const int8_t* x, const int8_t* w, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i)
    sum += static_cast<uint32_t>(static_cast<int32_t>(x[i]) * static_cast<int32_t>(w[i]));
  return static_cast<int32_t>(sum);
}
