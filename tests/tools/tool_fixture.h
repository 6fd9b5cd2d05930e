// Running the built `earshot` program as a user would: a scratch directory,
// tone models and audio files written into it, and the program's status and
// output.
#ifndef EARSHOT_TESTS_TOOLS_TOOL_FIXTURE_H
#define EARSHOT_TESTS_TOOLS_TOOL_FIXTURE_H

#include <gtest/gtest.h>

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

#include "tests/detector/tone_models.h"

namespace fs = std::filesystem;

// Filled by run(): the exit code, or -1 when the program did not exit normally (for example,
// killed by a signal).
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

class ToolFixture : public ::testing::Test {
 protected:
  // mkdtemp overwrites the XXXXXX in place, so the pattern then holds the new directory's name; if
  // it fails, the ASSERT ends the test before dir_ is set.
  void SetUp() override {
    char pattern[] = "/tmp/earshot-tool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the scratch directory with everything the test and the program wrote into it.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write_model(const std::string& name, const tone::Options& options) {
    // The model bytes are whatever tone::ToneModel builds from the options; they are written
    // unchanged, in binary mode.
    tone::ToneModel tm{options};
    std::vector<uint8_t> blob = tm.blob();
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    return path(name);
  }

  // Writes `segments` rendered at `rate` into every one of `channels`.
  std::string write_audio(const std::string& name, const std::vector<tone::Segment>& segments,
                          int rate = tone::kRate, int channels = 1,
                          int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    std::vector<int16_t> mono = tone::render(segments, rate);
    std::vector<int16_t> frames;
    // Each mono sample is repeated once per channel, so all channels match: with two channels, {5,
    // -3} becomes {5, 5, -3, -3}.
    for (int16_t s : mono) frames.insert(frames.end(), static_cast<size_t>(channels), s);
    return write_frames(name, frames, rate, channels, format);
  }

  // Writes interleaved `frames` of `channels` channels.
  std::string write_frames(const std::string& name, const std::vector<int16_t>& frames,
                           int rate = tone::kRate, int channels = 1,
                           int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    // The path is still returned when the open fails, so the test goes on and later fails on the
    // missing file.
    if (!f) return path(name);
    // Frames are samples divided by channels: 21 samples of 3 channels give 7 frames.
    const sf_count_t count = static_cast<sf_count_t>(frames.size()) / channels;
    EXPECT_EQ(sf_writef_short(f, frames.data(), count), count);
    sf_close(f);
    return path(name);
  }

  std::string read_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  ProgramRun run(const std::string& args) {
    ProgramRun r;
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    // Output goes to two files in the scratch directory and is read back once the program ends;
    // each call overwrites the last call's output.
    const std::string command =
        std::string(EARSHOT_PROGRAM) + " " + args + " >" + out + " 2>" + err;
    int raw = system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::stringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    r.out = o.str();
    r.err = e.str();
    return r;
  }

  static std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    std::string line;
    // Blank lines are skipped; any other line must hold one JSON value, or parse throws.
    while (std::getline(in, line))
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  fs::path dir_;
};

#endif
