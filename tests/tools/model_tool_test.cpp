// The JSON form of models: dump/build round trips, defaults, derived counts,
// float fidelity, trailers, and the error messages of bad input.
#include <float.h>
#include <math.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.h"
#include "model/model_file.h"
#include "tools/model_io/model_json.h"
#include "tools/model_io/model_writer.h"
#include "support/model_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;

// blob -> records -> JSON (with a checksummed trailer shown as such).
ModelJson dump_blob(const Bytes& blob) {
  // Records parsed from the blob point into this arena, so the dump below must be taken before it
  // is released; the returned JSON outlives the arena.
  Arena arena;
  arena_init(&arena);
  ByteReader reader = reader_make(blob.data(), static_cast<uint32_t>(blob.size()));
  int32_t ok = 1;
  ModelFile file;
  // Zeroing the file first leaves every field that parse_model_file does not set at zero rather
  // than indeterminate.
  memset(&file, 0, sizeof file);
  ModelJson j;
  // Both the return value and ok must report success. Otherwise j stays default-constructed, which
  // callers catch with is_object. A trailer of 23 bytes or more is dumped in checksum form,
  // anything shorter as a bare length or raw bytes.
  if (parse_model_file(&reader, &file, &ok, &arena) && ok)
    j = model_json_dump(file, file.trailer_length >= 23);
  arena_release(&arena);
  return j;
}

// JSON text -> blob, or the error message.
Bytes build_text(const std::string& text, std::string* error, bool add_checksum = false) {
  ModelJson j;
  Bytes blob;
  // Any failure yields an empty blob, so a caller comparing against an expected blob sees the
  // mismatch and prints the error.
  if (!model_json_read(text, &j, error)) return blob;
  // Build may have written part of a blob before failing; clearing it keeps the empty-means-error
  // rule.
  if (!model_json_build(j, add_checksum, &blob, error)) blob.clear();
  return blob;
}

// The build must fail; if it succeeds, the EXPECT records a test failure and the returned message
// is whatever the builder left in error.
std::string build_error(const ModelJson& j) {
  Bytes blob;
  std::string error;
  EXPECT_FALSE(model_json_build(j, false, &blob, &error));
  return error;
}

bool loads(const Bytes& blob) {
  // The handle is only compared with null after closing and is never dereferenced, so this just
  // reports whether model_open accepted the blob.
  ModelHandle* h = model_open(blob.data(), static_cast<uint32_t>(blob.size()), 16000, nullptr, nullptr);
  model_close(h);
  return h != nullptr;
}

std::string example_path() {
  std::string here = __FILE__;
  // This cuts __FILE__ at its last "/tests/" to get the source root, so it relies on this file's
  // path containing that segment.
  return here.substr(0, here.rfind("/tests/")) + "/models/example.json";
}

TEST(ModelJson, DumpThenBuildGivesTheSameBytes) {
  // Bit 0 of variant turns the checksum on, bit 1 the speaker network and gate, and only variant 3
  // adds AGC. For example, variant 2 gives speaker and gate without a checksum.
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE(variant);
    TestModelSpec spec;
    spec.checksum = (variant & 1) != 0;
    spec.speaker = spec.gate = (variant & 2) != 0;
    spec.agc_enabled = variant == 3;
    const Bytes blob = build_test_model(spec);
    ASSERT_TRUE(loads(blob));
    ModelJson j = dump_blob(blob);
    ASSERT_TRUE(j.is_object());
    // Through the formatted text, as the command line does it.
    std::string error;
    // The JSON goes through text and back, so the formatter's output must parse to a JSON value
    // that builds the identical blob.
    EXPECT_EQ(build_text(model_json_format(j), &error), blob) << error;
    EXPECT_EQ(j.contains("speaker_network"), spec.speaker);
    EXPECT_EQ(j.contains("trailer"), spec.checksum);
  }
}

TEST(ModelJson, ExampleModelBuildsLoadsAndRoundTrips) {
  std::ifstream in(example_path());
  ASSERT_TRUE(in) << example_path();
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  const Bytes plain = build_text(text.str(), &error);
  ASSERT_FALSE(plain.empty()) << error;
  const Bytes checked = build_text(text.str(), &error, true);
  // With the 23-byte trailer closing a 16-aligned layout, the size modulo 16 must be 23 % 16 = 7.
  ASSERT_EQ(checked.size() % 16, 23u % 16) << "the trailer is 16-aligned and ends the blob";

  ModelHandle* h = model_open(checked.data(), static_cast<uint32_t>(checked.size()), 16000, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  const HotwordModel& m = *h->model;
  EXPECT_EQ(m.front_end_config.frame_length, 400);
  EXPECT_EQ(m.front_end_config.mel.channel_count, 40);
  EXPECT_EQ(m.network->layer_count, 2u);
  EXPECT_EQ(m.network->layers[1].rows, 3u);
  ASSERT_EQ(m.keyword_model->entry_count, 1);
  EXPECT_EQ(m.keyword_model->entries[0].index_count, 2);
  EXPECT_EQ(m.keyword_model->entries[0].indices[0], 1);
  EXPECT_EQ(m.keyword_model->entries[0].indices[1], 2);
  // The first layer's input must be exactly as long as the window the front end produces.
  EXPECT_EQ(m.network->layers[0].input_length, m.front_end_config.window_values);
  model_close(h);

  // The checksummed blob is dumped with its trailer in checksum form and must rebuild byte for
  // byte, as must the plain one.
  EXPECT_EQ(build_text(model_json_format(dump_blob(checked)), &error), checked) << error;
  EXPECT_EQ(build_text(model_json_format(dump_blob(plain)), &error), plain) << error;
}

TEST(ModelJson, LeftOutKeysTakeDefaultsAndCountsComeFromArrays) {
  RecordStore store;
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  const Bytes canonical = model_write(f);
  ModelJson j = model_json_dump(f, false);

  // Drop every optional key and every count; the blob must not change.
  ModelJson& fe = j["config"]["front_end"];
  fe.erase("agc");
  // Noise is kept as an empty object rather than erased, so each of its fields must take its
  // default inside a present object.
  fe["noise"] = ModelJson::object();
  fe["mel"].erase("filterbank_word_1");
  for (const char* k : {"config_word_1", "extra_frames", "gate_hold_steps", "config_word_8"})
    j["config"].erase(k);
  ModelJson& kw = j["config"]["keyword"];
  kw.erase("entry_count");
  kw.erase("step_count");
  kw["entries"][0].erase("index_count");
  j["network"].erase("layer_count");
  for (ModelJson& l : j["network"]["layers"]) {
    for (const char* k : {"weight_count", "bias_count", "linear", "square_patch", "layer_word_11",
                          "layer_word_12", "layer_word_13", "kind", "kernel"})
      l.erase(k);
  }
  Bytes blob;
  std::string error;
  ASSERT_TRUE(model_json_build(j, false, &blob, &error)) << error;
  EXPECT_EQ(blob, canonical);

  // The defaults themselves, bit for bit.
  ModelFile parsed;
  // Starting at true proves that model_json_parse writes the flag rather than leaving it
  // untouched.
  bool checksum = true;
  ASSERT_TRUE(model_json_parse(j, &store, &parsed, &checksum, &error)) << error;
  EXPECT_FALSE(checksum);
  uint32_t bits;
  // Comparing the raw bits makes the defaults exact, with no float-equality tolerance.
  memcpy(&bits, &parsed.config.front_end.noise.rate, 4);
  EXPECT_EQ(bits, 0x3D23D70Au);
  memcpy(&bits, &parsed.config.front_end.noise.floor, 4);
  EXPECT_EQ(bits, 0x3D4CCCCDu);
  const GainControlParams& agc = parsed.config.front_end.agc;
  EXPECT_EQ(agc.enabled, 0u);
  EXPECT_EQ(agc.max_gain, 30.0f);
  EXPECT_EQ(agc.max_gain_overlap, 10.0f);
  EXPECT_EQ(agc.overlap_level_divisor, 10);
  EXPECT_EQ(agc.lookahead_ms, 100.0f);
  EXPECT_EQ(agc.update_ms, 10u);
  EXPECT_EQ(parsed.config.front_end.mel.filterbank_word_1, 12u);
  // With weight_count erased, the parser must derive it from the weights array.
  EXPECT_EQ(parsed.network->layers[0].weight_count, f.network->layers[0].weight_count);
  EXPECT_EQ(parsed.config.keyword.entries[0].index_count, 2);

  // Weights as base64 of their bytes are the same weights.
  ModelJson b64 = model_json_dump(f, false);
  const LayerRecord& l1 = f.network->layers[1];
  // Layer 1's weight_count equals its byte count (48 of each), so base64 of weight_count bytes
  // covers the whole array.
  b64["network"]["layers"][1]["weights"] = base64_encode(l1.weights, static_cast<size_t>(l1.weight_count));
  ASSERT_TRUE(model_json_build(b64, false, &blob, &error)) << error;
  EXPECT_EQ(blob, canonical);
  // The front end's required fields may go too: each then takes the usual
  // front end's value (front_end_params_default), so a model names only
  // what it changes.
  j["config"]["front_end"] = {{"left_context", 15}, {"mel", {{"channel_count", 32}}}};
  f.config.front_end = front_end_params_default();
  f.config.front_end.left_context = 15;
  f.config.front_end.mel.channel_count = 32;
  ASSERT_TRUE(model_json_build(j, false, &blob, &error)) << error;
  EXPECT_EQ(blob, model_write(f));
}

TEST(ModelJson, FloatsSurviveBitForBit) {
  // The values cover signed zero, the smallest denormal, the float limits, infinities and NaN.
  // 16777217.0f rounds to 16777216 as a float, so the JSON must carry the float, not the literal.
  const float values[] = {0.97f, 0.1f, 1.0f / 3.0f, -0.0f, 1e-45f, FLT_MIN, FLT_MAX, -FLT_MAX,
                          16777217.0f, 7500.0f, INFINITY, -INFINITY, NAN};
  RecordStore store;
  for (float v : values) {
    SCOPED_TRACE(v);
    ModelFile f = make_test_model_file(TestModelSpec(), &store);
    f.config.front_end.preemphasis = v;
    // One value lands in the front end and one in a keyword step, so both float paths are checked.
    f.config.keyword.steps[0].step_weight = v;
    const Bytes blob = model_write(f);
    ModelJson j = model_json_dump(f, false);
    std::string error;
    EXPECT_EQ(build_text(model_json_format(j), &error), blob) << error;
  }
  // Short decimals stay short, non-finite values become bit patterns.
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  f.config.front_end.preemphasis = 0.97f;
  f.config.front_end.mel.high_hz = INFINITY;
  ModelJson j = model_json_dump(f, false);
  // The dump prints the shortest decimal that reads back to the same float, not the longer
  // expansion of its double.
  EXPECT_EQ(j["config"]["front_end"]["preemphasis"].dump(), "0.97");
  // Infinity has no JSON number form, so it is written as its bit pattern in a hex string.
  EXPECT_EQ(j["config"]["front_end"]["mel"]["high_hz"], "0x7F800000");
}

TEST(ModelJson, UnusualElementSizesRoundTrip) {
  RecordStore store;
  struct Shape {
    uint8_t element_size;
    int32_t weight_count;
    const char* form;  // how the dump shows the weights
  };
  // Layer 1 of the default model holds 48 weight bytes.
  const Shape shapes[] = {{2, 24, "integers"}, {8, 6, "integers"}, {3, 16, "base64"}, {0, 20, "empty"}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(static_cast<int>(shape.element_size));
    ModelFile f = make_test_model_file(TestModelSpec(), &store);
    LayerRecord& l = f.network->layers[1];
    l.element_size = shape.element_size;
    l.weight_count = shape.weight_count;
    // With no element size there are no bytes to point at.
    if (shape.element_size == 0) l.weights = nullptr;
    const Bytes blob = model_write(f);
    ASSERT_FALSE(blob.empty());
    ModelJson j = dump_blob(blob);
    const ModelJson& w = j["network"]["layers"][1]["weights"];
    if (std::string(shape.form) == "base64") {
      EXPECT_TRUE(w.is_string());
    } else {
      ASSERT_TRUE(w.is_array());
      // An element size of 0 dumps an empty array, even though weight_count stays 20.
      EXPECT_EQ(w.size(), shape.element_size ? static_cast<size_t>(shape.weight_count) : 0u);
    }
    // weight_count appears in the dump because it cannot be recovered from the weights when
    // elements are base64 bytes or zero-sized.
    EXPECT_EQ(j["network"]["layers"][1]["weight_count"], shape.weight_count);
    std::string error;
    EXPECT_EQ(build_text(model_json_format(j), &error), blob) << error;
  }
  // int16 values are read little-endian and signed.
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  // Read as little-endian int16, 0x34 0x12 gives 0x1234 and 0xFF 0xFF gives -1.
  const Bytes pair = {0x34, 0x12, 0xFF, 0xFF};
  f.network->layers[1].element_size = 2;
  f.network->layers[1].weight_count = 2;
  // store.keep holds the bytes so the layer's pointer stays valid for the dump.
  f.network->layers[1].weights = store.keep(pair);
  ModelJson j = model_json_dump(f, false);
  EXPECT_EQ(j["network"]["layers"][1]["weights"], ModelJson::array({0x1234, -1}));
}

TEST(ModelJson, TrailerForms) {
  RecordStore store;
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  const ModelJson base = model_json_dump(f, false);
  std::string error;
  Bytes blob;

  // Checksum after three free bytes.
  ModelJson j = base;
  // The three free bytes come before the checksum.
  j["trailer"] = {{"checksum", true}, {"bytes", {1, 2, 3}}};
  ASSERT_TRUE(model_json_build(j, false, &blob, &error)) << error;
  EXPECT_TRUE(loads(blob));
  // The free bytes sit just before the final 23 bytes, hence the slice from end-26 to end-23.
  EXPECT_EQ(Bytes(blob.end() - 26, blob.end() - 23), (Bytes{1, 2, 3}));
  ModelJson back = dump_blob(blob);
  // Dumping the built blob must give back the same trailer object that was written.
  EXPECT_EQ(back["trailer"], j["trailer"]);
  EXPECT_EQ(build_text(model_json_format(back), &error), blob) << error;

  // The option adds the same trailer a "checksum": true would.
  ModelWriteOptions checksummed;
  checksummed.checksum = true;
  // base has no trailer key, so the checksum comes only from the builder's flag and must match the
  // writer's checksum option.
  ASSERT_TRUE(model_json_build(base, true, &blob, &error)) << error;
  EXPECT_EQ(blob, model_write(f, checksummed));

  // A length with no trailer behind it (accepted by the loader below 23).
  j = base;
  j["trailer"] = {{"trailer_length", 10}};
  ASSERT_TRUE(model_json_build(j, false, &blob, &error)) << error;
  // Only the bytes the writer emits for a bare length of 10 end the blob, with no trailer content
  // after them.
  EXPECT_EQ(Bytes(blob.end() - 3, blob.end()), (Bytes{0xFE, 10, 0}));
  EXPECT_TRUE(loads(blob));
  EXPECT_EQ(dump_blob(blob)["trailer"], j["trailer"]);

  // Raw trailer bytes of checksum length are kept as they are, even when they
  // are not a valid checksum (the loader then refuses the blob).
  f.trailer_length = 30;
  f.trailer = store.keep(Bytes(30, 0x41));
  const Bytes raw = model_write(f);
  EXPECT_FALSE(loads(raw));
  // Passing false keeps the trailer as its 30 raw bytes instead of a checksum.
  ModelJson raw_json = model_json_dump(f, false);
  EXPECT_EQ(raw_json["trailer"]["bytes"].size(), 30u);
  ASSERT_TRUE(model_json_build(raw_json, false, &blob, &error)) << error;
  EXPECT_EQ(blob, raw);

  // A stated length must agree with the bytes.
  j = base;
  // A checksum trailer has a fixed length, so stating 10 beside it conflicts.
  j["trailer"] = {{"checksum", true}, {"trailer_length", 10}};
  EXPECT_NE(build_error(j).find("trailer.trailer_length"), std::string::npos);
  j["trailer"] = {{"checksum", "yes"}};
  EXPECT_NE(build_error(j).find("trailer.checksum"), std::string::npos);
  // Trailer bytes must fit in 0 to 255.
  j["trailer"] = {{"bytes", {256}}};
  EXPECT_NE(build_error(j).find("trailer.bytes[0]"), std::string::npos);
}

TEST(ModelJson, ErrorsNameTheKey) {
  RecordStore store;
  ModelFile f = make_test_model_file(TestModelSpec(), &store);
  const ModelJson base = model_json_dump(f, false);
  struct Case {
    const char* pointer;     // JSON pointer of the value to change
    // nullptr as the value marks a key to remove, as opposed to setting it to JSON null.
    ModelJson value;          // new value; null = remove the key
    const char* message;      // expected in the error
  };
  const Case cases[] = {
      {"/config/front_end/bogus", 1, "config.front_end.bogus: unknown key"},
      {"/trailer_length", 3, "trailer_length: unknown key"},
      {"/config/keyword/window_frames", nullptr, "config.keyword.window_frames: missing key"},
      {"/config/keyword", nullptr, "config.keyword: missing key"},
      {"/network/layers/0/element_size", nullptr, "network.layers[0].element_size: missing key"},
      {"/network/layers/0/element_size", 256, "network.layers[0].element_size: 256 is out of range"},
      {"/config/front_end/frame_step_ms", -1, "config.front_end.frame_step_ms: -1 is out of range"},
      {"/network/layers/1/rows", "3", "network.layers[1].rows: expected an integer"},
      {"/network/layers/1/rows", 3.5, "network.layers[1].rows: expected an integer"},
      {"/config/front_end/preemphasis", "abc", "config.front_end.preemphasis: expected a number"},
      {"/config/front_end/preemphasis", 1e39, "config.front_end.preemphasis: out of float32 range"},
      {"/network/layers/1/weight_count", 1, "network.layers[1].weights: 48 elements but weight_count is 1"},
      {"/network/layers/1/weights/0", 128, "network.layers[1].weights[0]: 128 is out of range"},
      {"/network/layers/1/weights", "@@@@", "network.layers[1].weights: invalid base64"},
      {"/network/layers/1/biases", {1, 2}, "network.layers[1].biases: 2 elements but bias_count is 3"},
      {"/config/speaker_check", {{"speaker_threshold", 0.5}},
       "config.speaker_check.speaker_params: missing key"},
      {"/config/speaker_check", {{"speaker_params", {1}}, {"speaker_threshold", 0.5}},
       "config.speaker_check.speaker_params: expected [first, second]"},
      {"/config", 5, "config: expected an object"},
      {"/config/keyword/entries", {1}, "config.keyword.entries[0]: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    ModelJson j = base;
    const ModelJson::json_pointer p(c.pointer);
    // Removal goes through the parent pointer and the last token, since a pointer to a missing key
    // cannot be erased directly.
    if (c.value.is_null())
      j[p.parent_pointer()].erase(p.back());
    else
      j[p] = c.value;
    // build_error runs a second time only to print the message when the match fails, and each run
    // expects the build to fail.
    EXPECT_NE(build_error(j).find(c.message), std::string::npos) << build_error(j);
  }

  ModelJson j;
  std::string error;
  // Malformed JSON is reported with the underlying parser's "parse error" wording.
  EXPECT_FALSE(model_json_read("{\"config\": }", &j, &error));
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  // Only the outer "a" object has "b" twice; the inner "b" under "c" does not count. The error
  // names "a", the object holding the duplicate.
  EXPECT_FALSE(model_json_read("{\"a\": {\"b\": 1, \"c\": {\"b\": 2}, \"b\": 3}}", &j, &error));
  EXPECT_EQ(error, "a: duplicate key \"b\"");
  // Equal keys in different objects are allowed.
  EXPECT_TRUE(model_json_read("{\"a\": {\"b\": 1}, \"c\": {\"b\": 2}}", &j, &error)) << error;
}

// Hostile JSON: large flat documents read in one linear pass (a duplicate
// among 100,000 keys is still found), and nesting is refused at a fixed depth
// with the path named, before anything walks the tree recursively.
TEST(ModelJson, ReaderCopesWithLargeAndDeepDocuments) {
  std::string keys = "{";
  // Each key is followed by a comma, so the final key completes the object to 100,001 members.
  for (int i = 0; i < 100000; ++i) keys += "\"k" + std::to_string(i) + "\": 0,";
  ModelJson j;
  std::string error;
  EXPECT_TRUE(model_json_read(keys + "\"last\": 1}", &j, &error)) << error;
  EXPECT_EQ(j.size(), 100001u);
  EXPECT_EQ(j.back(), 1);
  // The duplicate is the last key inserted before it. The path is empty because the object is the
  // root.
  EXPECT_FALSE(model_json_read(keys + "\"k99999\": 1}", &j, &error));
  EXPECT_EQ(error, "duplicate key \"k99999\"");

  std::string objects = "[";
  for (int i = 0; i < 100000; ++i) objects += "{},";
  EXPECT_TRUE(model_json_read(objects + "{\"a\": [1]}]", &j, &error)) << error;
  EXPECT_EQ(j.size(), 100001u);
  // Index 100000 is the final object, after the 100,000 empty ones.
  EXPECT_EQ(j[100000]["a"][0], 1);

  const int depth = kMaxModelJsonDepth;
  // Together with the root object, depth-1 brackets make the document exactly kMaxModelJsonDepth
  // deep, which must still be accepted.
  std::string fits = "{\"config\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  EXPECT_TRUE(model_json_read(fits, &j, &error)) << error;
  std::string deep = "{\"config\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(model_json_read(deep, &j, &error));
  std::string path = "config";
  for (int i = 0; i < depth - 2; ++i) path += "[0]";
  // The path names "config" followed by depth-2 indices of [0], one for each nested array level
  // below it in the chain.
  EXPECT_EQ(error, path + ": nested deeper than 32 levels");

  // Built from a document made in code, a deep subtree is looked at in place
  // (the builder used to copy it, recursing once per level).
  ModelJson nested = ModelJson::array();
  for (int i = 0; i < 100000; ++i) {
    ModelJson outer = ModelJson::array();
    // Moving the inner array avoids copying a subtree that grows by one level on every pass.
    outer.push_back(std::move(nested));
    nested = std::move(outer);
  }
  ModelJson doc = ModelJson::object();
  doc["config"] = std::move(nested);
  std::vector<uint8_t> blob;
  EXPECT_FALSE(model_json_build(doc, false, &blob, &error));
  // config must be an object, so the builder rejects this array at its top level without
  // descending into it.
  EXPECT_EQ(error, "config: expected an object");
}

TEST(Base64, EncodesAndDecodesStandardAlphabet) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xFB\xFF", "+/8="}};
  for (const auto& v : vectors) {
    const auto* data = reinterpret_cast<const uint8_t*>(v.first.data());
    EXPECT_EQ(base64_encode(data, v.first.size()), v.second);
    Bytes decoded;
    ASSERT_TRUE(base64_decode(v.second, &decoded)) << v.second;
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), v.first);
  }
  Bytes out;
  EXPECT_TRUE(base64_decode("TWE", &out));  // padding may be left out
  EXPECT_EQ(std::string(out.begin(), out.end()), "Ma");
  // One character carries only 6 bits, which is not a whole byte.
  EXPECT_FALSE(base64_decode("T", &out));
  // "TQ" decodes to one byte, which needs two "=" of padding, not one.
  EXPECT_FALSE(base64_decode("TQ=", &out));
  // "-" is not in the standard alphabet.
  EXPECT_FALSE(base64_decode("TW-u", &out));
  // Padding may only come at the end.
  EXPECT_FALSE(base64_decode("TW=u", &out));
}

}  // namespace
