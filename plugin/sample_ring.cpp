// The ring of recent audio: whole frames, oldest overwritten first.
#include <stdlib.h>
#include <string.h>

#include "plugin/plugin.h"

// Zeroes the ring first, so any refusal leaves it all-zero and not set up. Capacity is seconds
// times rate, truncated: 1.5 s at 16000 Hz is 24000 frames, and mono 16-bit makes 48000 bytes.
bool ring_init(SampleRing* ring, uint32_t channels, uint32_t bytes_per_sample,
               uint32_t sample_rate, double seconds) {
  memset(ring, 0, sizeof(*ring));
  // Frames and bytes must fit the ring's 32-bit words; a huge or negative
  // "l" (read as a huge unsigned number) is refused rather than wrapped.
  double capacity = seconds * static_cast<double>(sample_rate);
  // The negated comparison also refuses NaN.
  if (channels == 0 || bytes_per_sample == 0 || !(capacity >= 0.0) || capacity >= 4294967296.0)
    return false;
  uint64_t frames = static_cast<uint64_t>(capacity);
  uint64_t bytes = frames * channels * bytes_per_sample;
  if (bytes > UINT32_MAX) return false;
  // A zero capacity allocates nothing and leaves data null, yet the format is kept, so the ring
  // counts as set up while keeping no audio.
  if (bytes > 0) {
    ring->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(bytes)));
    if (!ring->data) return false;
  }
  ring->channels = channels;
  ring->bytes_per_sample = bytes_per_sample;
  ring->sample_rate = sample_rate;
  ring->capacity = static_cast<uint32_t>(frames);
  ring->capacity_bytes = static_cast<uint32_t>(bytes);
  return true;
}

bool ring_is_set_up(const SampleRing* ring) { return ring->channels != 0; }

void ring_write(SampleRing* ring, const uint8_t* frames, uint32_t frame_count) {
  if (ring->capacity == 0 || frame_count == 0 || !frames) return;
  size_t frame_bytes = static_cast<size_t>(ring->channels) * ring->bytes_per_sample;
  // With capacity 4 and 10 incoming frames, frames 6 to 9 are copied to slot 0 onward.
  if (frame_count >= ring->capacity) {
    // More than the ring holds: only the newest frames stay.
    memcpy(ring->data, frames + (frame_count - ring->capacity) * frame_bytes,
           ring->capacity * frame_bytes);
    ring->start = 0;
    ring->count = ring->capacity;
    return;
  }
  // p is the slot after the newest frame. With capacity 8, start 6 and count 1, p is 7, so a
  // 3-frame write puts 1 frame at slot 7 and 2 at slots 0 and 1.
  uint32_t p = static_cast<uint32_t>((static_cast<uint64_t>(ring->start) + ring->count) % ring->capacity);
  uint32_t first = ring->capacity - p < frame_count ? ring->capacity - p : frame_count;
  memcpy(ring->data + p * frame_bytes, frames, first * frame_bytes);
  if (frame_count > first)
    memcpy(ring->data, frames + first * frame_bytes, (frame_count - first) * frame_bytes);
  uint64_t count = static_cast<uint64_t>(ring->count) + frame_count;
  // Overwritten frames move start forward: with capacity 8, start 2 and count 7, adding 3 gives
  // start (2+10-8)%8 = 4 and count 8.
  if (count > ring->capacity) {
    ring->start = static_cast<uint32_t>((ring->start + count - ring->capacity) % ring->capacity);
    count = ring->capacity;
  }
  ring->count = static_cast<uint32_t>(count);
}

void ring_read(const SampleRing* ring, uint8_t* destination, uint32_t* frame_count) {
  // Copies the newest n frames, oldest first. On return, frame_count holds the number copied.
  uint32_t n = *frame_count < ring->count ? *frame_count : ring->count;
  *frame_count = n;
  // Returning here also keeps a capacity-0 ring, whose count is 0, away from the modulo below.
  if (n == 0) return;
  size_t frame_bytes = static_cast<size_t>(ring->channels) * ring->bytes_per_sample;
  uint32_t from = static_cast<uint32_t>(
      (static_cast<uint64_t>(ring->start) + ring->count - n) % ring->capacity);
  uint32_t first = ring->capacity - from < n ? ring->capacity - from : n;
  memcpy(destination, ring->data + from * frame_bytes, first * frame_bytes);
  if (n > first) memcpy(destination + first * frame_bytes, ring->data, (n - first) * frame_bytes);
}

void ring_free(SampleRing* ring) {
  free(ring->data);
  // Zeroing marks the ring as not set up again.
  memset(ring, 0, sizeof(*ring));
}
