/* A program of another project using the installed Earshot package: opens a
 * model, builds a detector, feeds it a second of silence. */
#include <earshot.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer MODEL\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  static uint8_t bytes[1 << 16] __attribute__((aligned(16)));
  const size_t size = fread(bytes, 1, sizeof bytes, f);
  fclose(f);

  ModelHandle* model = model_open(bytes, (uint32_t)size, 16000, NULL, NULL);
  if (!model) {
    fprintf(stderr, "consumer: model rejected\n");
    return 1;
  }
  HotwordDetector* detector = detector_create(model, 1);
  if (!detector) return 1;
  static int16_t silence[16000];
  uint32_t used = 0;
  DetectionResult result;
  detector_process(detector, silence, 16000, &used, &result);
  printf("earshot %s (%d.%d.%d): %u samples taken, fired %d, detector of %u bytes\n",
         EARSHOT_VERSION, EARSHOT_VERSION_MAJOR, EARSHOT_VERSION_MINOR, EARSHOT_VERSION_PATCH,
         used, result.fired, detector_memory_size(detector));
  detector_destroy(detector);
  model_close(model);
  return 0;
}
