// The detector alone over audio in memory, fed in 100 ms blocks as a live
// source would feed it: the same code for the native build and for
// WebAssembly, so that both run the same work.
#ifndef EARSHOT_BENCH_STREAM_SPEED_H
#define EARSHOT_BENCH_STREAM_SPEED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds spent (monotonic clock) opening the model and streaming `count`
// samples at `rate` through one detector; -1 when the model is rejected.
// *firings counts the detections.
double earshot_stream_seconds(const uint8_t* model, uint32_t size, int32_t rate,
                              const int16_t* samples, uint32_t count, uint32_t* firings);

#ifdef __cplusplus
}
#endif

#endif
