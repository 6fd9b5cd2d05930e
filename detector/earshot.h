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
 *
 * or let detector_stream do that offering, with a callback per detection:
 *
 *   detector_stream(d, block, count, &r, on_detection, context);  per block
 *   detector_stream(d, NULL, 0, &r, on_detection, context);       at the end
 *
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

/* Marks the library's public functions. A shared build compiles everything
 * else hidden (-fvisibility=hidden), so these are all it exports; a program
 * that links the static library may define EARSHOT_STATIC, and gets plain
 * declarations. */
#ifndef EARSHOT_API
#if !defined(EARSHOT_STATIC) && (defined(__GNUC__) || defined(__clang__))
#define EARSHOT_API __attribute__((visibility("default")))
#else
#define EARSHOT_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version the library was built as: the EARSHOT_VERSION of the header
 * it was compiled with (compare with the macro to catch a header and a
 * library that do not belong together). A static string, never null. */
EARSHOT_API const char* earshot_version(void);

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
  int32_t interval_elapsed;  /* always 0 with models from model_open */
  PhraseResult* phrases;     /* per-phrase results of the last scored window, or null */
  int32_t phrase_count;
  int32_t slot_count;        /* the detector's speaker slots */
  int32_t speaker_slot;      /* matched slot, or -1 (no match, or no comparison) */
  float* speaker_scores;     /* slot_count cosine similarities of the last comparison, or null */
} DetectionResult;

/* Status codes of the speaker slot operations. */
enum {
  EARSHOT_OK = 0,                 /* done */
  EARSHOT_BAD_SLOT = 1,           /* slot < 0 or >= the detector's slot count (or no detector) */
  EARSHOT_REJECTED = 2,           /* speaker-model bytes malformed or made for another model */
  EARSHOT_BUFFER_TOO_SMALL = 3,   /* the buffer cannot hold the speaker-model bytes */
  EARSHOT_MORE_UTTERANCES = 4,    /* folded in; the slot holds 4 or fewer utterances */
  EARSHOT_NO_SPEAKER_NETWORK = 5  /* the model has no speaker stage behind the slots */
};

/* Called by the detector, on the thread that feeds it, with an event number
 * (3 the gate network opened, 2 re-scoring after an opening reached the live
 * window, 1 the gate closed) and the context given to model_open. Only
 * models with a gate network send events. */
typedef void (*EarshotEventCallback)(int32_t event, void* context);

/* Loads a model blob: parses it, verifies its checksum and assembles the
 * runtime model for audio at `sample_rate` Hz. The blob is read in place and
 * must stay alive, unchanged, until model_close (16-byte alignment is best).
 * `event_callback` (may be null) and `callback_context` are handed to every
 * detector built from the model. Returns null when the blob is rejected,
 * with nothing left allocated. */
EARSHOT_API ModelHandle* model_open(const uint8_t* data, uint32_t size, int32_t sample_rate,
                                    void* callback_context, EarshotEventCallback event_callback);

/* Where and why a blob was rejected. The library never prints; tools turn
 * this into a message such as "byte 100 in LayerRecord.weights: ...". */
typedef struct ModelLoadError {
  char record[32];   /* record being read when loading failed, e.g. "LayerRecord" */
  char field[32];    /* its field, e.g. "weights"; may be empty */
  uint32_t offset;   /* byte offset in the blob where loading failed */
  char reason[128];  /* one short sentence, e.g. "checksum mismatch" */
} ModelLoadError;

/* As model_open, and reports why a blob is rejected: when `error` is not
 * null it is cleared first, and on failure holds the first problem found
 * (all zero when the model loads). */
EARSHOT_API ModelHandle* model_open_diagnosed(const uint8_t* data, uint32_t size,
                                              int32_t sample_rate, void* callback_context,
                                              EarshotEventCallback event_callback,
                                              ModelLoadError* error);

/* Releases a model and everything it owns. Null is ignored. Every detector
 * built from it must have been destroyed first. */
EARSHOT_API void model_close(ModelHandle* model);

/* Most bytes one detector may hold; model_open rejects models whose
 * detectors would need more, and detector_create never allocates past it. */
#define EARSHOT_DETECTOR_MEMORY_LIMIT (64u << 20)

/* Builds a detector over a model, with `slot_count` speaker slots (0 when
 * no speaker is enrolled or matched). All of its memory is allocated here.
 * Returns null when the model is null or memory runs out. The detector
 * borrows the model: destroy it first. */
EARSHOT_API HotwordDetector* detector_create(const ModelHandle* model, uint32_t slot_count);

/* Releases a detector and all of its memory. Null is ignored. */
EARSHOT_API void detector_destroy(HotwordDetector* detector);

/* Bytes the detector holds (all of it, allocated by detector_create); 0 for
 * null. */
EARSHOT_API uint32_t detector_memory_size(const HotwordDetector* detector);

/* Scores `count` mono samples. *consumed gets the samples taken: all of
 * them, unless the hotword fired (result->fired 1), where the call stops;
 * samples from *consumed on were not heard and are the caller's to offer
 * again. count 0 (or null samples) scores only windows still pending.
 * With a null `consumed` or `result` nothing is taken. */
EARSHOT_API void detector_process(HotwordDetector* detector, const int16_t* samples,
                                  uint32_t count, uint32_t* consumed, DetectionResult* result);

/* Called by detector_stream at each detection, with the detector's result
 * (valid during the call) and the samples of the current call taken up to
 * the detection point. Return nonzero to go on with the samples after it,
 * 0 to stop there. The callback must not call into the same detector, with
 * one exception: the speaker slot operations (detector_adapt_speaker,
 * detector_get_speaker_model, ...) may be used on it. */
typedef int32_t (*EarshotDetectionCallback)(const DetectionResult* result, uint32_t taken,
                                            void* context);

/* Feeds a block of a stream to the detector: detector_process, and after
 * each detection, when `on_detection` says to go on, the samples after the
 * detection point offered again, until the block is used up. Nothing is
 * skipped and nothing is scored twice. With `on_detection` null the call
 * stops at the first detection (as detector_process does). With no samples
 * (count 0, the end of a stream) the windows the front end still holds are
 * scored, again while they give detections the callback goes on with.
 *
 * Returns the samples taken: `count`, or fewer when the call stopped at a
 * detection (the rest is the caller's to offer again) or the detector is
 * null. *result (may be null) holds the result of the last detector call
 * (`fired` 1 when that call ended at a detection). */
EARSHOT_API uint32_t detector_stream(HotwordDetector* detector, const int16_t* samples,
                                     uint32_t count, DetectionResult* result,
                                     EarshotDetectionCallback on_detection, void* context);

/* Mixes `frames` frames of `channels` interleaved channels down to the one
 * channel a detector hears: each mono sample is the sum of its frame's
 * samples divided by `channels`, truncated toward zero (integer arithmetic,
 * like all of the detector's input path). `mono` receives `frames` samples
 * and may be `interleaved` itself. Nothing is written when `channels` is 0. */
EARSHOT_API void earshot_mix_to_mono(const int16_t* interleaved, uint32_t frames,
                                     uint32_t channels, int16_t* mono);

/* Speaker slots. Every operation checks the slot first (EARSHOT_BAD_SLOT),
 * then that the model has a speaker stage (EARSHOT_NO_SPEAKER_NETWORK). */

/* Enrolls the most recent detection's voice into `slot`: folds the speaker
 * embedding pooled over that detection into the slot (nothing is folded
 * when no detection has reached the speaker stage yet). *progress (when not
 * null) gets 1 - 1/(u + 1) for the slot's u utterances afterwards: 0.5 after
 * the first, 0.8333 after the fifth. Returns EARSHOT_MORE_UTTERANCES while
 * the slot holds 4 or fewer utterances, EARSHOT_OK from the fifth on (the
 * slot is then ready for matching), or EARSHOT_BAD_SLOT /
 * EARSHOT_NO_SPEAKER_NETWORK with nothing changed. */
EARSHOT_API int32_t detector_adapt_speaker(HotwordDetector* detector, int32_t slot,
                                           float* progress);

/* Writes the slot's speaker-model bytes (detector_speaker_model_size of
 * them) into buffer[0..size). Returns EARSHOT_OK when they were written,
 * EARSHOT_BUFFER_TOO_SMALL when `size` is too small or the buffer null (the
 * buffer may then hold part of them), EARSHOT_BAD_SLOT or
 * EARSHOT_NO_SPEAKER_NETWORK. */
EARSHOT_API int32_t detector_get_speaker_model(HotwordDetector* detector, int32_t slot,
                                               uint8_t* buffer, uint32_t size);

/* Loads speaker-model bytes (from detector_get_speaker_model of a detector
 * of the same model) into the slot; the bytes are not kept. Returns
 * EARSHOT_OK, EARSHOT_REJECTED when they are malformed or made for another
 * model (the slot is unchanged), EARSHOT_BAD_SLOT or
 * EARSHOT_NO_SPEAKER_NETWORK. */
EARSHOT_API int32_t detector_set_speaker_model(HotwordDetector* detector, int32_t slot,
                                               const uint8_t* bytes, uint32_t size);

/* Clears the slot: no utterances, an empty voice. Returns EARSHOT_OK,
 * EARSHOT_BAD_SLOT or EARSHOT_NO_SPEAKER_NETWORK. */
EARSHOT_API int32_t detector_reset_speaker(HotwordDetector* detector, int32_t slot);

/* Size in bytes of one slot's speaker model for detectors of this model
 * (asked of the model, not a detector); 0 when the model has no speaker
 * network or is null. */
EARSHOT_API uint32_t detector_speaker_model_size(const ModelHandle* model);

#ifdef __cplusplus
}
#endif

#endif
