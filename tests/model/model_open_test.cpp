// model_open: parse, checksum, network pairing, assembly, and ownership.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "model/checksum.h"
#include "model/model.h"
#include "support/model_builders.h"

namespace {

// An exactly sized heap copy of a blob, so that ASan sees any read past its
// end (malloc's alignment is all the loader needs: biases are read with memcpy).
struct AlignedBlob {
  uint8_t* data;
  uint32_t size;
  explicit AlignedBlob(const std::vector<uint8_t>& bytes)
      : data(static_cast<uint8_t*>(malloc(bytes.empty() ? 1 : bytes.size()))),
        size(static_cast<uint32_t>(bytes.size())) {
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  }
  ~AlignedBlob() { free(data); }
  AlignedBlob(const AlignedBlob&) = delete;
  AlignedBlob& operator=(const AlignedBlob&) = delete;
};

ModelHandle* open(const std::vector<uint8_t>& bytes, ModelLoadError* error = nullptr) {
  AlignedBlob blob(bytes);
  // The handle borrows the blob: callers here only look at the result's
  // presence, so release at once.
  ModelHandle* h = model_open_diagnosed(blob.data, blob.size, 16000, nullptr, nullptr, error);
  const bool loaded = h != nullptr;
  model_close(h);
  return loaded ? reinterpret_cast<ModelHandle*>(1) : nullptr;
}

bool loads(const std::vector<uint8_t>& bytes) { return open(bytes) != nullptr; }

void on_event(int32_t, void*) {}

// Appends top-level fields to a canonical blob (which ends with its last
// top-level field) and adds their number to the top record's field count.
std::vector<uint8_t> with_top_field(std::vector<uint8_t> blob, const std::vector<uint8_t>& field,
                                    int fields = 1) {
  blob[0] = static_cast<uint8_t>(blob[0] + fields);
  blob.insert(blob.end(), field.begin(), field.end());
  return blob;
}

}  // namespace

TEST(ModelOpen, LoadsAndKeepsWeightsInTheBlob) {
  AlignedBlob blob(build_test_model());
  int context = 0;
  ModelHandle* h = model_open(blob.data, blob.size, 16000, &context, on_event);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->model, nullptr);
  EXPECT_EQ(h->model->callback_context, &context);
  EXPECT_EQ(h->model->event_callback, &on_event);
  EXPECT_EQ(h->trailer, nullptr);
  EXPECT_EQ(h->trailer_length, 0);
  EXPECT_EQ(h->arena.blocks[0], static_cast<void*>(h));  // the handle is the first block

  // The runtime layers point at exactly the bytes the parser found.
  Arena arena;
  arena_init(&arena);
  ByteReader reader = reader_make(blob.data, blob.size);
  int32_t ok = 1;
  ModelFile file;
  ASSERT_NE(parse_model_file(&reader, &file, &ok, &arena), nullptr);
  const NetworkModel* net = h->model->network;
  ASSERT_EQ(net->layer_count, file.network->layer_count);
  for (uint32_t i = 0; i < net->layer_count; ++i) {
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(net->layers[i].weights), file.network->layers[i].weights);
    EXPECT_EQ(net->layers[i].biases, file.network->layers[i].biases);
    EXPECT_GE(net->layers[i].biases, blob.data);
    EXPECT_LT(net->layers[i].biases, blob.data + blob.size);
  }
  arena_release(&arena);
  model_close(h);
  model_close(nullptr);
}

TEST(ModelOpen, ChecksumGuardsEveryByte) {
  TestModelSpec spec;
  spec.checksum = true;
  spec.network.layer_outputs = {4, 3};  // keep the blob small: every byte is tried
  spec.left_context = spec.right_context = 0;
  spec.channel_count = 8;
  const std::vector<uint8_t> good = build_test_model(spec);
  {
    AlignedBlob blob(good);
    ModelHandle* h = model_open(blob.data, blob.size, 16000, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_GE(h->trailer_length, 23);
    EXPECT_EQ(h->trailer + h->trailer_length, blob.data + blob.size);  // the trailer ends the blob
    EXPECT_EQ(blob.data[blob.size - 1], 0);
    model_close(h);
  }
  // Every value of every byte is refused. Changes to the trailer's length or
  // id, or to the top field count, stop the parse from claiming the trailer;
  // the checksum text still ending the blob keeps them from loading.
  size_t loaded = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    AlignedBlob blob(bad);
    for (int value = 0; value < 256; ++value) {
      if (value == good[i]) continue;
      blob.data[i] = static_cast<uint8_t>(value);
      ModelHandle* h = model_open(blob.data, blob.size, 16000, nullptr, nullptr);
      if (h) {
        ++loaded;
        ADD_FAILURE() << "byte " << i << " = " << value << " loads";
      }
      model_close(h);
    }
  }
  EXPECT_EQ(loaded, 0u);
  {
    // The case that opened the hole: a top field count of 4 ends the parse
    // before the trailer, whose bytes then trail the model unclaimed.
    ASSERT_EQ(good[0], 6);
    std::vector<uint8_t> bad = good;
    bad[0] = 4;
    ModelLoadError error;
    EXPECT_EQ(open(bad, &error), nullptr);
    EXPECT_STREQ(error.reason, "checksum mismatch");
    EXPECT_EQ(error.offset, good.size() - 23);
  }
  // A weight byte changed: the parse is fine, the checksum names the text.
  Arena arena;
  arena_init(&arena);
  ByteReader reader = reader_make(good.data(), static_cast<uint32_t>(good.size()));
  int32_t ok = 1;
  ModelFile file;
  ASSERT_NE(parse_model_file(&reader, &file, &ok, &arena), nullptr);
  const size_t weight_at = static_cast<size_t>(file.network->layers[1].weights - good.data());
  arena_release(&arena);
  ModelLoadError error;
  std::vector<uint8_t> bad = good;
  bad[weight_at] ^= 0x10;
  EXPECT_EQ(open(bad, &error), nullptr);
  EXPECT_STREQ(error.record, "ModelFile");
  EXPECT_STREQ(error.field, "trailer");
  EXPECT_STREQ(error.reason, "checksum mismatch");
  EXPECT_EQ(error.offset, good.size() - 23);
  // The right characters without the closing zero.
  bad = good;
  bad.back() = 'A';
  EXPECT_FALSE(loads(bad));

  // Every prefix of a checksummed blob is refused, safely.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(loads(std::vector<uint8_t>(good.begin(), good.begin() + n))) << n;
}

TEST(ModelOpen, TrailerLengthDecidesTheChecksum) {
  TestModelSpec spec;
  const std::vector<uint8_t> plain = build_test_model(spec);
  ASSERT_TRUE(loads(plain));
  auto trailer_field = [&](uint16_t length, uint8_t fill) {
    std::vector<uint8_t> f = {0xFE, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                              0xFF};
    std::vector<uint8_t> blob = with_top_field(plain, f, 2);
    blob.resize((blob.size() + 15) / 16 * 16, 0);  // the trailer is 16-byte aligned
    blob.insert(blob.end(), length, fill);
    return blob;
  };
  EXPECT_TRUE(loads(trailer_field(0, 0)));
  EXPECT_TRUE(loads(trailer_field(22, 0x41)));  // below 23: no checksum
  EXPECT_FALSE(loads(trailer_field(23, 0x41)));
  ModelLoadError error;
  EXPECT_EQ(open(trailer_field(40, 0), &error), nullptr);
  EXPECT_STREQ(error.reason, "checksum mismatch");

  // The same trailer with the right text in its last 23 bytes loads.
  std::vector<uint8_t> blob = trailer_field(40, 0x20);
  char text[23];
  ASSERT_EQ(verify_model_checksum(blob.data(), static_cast<uint32_t>(blob.size()), text), 1);
  memcpy(blob.data() + blob.size() - 23, text, 23);
  EXPECT_TRUE(loads(blob));

  // A length that announces a checksum but no trailer at all.
  EXPECT_FALSE(loads(with_top_field(plain, {0xFE, 23, 0})));
  EXPECT_EQ(open(with_top_field(plain, {0xFE, 0xFF, 0xFF}), &error), nullptr);
  EXPECT_STREQ(error.field, "trailer");
  EXPECT_TRUE(loads(with_top_field(plain, {0xFE, 22, 0})));
}

TEST(ModelOpen, NetworksNeedTheirConfiguration) {
  RecordStore store;
  TestModelSpec spec;
  spec.speaker = true;
  spec.gate = true;
  ASSERT_TRUE(loads(build_test_model(spec)));

  struct Case {
    const char* field;
    void (*edit)(ModelFile*);
  };
  const Case cases[] = {
      {"network", [](ModelFile* f) { f->network = nullptr; }},
      {"second_network", [](ModelFile* f) { f->config.second_keyword = nullptr; }},
      {"speaker_network", [](ModelFile* f) { f->config.speaker_check = nullptr; }},
  };
  for (const Case& c : cases) {
    ModelFile file = make_test_model_file(spec, &store);
    c.edit(&file);
    const std::vector<uint8_t> bytes = model_write(file);
    ASSERT_FALSE(bytes.empty());
    // The parse itself accepts the blob ...
    Arena arena;
    arena_init(&arena);
    ByteReader reader = reader_make(bytes.data(), static_cast<uint32_t>(bytes.size()));
    int32_t ok = 1;
    ModelFile parsed;
    EXPECT_NE(parse_model_file(&reader, &parsed, &ok, &arena), nullptr) << c.field;
    arena_release(&arena);
    // ... model_open does not.
    ModelLoadError error;
    EXPECT_EQ(open(bytes, &error), nullptr) << c.field;
    EXPECT_STREQ(error.record, "ModelFile");
    EXPECT_STREQ(error.field, c.field);
    EXPECT_EQ(error.offset, bytes.size());
  }
  // The paired records without their networks are fine, and ignored.
  ModelFile file = make_test_model_file(spec, &store);
  file.second_network = nullptr;
  file.speaker_network = nullptr;
  AlignedBlob blob(model_write(file));
  ModelHandle* h = model_open(blob.data, blob.size, 16000, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->model->speaker_check, nullptr);
  EXPECT_EQ(h->model->second_keyword_model, nullptr);
  model_close(h);
}

TEST(ModelOpen, DiagnosticsAndCleanFailures) {
  ModelLoadError error;
  std::vector<uint8_t> bytes = build_test_model();
  bytes[1] = 0x72;
  EXPECT_EQ(open(bytes, &error), nullptr);
  EXPECT_STREQ(error.record, "ModelFile");
  EXPECT_STREQ(error.field, "magic");
  EXPECT_EQ(error.offset, 1u);
  EXPECT_NE(std::string(error.reason).find("0x7372"), std::string::npos) << error.reason;

  // A failed assembly (frame_skip 0 cannot be turned into evaluation steps).
  TestModelSpec spec;
  spec.frame_skip = 0;
  EXPECT_EQ(open(build_test_model(spec), &error), nullptr);
  EXPECT_STREQ(error.record, "HotwordModel");

  // Success clears an earlier description.
  EXPECT_NE(open(build_test_model(), &error), nullptr);
  EXPECT_STREQ(error.reason, "");
  EXPECT_EQ(model_open(nullptr, 10, 16000, nullptr, nullptr), nullptr);
  EXPECT_EQ(model_open(nullptr, 0, 16000, nullptr, nullptr), nullptr);
}

// A few bytes of model must not make every detector allocate gigabytes: what
// a model asks each detector to hold is bounded at load, with the field named.
TEST(ModelOpen, RefusesModelsWhoseDetectorsWouldHoldTooMuch) {
  TestModelSpec spec;
  spec.extra_frames = 1000;  // ten seconds of history: generous, and fine
  EXPECT_TRUE(loads(build_test_model(spec)));

  spec.extra_frames = 26000000;  // 40 channels x 26 M frames: 2 GB per detector
  ModelLoadError error;
  EXPECT_EQ(open(build_test_model(spec), &error), nullptr);
  EXPECT_STREQ(error.record, "ModelConfig");
  EXPECT_STREQ(error.field, "extra_frames");
  EXPECT_STREQ(error.reason, "the feature history would take 2080000560 bytes per detector; at most 8388608");

  // The longest window the scorer allows, with a chain of 400 units: its
  // back-pointers alone would take 52 MB.
  spec.extra_frames = 0;
  spec.window_frames = 65536;
  spec.phrases[0].chain.assign(400, 1);
  EXPECT_EQ(open(build_test_model(spec), &error), nullptr);
  EXPECT_STREQ(error.record, "KeywordRecord");
  EXPECT_STREQ(error.field, "window_frames");
}
