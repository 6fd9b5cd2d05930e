// Writes the representative model and ten minutes of audio (bench_inputs.h)
// as files, for measuring the command-line tools on them:
//   write_bench_inputs DIR   ->  DIR/representative.model, DIR/ten_minutes.wav
#include <sndfile.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bench_inputs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: write_bench_inputs DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  TestModelSpec spec = bench_inputs::representative(false);
  // A listening page hears the phrase now and then, not every second.
  spec.phrases = {TestPhrase{0.99999f, {3}}};
  spec.checksum = true;
  std::vector<uint8_t> blob = build_test_model(spec);
  FILE* f = fopen((dir + "/representative.model").c_str(), "wb");
  if (!f || fwrite(blob.data(), 1, blob.size(), f) != blob.size() || fclose(f) != 0) {
    fprintf(stderr, "write_bench_inputs: cannot write %s/representative.model\n", dir.c_str());
    return 1;
  }
  const std::vector<int16_t>& audio = bench_inputs::ten_minutes();
  SF_INFO info{};
  info.samplerate = bench_inputs::kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* wav = sf_open((dir + "/ten_minutes.wav").c_str(), SFM_WRITE, &info);
  if (!wav || sf_writef_short(wav, audio.data(), static_cast<sf_count_t>(audio.size())) !=
                  static_cast<sf_count_t>(audio.size())) {
    fprintf(stderr, "write_bench_inputs: cannot write %s/ten_minutes.wav\n", dir.c_str());
    return 1;
  }
  sf_close(wav);
  return 0;
}
