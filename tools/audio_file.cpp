#include "tools/audio_file.h"

#include <math.h>
#include <sndfile.h>
#include <string.h>

#include <memory>

#include "tools/tool_common.h"

// Mono 16-bit samples of any file libsndfile reads: channels are averaged
// in floating point (where libsndfile scales 16-bit PCM to [-1, 1) exactly)
// and rounded back, so mono 16-bit files come through unchanged.
Audio read_audio(const std::string& path) {
  SF_INFO info;
  memset(&info, 0, sizeof(info));
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw ToolError(path + ": cannot read audio: " + sf_strerror(nullptr));
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(file, sf_close);
  if (info.channels <= 0 || info.samplerate <= 0)
    throw ToolError(path + ": audio without channels or sample rate");

  Audio audio;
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
