// Reading audio files for the tools: any format libsndfile reads, mixed down
// to mono 16-bit at the file's own sample rate.
#ifndef EARSHOT_TOOLS_AUDIO_FILE_H
#define EARSHOT_TOOLS_AUDIO_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

struct Audio {
  int32_t rate = 0;
  std::vector<int16_t> samples;
};

// Throws ToolError naming the path when the file cannot be read.
Audio read_audio(const std::string& path);

#endif
