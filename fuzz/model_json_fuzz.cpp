// The JSON form of models: text chosen by the fuzzer is read and built; a
// blob that builds is parsed back as the loader parses it, dumped, and built
// again, which must give the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "detector/earshot.h"
#include "fuzz/fuzz_input.h"
#include "model/model.h"
#include "tools/model_io/model_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ModelJson json;
  std::string error;
  if (!model_json_read(text, &json, &error)) return 0;
  std::vector<uint8_t> first;
  if (!model_json_build(json, false, &first, &error)) return 0;

  fuzz::AlignedCopy blob(first.data(), first.size());
  const uint32_t blob_size = static_cast<uint32_t>(blob.size);
  model_close(model_open(blob.data, blob_size, 16000, nullptr, nullptr));

  Arena arena;
  if (!arena_init(&arena)) return 0;
  ModelFile file;
  uint32_t end = 0;
  ModelLoadError load_error;
  memset(&load_error, 0, sizeof load_error);
  const int32_t checksum = model_parse_checked(blob.data, blob_size, &file, &end, &arena, &load_error);
  if (checksum == MODEL_CHECKSUM_REJECTED) {
    // What the writer wrote, its own parser must read; only a trailer length
    // with no trailer behind it, or free trailer bytes that the length makes
    // checksum text, are written as asked and refused on reading.
    if (strcmp(load_error.field, "trailer") != 0) __builtin_trap();
    arena_release(&arena);
    return 0;
  }
  const std::string dumped =
      model_json_format(model_json_dump(file, checksum == MODEL_CHECKSUM_VERIFIED));
  arena_release(&arena);
  ModelJson again;
  if (!model_json_read(dumped, &again, &error)) __builtin_trap();
  std::vector<uint8_t> second;
  if (!model_json_build(again, false, &second, &error)) __builtin_trap();
  if (second != first) __builtin_trap();
  return 0;
}
