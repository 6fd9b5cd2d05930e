// The tools facing careless or hostile input: each case is a fault once
// found by running the released `earshot` program on such input.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/tools/tool_fixture.h"

namespace {

using tone::Options;
using HardenedTool = ToolFixture;

// `earshot model build` on a 200 KB document nested 100,000 levels deep
// overflowed the stack; now the reader stops at a fixed depth and names
// where.
TEST_F(HardenedTool, ModelBuildRefusesDeepNesting) {
  std::ofstream(path("deep.json")) << "{\"config\": " << std::string(100000, '[')
                                   << std::string(100000, ']') << "}";
  ProgramRun r = run("model build " + path("deep.json") + " -o " + path("deep.model"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("deep.json: config[0][0]"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nested deeper than 32 levels"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("deep.model")));
}

// A model asking each detector for 2 GB of feature history is refused at
// load with the field named; a sane one shows what its detectors hold.
TEST_F(HardenedTool, InspectBoundsAndShowsDetectorMemory) {
  Options o;
  o.extra_frames = 26000000;  // 8 channels: 416 MB per detector
  ProgramRun r = run("model inspect " + write_model("greedy.model", o));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ModelConfig.extra_frames: the feature history would take 416000080 bytes"), std::string::npos)
      << r.err;
  r = run("model inspect " + write_model("fine.model", Options{}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("detector memory: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" bytes per detector (0 speaker slots)"), std::string::npos) << r.out;
}

// A file name that is not UTF-8 stopped `scan --json` with the JSON
// library's exception, no file name, and the later files unscanned.
TEST_F(HardenedTool, ScanJsonSurvivesFileNamesThatAreNotUtf8) {
  const std::string model = write_model("tone.model", Options{});
  const std::string odd = write_audio("odd\xFF\xFE.wav", tone::utterance());
  const std::string plain = write_audio("plain.wav", tone::utterance());
  ProgramRun r = run("scan --json --model " + model + " '" + odd + "' " + plain);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["file"], path("odd\xEF\xBF\xBD\xEF\xBF\xBD.wav"));  // U+FFFD twice
  EXPECT_EQ(lines[1]["file"], plain);
}

// NaN samples in a float file were converted with undefined behaviour (the
// sanitizer build stops on it); they are silence now, and the hotword after
// them is still heard.
TEST_F(HardenedTool, ScanTreatsNanAsSilence) {
  std::vector<int16_t> speech = tone::render(tone::utterance(0.5, 0.5));
  std::vector<float> samples(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) samples[i] = speech[i] / 32768.0f;
  for (size_t i = 0; i < 4000; ++i) samples[i] = std::numeric_limits<float>::quiet_NaN();
  samples[4000] = std::numeric_limits<float>::infinity();
  samples[4001] = -std::numeric_limits<float>::infinity();
  SF_INFO info{};
  info.samplerate = tone::kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path("nan.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  ASSERT_EQ(sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  ProgramRun r = run("scan --json --model " + write_model("tone.model", Options{}) + " " +
                     path("nan.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_lines(r.out).size(), 1u) << r.out;
}

// Paths of over 1,024 characters: detection lines were cut (no score, no
// newline) with exit status 0, rejections lost their reason, and libsndfile
// refused to open the audio.
TEST_F(HardenedTool, LongPathsComeThroughWhole) {
  std::string dir = dir_.string();
  for (int i = 0; i < 6; ++i) dir += "/" + std::string(200, 'd' + static_cast<char>(i));
  fs::create_directories(dir);
  const std::string model = dir + "/tone.model";
  fs::copy_file(write_model("tone.model", Options{}), model);
  const std::string wav = dir + "/speech.wav";
  fs::copy_file(write_audio("speech.wav", tone::utterance()), wav);
  ASSERT_GT(wav.size(), 1200u);

  ProgramRun r = run("scan --model " + model + " " + wav);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(wav + ": ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(", phrase 0, score 1.0000\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');

  std::ofstream(dir + "/junk.model") << "not a model";
  r = run("scan --model " + dir + "/junk.model " + wav);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in ModelFile.magic: magic 0x746F, expected 0x7373\n"), std::string::npos) << r.err;
}

// Model and speaker files are read whole: a device or a huge file was read
// until memory ran out.
TEST_F(HardenedTool, OversizedModelFilesAreRefusedByName) {
  const std::string wav = write_audio("speech.wav", tone::utterance());
  ProgramRun r = run("scan --model /dev/zero " + wav);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/zero: larger than 64 MiB"), std::string::npos) << r.err;
  r = run("scan --model " + write_model("tone.model", Options{}) + " --speaker /dev/zero " + wav);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/zero: larger than 64 MiB"), std::string::npos) << r.err;
}

// A rate the model refuses was explained again for every file at that rate.
TEST_F(HardenedTool, ScanExplainsARefusedRateOnce) {
  const std::string model = write_model("tone.model", Options{});
  const std::string a = write_audio("a.wav", {{0.5, {}}}, 40);  // 25 ms frames of one sample
  const std::string b = write_audio("b.wav", {{0.5, {}}}, 40);
  const std::string good = write_audio("good.wav", tone::utterance());
  ProgramRun r = run("scan --model " + model + " " + a + " " + b + " " + good);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("model rejected at 40 Hz"), r.err.rfind("model rejected at 40 Hz")) << r.err;
  EXPECT_NE(r.err.find("(needed by " + a + ")"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(b + ": skipped: the model was rejected at 40 Hz"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 of 3 files could not be scanned"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(good + ": "), std::string::npos) << r.out;
}

// enroll stopped at the first unreadable file and wrote nothing, and found
// an unwritable -o only after all the audio was processed.
TEST_F(HardenedTool, EnrollNamesBadFilesAndChecksTheOutputFirst) {
  Options o;
  o.speaker = true;
  const std::string model = write_model("speaker.model", o);
  std::string files;
  for (int i = 0; i < 5; ++i) {
    files += " " + write_audio("u" + std::to_string(i) + ".wav", tone::utterance(0.3, 0.3, {3}));
    if (i == 1) files += " " + path("missing.wav");
  }
  ProgramRun r = run("enroll --model " + model + " -o " + path("me.speaker") + files);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.wav"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 6 files could not be used"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("speaker model of 5 utterances written"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(path("me.speaker")), 42u);

  r = run("enroll --model " + model + " -o " + path("no/such/dir/me.speaker") + files);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create " + path("no/such/dir/me.speaker")), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");  // no audio was read
}

}  // namespace
