// Region allocator and bounds-checked byte reader.
//
// Every object the library builds (a model, a detector) lives in one Arena and
// is freed at once by releasing it. Every constructor takes the arena as its
// last argument. The ByteReader is the only way the loaders look at untrusted
// bytes: each read is checked against the span, and arrays are referenced in
// place rather than copied.
#ifndef EARSHOT_MODEL_ARENA_H
#define EARSHOT_MODEL_ARENA_H

#include <stddef.h>
#include <stdint.h>

// Seven words, copied by value when ownership moves (a constructor builds in a
// local arena, then copies it into the handle it returns).
struct Arena {
  int32_t mode;            // 1 = block mode (heap block per allocation), else buffer mode
  uint8_t* buffer;         // buffer mode: caller's memory
  uint32_t capacity;       // buffer mode: bytes in buffer; block mode: ceiling on used (0: none)
  uint32_t used;           // buffer: bytes consumed incl. padding; block: sum of sizes
  void** blocks;           // block mode: every block handed out, in order
  uint32_t block_count;
  uint32_t block_capacity;
};

enum { ARENA_BLOCK_MODE = 1, ARENA_BUFFER_MODE = 0 };

// Block-mode arena with room for 32 block pointers. Returns 1, or 0 when the
// block list itself cannot be allocated (the arena is then an empty
// buffer-mode arena: every allocation fails and releasing it is harmless).
int arena_init(Arena* arena);

// Caps a block-mode arena: an allocation that would take `used` past `limit`
// bytes fails (0 lifts the cap). Ignored in buffer mode, where the buffer is
// the cap.
void arena_set_limit(Arena* arena, uint32_t limit);

// Buffer-mode arena over caller memory; a null buffer with capacity 0 gives
// an arena from which every allocation fails.
void arena_init_buffer(Arena* arena, void* buffer, uint32_t capacity);

// `size` bytes aligned to `align` (a power of two; 0 fails), cleared when
// zero == 1. Null when the request cannot be met; the arena is then unchanged.
void* arena_alloc(Arena* arena, uint32_t align, uint32_t size, int32_t zero);

// A 16-byte aligned, uncleared record whose fields the caller then writes.
void* arena_alloc_record(Arena* arena, uint32_t size);

// Zero-filled array of `count` elements padded up to a multiple of
// `count_multiple` (a nonzero power of two), with `header_elements` zeroed
// elements in front of element 0. Count 0 stores null in *out and succeeds.
// Returns 1, or 0 (leaving *out untouched) on failure or size overflow.
int32_t arena_alloc_array(uint32_t header_elements, uint32_t count, uint16_t count_multiple,
                          uint32_t align, uint32_t elem_size, void** out, Arena* arena);

// Typed convenience over arena_alloc_array.
template <typename T>
inline int32_t arena_alloc_array_of(uint32_t header_elements, uint32_t count,
                                    uint16_t count_multiple, uint32_t align, T** out,
                                    Arena* arena) {
  void* p = nullptr;
  if (!arena_alloc_array(header_elements, count, count_multiple, align, sizeof(T), &p, arena))
    return 0;
  *out = static_cast<T*>(p);
  return 1;
}

// Frees everything the arena handed out. Safe when the arena record itself
// lives inside one of its own blocks.
void arena_release(Arena* arena);

// Bounds-checked cursor over a byte span (three words).
struct ByteReader {
  const uint8_t* data;
  uint32_t size;
  uint32_t pos;
};

inline ByteReader reader_make(const void* data, uint32_t size) {
  ByteReader r;
  r.data = static_cast<const uint8_t*>(data);
  r.size = size;
  r.pos = 0;
  return r;
}

// Copies `count` bytes at pos to dest and advances; 0 (pos unchanged) when
// fewer than `count` bytes remain.
int32_t reader_read(uint32_t count, ByteReader* reader, void* dest);

// Copies the byte at pos to dest without advancing; 0 at the end.
int32_t reader_peek_byte(const ByteReader* reader, uint8_t* dest);

// Bytes left after pos.
inline uint32_t reader_remaining(const ByteReader* reader) {
  return reader->pos < reader->size ? reader->size - reader->pos : 0;
}

#endif
