/* A program of another project using the installed Earshot package: opens a
 * model, builds a detector, streams a second of silence through it and
 * checks that the library is the one its header describes. */
#include <earshot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int32_t count_detection(const DetectionResult* result, uint32_t taken, void* count) {
  (void)result;
  (void)taken;
  ++*(int*)count;
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer MODEL\n");
    return 2;
  }
  if (strcmp(earshot_version(), EARSHOT_VERSION) != 0) {
    fprintf(stderr, "consumer: library %s, header %s\n", earshot_version(), EARSHOT_VERSION);
    return 1;
  }
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  static uint8_t bytes[1 << 16] __attribute__((aligned(16)));
  const size_t size = fread(bytes, 1, sizeof bytes, f);
  fclose(f);

  /* A blob cut short is refused, with the reason. */
  ModelLoadError error;
  if (model_open_diagnosed(bytes, (uint32_t)size / 2, 16000, NULL, NULL, &error) ||
      error.reason[0] == 0) {
    fprintf(stderr, "consumer: a cut model was not refused with a reason\n");
    return 1;
  }
  ModelHandle* model = model_open_diagnosed(bytes, (uint32_t)size, 16000, NULL, NULL, &error);
  if (!model) {
    fprintf(stderr, "consumer: model rejected: byte %u in %s: %s\n", error.offset, error.record,
            error.reason);
    return 1;
  }
  HotwordDetector* detector = detector_create(model, 1);
  if (!detector) return 1;
  /* A second of silence in 100 ms blocks, then the end of the stream. */
  static int16_t silence[16000];
  uint32_t used = 0;
  int detections = 0;
  for (uint32_t next = 0; next < 16000; next += 1600)
    used += detector_stream(detector, silence + next, 1600, NULL, count_detection, &detections);
  detector_stream(detector, NULL, 0, NULL, count_detection, &detections);
  printf("earshot %s (%d.%d.%d): %u samples taken, fired %d, detector of %u bytes\n",
         earshot_version(), EARSHOT_VERSION_MAJOR, EARSHOT_VERSION_MINOR, EARSHOT_VERSION_PATCH,
         used, detections, detector_memory_size(detector));
  detector_destroy(detector);
  model_close(model);
  return 0;
}
