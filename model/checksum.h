// MD5 (RFC 1321) and unpadded base64url (RFC 4648 section 5): the checksum a
// model blob may carry in the last 23 bytes of its trailer, as 22 characters
// and a zero byte.
#ifndef EARSHOT_MODEL_CHECKSUM_H
#define EARSHOT_MODEL_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>

enum { MD5_DIGEST_SIZE = 16, MODEL_CHECKSUM_TEXT_SIZE = 23 };

struct Md5Context;

// The digest's operations; every context points at md5_descriptor.
struct Md5Descriptor {
  void (*init)(Md5Context* ctx);
  void (*update)(Md5Context* ctx, const uint8_t* bytes, size_t n);
  const uint8_t* (*finish)(Md5Context* ctx);
  uint8_t* (*digest)(const uint8_t* bytes, size_t n, uint8_t* out);
  uint32_t digest_size;  // 16
};

extern const Md5Descriptor md5_descriptor;

struct Md5Context {
  const Md5Descriptor* descriptor;
  uint32_t count[2];   // bytes hashed so far, low word first
  uint8_t block[64];   // pending input; the digest lands in the first 16 bytes
  uint32_t state[4];   // chaining values A, B, C, D
};

// Starts a digest.
void md5_init(Md5Context* ctx);
// Adds n bytes, compressing every completed 64-byte block.
void md5_update(Md5Context* ctx, const uint8_t* bytes, size_t n);
// Pads, appends the bit length and returns the 16 digest bytes, which live
// inside the context.
const uint8_t* md5_final(Md5Context* ctx);
// One-shot digest of n bytes into out[16]; returns out.
uint8_t* md5_digest(const uint8_t* bytes, size_t n, uint8_t* out);

// Unpadded base64url of n bytes plus a terminating zero. Returns the number
// of characters written (the zero not counted), or -1 when dst cannot hold
// them and the zero.
int32_t base64url_encode(const uint8_t* src, uint32_t n, char* dst, uint32_t capacity);

// The 23-byte checksum text (22 characters and a zero) that a blob of `size`
// bytes should end with: the digest of all bytes but its last 23. Returns 1,
// or 0 for a blob of 22 bytes or fewer.
int32_t verify_model_checksum(const uint8_t* data, uint32_t size, char* text_out);

// 1 when the 23 bytes at `text` have the shape of checksum text (22 base64url
// characters and a zero byte), else 0.
int32_t is_checksum_text(const uint8_t* text);

#endif
