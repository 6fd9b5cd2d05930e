// `earshot scan` and `earshot enroll` on tone models and generated audio
// files, run as the user would run them.
#include <gtest/gtest.h>

#include <math.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "detector/earshot.h"
#include "tests/tools/tool_fixture.h"

namespace {

using tone::Options;
using tone::Segment;
using tone::ToneModel;

using ScanTool = ToolFixture;

std::vector<Segment> twice(std::vector<int> voice = {}) {
  std::vector<Segment> a = tone::utterance(0.5, 0.5, voice);
  std::vector<Segment> b = tone::utterance(0.4, 0.5, voice);
  a.insert(a.end(), b.begin(), b.end());
  return a;  // utterances at 0.5-1.1 s and 2.0-2.6 s
}

TEST_F(ScanTool, ReportsEachUtteranceOnce) {
  const std::string model = write_model("tone.model", Options{});
  const std::string wav = write_audio("two.wav", twice());
  // The same audio at 44.1 kHz, in stereo FLAC: the model is opened at the
  // file's own rate and the channels are mixed down.
  const std::string flac =
      write_audio("two.flac", twice(), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  const std::string quiet = write_audio("quiet.wav", {{1.0, {}}});

  ProgramRun r = run("scan --json --model " + model + " " + wav + " " + quiet + " " + flac);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& d = lines[i];
    EXPECT_EQ(d["file"], i < 2 ? wav : flac);
    EXPECT_EQ(d["phrase"], 0);
    EXPECT_GE(d["score"].get<double>(), 0.9);
    EXPECT_EQ(d["score_q15"].get<int>() / 32768.0, d["score"].get<double>());
    EXPECT_FALSE(d.contains("speaker_slot"));
    // The phrase spans the two tones (0.5-1.1 s and 2.0-2.6 s); firings go on
    // while the second tone lasts and are reported as one detection.
    const int64_t t0 = i % 2 == 0 ? 500 : 2000;
    const int64_t start = d["start_ms"], end = d["end_ms"];
    EXPECT_GE(start, t0) << d;
    EXPECT_LT(start, t0 + 350) << d;
    EXPECT_GE(end, t0 + 550) << d;
    EXPECT_LE(end, t0 + 700) << d;
  }

  // The text form: one line per detection, naming the file.
  r = run("scan --model " + model + " " + wav);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_EQ(line.rfind(wav + ": ", 0), 0u) << line;
    EXPECT_NE(line.find("phrase 0"), std::string::npos) << line;
  }
  EXPECT_EQ(count, 2);
}

// A file of several channels is heard as the plug-in module hears a track of
// them: the library's integer mix (sum / channels, truncated toward zero),
// not a rounded average and not the first channel alone.
TEST_F(ScanTool, HearsSeveralChannelsAsTheModuleMixesThem) {
  // The rule, on worked frames of three channels.
  const std::vector<int16_t> worked = {2, 0, 0,  -2, 0, 0,  8, 0, 0,  -8, 0, 0,  1, 1, 0,
                                       32767, 32767, 32767,  -32768, -32768, -32768};
  std::vector<int16_t> mixed(7);
  earshot_mix_to_mono(worked.data(), 7, 3, mixed.data());
  EXPECT_EQ(mixed, (std::vector<int16_t>{0, 0, 2, -2, 0, 32767, -32768}));

  // Three unlike channels: the utterance, a third of it with an offset, and
  // a small constant, so that truncating, rounding and channel 0 all differ.
  const std::vector<int16_t> voice = tone::render(tone::utterance(0.5, 0.5));
  std::vector<int16_t> frames, module_mix(voice.size()), rounded(voice.size());
  for (int16_t v : voice) frames.insert(frames.end(), {v, static_cast<int16_t>(v / 3 + 1), 2});
  earshot_mix_to_mono(frames.data(), static_cast<uint32_t>(voice.size()), 3, module_mix.data());
  for (size_t i = 0; i < voice.size(); ++i)
    rounded[i] = static_cast<int16_t>(lround((frames[3 * i] + frames[3 * i + 1] + 2) / 3.0));
  const std::string model = write_model("tone.model", Options{});
  const std::string three = write_frames("three.wav", frames, tone::kRate, 3);
  const std::string mono = write_frames("module.wav", module_mix);
  const std::string other = write_frames("rounded.wav", rounded);

  // What scan reads, sample for sample: the front end's features (the same
  // reader) of the three channels are those of the module's mix.
  ProgramRun r = run("features --model " + model + " -o " + path("f") + " " + three + " " + mono +
                     " " + other);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string heard = read_bytes(path("f/three.npy"));
  ASSERT_GT(heard.size(), 128u);
  EXPECT_EQ(heard, read_bytes(path("f/module.npy")));
  EXPECT_NE(heard, read_bytes(path("f/rounded.npy")));  // the comparison sees one LSB

  // And the detections agree: scan on the file, the module on it as a track.
  r = run("scan --json --model " + model + " " + three + " " + mono);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  lines[0].erase("file");
  lines[1].erase("file");
  EXPECT_EQ(lines[0], lines[1]);
  r = run("host --model " + model + " --track " + three + " --fast --persistent " + path("store"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("audio\nhotword\nstopped\n"), std::string::npos) << r.out;
}

TEST_F(ScanTool, BadInputIsNamed) {
  const std::string model = write_model("tone.model", Options{});
  const std::string wav = write_audio("one.wav", tone::utterance());
  std::ofstream(path("text.wav")) << "not audio at all";
  std::ofstream(path("junk.model")) << "not a model";

  ProgramRun r = run("scan --model " + path("missing.model") + " " + wav);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("missing.model"), std::string::npos) << r.err;

  r = run("scan --model " + path("junk.model") + " " + wav);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("junk.model"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rejected"), std::string::npos) << r.err;

  // Unreadable and missing audio: named, the good file is still scanned.
  r = run("scan --json --model " + model + " " + path("text.wav") + " " + wav + " " +
          path("gone.wav"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("text.wav"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gone.wav"), std::string::npos) << r.err;
  EXPECT_EQ(json_lines(r.out).size(), 1u) << r.out;

  // A speaker file for a model without a speaker network.
  std::ofstream(path("speaker.bin")) << "x";
  r = run("scan --model " + model + " --speaker " + path("speaker.bin") + " " + wav);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("speaker"), std::string::npos) << r.err;
}

TEST_F(ScanTool, EnrollThenScanWithTheSpeakerModel) {
  Options o;
  o.speaker = true;
  const std::string model = write_model("speaker.model", o);
  std::string files;
  for (int i = 0; i < 5; ++i)
    files += " " + write_audio("u" + std::to_string(i) + ".wav", tone::utterance(0.3 + 0.1 * i, 0.3, {3}));
  const std::string silent = write_audio("silent.wav", {{0.8, {}}});
  const std::string speaker = path("me.speaker");

  ProgramRun r = run("enroll --model " + model + " -o " + speaker + files + " " + silent);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* p : {"0.5000", "0.6667", "0.7500", "0.8000", "0.8333"})
    EXPECT_NE(r.out.find(std::string("progress ") + p), std::string::npos) << p << "\n" << r.out;
  EXPECT_NE(r.out.find(silent + ": no detection, left out"), std::string::npos) << r.out;

  std::ifstream in(speaker, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 42u);  // an 8-value embedding
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[16], 5);  // utterances
  EXPECT_EQ(bytes[21], 8);  // dimension

  // The enrolled voice matches slot 0; another voice is heard but unmatched.
  const std::string mine = write_audio("mine.wav", tone::utterance(0.5, 0.5, {3}));
  const std::string other = write_audio("other.wav", tone::utterance(0.5, 0.5, {4}));
  r = run("scan --json --model " + model + " --speaker " + speaker + " " + mine + " " + other);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0]["file"], mine);
  EXPECT_EQ(lines[0]["speaker_slot"], 0);
  EXPECT_GE(lines[0]["similarity"].get<double>(), 0.9);
  EXPECT_EQ(lines[1]["file"], other);
  EXPECT_EQ(lines[1]["speaker_slot"], -1);
  EXPECT_LT(lines[1]["similarity"].get<double>(), 0.9);

  // A speaker model made for another model is refused.
  Options foreign = o;
  foreign.speaker_check.params[0] ^= 1;
  const std::string other_model = write_model("other.model", foreign);
  r = run("scan --model " + other_model + " --speaker " + speaker + " " + mine);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("me.speaker"), std::string::npos) << r.err;

  // Nothing detected anywhere: nothing written.
  r = run("enroll --model " + model + " -o " + path("none.speaker") + " " + silent);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(path("none.speaker")));
  // A model without a speaker network cannot enroll.
  r = run("enroll --model " + write_model("plain.model", Options{}) + " -o " +
          path("plain.speaker") + files);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("speaker network"), std::string::npos) << r.err;
}

}  // namespace
