// Parsing of model blobs: the tagged encoding, defaults, padding, and the
// refusal of every malformed or hostile blob.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/model_file.h"
#include "model/record_schema.h"
#include "test_blob.h"

using test_blob::Blob;

namespace {

uint32_t float_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Parses with a block-mode arena that lives as long as the fixture.
struct Parsed {
  Arena arena;
  std::vector<uint8_t> bytes;  // exactly sized, so overreads show under ASan
  ByteReader reader;
  int32_t ok = 1;
  ModelLoadError error;

  explicit Parsed(const std::vector<uint8_t>& b) : bytes(b) {
    arena_init(&arena);
    reader = reader_make(bytes.data(), static_cast<uint32_t>(bytes.size()));
    memset(&error, 0, sizeof error);
  }
  ~Parsed() { arena_release(&arena); }

  template <typename T>
  T* run(const RecordSchema* schema, T* dest = nullptr) {
    return static_cast<T*>(parse_record(schema, &reader, dest, &ok, &arena, &error));
  }
};

}  // namespace

TEST(ModelParse, MinimalModelFieldsAndDefaults) {
  Blob o = test_blob::minimal_model();
  Parsed p(o.b);
  ModelFile file;
  ASSERT_EQ(parse_model_file(&p.reader, &file, &p.ok, &p.arena), &file);
  EXPECT_EQ(p.ok, 1);
  EXPECT_EQ(p.reader.pos, o.size());

  const FrontEndParams& fe = file.config.front_end;
  EXPECT_EQ(fe.frame_step_ms, 10u);
  EXPECT_EQ(fe.frame_length_ms, 25u);
  EXPECT_EQ(fe.preemphasis, 0.96875f);
  EXPECT_EQ(fe.mel.channel_count, 8u);
  EXPECT_EQ(fe.mel.high_hz, 4000.0f);
  EXPECT_EQ(fe.mel.low_hz, 100.0f);
  EXPECT_EQ(fe.mel.log_scale, 16u);
  EXPECT_EQ(fe.mel.filterbank_word_1, 12u);  // default
  // The empty noise record takes every default.
  EXPECT_EQ(float_bits(fe.noise.rate), 0x3D23D70Au);
  EXPECT_EQ(float_bits(fe.noise.floor), 0x3D4CCCCDu);
  EXPECT_EQ(fe.noise.reset, 0u);
  // No agc record at all: the defaults of an empty one.
  EXPECT_EQ(fe.agc.enabled, 0u);
  EXPECT_EQ(fe.agc.max_gain, 30.0f);
  EXPECT_EQ(fe.agc.max_gain_overlap, 10.0f);
  EXPECT_EQ(fe.agc.overlap_level_divisor, 10);
  EXPECT_EQ(fe.agc.lookahead_ms, 100.0f);
  EXPECT_EQ(fe.agc.update_ms, 10u);
  // Every field a file may leave out defaults to the usual front end's value
  // (front_end_params_default), which the JSON form fills in likewise.
  const FrontEndParams usual = front_end_params_default();
  const struct {
    const RecordSchema* schema;
    const void* parsed;
    const void* usual;
  } blocks[] = {{schema_filterbank_params(), &fe.mel, &usual.mel},
                {schema_noise_floor_params(), &fe.noise, &usual.noise},
                {schema_gain_control_params(), &fe.agc, &usual.agc}};
  for (const auto& b : blocks) {
    for (uint32_t i = 0; i < b.schema->field_count; ++i) {
      const FieldSchema* f = &b.schema->fields[i];
      if (f->required) continue;
      EXPECT_EQ(schema_get_bits(f, b.parsed), schema_get_bits(f, b.usual)) << f->name;
    }
  }

  EXPECT_EQ(file.config.config_word_1, 0u);
  EXPECT_EQ(file.config.speaker_check, nullptr);
  EXPECT_EQ(file.config.second_keyword, nullptr);
  EXPECT_EQ(file.second_network, nullptr);
  EXPECT_EQ(file.speaker_network, nullptr);
  EXPECT_EQ(file.trailer, nullptr);
  EXPECT_EQ(file.trailer_length, 0);

  const KeywordRecord& kw = file.config.keyword;
  ASSERT_EQ(kw.entry_count, 1);
  ASSERT_EQ(kw.step_count, 3);
  EXPECT_EQ(kw.window_frames, 20);
  EXPECT_EQ(kw.entries[0].entry_weight, 0.5f);
  ASSERT_EQ(kw.entries[0].index_count, 2);
  // The chain is referenced in the blob, 2-byte aligned.
  const uint8_t* idx = kw.entries[0].indices;
  ASSERT_GE(idx, p.bytes.data());
  ASSERT_LT(idx, p.bytes.data() + p.bytes.size());
  EXPECT_EQ((idx - p.bytes.data()) % 2, 0);
  EXPECT_EQ(idx[0] | idx[1] << 8, 1);
  EXPECT_EQ(idx[2] | idx[3] << 8, 2);
  EXPECT_EQ(kw.steps[2].step_duration, 3);
  EXPECT_EQ(kw.steps[2].step_weight, 0.25f);

  ASSERT_NE(file.network, nullptr);
  const NetworkRecord& net = *file.network;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&net) % 16, 0u);
  ASSERT_EQ(net.layer_count, 2u);
  EXPECT_EQ(net.network_byte_3, 0x33);
  EXPECT_EQ(net.network_byte_4, 0x44);
  EXPECT_EQ(net.network_word_5, 0x55555555u);
  const LayerRecord& l0 = net.layers[0];
  EXPECT_EQ(l0.weight_count, 24);
  EXPECT_EQ(l0.bias_count, 3);
  EXPECT_EQ(l0.input_length, 8);
  EXPECT_EQ(l0.rows, 3u);
  EXPECT_EQ(l0.element_size, 1);
  EXPECT_EQ(l0.bias_size, 4);
  // Weights are used in place: 16-byte aligned from the blob start.
  EXPECT_EQ((l0.weights - p.bytes.data()) % 16, 0);
  EXPECT_EQ(l0.weights[0], 1);
  EXPECT_EQ(l0.weights[23], 24);
  EXPECT_EQ(net.layers[1].weights[0], 101);
  // Optional layer fields and the absent kernel are all zero.
  EXPECT_EQ(l0.linear, 0u);
  EXPECT_EQ(l0.square_patch, 0);
  EXPECT_EQ(l0.kind, 0u);
  EXPECT_EQ(l0.kernel.patch_frames, 0);
  EXPECT_EQ(l0.kernel.patch_channels, 0);
  EXPECT_EQ(l0.kernel.stride_frames, 0);
  EXPECT_EQ(l0.kernel.stride_channels, 0);
  EXPECT_EQ(l0.kernel.filters, 0);
}

// Every proper prefix of a valid blob ends inside some item and must be
// refused without reading past it (run under ASan to prove the latter).
TEST(ModelParse, EveryPrefixIsRejected) {
  Blob o = test_blob::minimal_model();
  for (uint32_t n = 0; n < o.size(); ++n) {
    std::vector<uint8_t> prefix(o.b.begin(), o.b.begin() + n);
    Parsed p(prefix);
    ModelFile file;
    EXPECT_EQ(parse_model_file(&p.reader, &file, &p.ok, &p.arena), nullptr) << "prefix " << n;
    EXPECT_EQ(p.ok, 0) << "prefix " << n;
  }
  // Bytes after the top record's last field are ignored.
  Blob longer = test_blob::minimal_model();
  longer.fill(7, 0x5A);
  Parsed p(longer.b);
  ModelFile file;
  EXPECT_NE(parse_model_file(&p.reader, &file, &p.ok, &p.arena), nullptr);
  EXPECT_EQ(p.reader.pos, o.size());
}

TEST(ModelParse, HeaderCountsAsFields) {
  // 3, magic, version 6, then exactly one field: the config.
  {
    Blob o;
    o.u8(3).u8(0x73).u8(0x73).u8(6).u8(0).u8(1);
    test_blob::config(o);
    o.u8(2).fill(40, 0);  // a field that must not be read
    Parsed p(o.b);
    ModelFile file;
    ASSERT_NE(parse_model_file(&p.reader, &file, &p.ok, &p.arena), nullptr);
    EXPECT_EQ(file.network, nullptr);
    EXPECT_EQ(p.reader.pos, o.size() - 41);
  }
  // A count of 2 leaves no room for the required config.
  {
    Blob o;
    o.u8(2).u16(0x7373).u16(6).u8(1);
    test_blob::config(o);
    Parsed p(o.b);
    EXPECT_EQ(p.run<ModelFile>(schema_model_file()), nullptr);
    EXPECT_STREQ(p.error.field, "config");
    EXPECT_EQ(p.error.offset, 5u);
  }
  // Counts below the header, wrong magic, wrong version; short blobs.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {4}, {4, 0x73}, {1, 0x73, 0x73, 6, 0}, {0, 0x73, 0x73, 6, 0},
      {4, 0x73, 0x72, 6, 0}, {4, 0x73, 0x73, 5, 0}, {4, 0x73, 0x73, 7, 0}, {4, 0x73, 0x73, 6, 1}};
  for (const auto& b : bad) {
    Blob o;
    o.b = b;
    if (o.size() >= 5) {
      o.u8(1);
      test_blob::config(o);
      o.u8(2);
      test_blob::network(o);
    }
    Parsed p(o.b);
    ModelFile file;
    EXPECT_EQ(parse_model_file(&p.reader, &file, &p.ok, &p.arena), nullptr) << o.size();
    EXPECT_EQ(p.ok, 0);
  }
  // A count below the header is refused at the count itself.
  Blob o;
  o.u8(1).u16(0x7373).u16(6).u8(1);
  test_blob::config(o);
  Parsed p(o.b);
  EXPECT_EQ(p.run<ModelFile>(schema_model_file()), nullptr);
  EXPECT_STREQ(p.error.field, "field_count");
  EXPECT_EQ(p.error.offset, 0u);
}

TEST(ModelParse, NullableSlotsAndNetworkVersion) {
  // 0xFF: absent, one byte consumed.
  {
    Blob o;
    o.u8(5).u16(0x7373).u16(6).u8(1);
    test_blob::config(o);
    o.u8(3).u8(0xFF).u8(4);
    test_blob::network(o);
    Parsed p(o.b);
    ModelFile file;
    ASSERT_NE(parse_model_file(&p.reader, &file, &p.ok, &p.arena), nullptr);
    EXPECT_EQ(file.second_network, nullptr);
    ASSERT_NE(file.speaker_network, nullptr);
    EXPECT_EQ(file.speaker_network->layer_count, 2u);
    EXPECT_EQ(file.network, nullptr);
  }
  // A nullable slot at the very end of the blob is a short read.
  {
    Blob o;
    o.u8(4).u16(0x7373).u16(6).u8(1);
    test_blob::config(o);
    o.u8(2);
    Parsed p(o.b);
    EXPECT_EQ(p.run<ModelFile>(schema_model_file()), nullptr);
    EXPECT_STREQ(p.error.record, "ModelFile");
    EXPECT_STREQ(p.error.field, "network");
    EXPECT_EQ(p.error.offset, o.size());
  }
  // Network version must be exactly 128; count 0 fails like a short header.
  for (uint32_t version : {127u, 129u, 0u, 0x8000u}) {
    Blob o;
    test_blob::network(o);
    o.b[1] = static_cast<uint8_t>(version);
    o.b[2] = static_cast<uint8_t>(version >> 8);
    Parsed p(o.b);
    EXPECT_EQ(p.run<NetworkRecord>(schema_network_record()), nullptr) << version;
    EXPECT_STREQ(p.error.field, "version_number");
    EXPECT_EQ(p.error.offset, 1u);
  }
  {
    Blob o;
    o.u8(0).u16(128);
    Parsed p(o.b);
    EXPECT_EQ(parse_network_record(&p.reader, nullptr, &p.ok, &p.arena), nullptr);
  }
}

TEST(ModelParse, LayerGroupPadding) {
  // weight_count 20, element_size 1: 20 bytes at a 16-byte boundary, then 4
  // bytes of padding. The weights come last so the blob can end inside the padding.
  Blob o;
  o.u8(10);
  o.u8(0xFE).i32(20).u8(7).u8(1).u8(0xFD).i32(0).u8(8).u8(4).u8(2);
  o.u8(3).i32(1).u8(4).i32(20).u8(5).u32(1).u8(6).u32(20);
  o.u8(1);
  const uint32_t id_end = o.size();
  const uint32_t start = test_blob::layer_array(o, 20, 1, 1);
  EXPECT_EQ(start, (id_end + 15) / 16 * 16);
  ASSERT_EQ(o.size(), start + 24);
  {
    Parsed p(o.b);
    LayerRecord* l = parse_layer_record(&p.reader, nullptr, &p.ok, &p.arena);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->weights, p.bytes.data() + start);
    EXPECT_EQ(l->biases, nullptr);  // count 0: null, nothing consumed
    EXPECT_EQ(p.reader.pos, start + 24);
  }
  for (uint32_t cut = 1; cut <= 4; ++cut) {
    std::vector<uint8_t> shorter(o.b.begin(), o.b.end() - cut);
    Parsed p(shorter);
    EXPECT_EQ(p.run<LayerRecord>(schema_layer_record()), nullptr) << cut;
    EXPECT_STREQ(p.error.field, "weights");
    EXPECT_EQ(p.error.offset, id_end);
  }
  // With bias_size 4 and 3 biases: 12 bytes then 5 x 4 bytes of padding.
  Blob b;
  b.u8(3).u8(0xFD).i32(3).u8(8).u8(4).u8(2);
  const uint32_t at = test_blob::layer_array(b, 3, 4, 0);
  EXPECT_EQ(b.size(), at + 12 + 20);
  LayerRecord dest;
  Parsed p(b.b);
  // The record then misses its other required fields; the block itself is fine.
  EXPECT_EQ(p.run<LayerRecord>(schema_layer_record(), &dest), nullptr);
  EXPECT_EQ(p.reader.pos, b.size());
  EXPECT_STREQ(p.error.field, "weight_count");
  EXPECT_EQ(dest.biases, p.bytes.data() + at);
}

TEST(ModelParse, PrerequisitesComeFirst) {
  // weights before element_size, even though element_size follows.
  {
    Blob o;
    o.u8(10).u8(0xFE).i32(8).u8(1);
    const uint32_t weights_id = o.size() - 1;
    test_blob::layer_array(o, 8, 1, 1);
    o.u8(7).u8(1).u8(0xFD).i32(0).u8(8).u8(4).u8(2);
    o.u8(3).i32(1).u8(4).i32(8).u8(5).u32(1).u8(6).u32(8);
    Parsed p(o.b);
    EXPECT_EQ(p.run<LayerRecord>(schema_layer_record()), nullptr);
    EXPECT_STREQ(p.error.record, "LayerRecord");
    EXPECT_STREQ(p.error.field, "weights");
    EXPECT_EQ(p.error.offset, weights_id);
  }
  // The trailer before its length.
  {
    Blob o;
    o.u8(5).u16(0x7373).u16(6).u8(1);
    test_blob::config(o);
    o.u8(0xFF).u8(0xFE).u16(0);
    Parsed p(o.b);
    EXPECT_EQ(p.run<ModelFile>(schema_model_file()), nullptr);
    EXPECT_STREQ(p.error.field, "trailer");
  }
  // A list before its count.
  {
    Blob o;
    o.u8(5).u8(2).i32(0).u8(3).u8(0).u8(1).i32(0).u8(4).u8(5).i32(0);
    Parsed p(o.b);
    EXPECT_EQ(p.run<KeywordRecord>(schema_keyword_record()), nullptr);
    EXPECT_STREQ(p.error.field, "entries");
    EXPECT_EQ(p.error.offset, 6u);
  }
}

TEST(ModelParse, ShuffledAndRepeatedFields) {
  // The same layer in canonical order and in another valid order.
  Blob a;
  const uint32_t wa = test_blob::layer(a);
  Blob b;
  b.u8(13);
  b.u8(6).u32(2).u8(5).u32(3).u8(4).i32(2).u8(3).i32(1);
  b.u8(8).u8(4).u8(0xFD).i32(3).u8(2);
  test_blob::layer_array(b, 3, 4, 0);
  b.u8(0xFE).i32(99);   // replaced below
  b.u8(7).u8(1).u8(0xFE).i32(6).u8(1);
  test_blob::layer_array(b, 6, 1, 50);  // replaced by the second weights
  b.u8(1);
  const uint32_t wb = test_blob::layer_array(b, 6, 1, 1);
  b.u8(3).i32(-7);  // the later divisor wins
  Parsed pa(a.b), pb(b.b);
  LayerRecord* la = pa.run<LayerRecord>(schema_layer_record());
  LayerRecord* lb = pb.run<LayerRecord>(schema_layer_record());
  ASSERT_NE(la, nullptr);
  ASSERT_NE(lb, nullptr) << pb.error.reason;
  EXPECT_EQ(pb.reader.pos, b.size());
  EXPECT_EQ(la->weights, pa.bytes.data() + wa);
  EXPECT_EQ(lb->weights, pb.bytes.data() + wb);
  EXPECT_EQ(0, memcmp(la->weights, lb->weights, 6));
  EXPECT_EQ(0, memcmp(la->biases, lb->biases, 12));
  EXPECT_EQ(lb->divisor, -7);
  EXPECT_EQ(la->weight_count, lb->weight_count);
  EXPECT_EQ(la->bias_count, lb->bias_count);
  EXPECT_EQ(la->input_length, lb->input_length);
  EXPECT_EQ(la->rows, lb->rows);
  EXPECT_EQ(la->row_stride, lb->row_stride);

  // A repeated embedded record is read again as a whole: fields it leaves
  // out fall back to their defaults.
  Blob k;
  test_blob::layer(k);
  k.b[0] = 12;
  k.u8(15).u8(2).u8(5).u16(9).u8(1).u8(3);
  k.u8(15).u8(1).u8(2).u8(4);
  Parsed pk(k.b);
  LayerRecord* lk = pk.run<LayerRecord>(schema_layer_record());
  ASSERT_NE(lk, nullptr);
  EXPECT_EQ(lk->kernel.filters, 0);
  EXPECT_EQ(lk->kernel.patch_frames, 0);
  EXPECT_EQ(lk->kernel.patch_channels, 4);
}

TEST(ModelParse, CountsChangedAfterTheirArrayAreRefused) {
  // Same count again: fine. Different count after the block: the block no
  // longer matches what the record claims, so the layer is refused.
  for (int32_t later : {6, 7, 0, -1}) {
    Blob o;
    test_blob::layer(o);
    o.b[0] = 11;
    o.u8(0xFE).i32(later);
    Parsed p(o.b);
    LayerRecord* l = p.run<LayerRecord>(schema_layer_record());
    if (later == 6) {
      EXPECT_NE(l, nullptr);
    } else {
      EXPECT_EQ(l, nullptr) << later;
      EXPECT_STREQ(p.error.field, "weights");
      EXPECT_EQ(p.error.offset, o.size());
    }
  }
  // A changed element size likewise; a changed list count too.
  {
    Blob o;
    test_blob::layer(o);
    o.b[0] = 11;
    o.u8(7).u8(2);
    Parsed p(o.b);
    EXPECT_EQ(p.run<LayerRecord>(schema_layer_record()), nullptr);
  }
  {
    Blob o;
    test_blob::keyword(o);
    o.b[0] = 6;
    o.u8(2).i32(4);
    Parsed p(o.b);
    EXPECT_EQ(p.run<KeywordRecord>(schema_keyword_record()), nullptr);
    EXPECT_STREQ(p.error.field, "steps");
  }
}

TEST(ModelParse, AbsurdAndNegativeCounts) {
  struct Case {
    int32_t weight_count;
    uint8_t element_size;
  };
  // Sizes past the blob, 32-bit products that would wrap to small values,
  // and negative counts.
  for (Case c : {Case{0x7FFFFFFF, 1}, Case{0x40000001, 4}, Case{0x20000001, 8},
                 Case{0x7FFFFFFF, 255}, Case{-1, 1}, Case{-8, 0}, Case{INT32_MIN, 1}}) {
    Blob o;
    o.u8(10).u8(0xFE).i32(c.weight_count).u8(7).u8(c.element_size).u8(1);
    o.fill(64, 1);
    Parsed p(o.b);
    EXPECT_EQ(p.run<LayerRecord>(schema_layer_record()), nullptr) << c.weight_count;
    EXPECT_STREQ(p.error.field, "weights");
    EXPECT_EQ(p.error.offset, 9u);
  }
  // Lists: a count far above what the blob could hold is refused before
  // any allocation; negative counts too.
  {
    Blob o;
    o.u8(6).u16(128).u8(1).u32(1000000).u8(2).fill(100, 0);
    Parsed p(o.b);
    const uint32_t blocks_before = p.arena.block_count;
    EXPECT_EQ(p.run<NetworkRecord>(schema_network_record()), nullptr);
    EXPECT_STREQ(p.error.field, "layers");
    EXPECT_EQ(p.arena.block_count, blocks_before + 1);  // only the record itself
  }
  // Even a count that is plausible in bytes but not in whole layers.
  {
    Blob o;
    o.u8(6).u16(128).u8(1).u32(3).u8(2);
    test_blob::layer(o);
    Parsed p(o.b);
    EXPECT_EQ(p.run<NetworkRecord>(schema_network_record()), nullptr);
  }
  for (int32_t count : {-1, INT32_MIN}) {
    Blob o;
    o.u8(5).u8(1).i32(count).u8(2).i32(0).u8(3).fill(64, 0);
    Parsed p(o.b);
    EXPECT_EQ(p.run<KeywordRecord>(schema_keyword_record()), nullptr);
    EXPECT_STREQ(p.error.field, "entries");
  }
  {
    Blob o;
    o.u8(3).u8(1).f32(1.0f).u8(2).u16(0xFFFF).u8(3).fill(64, 0);
    Parsed p(o.b);
    EXPECT_EQ(p.run<KeywordEntryRecord>(schema_keyword_entry()), nullptr);
    EXPECT_STREQ(p.error.field, "indices");
  }
}

TEST(ModelParse, IndexCountZeroAndTrailerBlocks) {
  {
    Blob o;
    o.u8(3).u8(1).f32(0.75f).u8(2).u16(0).u8(3);
    Parsed p(o.b);
    KeywordEntryRecord* e = parse_keyword_entry(&p.reader, nullptr, &p.ok, &p.arena);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->indices, nullptr);
    EXPECT_EQ(e->index_count, 0);
    EXPECT_EQ(p.reader.pos, o.size());
  }
  // trailer_length 0 with the trailer present: null, no padding consumed.
  {
    Blob o;
    o.u8(5).u16(0x7373).u16(6).u8(1);
    test_blob::config(o);
    o.u8(0xFE).u16(0).u8(0xFF);
    const uint32_t end = o.size();
    o.fill(40, 0x11);
    Parsed p(o.b);
    ModelFile file;
    ASSERT_NE(parse_model_file(&p.reader, &file, &p.ok, &p.arena), nullptr);
    EXPECT_EQ(file.trailer, nullptr);
    EXPECT_EQ(p.reader.pos, end);
  }
  // A trailer is 16-byte aligned and referenced in place.
  {
    Blob o;
    o.u8(5).u16(0x7373).u16(6).u8(1);
    test_blob::config(o);
    o.u8(0xFE).u16(30).u8(0xFF).pad_to(16, 0x99);
    const uint32_t at = o.size();
    o.fill(30, 0x42);
    Parsed p(o.b);
    ModelFile file;
    ASSERT_NE(parse_model_file(&p.reader, &file, &p.ok, &p.arena), nullptr);
    EXPECT_EQ(file.trailer, p.bytes.data() + at);
    EXPECT_EQ(file.trailer_length, 30);
    // One byte short: refused.
    std::vector<uint8_t> cut(o.b.begin(), o.b.end() - 1);
    Parsed q(cut);
    EXPECT_EQ(q.run<ModelFile>(schema_model_file()), nullptr);
    EXPECT_STREQ(q.error.field, "trailer");
  }
}

TEST(ModelParse, UnknownIdsAreRejected) {
  struct Known {
    const RecordSchema* schema;
    std::set<int> ids;
  };
  const Known known[] = {
      {schema_model_file(), {1, 2, 3, 4, 0xFE, 0xFF}},
      {schema_model_config(), {1, 2, 3, 4, 5, 6, 7, 8}},
      {schema_front_end_params(), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {schema_filterbank_params(), {1, 2, 3, 4, 5}},
      {schema_noise_floor_params(), {1, 2, 3}},
      {schema_gain_control_params(), {1, 2, 3, 4, 5, 6}},
      {schema_network_record(), {1, 2, 3, 4, 5}},
      {schema_layer_record(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFD, 0xFE}},
      {schema_kernel_record(), {1, 2, 3, 4, 5}},
      {schema_keyword_record(), {1, 2, 3, 4, 5}},
      {schema_keyword_entry(), {1, 2, 3}},
      {schema_keyword_step(), {1, 2}},
      {schema_speaker_check(), {1, 2, 3}},
  };
  for (const Known& k : known) {
    for (int id = 0; id < 256; ++id) {
      Blob o;
      o.u8(k.schema->header_items + 1);
      if (k.schema->header_items == 2) o.u16(0x7373);
      if (k.schema->header_items >= 1) o.u16(k.schema->version);
      const uint32_t at = o.size();
      o.u8(id).fill(32, 0);
      Parsed p(o.b);
      p.run<void>(k.schema);
      const bool unknown = std::string(p.error.reason).find("unknown field id") == 0;
      EXPECT_EQ(unknown, k.ids.count(id) == 0) << k.schema->name << " id " << id;
      if (unknown) {
        EXPECT_EQ(p.error.offset, at);
      }
    }
  }
}

TEST(ModelParse, RequiredFieldsAndArenas) {
  // A step without its weight; a speaker check without its threshold.
  {
    Blob o;
    o.u8(1).u8(1).u16(4);
    Parsed p(o.b);
    EXPECT_EQ(parse_keyword_step(&p.reader, nullptr, &p.ok, &p.arena), nullptr);
    EXPECT_EQ(p.ok, 0);
  }
  {
    Blob o;
    o.u8(2).u8(1).u32(0x01020304).u32(0xA0B0C0D0).u8(3).u8(1);
    Parsed p(o.b);
    EXPECT_EQ(p.run<SpeakerCheckRecord>(schema_speaker_check()), nullptr);
    EXPECT_STREQ(p.error.record, "SpeakerCheckRecord");
    EXPECT_STREQ(p.error.field, "speaker_threshold");
    EXPECT_EQ(p.error.offset, o.size());
    o.b[0] = 3;
    o.u8(2).f32(0.5f);
    Parsed q(o.b);
    SpeakerCheckRecord* s = parse_speaker_check(&q.reader, nullptr, &q.ok, &q.arena);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(q.ok, 1);
    EXPECT_EQ(s->speaker_params[0], 0x01020304u);
    EXPECT_EQ(s->speaker_params[1], 0xA0B0C0D0u);
    EXPECT_EQ(s->speaker_flag, 1u);
  }
  // An arena that can hand out nothing can still fill a given record, but
  // not allocate one. At the end of the span a record reads as empty.
  {
    Blob o;
    o.u8(2).u8(5).u16(300).u8(2).u8(7);
    Arena none;
    arena_init_buffer(&none, nullptr, 0);
    ByteReader r = reader_make(o.b.data(), o.size());
    int32_t ok = 1;
    KernelRecord k;
    EXPECT_EQ(parse_kernel_record(&r, &k, &ok, &none), &k);
    EXPECT_EQ(k.filters, 300);
    EXPECT_EQ(k.patch_channels, 7);
    EXPECT_EQ(k.patch_frames, 0);
    EXPECT_EQ(parse_kernel_record(&r, &k, &ok, &none), &k);  // empty: all defaults
    EXPECT_EQ(k.filters, 0);
    r.pos = 0;
    EXPECT_EQ(parse_kernel_record(&r, nullptr, &ok, &none), nullptr);
    EXPECT_EQ(ok, 0);
  }
}
