// The detector alone on an audio file, natively: the counterpart of the
// browser benchmark page (web/bench/), on the same code.
//   stream_file MODEL AUDIO.wav   ->  "seconds audio_seconds firings"
#include <sndfile.h>
#include <stdio.h>

#include <vector>

#include "stream_speed.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: stream_file MODEL AUDIO.wav\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    fprintf(stderr, "stream_file: cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> model;
  for (int c; (c = fgetc(f)) != EOF;) model.push_back(static_cast<uint8_t>(c));
  fclose(f);
  // The loader reads weights in place: 16-byte alignment, as a download has.
  std::vector<uint64_t> aligned((model.size() + 15) / 8 + 2);
  uint8_t* blob = reinterpret_cast<uint8_t*>(aligned.data());
  if (reinterpret_cast<uintptr_t>(blob) % 16) blob += 8;
  std::copy(model.begin(), model.end(), blob);
  SF_INFO info{};
  SNDFILE* wav = sf_open(argv[2], SFM_READ, &info);
  if (!wav || info.channels != 1) {
    fprintf(stderr, "stream_file: %s: need a mono audio file\n", argv[2]);
    return 1;
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  sf_readf_short(wav, samples.data(), info.frames);
  sf_close(wav);
  uint32_t firings = 0;
  double seconds = earshot_stream_seconds(blob, static_cast<uint32_t>(model.size()), info.samplerate,
                                          samples.data(), static_cast<uint32_t>(samples.size()),
                                          &firings);
  if (seconds < 0) {
    fprintf(stderr, "stream_file: %s: model rejected\n", argv[1]);
    return 1;
  }
  printf("%.4f %.1f %u\n", seconds, static_cast<double>(samples.size()) / info.samplerate, firings);
  return 0;
}
