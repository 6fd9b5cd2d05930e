/*
 * Shared helpers for the tools. Files are read whole under a size cap, and models are copied into
 * storage rounded up to 16-byte blocks. Files are written either directly or through a temporary
 * file and a rename. The file also checks that a path is writable, formats text printf-style,
 * reads audio with libsndfile block by block as 16-bit PCM mixed to mono by the detector library,
 * and opens a model with a readable reason for any refusal.
 */
#include "tools/tool_common.h"

#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "detector/earshot.h"
#include "model/model.h"

namespace {

// errno is read here, so the message must be built right after the failing call, before anything
// else can change errno.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads the whole stream, refusing more than `max_size` bytes.
std::vector<char> read_whole(const std::string& path, size_t max_size) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw ToolError(system_error("cannot open", path));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, std::fclose);
  std::vector<char> bytes;
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    // Written as a subtraction because bytes.size() never exceeds max_size, so the right side
    // cannot wrap; adding n to the size could overflow.
    if (n > max_size - bytes.size())
      throw ToolError(format("%s: larger than %zu MiB, which no model comes near; not read",
                             path.c_str(), max_size >> 20));
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (std::ferror(f)) throw ToolError(system_error("cannot read", path));
  return bytes;
}

}  // namespace

// Rounds up to whole 16-byte blocks: size 17 gives (17+15)/16 = 2 blocks, and size 0 gives none.
AlignedBytes::AlignedBytes(size_t size) : blocks_((size + 15) / 16), size_(size) {}

AlignedBytes read_file_aligned(const std::string& path, size_t max_size) {
  std::vector<char> bytes = read_whole(path, max_size);
  AlignedBytes out(bytes.size());
  // An empty file copies nothing, so data() of an empty buffer is never handed to memcpy.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string read_text_file(const std::string& path, size_t max_size) {
  std::vector<char> bytes = read_whole(path, max_size);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw ToolError(system_error("cannot create", path));
  // Size 0 still creates or truncates the file. errno is saved before fclose so that the first
  // failure is the one reported.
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

void write_file_atomic(const std::string& path, const void* data, size_t size) {
  // The temporary file sits beside the target, so rename replaces it in one step: a reader sees
  // the old file or the new one, never part of either.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) throw ToolError(system_error("cannot create", path));
  const uint8_t* at = static_cast<const uint8_t*>(data);
  size_t left = size;
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, at, left);
    // A write cut short by a signal is retried; a return of 0 counts as failure, so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      at += n;
      left -= static_cast<size_t>(n);
    }
  }
  int saved = errno;
  // mkstemp makes the file private; a model is as readable as any file written.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (ok && ::fchmod(fd, 0666 & ~mask) != 0) {
    ok = false;
    saved = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // The target is replaced only after every byte is written, the mode is set and close has
  // succeeded; otherwise the temporary file is removed.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
    throw ToolError(system_error("cannot write", path));
  }
}

void check_writable(const std::string& path) {
  // O_EXCL creates the file only if it is absent, so an existing file is never touched by this
  // probe.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {  // did not exist: it can be created; leave nothing behind
    ::close(fd);
    ::unlink(path.c_str());
    return;
  }
  // An existing file is opened for writing without O_TRUNC, so its contents survive the check.
  if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY);  // no truncation
  if (fd < 0) throw ToolError(system_error("cannot create", path));
  ::close(fd);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  // The first call only measures, and it consumes args, so the second call uses the copy. A
  // negative or zero length yields an empty string.
  const int n = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // One more byte for the terminating NUL that vsnprintf writes; it is trimmed afterwards.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

int16_t pcm16_of(float sample) {
  if (std::isnan(sample)) return 0;
  // Full scale maps to 32768: 1.0 becomes 32768 and is clamped to 32767, while -1.0 stays -32768.
  double v = nearbyint(static_cast<double>(sample) * 32768.0);
  if (v > 32767.0) v = 32767.0;
  if (v < -32768.0) v = -32768.0;
  return static_cast<int16_t>(v);
}

AudioReader::AudioReader(const std::string& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(path + ": cannot read audio: " + std::strerror(errno));
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd, also on failure
  if (!file) throw ToolError(path + ": cannot read audio: " + sf_strerror(nullptr));
  file_ = file;
  // A positive rate and channel count are required later: block sizes are derived from the rate,
  // and buffers are sized by channels.
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    file_ = nullptr;
    throw ToolError(path + ": audio without channels or sample rate");
  }
  rate_ = info.samplerate;
  channels_ = info.channels;
}

AudioReader::~AudioReader() {
  if (file_) sf_close(static_cast<SNDFILE*>(file_));
}

size_t AudioReader::read(int16_t* out, size_t max) {
  SNDFILE* file = static_cast<SNDFILE*>(file_);
  const size_t channels = static_cast<size_t>(channels_);
  constexpr size_t kChunk = 4096;  // frames converted at a time
  // The buffers only grow, to kChunk frames of all channels, so later reads reuse them.
  if (frames_.size() < kChunk * channels) {
    frames_.resize(kChunk * channels);
    pcm_.resize(kChunk * channels);
  }
  size_t done = 0;
  while (done < max) {
    // max counts frames, because each frame becomes one mono sample in out.
    const size_t want = std::min(max - done, kChunk);
    const sf_count_t got = sf_readf_float(file, frames_.data(), static_cast<sf_count_t>(want));
    // A count of 0 means end of file unless sf_error reports a failure.
    if (got <= 0) {
      if (sf_error(file) != SF_ERR_NO_ERROR)
        throw ToolError(path_ + ": cannot read audio: " + sf_strerror(file));
      break;
    }
    // Each channel as the 16-bit PCM a live track delivers, then the
    // detector library's own mix: a file and a track of the same audio are
    // heard alike.
    const size_t values = static_cast<size_t>(got) * channels;
    for (size_t i = 0; i < values; ++i) pcm_[i] = pcm16_of(frames_[i]);
    earshot_mix_to_mono(pcm_.data(), static_cast<uint32_t>(got), static_cast<uint32_t>(channels),
                        out + done);
    done += static_cast<size_t>(got);
  }
  // Returns fewer than max only at the end of the file, and 0 once nothing is left.
  return done;
}

MonoAudio read_audio_mono(const std::string& path) {
  AudioReader reader(path);
  MonoAudio audio;
  audio.rate = reader.rate();
  int16_t block[4096];
  while (size_t n = reader.read(block, 4096)) audio.samples.insert(audio.samples.end(), block, block + n);
  return audio;
}

ModelHandle* open_model_diagnosed(const uint8_t* data, size_t size, int32_t sample_rate,
                                  std::string* why) {
  // The model loader takes a 32-bit size.
  if (size > UINT32_MAX) {
    *why = "too large for a model (over 4 GiB)";
    return nullptr;
  }
  ModelLoadError error;
  std::memset(&error, 0, sizeof(error));
  ModelHandle* handle = model_open_diagnosed(data, static_cast<uint32_t>(size), sample_rate,
                                             nullptr, nullptr, &error);
  if (!handle) {
    // The error struct is zeroed first, so a loader that fills in no record or field still yields
    // "model".
    std::string where = error.record;
    if (error.field[0]) where += std::string(".") + error.field;
    if (where.empty()) where = "model";
    *why = format("byte %" PRIu32 " in %s: %s", error.offset, where.c_str(),
                  error.reason[0] ? error.reason : "invalid");
  }
  return handle;
}
