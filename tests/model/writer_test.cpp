// The model writer: byte encodings, the canonical layout, checksum trailers,
// and the round trip write -> parse -> write.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/checksum.h"
#include "model/model.h"
#include "model/model_file.h"
#include "tools/model_io/model_writer.h"
#include "support/model_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Parses a whole blob into `file`, with the records in `arena`.
bool parse_blob(const Bytes& blob, ModelFile* file, Arena* arena) {
  ByteReader reader = reader_make(blob.data(), static_cast<uint32_t>(blob.size()));
  int32_t ok = 1;
  memset(file, 0, sizeof *file);
  return parse_model_file(&reader, file, &ok, arena) != nullptr && ok == 1;
}

// write(parse(blob)); empty when either step fails.
Bytes rewrite(const Bytes& blob) {
  Arena arena;
  arena_init(&arena);
  ModelFile file;
  Bytes out;
  if (parse_blob(blob, &file, &arena)) out = model_write(file);
  arena_release(&arena);
  return out;
}

bool loads(const Bytes& blob) {
  ModelHandle* h = model_open(blob.data(), static_cast<uint32_t>(blob.size()), 16000, nullptr, nullptr);
  model_close(h);
  return h != nullptr;
}

TEST(BlobEmitter, EncodesLittleEndianAndAlignsFromBlobStart) {
  BlobEmitter e;
  e.u8(0xAB).u16(0x1234).i16(-2).u32(0xDEADBEEF).i32(-1).f32(1.0f).pair(1, 0x01020304);
  const Bytes expected = {0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0xFF, 0xFF,
                          0xFF, 0x00, 0x00, 0x80, 0x3F, 1, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(e.bytes(), expected);

  // 25 bytes so far: a 16-aligned block starts at 32, an empty one adds nothing.
  e.block(16, nullptr, 0);
  EXPECT_EQ(e.size(), 25u);
  const uint8_t payload[3] = {7, 8, 9};
  e.block(16, payload, 3, 5);
  ASSERT_EQ(e.size(), 32u + 3 + 5);
  EXPECT_EQ(Bytes(e.bytes().begin() + 25, e.bytes().begin() + 32), Bytes(7, 0));
  EXPECT_EQ(e.bytes()[32], 7);
  EXPECT_EQ(Bytes(e.bytes().end() - 5, e.bytes().end()), Bytes(5, 0));

  // Group padding completes groups of 8 elements: 20 int8 -> 4, 8 -> 0, 3 int32 -> 20.
  BlobEmitter g;
  g.group_padding(20, 1);
  EXPECT_EQ(g.size(), 4u);
  g.group_padding(8, 1);
  EXPECT_EQ(g.size(), 4u);
  g.group_padding(3, 4);
  EXPECT_EQ(g.size(), 24u);

  e.patch_u8(0, 0x11);
  EXPECT_EQ(e.bytes()[0], 0x11);
}

TEST(BlobEmitter, ChecksumTextIsMd5InBase64Url) {
  // Known digests: "abc" and the empty input.
  BlobEmitter e;
  e.raw("abc", 3).checksum_text();
  ASSERT_EQ(e.size(), 3u + 23);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.bytes().data()) + 3, 22),
            "kAFQmDzST7DWlj99KOF_cg");
  EXPECT_EQ(e.bytes().back(), 0);

  uint8_t text[MODEL_CHECKSUM_TEXT_SIZE];
  checksum_text_of(nullptr, 0, text);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 22), "1B2M2Y8AsgTpgAmY7PhCfg");
  EXPECT_EQ(text[22], 0);
}

TEST(ModelWriter, SmallRecordsInCanonicalOrder) {
  KernelRecord k = {1, 2, 3, 4, 0x0105};
  BlobEmitter e;
  ASSERT_TRUE(write_record(e, schema_kernel_record(), &k, nullptr));
  EXPECT_EQ(e.bytes(), (Bytes{5, 1, 1, 2, 2, 3, 3, 4, 4, 5, 0x05, 0x01}));

  // Every field is written, defaults included; the pair low word first.
  SpeakerCheckRecord s = {{0x11223344u, 0x55667788u}, 0.5f, 0};
  BlobEmitter e2;
  ASSERT_TRUE(write_record(e2, schema_speaker_check(), &s, nullptr));
  EXPECT_EQ(e2.bytes(), (Bytes{3, 1, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 2, 0, 0, 0,
                               0x3F, 3, 0}));

  // A widened byte that does not fit one byte cannot be encoded.
  s.speaker_flag = 256;
  std::string error;
  BlobEmitter e3;
  EXPECT_FALSE(write_record(e3, schema_speaker_check(), &s, &error));
  EXPECT_NE(error.find("speaker_flag"), std::string::npos) << error;
}

TEST(ModelWriter, LayerArraysAreAlignedAndGroupPadded) {
  RecordStore store;
  // 20 weights of one byte: aligned to 16 from the blob start, then 4 bytes of
  // group padding; 3 int32 biases: 12 bytes, then 5 x 4 bytes of padding.
  LayerRecord l = make_test_dense_layer(20, 1, 5, 1, 20, 100, &store);
  l.row_stride = 20;
  l.weight_count = 20;
  l.bias_count = 3;
  const Bytes biases = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  l.biases = store.keep(biases);
  BlobEmitter e;
  e.raw("xyz", 3);  // the blob does not start with the record
  ASSERT_TRUE(write_record(e, schema_layer_record(), &l, nullptr));
  const Bytes& b = e.bytes();

  // count, 0xFE weight_count, 7 element_size, 1 weights.
  EXPECT_EQ(b[3], 17);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 12), (Bytes{0xFE, 20, 0, 0, 0, 7, 1, 1}));
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 16), Bytes(4, 0));  // alignment padding
  EXPECT_EQ(0, memcmp(&b[16], l.weights, 20));
  EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 40), Bytes(4, 0));  // group padding
  // 0xFD bias_count, 8 bias_size, 2 biases, aligned again.
  EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 48), (Bytes{0xFD, 3, 0, 0, 0, 8, 4, 2}));
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 60), biases);
  EXPECT_EQ(Bytes(b.begin() + 60, b.begin() + 80), Bytes(20, 0));
  EXPECT_EQ(b[80], 3);  // divisor follows

  // The record parses back from the same position to the same values.
  ByteReader reader = reader_make(b.data(), static_cast<uint32_t>(b.size()));
  reader.pos = 3;
  Arena arena;
  arena_init(&arena);
  int32_t ok = 1;
  LayerRecord back;
  ASSERT_NE(parse_layer_record(&reader, &back, &ok, &arena), nullptr);
  EXPECT_EQ(reader.pos, b.size());
  EXPECT_EQ(back.weights, &b[16]);
  EXPECT_EQ(back.biases, &b[48]);
  EXPECT_EQ(back.row_stride, 20u);
  arena_release(&arena);

  // Data that cannot be encoded: negative counts, arrays missing.
  std::string error;
  LayerRecord bad = l;
  bad.weight_count = -1;
  BlobEmitter e2;
  EXPECT_FALSE(write_record(e2, schema_layer_record(), &bad, &error));
  EXPECT_NE(error.find("weights"), std::string::npos) << error;
  bad = l;
  bad.biases = nullptr;
  error.clear();
  EXPECT_FALSE(write_record(e2, schema_layer_record(), &bad, &error));
  EXPECT_NE(error.find("biases"), std::string::npos) << error;
}

TEST(ModelWriter, TopRecordLeavesOutAbsentRecordsAndEmptyTrailer) {
  RecordStore store;
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  Bytes blob = model_write(f);
  ASSERT_FALSE(blob.empty());
  // Header, then config and network only: no 0xFF placeholders, no trailer.
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 6), (Bytes{4, 0x73, 0x73, 6, 0, 1}));
  Arena arena;
  arena_init(&arena);
  ModelFile back;
  ASSERT_TRUE(parse_blob(blob, &back, &arena));
  EXPECT_EQ(back.speaker_network, nullptr);
  EXPECT_EQ(back.second_network, nullptr);
  EXPECT_EQ(back.config.speaker_check, nullptr);
  EXPECT_EQ(back.trailer_length, 0);
  arena_release(&arena);

  // A trailer of free bytes is written as it is (no checksum below 23 bytes).
  const Bytes free_bytes = {9, 8, 7};
  f.trailer = store.keep(free_bytes);
  f.trailer_length = 3;
  Bytes with_trailer = model_write(f);
  EXPECT_EQ(with_trailer[0], 6);
  EXPECT_EQ(with_trailer.size() % 16, 3u);  // the trailer starts 16-aligned and ends the blob
  EXPECT_EQ(Bytes(with_trailer.end() - 3, with_trailer.end()), free_bytes);
  EXPECT_TRUE(loads(with_trailer));
  EXPECT_EQ(rewrite(with_trailer), with_trailer);
}

TEST(ModelWriter, RewritesEveryTestModelUnchanged) {
  for (int variant = 0; variant < 8; ++variant) {
    SCOPED_TRACE(variant);
    TestModelSpec spec;
    spec.checksum = (variant & 1) != 0;
    spec.speaker = (variant & 2) != 0;
    spec.gate = (variant & 4) != 0;
    spec.agc_enabled = variant == 7;
    Bytes blob = build_test_model(spec);
    ASSERT_FALSE(blob.empty());
    EXPECT_TRUE(loads(blob));
    // Without the checksum option a parsed trailer is written back as it
    // was, so a checksummed blob survives too.
    EXPECT_EQ(rewrite(blob), blob);
  }
}

TEST(ModelWriter, ChecksumTrailerEndsTheBlobAndIsVerified) {
  RecordStore store;
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  ModelWriteOptions options;
  options.checksum = true;
  Bytes blob = model_write(f, options);
  ASSERT_GE(blob.size(), 23u);

  char expected[MODEL_CHECKSUM_TEXT_SIZE];
  ASSERT_EQ(verify_model_checksum(blob.data(), static_cast<uint32_t>(blob.size()), expected), 1);
  EXPECT_EQ(0, memcmp(expected, blob.data() + blob.size() - 23, 23));
  EXPECT_TRUE(loads(blob));

  Arena arena;
  arena_init(&arena);
  ModelFile back;
  ASSERT_TRUE(parse_blob(blob, &back, &arena));
  EXPECT_EQ(back.trailer_length, 23);
  EXPECT_EQ(back.trailer, blob.data() + blob.size() - 23);
  arena_release(&arena);

  // Any byte before the text matters.
  Bytes corrupt = blob;
  corrupt[corrupt.size() / 2] ^= 1;
  EXPECT_FALSE(loads(corrupt));

  // Free trailer content comes before the text and is hashed with the rest.
  const Bytes note = {'n', 'o', 't', 'e'};
  f.trailer = store.keep(note);
  f.trailer_length = 4;
  Bytes noted = model_write(f, options);
  EXPECT_EQ(noted.size() % 16, 27u % 16);
  EXPECT_EQ(Bytes(noted.end() - 27, noted.end() - 23), note);
  EXPECT_TRUE(loads(noted));

  // The trailer length is 16 bits: free content plus text must fit.
  f.trailer_length = 65535 - 22;
  std::vector<uint8_t> big(f.trailer_length, 1);
  f.trailer = store.keep(big);
  std::string error;
  Bytes out;
  EXPECT_FALSE(model_write(f, options, &out, &error));
  EXPECT_NE(error.find("trailer"), std::string::npos) << error;
  f.trailer_length = 65535 - 23;
  EXPECT_TRUE(model_write(f, options, &out, &error)) << error;
  EXPECT_TRUE(loads(out));
}

TEST(ModelWriter, HandBuiltFieldsInAnyOrderParseToTheCanonicalRecord) {
  // A step record with its fields reversed and the duration given twice: the
  // later value wins, and the canonical writer puts the fields back in order.
  BlobEmitter e;
  e.u8(3).field(2).f32(0.25f).field(1).i16(9).field(1).i16(-4);
  ByteReader reader = reader_make(e.bytes().data(), static_cast<uint32_t>(e.size()));
  Arena arena;
  arena_init(&arena);
  int32_t ok = 1;
  KeywordStepRecord step;
  ASSERT_NE(parse_keyword_step(&reader, &step, &ok, &arena), nullptr);
  EXPECT_EQ(step.step_duration, -4);
  BlobEmitter canonical;
  ASSERT_TRUE(write_record(canonical, schema_keyword_step(), &step, nullptr));
  EXPECT_EQ(canonical.bytes(), (Bytes{2, 1, 0xFC, 0xFF, 2, 0, 0, 0x80, 0x3E}));

  // An absent network slot written explicitly as 0xFF parses like a left-out one.
  RecordStore store;
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  BlobEmitter top;
  top.u8(5).u16(MODEL_MAGIC).u16(MODEL_VERSION).field(4).u8(0xFF).field(1);
  ASSERT_TRUE(write_record(top, schema_model_config(), &f.config, nullptr));
  top.field(2);
  ASSERT_TRUE(write_record(top, schema_network_record(), f.network, nullptr));
  EXPECT_TRUE(loads(top.bytes()));
  EXPECT_EQ(rewrite(top.bytes()), model_write(f));
  arena_release(&arena);
}

}  // namespace
