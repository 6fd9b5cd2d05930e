// The region allocator and the bounds-checked reader.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "model/arena.h"

TEST(Arena, BlockModeGrowthAndAlignment) {
  Arena a;
  ASSERT_EQ(arena_init(&a), 1);
  EXPECT_EQ(a.mode, 1);
  EXPECT_EQ(a.buffer, nullptr);
  EXPECT_EQ(a.block_capacity, 32u);
  EXPECT_EQ(arena_alloc(&a, 0, 16, 1), nullptr);
  EXPECT_EQ(a.block_count, 0u);
  for (uint32_t i = 1; i <= 65; ++i) {
    uint8_t* p = static_cast<uint8_t*>(arena_alloc(&a, 16, 24, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    for (int j = 0; j < 24; ++j) ASSERT_EQ(p[j], 0);
    memset(p, 0xAB, 24);  // the whole block is usable
    EXPECT_EQ(a.block_count, i);
    EXPECT_EQ(a.block_capacity, i <= 32 ? 32u : i <= 64 ? 64u : 128u) << i;
  }
  EXPECT_EQ(a.used, 65u * 24);
  void* big = arena_alloc(&a, 64, 100, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 64, 0u);
  arena_release(&a);
}

TEST(Arena, BufferModeFitsExactly) {
  alignas(16) uint8_t storage[96];
  memset(storage, 0xCD, sizeof storage);
  // Start the buffer 1 byte past a 16-byte boundary: alignment is of the
  // address, so the first 16-aligned result needs 15 bytes of padding.
  Arena a;
  arena_init_buffer(&a, storage + 1, 40);
  EXPECT_EQ(a.mode, 0);
  EXPECT_EQ(arena_alloc(&a, 16, 26, 0), nullptr);  // 26 + 15 > 40
  EXPECT_EQ(a.used, 0u);
  uint8_t* p = static_cast<uint8_t*>(arena_alloc(&a, 16, 25, 1));  // exactly 40
  ASSERT_EQ(p, storage + 16);
  EXPECT_EQ(a.used, 40u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(storage[15], 0xCD);  // padding untouched
  EXPECT_EQ(arena_alloc(&a, 1, 1, 0), nullptr);  // full
  EXPECT_EQ(arena_alloc(&a, 1, 0, 0), nullptr);  // even for nothing
  EXPECT_EQ(a.used, 40u);

  // Without zeroing the bytes come as they are.
  arena_init_buffer(&a, storage, 96);
  uint8_t* q = static_cast<uint8_t*>(arena_alloc(&a, 2, 3, 0));
  ASSERT_EQ(q, storage);
  EXPECT_EQ(q[1], 0xCD);
  EXPECT_EQ(arena_alloc(&a, 8, 1, 0), storage + 8);
  EXPECT_EQ(a.used, 9u);
  arena_release(&a);  // buffer mode: nothing freed, empty again
  EXPECT_EQ(a.used, 0u);
  EXPECT_EQ(arena_alloc(&a, 16, 96, 0), storage);
}

TEST(Arena, Arrays) {
  alignas(16) uint8_t storage[128];
  memset(storage, 0xAA, sizeof storage);
  Arena a;
  arena_init_buffer(&a, storage, sizeof storage);
  void* out = storage;
  EXPECT_EQ(arena_alloc_array(0, 0, 8, 16, 2, &out, &a), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(a.used, 0u);

  // 5 int16 padded to 8, all cleared; the byte after them untouched.
  int16_t* v = nullptr;
  ASSERT_EQ(arena_alloc_array_of(0, 5, 8, 16, &v, &a), 1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(v), storage);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v[i], 0);
  EXPECT_EQ(storage[16], 0xAA);
  EXPECT_EQ(a.used, 16u);

  // Three header elements of 2 bytes: 6 bytes rounded up to the alignment 8,
  // all cleared and addressable in front of element 0.
  int16_t* h = nullptr;
  ASSERT_EQ(arena_alloc_array_of(3, 4, 4, 8, &h, &a), 1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(h), storage + 16 + 8);
  for (int i = -3; i < 4; ++i) EXPECT_EQ(h[i], 0);
  EXPECT_EQ(storage[16 + 8 + 8], 0xAA);

  // Failure leaves *out alone and the arena unchanged.
  void* keep = &a;
  const uint32_t used = a.used;
  EXPECT_EQ(arena_alloc_array(0, 200, 1, 16, 1, &keep, &a), 0);
  EXPECT_EQ(keep, &a);
  EXPECT_EQ(a.used, used);
  EXPECT_EQ(arena_alloc_array(0, 0x80000000u, 8, 16, 8, &keep, &a), 0);  // size overflow
  EXPECT_EQ(keep, &a);

  // The empty arena: every allocation fails, count 0 still succeeds.
  Arena none;
  arena_init_buffer(&none, nullptr, 0);
  EXPECT_EQ(arena_alloc(&none, 16, 1, 0), nullptr);
  EXPECT_EQ(arena_alloc(&none, 1, 0, 0), nullptr);
  EXPECT_EQ(arena_alloc_record(&none, 8), nullptr);
  EXPECT_EQ(arena_alloc_array(0, 0, 1, 16, 4, &keep, &none), 1);
  EXPECT_EQ(keep, nullptr);
  keep = &a;
  EXPECT_EQ(arena_alloc_array(0, 1, 1, 16, 4, &keep, &none), 0);
  EXPECT_EQ(keep, &a);
}

// A handle that holds its own arena, the way model and detector handles
// do. Releasing must free every block once (ASan/LSan report a double free
// or a leak) and read nothing from the freed handle.
TEST(Arena, ReleaseFromInsideItsOwnBlock) {
  struct Handle {
    int payload;
    Arena arena;
  };
  Arena local;
  ASSERT_EQ(arena_init(&local), 1);
  Handle* h = static_cast<Handle*>(arena_alloc_record(&local, sizeof(Handle)));
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_NE(arena_alloc(&local, 16, 32, 0), nullptr);
  h->payload = 7;
  h->arena = local;
  EXPECT_EQ(h->arena.block_count, 41u);
  EXPECT_EQ(h->arena.blocks[0], static_cast<void*>(h));
  arena_release(&h->arena);
}

TEST(ByteReader, BoundsAreChecked) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ByteReader r = reader_make(data, 5);
  uint8_t out[8] = {0};
  EXPECT_EQ(reader_read(2, &r, out), 1);
  EXPECT_EQ(r.pos, 2u);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(reader_read(4, &r, out), 0);  // 3 left
  EXPECT_EQ(r.pos, 2u);
  EXPECT_EQ(out[0], 1);  // nothing copied
  uint8_t b = 0;
  EXPECT_EQ(reader_peek_byte(&r, &b), 1);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(r.pos, 2u);
  EXPECT_EQ(reader_read(3, &r, out), 1);
  EXPECT_EQ(r.pos, 5u);
  EXPECT_EQ(reader_peek_byte(&r, &b), 0);
  EXPECT_EQ(reader_read(1, &r, out), 0);
  EXPECT_EQ(reader_read(0, &r, out), 1);  // nothing at the end is still fine
  EXPECT_EQ(reader_remaining(&r), 0u);
  // A count that would wrap pos + count around 32 bits.
  r.pos = 1;
  EXPECT_EQ(reader_read(0xFFFFFFFFu, &r, out), 0);
  EXPECT_EQ(r.pos, 1u);
}
