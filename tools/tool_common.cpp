#include "tools/tool_common.h"

#include <inttypes.h>
#include <math.h>
#include <sndfile.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "model/model.h"

namespace {

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads the whole stream into `out`, which grows as needed.
bool read_all(std::FILE* f, std::vector<char>* out) {
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  return !std::ferror(f);
}

std::vector<char> read_whole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw ToolError(system_error("cannot open", path));
  std::vector<char> bytes;
  bool ok = read_all(f, &bytes);
  int saved = errno;
  std::fclose(f);
  if (!ok) {
    errno = saved;
    throw ToolError(system_error("cannot read", path));
  }
  return bytes;
}

}  // namespace

AlignedBytes::AlignedBytes(size_t size) : blocks_((size + 15) / 16), size_(size) {}

AlignedBytes read_file_aligned(const std::string& path) {
  std::vector<char> bytes = read_whole(path);
  AlignedBytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string read_text_file(const std::string& path) {
  std::vector<char> bytes = read_whole(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw ToolError(system_error("cannot create", path));
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    errno = saved;
    throw ToolError(system_error("cannot write", path));
  }
}

std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

// Channels are averaged in floating point (where libsndfile scales 16-bit
// PCM to [-1, 1) exactly) and rounded back, so mono 16-bit files come
// through unchanged.
MonoAudio read_audio_mono(const std::string& path) {
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw ToolError(path + ": cannot read audio: " + sf_strerror(nullptr));
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(file, sf_close);
  if (info.channels <= 0 || info.samplerate <= 0)
    throw ToolError(path + ": audio without channels or sample rate");

  MonoAudio audio;
  audio.rate = info.samplerate;
  const size_t channels = static_cast<size_t>(info.channels);
  std::vector<float> chunk(4096 * channels);
  for (;;) {
    sf_count_t frames = sf_readf_float(file, chunk.data(), 4096);
    if (frames <= 0) break;
    for (sf_count_t f = 0; f < frames; ++f) {
      double sum = 0.0;
      for (size_t c = 0; c < channels; ++c) sum += chunk[static_cast<size_t>(f) * channels + c];
      double v = nearbyint(sum / static_cast<double>(channels) * 32768.0);
      if (v > 32767.0) v = 32767.0;
      if (v < -32768.0) v = -32768.0;
      audio.samples.push_back(static_cast<int16_t>(v));
    }
  }
  if (sf_error(file) != SF_ERR_NO_ERROR)
    throw ToolError(path + ": cannot read audio: " + sf_strerror(file));
  return audio;
}

ModelHandle* open_model_diagnosed(const uint8_t* data, size_t size, int32_t sample_rate,
                                  std::string* why) {
  if (size > UINT32_MAX) {
    *why = "too large for a model (over 4 GiB)";
    return nullptr;
  }
  ModelLoadError error;
  std::memset(&error, 0, sizeof(error));
  ModelHandle* handle = model_open_diagnosed(data, static_cast<uint32_t>(size), sample_rate,
                                             nullptr, nullptr, &error);
  if (!handle) {
    std::string where = error.record;
    if (error.field[0]) where += std::string(".") + error.field;
    if (where.empty()) where = "model";
    *why = format("byte %" PRIu32 " in %s: %s", error.offset, where.c_str(),
                  error.reason[0] ? error.reason : "invalid");
  }
  return handle;
}
