// Shared plumbing of the `earshot` command line: how a subcommand family
// registers itself, how it reports failure, and file input/output.
//
// A subcommand family lives in its own tools/<name>_command.cpp and exposes
// one register_<name>_command(CLI::App&) function, listed in earshot.cpp.
// Failures are thrown as ToolError; main() prints "earshot: <message>" on one
// line and exits with the error's status.
#ifndef EARSHOT_TOOLS_TOOL_COMMON_H
#define EARSHOT_TOOLS_TOOL_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

struct ModelHandle;

// Subcommand families (one line each in earshot.cpp's table).
void register_model_command(CLI::App& app);
void register_scan_command(CLI::App& app);  // scan and enroll
void register_host_command(CLI::App& app);
void register_features_command(CLI::App& app);
void register_wyoming_command(CLI::App& app);  // the Wyoming wake-word service
// `earshot model phrase` (tools/phrase_command.cpp), under the model family.
void register_model_phrase_command(CLI::App* model);

// A failure to report to the user: one line naming what failed.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int exit_code = 1)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// Runs `work` on the file at `path`; an exception of a library (not a
// ToolError, which names its file already) becomes a ToolError naming `path`.
template <typename Work>
void naming_file(const std::string& path, Work work) {
  try {
    work();
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError(path + ": " + e.what());
  }
}

// File contents in a 16-byte aligned buffer: model blobs are read in place by
// the loader, which expects the same alignment a downloaded blob would have.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(size_t size);
  uint8_t* data() { return reinterpret_cast<uint8_t*>(blocks_.data()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(blocks_.data()); }
  size_t size() const { return size_; }

 private:
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

// Largest model or speaker-model file the tools read: far beyond any real
// model, and it keeps a wrong path (a device, a huge recording) from being
// read until memory runs out.
constexpr size_t kMaxModelFileBytes = size_t{64} << 20;

// Whole file into an aligned buffer. Throws ToolError naming the path, also
// when the file holds more than `max_size` bytes.
AlignedBytes read_file_aligned(const std::string& path, size_t max_size = kMaxModelFileBytes);

// Whole file as text (at most `max_size` bytes). Throws ToolError naming the path.
std::string read_text_file(const std::string& path, size_t max_size = kMaxModelFileBytes);

// printf-style formatting into a std::string of the size needed.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes (replaces) a file. Throws ToolError naming the path.
void write_file(const std::string& path, const void* data, size_t size);

// Writes a file whole or not at all: a temporary file beside it, then a
// rename over it, so a reader never sees half a file. Throws ToolError
// naming the path.
void write_file_atomic(const std::string& path, const void* data, size_t size);

// Throws ToolError naming the path unless `path` can be written: an existing
// file open for writing, or a new one creatable in its directory. Nothing is
// changed on disk.
void check_writable(const std::string& path);

// Audio of any file libsndfile reads, as 16-bit samples mixed down to mono
// the way the plug-in module mixes a track (earshot_mix_to_mono), at the
// file's own rate and read block by block, so memory does not grow with the
// file's length. The file is opened by descriptor: libsndfile's own path
// handling cuts long paths.
class AudioReader {
 public:
  explicit AudioReader(const std::string& path);  // throws ToolError naming the path
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  int32_t rate() const { return rate_; }
  int32_t channels() const { return channels_; }
  // The next `max` mono samples into `out`, fewer only at the end of the
  // file (0 there). Throws ToolError naming the path when reading fails.
  size_t read(int16_t* out, size_t max);

 private:
  std::string path_;
  void* file_ = nullptr;  // SNDFILE*
  int32_t rate_ = 0;
  int32_t channels_ = 0;
  std::vector<float> frames_;
  std::vector<int16_t> pcm_;
};

// A float sample as 16-bit PCM, rounded: libsndfile scales 16-bit PCM to
// [-1, 1) exactly, so those files come through unchanged. NaN is silence;
// values beyond full scale (infinities too) clamp.
int16_t pcm16_of(float sample);

// A whole file as mono 16-bit samples at its own rate.
struct MonoAudio {
  int32_t rate = 0;
  std::vector<int16_t> samples;
};
MonoAudio read_audio_mono(const std::string& path);

// model_open with a readable reason on failure ("byte 100 in
// LayerRecord.weights: ..."); null when the model is rejected.
ModelHandle* open_model_diagnosed(const uint8_t* data, size_t size, int32_t sample_rate,
                                  std::string* why);

#endif
