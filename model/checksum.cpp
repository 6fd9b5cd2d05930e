/*
 * Computes MD5 digests and unpadded base64url text, which together give the 23-byte checksum text
 * a model blob ends with. Md5Context carries the running byte count, the partial 64-byte block and
 * the four chaining words. md5_init must run first, md5_update compresses each block as it fills,
 * and md5_final pads through md5_update and then writes the digest over the block buffer.
 * verify_model_checksum hashes all but a blob's last 23 bytes and encodes the digest as 22
 * characters and a zero, and is_checksum_text tests whether 23 bytes have that shape.
 */
#include "model/checksum.h"

#include <string.h>

namespace {

// Callers pass only kShift amounts, all between 4 and 23, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, uint32_t s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Per-step shift amounts and the sine-derived constants of RFC 1321.
const uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// One MD5 compression. The sixteen message words are read little-endian, and four rounds of
// sixteen steps each choose a mixing function and a message-word order. The result is then added
// into the chaining values.
void compress(uint32_t state[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // g selects the message word, so at i = 17 it is (85 + 1) % 16 = 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
    // The registers rotate so that each step's new value lands in b while the old b, c and d move
    // down one place.
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The low count word alone gives the offset within the block, because 2^32 is a multiple of 64.
uint32_t buffered(const Md5Context* ctx) { return ctx->count[0] % 64; }

void add_count(Md5Context* ctx, uint64_t n) {
  // Both words are joined into 64 bits so that a carry out of the low word reaches the high one.
  uint64_t total = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + n;
  ctx->count[0] = static_cast<uint32_t>(total);
  ctx->count[1] = static_cast<uint32_t>(total >> 32);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

const Md5Descriptor md5_descriptor = {md5_init, md5_update, md5_final, md5_digest, MD5_DIGEST_SIZE};

void md5_init(Md5Context* ctx) {
  ctx->descriptor = &md5_descriptor;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void md5_update(Md5Context* ctx, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    uint32_t have = buffered(ctx);
    // Whole blocks skip the buffer only when it is empty; otherwise the input first tops up the
    // pending block.
    if (have == 0 && n >= 64) {
      compress(ctx->state, bytes);  // whole blocks straight from the input
      add_count(ctx, 64);
      bytes += 64;
      n -= 64;
      continue;
    }
    // Copies what fills the block or ends the input: with 10 bytes buffered and 100 given, 54 are
    // copied and the block is compressed.
    size_t take = 64 - have < n ? 64 - have : n;
    memcpy(ctx->block + have, bytes, take);
    add_count(ctx, take);
    bytes += take;
    n -= take;
    if (buffered(ctx) == 0) compress(ctx->state, ctx->block);
  }
}

const uint8_t* md5_final(Md5Context* ctx) {
  // The bit length is taken before padding, because the padding goes through md5_update and raises
  // the count.
  const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) * 8;
  uint8_t tail[72];
  const uint32_t have = buffered(ctx);
  // 0x80, zeros up to 56 mod 64, then the bit count: 1 to 64 bytes of padding.
  const uint32_t pad = (have < 56 ? 56 : 120) - have;
  memset(tail, 0, sizeof tail);
  tail[0] = 0x80;
  // The bit count follows the padding, low byte first. With 10 bytes buffered, pad is 46 and 54
  // bytes close the block; with 60 buffered, pad is 60 and 68 bytes span two blocks.
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<uint8_t>(bits >> (8 * i));
  md5_update(ctx, tail, pad + 8);
  // The digest overwrites the block buffer, so the returned pointer stays valid only while ctx
  // lives and is not reused.
  for (int i = 0; i < 4; ++i) store_le32(ctx->block + 4 * i, ctx->state[i]);
  return ctx->block;
}

uint8_t* md5_digest(const uint8_t* bytes, size_t n, uint8_t* out) {
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, bytes, n);
  memcpy(out, md5_final(&ctx), MD5_DIGEST_SIZE);
  return out;
}

// Bits are gathered eight at a time and emitted six at a time from the top. Leftover bits are
// shifted up, with zeros below, to form one last character. So 16 bytes give 21 characters plus
// one from the last 2 bits.
int32_t base64url_encode(const uint8_t* src, uint32_t n, char* dst, uint32_t capacity) {
  uint32_t acc = 0;   // only the low `bits` bits matter
  uint32_t bits = 0;
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    acc = (acc << 8) | src[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      if (out >= capacity) return -1;
      dst[out++] = kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) {
    if (out >= capacity) return -1;
    dst[out++] = kAlphabet[(acc << (6 - bits)) & 63];
  }
  // This check keeps room for the zero, so capacity must exceed the character count.
  if (out >= capacity) return -1;
  dst[out] = 0;
  return static_cast<int32_t>(out);
}

int32_t verify_model_checksum(const uint8_t* data, uint32_t size, char* text_out) {
  // At exactly 23 bytes the hashed prefix is empty.
  if (size <= 22 || !data) return 0;
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(data, size - MODEL_CHECKSUM_TEXT_SIZE, digest);
  char text[MODEL_CHECKSUM_TEXT_SIZE];
  // Any result other than 22 characters leaves text_out untouched and returns 0.
  if (base64url_encode(digest, MD5_DIGEST_SIZE, text, sizeof text) != 22) return 0;
  memcpy(text_out, text, MODEL_CHECKSUM_TEXT_SIZE);
  return 1;
}

// The search length excludes the alphabet's own terminating zero, so a zero among the first 22
// bytes is refused.
int32_t is_checksum_text(const uint8_t* text) {
  for (int i = 0; i < MODEL_CHECKSUM_TEXT_SIZE - 1; ++i)
    if (!memchr(kAlphabet, text[i], sizeof kAlphabet - 1)) return 0;
  return text[MODEL_CHECKSUM_TEXT_SIZE - 1] == 0;
}
