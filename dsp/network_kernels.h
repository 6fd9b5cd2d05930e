// Dot products of the network layers, and the front end's rounded square
// roots, with a kernel set per instruction set behind one dispatch point.
//
// Sums are 32-bit and wrap modulo 2^32 like the machine's adders, so every
// kernel set gives the same bits: each product fits in 32 bits and addition
// modulo 2^32 does not depend on the order of the terms.
//
// Sets: "portable" (plain C++, everywhere), "sse4.1" and "avx2" (x86-64,
// chosen at run time from what the processor supports), "neon" (ARM64),
// "simd128" (WebAssembly built with SIMD). The best one the machine runs is
// chosen at the first use; EARSHOT_KERNELS=<name> in the environment, or
// network_kernels_use(), picks another (benchmarks, tests).
#ifndef EARSHOT_DSP_NETWORK_KERNELS_H
#define EARSHOT_DSP_NETWORK_KERNELS_H

#include <stdint.h>

typedef int32_t (*NetworkDotS16S8)(const int16_t* x, const int8_t* w, uint32_t length);
typedef int32_t (*NetworkDotS8S8)(const int8_t* x, const int8_t* w, uint32_t length);
// sums[r] = dot(x, w + r * stride, length) for r < rows: a whole layer in one
// call, so a set can share each load of x between several rows.
typedef void (*NetworkRowsS16S8)(const int16_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                                 uint32_t length, int32_t* sums);
typedef void (*NetworkRowsS8S8)(const int8_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                                uint32_t length, int32_t* sums);

// roots[j] = isqrt_round64(x[j]) for four values at once, the bit loop
// starting at top_bit: the highest even bit of the largest value (nonzero).
// The front end's mel channels go through it four at a time
// (isqrt_round64_x4); it sits in this table so that one choice of set, and
// EARSHOT_KERNELS, covers every vector kernel of the detector.
typedef void (*NetworkRootsU64x4)(const uint64_t x[4], uint32_t roots[4], uint64_t top_bit);

typedef struct NetworkKernels {
  const char* name;
  NetworkDotS16S8 dot_s16_s8;    // int16 features x int8 weights, any length
  NetworkDotS8S8 dot_s8_s8;      // int8 activations x int8 weights, any length
  NetworkRowsS16S8 rows_s16_s8;  // the same over consecutive weight rows
  NetworkRowsS8S8 rows_s8_s8;
  NetworkRootsU64x4 roots_u64_x4;
} NetworkKernels;

// The sets this machine can run, portable first, best last; returns how
// many there are (at most `capacity` are written).
uint32_t network_kernel_sets(const NetworkKernels** sets, uint32_t capacity);

// The set in use.
const NetworkKernels* network_kernels(void);

// Uses the set called `name` from now on; false (and no change) when this
// machine cannot run it.
bool network_kernels_use(const char* name);

// The dot products, through the set in use.
int32_t network_dot_s16_s8(const int16_t* x, const int8_t* w, uint32_t length);
int32_t network_dot_s8_s8(const int8_t* x, const int8_t* w, uint32_t length);
void network_rows_s16_s8(const int16_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                         uint32_t length, int32_t* sums);
void network_rows_s8_s8(const int8_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                        uint32_t length, int32_t* sums);

// Terms from..length-1 of a dot product, added modulo 2^32: the scalar
// end of every vector kernel, and the whole of the portable one.
template <typename X>
inline uint32_t network_dot_tail(const X* x, const int8_t* w, uint32_t from, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = from; i < length; ++i)
    sum += static_cast<uint32_t>(static_cast<int32_t>(x[i]) * static_cast<int32_t>(w[i]));
  return sum;
}

// Rows one dot product at a time, for sets without a blocked version.
template <NetworkDotS16S8 Dot>
void network_rows_by_row_s16_s8(const int16_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                                uint32_t length, int32_t* sums) {
  for (uint32_t r = 0; r < rows; ++r) sums[r] = Dot(x, w + r * stride, length);
}
template <NetworkDotS8S8 Dot>
void network_rows_by_row_s8_s8(const int8_t* x, const int8_t* w, uint64_t stride, uint32_t rows,
                               uint32_t length, int32_t* sums) {
  for (uint32_t r = 0; r < rows; ++r) sums[r] = Dot(x, w + r * stride, length);
}

// The portable roots, for sets without a vector version of their own.
void network_roots_u64_x4_portable(const uint64_t x[4], uint32_t roots[4], uint64_t top_bit);

// The last step of every roots kernel, from floor roots and remainders:
// round up when the remainder exceeds the root, except at the limit of the
// result's width. 32-bit arguments keep the 32-bit root's limit (65535),
// the rest the 64-bit one's, exactly as isqrt_round64 delegates.
inline void network_roots_round(const uint64_t x[4], const uint64_t root[4], const uint64_t rem[4],
                                uint32_t roots[4]) {
  for (int j = 0; j < 4; ++j) {
    const uint64_t limit = (x[j] >> 32) == 0 ? 65535u : 0xFFFFFFFFull;
    roots[j] = static_cast<uint32_t>(rem[j] > root[j] && root[j] != limit ? root[j] + 1 : root[j]);
  }
}

// The sets of each instruction set (null where not built or not supported).
const NetworkKernels* network_kernels_portable(void);
const NetworkKernels* network_kernels_sse41(void);
const NetworkKernels* network_kernels_avx2(void);
const NetworkKernels* network_kernels_neon(void);
const NetworkKernels* network_kernels_simd128(void);

#endif
