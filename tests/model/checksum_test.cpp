// MD5 against the RFC 1321 suite, unpadded base64url against RFC 4648, and
// the checksum text a blob must end with.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "model/checksum.h"

namespace {

// Writes each byte as two lower-case hex digits, high nibble first, so 0x9A becomes "9a" and n
// bytes give 2n characters.
std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Hashes the string's bytes in one call and returns the 16-byte digest as 32 hex characters, the
// form the expected values take.
std::string md5_hex(const std::string& text) {
  uint8_t out[16];
  md5_digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return hex(out, 16);
}

// The 64-byte buffer is ample for these inputs, which are at most 16 bytes (22 characters plus the
// zero). The helper checks that the returned count matches the terminated string. A negative
// failure return yields an empty string instead of a negative length.
std::string b64(const std::vector<uint8_t>& bytes) {
  char buf[64];
  int32_t n = base64url_encode(bytes.data(), static_cast<uint32_t>(bytes.size()), buf, sizeof buf);
  EXPECT_GE(n, 0);
  EXPECT_EQ(strlen(buf), static_cast<size_t>(n));
  return std::string(buf, n < 0 ? 0 : n);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(Md5, Rfc1321Suite) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(md5_hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(md5_hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            "d174ab98d277d9f5a5611c2c9f419d9f");
  EXPECT_EQ(md5_hex("1234567890123456789012345678901234567890123456789012345678901234567890"
                    "1234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // Lengths around the padding boundary (55, 56, 64 bytes) and a million bytes.
  EXPECT_EQ(md5_hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  // With 55 bytes, the 0x80 marker and the 8-byte length exactly fill one 64-byte block. From 56
  // bytes on, the length spills into a second block.
  EXPECT_EQ(md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(md5_hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
  EXPECT_EQ(md5_hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, IncrementalUpdatesAndDescriptor) {
  std::vector<uint8_t> data(1000);
  // The bytes follow i*7+3 truncated to 8 bits, so they vary and a chunk joined at the wrong place
  // would change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint8_t whole[16];
  md5_digest(data.data(), data.size(), whole);
  // The chunk sizes fall below, on, and just past the 64-byte block, and just under two blocks.
  // Partial blocks carried between updates are tried at each alignment.
  for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 127u}) {
    Md5Context ctx;
    md5_init(&ctx);
    EXPECT_EQ(ctx.descriptor, &md5_descriptor);
    for (size_t at = 0; at < data.size(); at += chunk)
      md5_update(&ctx, data.data() + at, std::min(chunk, data.size() - at));
    // Counts bytes, not bits, in two words: 1000 fits in count[0] and leaves count[1] at zero.
    EXPECT_EQ(ctx.count[0], 1000u);
    EXPECT_EQ(ctx.count[1], 0u);
    const uint8_t* d = md5_final(&ctx);
    EXPECT_EQ(d, ctx.block);  // the digest lives in the context
    EXPECT_EQ(hex(d, 16), hex(whole, 16)) << chunk;
  }
  // The descriptor's operations are the same functions.
  EXPECT_EQ(md5_descriptor.digest_size, 16u);
  uint8_t out[16];
  // The descriptor's digest returns the output pointer it was given.
  EXPECT_EQ(md5_descriptor.digest(reinterpret_cast<const uint8_t*>("abc"), 3, out), out);
  EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Base64Url, VectorsAndCapacity) {
  EXPECT_EQ(b64({}), "");
  EXPECT_EQ(b64(bytes_of("f")), "Zg");
  EXPECT_EQ(b64(bytes_of("fo")), "Zm8");
  EXPECT_EQ(b64(bytes_of("foo")), "Zm9v");
  EXPECT_EQ(b64(bytes_of("foob")), "Zm9vYg");
  EXPECT_EQ(b64(bytes_of("fooba")), "Zm9vYmE");
  EXPECT_EQ(b64(bytes_of("foobar")), "Zm9vYmFy");
  // The two URL-safe characters in place of + and /.
  EXPECT_EQ(b64({0xFB, 0xFF, 0xBF}), "-_-_");
  // 0xFF gives 111111 then 11 padded to 110000 (48), that is '_' and 'w', with no '=' appended.
  EXPECT_EQ(b64({0xFF}), "_w");

  uint8_t digest[16];
  md5_digest(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
  EXPECT_EQ(b64(std::vector<uint8_t>(digest, digest + 16)), "kAFQmDzST7DWlj99KOF_cg");
  md5_digest(nullptr, 0, digest);
  EXPECT_EQ(b64(std::vector<uint8_t>(digest, digest + 16)), "1B2M2Y8AsgTpgAmY7PhCfg");

  // 16 bytes need 22 characters and the zero.
  char buf[23];
  // Filling with 0x7E means a missing terminator would show as a non-zero byte.
  memset(buf, 0x7E, sizeof buf);
  // A capacity of 22 leaves no room for the zero after 22 characters, so the call fails.
  EXPECT_EQ(base64url_encode(digest, 16, buf, 22), -1);
  EXPECT_EQ(base64url_encode(digest, 16, buf, 23), 22);
  EXPECT_EQ(buf[22], 0);
  // Writes stay within the capacity even when they fail.
  char small[4] = {'x', 'x', 'x', 'x'};
  // "fo" needs 3 characters and a zero; failing at capacity 3 must leave small[3] untouched.
  EXPECT_EQ(base64url_encode(reinterpret_cast<const uint8_t*>("fo"), 2, small, 3), -1);
  EXPECT_EQ(small[3], 'x');
  EXPECT_EQ(base64url_encode(reinterpret_cast<const uint8_t*>("f"), 1, small, 2), -1);
  EXPECT_EQ(base64url_encode(reinterpret_cast<const uint8_t*>("f"), 1, small, 3), 2);
  // Even empty input needs one byte for the zero, so capacity 0 fails.
  EXPECT_EQ(base64url_encode(nullptr, 0, small, 0), -1);
}

TEST(ModelChecksumText, HashesAllButTheLast23Bytes) {
  char text[23];
  std::vector<uint8_t> blob(22, 0);
  // Returns 0 when the blob is shorter than the 23-byte text. From 23 bytes on it returns 1 and
  // fills text, whatever the last 23 bytes hold.
  EXPECT_EQ(verify_model_checksum(blob.data(), 22, text), 0);

  blob.assign(23, 0x55);  // the whole blob is the text: digest of nothing
  ASSERT_EQ(verify_model_checksum(blob.data(), 23, text), 1);
  EXPECT_STREQ(text, "1B2M2Y8AsgTpgAmY7PhCfg");

  blob = bytes_of("abc");
  blob.insert(blob.end(), 23, 0xAA);
  ASSERT_EQ(verify_model_checksum(blob.data(), static_cast<uint32_t>(blob.size()), text), 1);
  EXPECT_EQ(std::string(text, 23), std::string("kAFQmDzST7DWlj99KOF_cg") + '\0');
  // The last 23 bytes do not matter; every earlier one does.
  blob[25] = 0;
  char again[23];
  verify_model_checksum(blob.data(), static_cast<uint32_t>(blob.size()), again);
  EXPECT_EQ(memcmp(text, again, 23), 0);
  // Index 2 is the 'c' in the hashed prefix, so the text changes.
  blob[2] = 'd';
  verify_model_checksum(blob.data(), static_cast<uint32_t>(blob.size()), again);
  EXPECT_NE(memcmp(text, again, 23), 0);
}
