// Writes the fuzz targets' seed corpora: models made by the project's own
// writer (the example model's JSON form, tone models, test models), the
// audio that makes them fire, and speaker images from a real enrollment.
//
//   make_fuzz_seeds OUT_DIR     -> OUT_DIR/<target>/seed-N
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detector/earshot.h"
#include "fuzz/fuzz_input.h"
#include "model/model.h"
#include "tools/model_io/model_json.h"
#include "support/model_builders.h"
#include "tests/detector/tone_models.h"

namespace {

namespace fs = std::filesystem;

class Corpus {
 public:
  // Seeds for one target go to root/target, which is created along with any missing parents.
  Corpus(const fs::path& root, const char* target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  // Numbering starts at seed-1 and follows call order. The temporary stream closes at the end of
  // the statement.
  void add(const std::vector<uint8_t>& bytes) {
    std::ofstream(dir_ / ("seed-" + std::to_string(++count_)), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void add(const std::string& text) { add(std::vector<uint8_t>(text.begin(), text.end())); }

 private:
  fs::path dir_;
  int count_ = 0;
};

// Low byte first, the order in which samples_of in fuzz_input.h reads samples back.
std::vector<uint8_t> as_bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b;
  for (int16_t s : samples) {
    b.push_back(static_cast<uint8_t>(s));
    b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return b;
}

std::string read_text(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// Header: rate and model size as u32, slots as u8, block as u16; then the model bytes, with the
// audio as the rest. The size field is what lets a reader cut the model off before the audio
// starts.
std::vector<uint8_t> model_detect_input(const std::vector<uint8_t>& model, int32_t rate, uint8_t slots,
                                        uint16_t block, const std::vector<int16_t>& audio) {
  fuzz::Output o;
  o.u32(static_cast<uint32_t>(rate)).u32(static_cast<uint32_t>(model.size())).u8(slots).u16(block);
  o.bytes(model.data(), model.size());
  std::vector<uint8_t> a = as_bytes(audio);
  return o.bytes(a.data(), a.size()).b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  // EARSHOT_SOURCE_DIR has to be defined at build time; the example JSON is read from under it.
  const fs::path source = EARSHOT_SOURCE_DIR;

  // The example model in its JSON form, and as blobs with and without a checksum.
  const std::string example_text = read_text(source / "models" / "example.json");
  ModelJson example;
  std::string error;
  std::vector<uint8_t> example_blob, example_checked;
  // Stops at the first failing step, printing that step's error and exiting with 1.
  if (!model_json_read(example_text, &example, &error) ||
      !model_json_build(example, false, &example_blob, &error) ||
      !model_json_build(example, true, &example_checked, &error)) {
    fprintf(stderr, "make_fuzz_seeds: example model: %s\n", error.c_str());
    return 1;
  }

  // Tone models, which fire on the audio made for them.
  tone::Options plain, speaker, gate;
  speaker.speaker = true;
  gate.gate = true;
  const std::vector<int16_t> utterance = tone::render(tone::utterance(0.3, 0.3));
  const std::vector<int16_t> voice = tone::render(tone::utterance(0.3, 0.3, {3}));
  std::vector<uint8_t> tone_plain = tone::ToneModel{plain}.blob();
  std::vector<uint8_t> tone_speaker = tone::ToneModel{speaker}.blob();
  std::vector<uint8_t> tone_gate = tone::ToneModel{gate}.blob();

  // Test models with gain control, a checksum and a frame skip.
  TestModelSpec agc;
  agc.agc_enabled = true;
  agc.checksum = true;
  TestModelSpec skip;
  skip.frame_skip = 2;
  skip.extra_frames = 50;
  std::vector<uint8_t> test_agc = build_test_model(agc);
  std::vector<uint8_t> test_skip = build_test_model(skip);

  Corpus detect(root, "model_detect");
  // Seeds vary the rate, slots and block size, and the second seed has no audio at all. Tone
  // models use tone::kRate, as fuzz_models.cpp opens them.
  detect.add(model_detect_input(example_checked, 16000, 1, 1600, utterance));
  detect.add(model_detect_input(example_blob, 8000, 0, 160, {}));
  detect.add(model_detect_input(tone_plain, tone::kRate, 0, 1600, utterance));
  detect.add(model_detect_input(tone_speaker, tone::kRate, 1, 333, voice));
  detect.add(model_detect_input(tone_gate, tone::kRate, 0, 1600, utterance));
  detect.add(model_detect_input(test_agc, 16000, 0, 800, utterance));
  detect.add(model_detect_input(test_skip, 22050, 2, 2205, utterance));

  Corpus json(root, "model_json");
  json.add(example_text);
  // Each binary model is parsed back and dumped as JSON. A blob that does not parse gives no seed,
  // and the arena is released on both paths.
  for (const std::vector<uint8_t>* blob : {&tone_speaker, &tone_gate, &test_agc, &test_skip}) {
    Arena arena;
    arena_init(&arena);
    ByteReader reader = reader_make(blob->data(), static_cast<uint32_t>(blob->size()));
    int32_t ok = 1;
    ModelFile file;
    memset(&file, 0, sizeof file);
    if (parse_model_file(&reader, &file, &ok, &arena) && ok)
      json.add(model_json_format(model_json_dump(file, blob == &test_agc)));
    arena_release(&arena);
  }

  // Speaker images: a fresh slot's, and one after five enrollments.
  Corpus images(root, "speaker_image");
  for (uint8_t pooling = 0; pooling < 2; ++pooling) {
    tone::Options o = speaker;
    o.speaker_check.pooling = pooling;
    std::vector<uint8_t> blob = tone::ToneModel{o}.blob();
    ModelHandle* model = model_open(blob.data(), static_cast<uint32_t>(blob.size()), tone::kRate, nullptr, nullptr);
    // A failed model_open leaves detector null, so one check covers both failures.
    HotwordDetector* detector = model ? detector_create(model, 1) : nullptr;
    if (!detector) {
      fprintf(stderr, "make_fuzz_seeds: the speaker tone model does not load\n");
      return 1;
    }
    // The image size comes from the model, so one buffer serves both images of a pooling mode.
    const uint32_t size = detector_speaker_model_size(model);
    std::vector<uint8_t> image(size);
    detector_get_speaker_model(detector, 0, image.data(), size);
    // The leading byte is the pooling mode, 0 or 1, matching the choice % 2 that speaker_model
    // takes.
    images.add(fuzz::Output().u8(pooling).bytes(image.data(), image.size()).b);
    // Each round starts a new detector from the previous round's image, runs the voice through it,
    // adapts only if it fired, and reads the image back. The saved image therefore carries up to
    // five adaptations.
    for (int i = 0; i < 5; ++i) {
      HotwordDetector* fresh = detector_create(model, 1);
      detector_set_speaker_model(fresh, 0, image.data(), size);
      DetectionResult r;
      uint32_t consumed = 0;
      detector_process(fresh, voice.data(), static_cast<uint32_t>(voice.size()), &consumed, &r);
      float progress = 0.0f;
      if (r.fired) detector_adapt_speaker(fresh, 0, &progress);
      detector_get_speaker_model(fresh, 0, image.data(), size);
      detector_destroy(fresh);
    }
    images.add(fuzz::Output().u8(pooling).bytes(image.data(), image.size()).b);
    detector_destroy(detector);
    model_close(model);
  }

  // Streaming: each model with a few block patterns over its utterance.
  Corpus streaming(root, "streaming");
  // The patterns mix equal blocks, 1- and 0-sample blocks, and sizes that do not divide one
  // another.
  const uint16_t patterns[][3] = {{1600, 1600, 1600}, {1, 159, 4999}, {0, 400, 7}};
  for (uint8_t choice = 0; choice < 4; ++choice)
    for (const auto& p : patterns) {
      fuzz::Output o;
      // The first byte picks the model as the choice % 4 in streaming_model does, and the three
      // u16 values are the block pattern.
      o.u8(choice).u8(3).u16(p[0]).u16(p[1]).u16(p[2]).u8(choice * 2);
      // The audio is 800 copies of one value per model (2007 for choice 2), appended little-endian
      // as the rest.
      std::vector<uint8_t> noise = as_bytes(std::vector<int16_t>(800, static_cast<int16_t>(choice * 1000 + 7)));
      streaming.add(o.bytes(noise.data(), noise.size()).b);
    }
  printf("make_fuzz_seeds: seeds in %s\n", root.c_str());
  return 0;
}
