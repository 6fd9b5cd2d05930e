/* Earshot detector library: the public interface.
 *
 * Open a model from its bytes, build a detector over it, feed 16-bit mono PCM
 * at the sample rate the model was opened with, and read detections back.
 * A detector can also enroll speakers into slots and restrict detection to an
 * enrolled speaker.
 *
 *   ModelHandle* m = model_open(bytes, size, 16000, NULL, NULL);
 *   HotwordDetector* d = detector_create(m, 0);
 *   uint32_t used; DetectionResult r;
 *   detector_process(d, samples, count, &used, &r);
 *   if (r.fired) ...   samples from `used` on were not consumed: offer them again
 *   detector_destroy(d);
 *   model_close(m);
 *
 * The model bytes must stay alive, unchanged, until the model is released; a
 * detector must be destroyed before its model. Pointers inside a
 * DetectionResult stay valid until the next call on the same detector.
 * Nothing here allocates while audio is processed, and nothing is thread-safe:
 * use one detector from one thread at a time.
 */
#ifndef EARSHOT_DETECTOR_EARSHOT_H
#define EARSHOT_DETECTOR_EARSHOT_H

#include <stdint.h>

/* Version of the library and of this header. */
#define EARSHOT_VERSION_MAJOR 1
#define EARSHOT_VERSION_MINOR 1
#define EARSHOT_VERSION_PATCH 0
#define EARSHOT_VERSION "1.1.0"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ModelHandle ModelHandle;
typedef struct HotwordDetector HotwordDetector;

/* Step index of each position of a phrase's chain. */
typedef struct ChainTrace {
  int32_t count;
  int64_t* steps;
} ChainTrace;

/* Latest result of one phrase. Times are milliseconds since the detector
 * started. */
typedef struct PhraseResult {
  int32_t fired;
  int32_t score_q15;  /* 0 .. 32768 */
  int64_t start_ms;
  int64_t end_ms;
  ChainTrace* chain;
} PhraseResult;

typedef struct DetectionResult {
  int32_t version;           /* always 1 */
  int32_t fired;             /* 1: the hotword was detected; the call stopped there */
  int32_t interval_elapsed;
  PhraseResult* phrases;     /* per-phrase results of the last scored window, or null */
  int32_t phrase_count;
  int32_t slot_count;
  int32_t speaker_slot;      /* matched slot, or -1 */
  float* speaker_scores;     /* slot_count similarities, or null */
} DetectionResult;

/* Status codes of the slot operations. */
enum {
  EARSHOT_OK = 0,
  EARSHOT_BAD_SLOT = 1,
  EARSHOT_REJECTED = 2,
  EARSHOT_BUFFER_TOO_SMALL = 3,
  EARSHOT_MORE_UTTERANCES = 4,
  EARSHOT_NO_SPEAKER_NETWORK = 5
};

typedef void (*EarshotEventCallback)(int32_t event, void* context);

/* Loads a model blob (kept alive by the caller). Null when it is rejected. */
ModelHandle* model_open(const uint8_t* data, uint32_t size, int32_t sample_rate,
                        void* callback_context, EarshotEventCallback event_callback);
void model_close(ModelHandle* model);

/* Most bytes one detector may hold; model_open rejects models whose
 * detectors would need more, and detector_create never allocates past it. */
#define EARSHOT_DETECTOR_MEMORY_LIMIT (64u << 20)

HotwordDetector* detector_create(const ModelHandle* model, uint32_t slot_count);
void detector_destroy(HotwordDetector* detector);
/* Bytes the detector holds (all of it, allocated by detector_create). */
uint32_t detector_memory_size(const HotwordDetector* detector);
void detector_process(HotwordDetector* detector, const int16_t* samples, uint32_t count,
                      uint32_t* consumed, DetectionResult* result);

int32_t detector_adapt_speaker(HotwordDetector* detector, int32_t slot, float* progress);
int32_t detector_get_speaker_model(HotwordDetector* detector, int32_t slot, uint8_t* buffer,
                                   uint32_t size);
int32_t detector_set_speaker_model(HotwordDetector* detector, int32_t slot, const uint8_t* bytes,
                                   uint32_t size);
int32_t detector_reset_speaker(HotwordDetector* detector, int32_t slot);
uint32_t detector_speaker_model_size(const ModelHandle* model);

#ifdef __cplusplus
}
#endif

#endif
