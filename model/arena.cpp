/*
 * Implements the two arena modes and the bounds-checked reader. Block mode gives each allocation
 * its own heap block and records every pointer in a list that doubles when full, so a release can
 * free them all. Buffer mode bumps `used` through caller memory, adds alignment padding and frees
 * nothing. arena_alloc_array builds on arena_alloc, adding header room and rounding the count up.
 * The reader functions check every access against the span before touching memory.
 */
#include "model/arena.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kInitialBlocks = 32;

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

void* heap_block(uint32_t align, uint32_t size) {
  // Alignments up to 8 that malloc already meets skip aligned_alloc; a zero size is asked as 1 so
  // that a null from malloc(0) is not taken for failure.
  if (align <= alignof(max_align_t) && align <= 8) return malloc(size ? size : 1);
  // aligned_alloc wants the size to be a multiple of the alignment.
  size_t rounded = (static_cast<size_t>(size) + align - 1) / align * align;
  // Size 0 rounds to 0, so one alignment unit is asked for instead, e.g. 16 bytes at align 16.
  if (rounded == 0) rounded = align;
  return aligned_alloc(align, rounded);
}

}  // namespace

int arena_init(Arena* arena) {
  arena->mode = ARENA_BLOCK_MODE;
  arena->buffer = nullptr;
  arena->capacity = 0;
  arena->used = 0;
  arena->block_count = 0;
  arena->block_capacity = kInitialBlocks;
  arena->blocks = static_cast<void**>(malloc(kInitialBlocks * sizeof(void*)));
  if (!arena->blocks) {
    // Fall back to an empty buffer arena: allocations fail, release is a no-op.
    arena_init_buffer(arena, nullptr, 0);
    return 0;
  }
  return 1;
}

void arena_init_buffer(Arena* arena, void* buffer, uint32_t capacity) {
  arena->mode = ARENA_BUFFER_MODE;
  arena->buffer = static_cast<uint8_t*>(buffer);
  arena->capacity = buffer ? capacity : 0;
  arena->used = 0;
  arena->blocks = nullptr;
  arena->block_count = 0;
  arena->block_capacity = 0;
}

void arena_set_limit(Arena* arena, uint32_t limit) {
  if (arena->mode == ARENA_BLOCK_MODE) arena->capacity = limit;
}

void* arena_alloc(Arena* arena, uint32_t align, uint32_t size, int32_t zero) {
  if (align == 0 || !is_power_of_two(align)) return nullptr;
  if (arena->mode == ARENA_BLOCK_MODE) {
    // The sum is taken in 64 bits so it cannot wrap; with used 900 and capacity 1000, a 200-byte
    // request fails.
    if (arena->capacity != 0 && static_cast<uint64_t>(arena->used) + size > arena->capacity)
      return nullptr;
    if (arena->block_count == arena->block_capacity) {
      // Doubling past this would overflow the 32-bit capacity.
      if (arena->block_capacity > UINT32_MAX / 2) return nullptr;
      uint32_t grown = arena->block_capacity * 2;
      void** list = static_cast<void**>(realloc(arena->blocks, sizeof(void*) * grown));
      if (!list) return nullptr;  // the old list is still valid and still owned
      arena->blocks = list;
      arena->block_capacity = grown;
    }
    void* block = heap_block(align, size);
    if (!block) return nullptr;
    if (zero == 1) memset(block, 0, size);
    arena->blocks[arena->block_count++] = block;
    arena->used += size;  // bookkeeping only; may wrap on absurd totals
    return block;
  }
  if (!arena->buffer) return nullptr;
  uintptr_t cur = reinterpret_cast<uintptr_t>(arena->buffer) + arena->used;
  // Padding up to the next multiple: an address ending in 3 with align 8 gets 5 bytes, and an
  // aligned address gets 0 because of the outer modulo.
  uint32_t pad = static_cast<uint32_t>((align - (cur % align)) % align);
  uint32_t free_bytes = arena->capacity - arena->used;
  // A full buffer refuses even a zero-size request.
  if (arena->capacity == arena->used) return nullptr;
  if (static_cast<uint64_t>(size) + pad > free_bytes) return nullptr;
  uint8_t* result = arena->buffer + arena->used + pad;
  arena->used += size + pad;
  if (zero == 1) memset(result, 0, size);
  return result;
}

void* arena_alloc_record(Arena* arena, uint32_t size) { return arena_alloc(arena, 16, size, 0); }

int32_t arena_alloc_array(uint32_t header_elements, uint32_t count, uint16_t count_multiple,
                          uint32_t align, uint32_t elem_size, void** out, Arena* arena) {
  if (count == 0) {
    *out = nullptr;
    return 1;
  }
  if (!is_power_of_two(count_multiple) || align == 0) return 0;
  // Rounding the header keeps element 0 aligned: 3 header elements of 4 bytes at align 16 take 16
  // bytes, and count 5 with multiple 4 becomes 8.
  uint64_t header_bytes = (static_cast<uint64_t>(elem_size) * header_elements + align - 1) / align * align;
  uint64_t padded = (static_cast<uint64_t>(count) + count_multiple - 1) / count_multiple * count_multiple;
  uint64_t total = padded * elem_size + header_bytes;
  if (total > UINT32_MAX) return 0;
  uint8_t* block = static_cast<uint8_t*>(arena_alloc(arena, align, static_cast<uint32_t>(total), 0));
  if (!block) return 0;
  // Cleared here whatever arena_alloc was told, so the header and the padding elements are zero
  // too.
  memset(block, 0, static_cast<size_t>(total));
  *out = block + header_bytes;
  return 1;
}

void arena_release(Arena* arena) {
  // The arena record may live inside its first block: read everything first.
  int32_t mode = arena->mode;
  void** blocks = arena->blocks;
  uint32_t count = arena->block_count;
  arena->used = 0;
  // Buffer memory belongs to the caller; only the offset is reset.
  if (mode != ARENA_BLOCK_MODE) return;
  for (uint32_t i = 0; i < count; ++i) free(blocks[i]);
  free(blocks);
}

int32_t reader_read(uint32_t count, ByteReader* reader, void* dest) {
  // Testing pos against size first keeps size - pos from wrapping.
  if (reader->pos > reader->size || count > reader->size - reader->pos) return 0;
  if (count) memcpy(dest, reader->data + reader->pos, count);
  reader->pos += count;
  return 1;
}

int32_t reader_peek_byte(const ByteReader* reader, uint8_t* dest) {
  if (reader->pos >= reader->size) return 0;
  *dest = reader->data[reader->pos];
  return 1;
}
