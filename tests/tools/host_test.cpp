// `earshot host`: the module on the native host, the page played from the
// command line.
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/tool_fixture.h"

namespace {

using HostTool = ToolFixture;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(HostTool, PlaysTheConversationsOfAPage) {
  tone::Options o;
  o.speaker = true;
  const std::string model = write_model("tone.model", o);
  const std::string once = write_audio("once.wav", tone::utterance(0.5, 0.5));
  const std::string store = path("store");

  // A track, and the audio of the run up to the buffer that fired (0.9 s,
  // less than the second asked for), saved.
  ProgramRun r = run("host --model " + model + " --track " + once + " --fast --send 'l 1' --persistent " +
                     store + " --save-audio " + path("heard.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 4),
            (std::vector<std::string>{"model", "ms_configured", "model_loaded", "audio"}));
  EXPECT_EQ(out[4], "audio: 1 channel, 16000 Hz, 16-bit, 0.90 s (28800 bytes), saved to " +
                        path("heard.wav"));
  EXPECT_EQ(out[5], "hotword");
  EXPECT_EQ(out[6], "stopped");
  SF_INFO info{};
  SNDFILE* saved = sf_open(path("heard.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(info.frames, 14400);
  sf_close(saved);
  EXPECT_NE(r.err.find("> l 1\n"), std::string::npos) << r.err;

  // Array buffers, listening on after each detection.
  std::vector<tone::Segment> twice = tone::utterance(0.5, 0.5);
  for (const tone::Segment& s : tone::utterance(0.5, 0.5)) twice.push_back(s);
  const std::string two = write_audio("two.wav", twice);
  r = run("host --model " + model + " --post-audio " + two + " --fast --listen --persistent " + store);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"model", "model_loaded", "audio", "hotword",
                                                      "stopped", "audio", "hotword", "stopped",
                                                      "audio"}));

  // An enrollment from a script; the next page load adopts it.
  std::vector<tone::Segment> three;
  for (int i = 0; i < 3; ++i)
    for (const tone::Segment& s : tone::utterance(0.5, 1.0, {3})) three.push_back(s);
  const std::string voice = write_audio("voice.wav", three);
  std::ofstream(path("enroll.txt")) << "# enroll one voice\nwait model_loaded\ntrack " << voice
                                    << "\nwait ms_configured\n"
                                       "send b\nwait stopped\nsend a\nwait stopped\n"
                                       "send a\nwait stopped\nsend f\nwait sm_saved\n";
  r = run("host --model " + model + " --fast --persistent " + store + " --script " + path("enroll.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "sm_saved");
  for (const char* f : {"speaker_model.data", "utterance-0.raw", "utterance-1.raw", "utterance-2.raw"})
    EXPECT_TRUE(fs::exists(store + "/" + f)) << f;
  // Without "l" no audio was kept: the recordings are headers with length 0.
  std::ifstream raw(store + "/utterance-2.raw", std::ios::binary);
  std::string header((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(header, std::string("\x01\0\0\0\x02\0\0\0\x80\x3e\0\0\0\0\0\0", 16));
  std::vector<tone::Segment> other_then_me = tone::utterance(0.5, 1.0, {4});
  for (const tone::Segment& s : tone::utterance(0.5, 1.0, {3})) other_then_me.push_back(s);
  r = run("host --model " + model + " --track " + write_audio("voices.wav", other_then_me) +
          " --fast --send 'l 3' --persistent " + store);
  ASSERT_EQ(r.status, 0) << r.err;
  out = lines_of(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  // Three seconds of audio: the detection was the second voice's, at 3.2 s.
  EXPECT_EQ(out[4].substr(0, 41), "audio: 1 channel, 16000 Hz, 16-bit, 3.00 ");
}

TEST_F(HostTool, SaysWhyTheModuleNeverGotReady) {
  const std::string model = write_model("tone.model", tone::Options{});
  const std::string wav = write_audio("once.wav", tone::utterance(0.5, 0.5));
  const std::string store = " --persistent " + path("store");

  ProgramRun r = run("host --model " + path("missing.model") + " --track " + wav + " --fast" + store);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("earshot: cannot download the model " + path("missing.model")), std::string::npos)
      << r.err;

  std::ifstream in(model, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(path("cut.model"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  // A body that is no model is never announced as loaded; the reason is
  // the model reader's.
  r = run("host --model " + path("cut.model") + " --track " + wav + " --fast" + store);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("earshot: the module did not take the model " + path("cut.model") +
                       ": not a model file: byte "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"model", "ms_configured"}));

  std::ofstream(path("bad.txt")) << "send r\nlisten now\n";
  r = run("host --model " + model + " --script " + path("bad.txt") + store);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(path("bad.txt") + ":2: unknown step 'listen'"), std::string::npos) << r.err;

  r = run("host --track " + wav + store);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no model"), std::string::npos) << r.err;
}

}  // namespace

namespace {

TEST_F(HostTool, TwoHostsOnOneStorageTakeTurnsToSave) {
  tone::Options o;
  o.speaker = true;
  const std::string model = write_model("tone.model", o);
  std::vector<tone::Segment> voice;
  for (int i = 0; i < 12; ++i)
    for (const tone::Segment& s : tone::utterance(0.5, 1.0, {3})) voice.push_back(s);
  // One host enrolls from a mono track, the other from a stereo one, so
  // every recording tells whose save it came from.
  const std::string mono = write_audio("mono.wav", voice), stereo = write_audio("stereo.wav", voice, tone::kRate, 2);
  const std::string store = path("store");
  for (const std::string& track : {mono, stereo}) {
    std::ofstream script(track + ".txt");
    script << "wait model_loaded\ntrack " << track << "\nwait ms_configured\nsend l 1\n";
    for (int round = 0; round < 4; ++round)
      script << "send b\nwait stopped\nsend a\nwait stopped\nsend a\nwait stopped\nsend f\nwait sm_saved\n";
  }
  const std::string host = "host --model " + model + " --fast --persistent " + store + " --script ";
  for (int attempt = 0; attempt < 3; ++attempt) {
    ProgramRun r = run(host + mono + ".txt >" + path("a.txt") + " 2>&1 & " + EARSHOT_PROGRAM + " " + host +
                       stereo + ".txt >" + path("b.txt") + " 2>&1; wait");
    // Every save of both hosts was made and reported.
    for (const char* out : {"a.txt", "b.txt"}) {
      std::vector<std::string> lines = lines_of(read_bytes(path(out)));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "sm_saved"), 4) << read_bytes(path(out));
    }
    // The set on disk is one host's, each file whole, no temporary left.
    std::vector<uint32_t> channels;
    for (int n = 0; n < 3; ++n) {
      std::string raw = read_bytes(store + "/utterance-" + std::to_string(n) + ".raw");
      ASSERT_GE(raw.size(), 16u);
      uint32_t header[4];
      memcpy(header, raw.data(), 16);
      EXPECT_EQ(header[3], raw.size() - 16) << n;
      EXPECT_EQ(header[3], 32000u * header[0]) << n;  // one second of each channel
      channels.push_back(header[0]);
    }
    EXPECT_TRUE(channels == std::vector<uint32_t>(3, 1) || channels == std::vector<uint32_t>(3, 2));
    EXPECT_EQ(std::distance(fs::directory_iterator(store), {}), 4);
  }
}

}  // namespace
