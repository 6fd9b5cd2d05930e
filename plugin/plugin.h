// The plug-in module: its one global state record and the operations its
// files share.
//
// The module is driven entirely by its host: entry points and instance
// callbacks (module.cpp), messages from the page (messages.cpp), buffers from
// a media-stream audio track (capture.cpp), file work on worker threads
// (persistence.cpp) and the model download (url_fetch.cpp). Everything here
// runs on the host's main thread, except the bodies of the two worker
// threads, which touch only the records handed to them.
//
// The module talks to its host only through the tables of platform/ppapi/,
// the C library's file calls below "/persistent" and POSIX threads, so it
// builds unchanged for every host.
#ifndef EARSHOT_PLUGIN_PLUGIN_H
#define EARSHOT_PLUGIN_PLUGIN_H

#include <stdint.h>

#include "detector/earshot.h"
#include "platform/ppapi/ppb.h"
#include "platform/ppapi/ppp.h"

// Kind of a listening run.
enum ListenMode : uint32_t {
  enroll_first = 0,  // "b": a new enrollment, utterance 0
  enroll_next = 1,   // "a": the next utterance of the enrollment
  detect = 2         // "r", and the run started after a model arrives
};

// Bytes owned by whoever holds the record. `bytes` is null when empty.
struct ByteBlock {
  uint8_t* bytes;
  uint32_t size;
};

// Enrollment recordings captured so far: three slots of 16-bit PCM, all in
// one format. The tables are made when slot 0 is captured.
struct UtteranceSet {
  uint32_t channels;
  uint32_t bytes_per_sample;
  uint32_t sample_rate;
  uint8_t** buffers;  // 3 owned buffers (null = empty slot)
  uint32_t* sizes;    // 3 byte counts
};

enum { kUtteranceSlots = 3 };

// Recent audio of a run: a ring of whole frames (one sample per channel).
// An all-zero ring is not set up; a ring with a format but capacity 0 keeps
// nothing (enrollment without "l").
struct SampleRing {
  uint32_t channels;
  uint32_t bytes_per_sample;
  uint32_t sample_rate;
  uint32_t capacity;        // frames
  uint32_t start;           // oldest frame held
  uint32_t count;           // frames held
  uint32_t capacity_bytes;
  uint8_t* data;
};

// A save handed to a worker thread by "f": a private copy of the speaker
// model and the recordings moved out of the state. Jobs wait in a queue on
// the main thread so that only one writes the files at a time.
struct SaveJob {
  ByteBlock* speaker_model;
  UtteranceSet* utterance_set;
  const PPB_MessageLoop_1_0* message_loop;  // for the hand-back
  SaveJob* next;  // queue link, main thread only
};

// Interface tables the module fetched from its host.
struct PluginInterfaces {
  PPB_GetInterface get_browser_interface;
  const PPB_Var_1_2* var;
  const PPB_MediaStreamAudioTrack_0_1* media_stream_audio_track;
  const PPB_AudioBuffer_0_1* audio_buffer_if;
  const PPB_Messaging_1_2* messaging;
  const PPB_VarArrayBuffer_1_0* var_array_buffer;
  const PPB_MessageLoop_1_0* message_loop;
  const PPB_VarDictionary_1_0* var_dictionary;
};

struct PluginState {
  PP_Instance instance;
  ByteBlock model_blob;          // the downloaded model, 16-byte aligned
  HotwordDetector* detector;     // current run's detector, null between runs
  ModelHandle* model;            // built from model_blob for the current run
  SampleRing ring;
  bool have_speaker_model;
  ByteBlock speaker_blob;        // speaker-model byte image
  UtteranceSet utterance_set;
  uint32_t utterance_index;
  int32_t sample_rate_hz;
  bool download_requested;
  uint32_t timeout_seconds;
  uint32_t capture_seconds;
  PP_Resource track;
  PP_Resource audio_buffer;
  // The track the buffer being handled came from: the page may have handed
  // over another one since that buffer was asked for.
  PP_Resource buffer_track;
  bool stopped;
  double start_time;
  bool trailing;
  uint32_t trailing_samples;
  ListenMode mode;

  // What the current detector was built for: its run mode, the channel
  // count of the track, and whether it took the held speaker model (only
  // then are other voices' detections ignored).
  ListenMode detector_mode;
  uint32_t run_channels;
  bool speaker_filter;
  // Mono mix of a multi-channel buffer, made when the run is set up.
  int16_t* mono;
  uint32_t mono_frames;
  // Save jobs of "f": one runs, the rest wait in order.
  bool save_running;
  SaveJob* save_queue;

  PluginInterfaces ifs;
};

extern PluginState plugin_state;

// --- Shared operations (module.cpp) ----------------------------------------

// A string var of `text`, or the undefined var without PPB_Var.
PP_Var make_string_var(const char* text);
// Posts a status word to the page (nothing without PPB_Messaging).
void post_status(const char* text);
// Ends the current run: sets `stopped`, releases detector, model and ring,
// posts "stopped".
void stop_listening();
// Releases detector, then model, then the ring; the blobs stay.
void release_detector();
// Drops the held speaker model and every captured recording.
void clear_speaker_data();
// Releases everything the instance holds.
void release_instance();
// Opens the model and builds a detector with `slots` speaker slots; on
// failure nothing stays built.
bool load_detector(uint32_t slots);
// Seconds on the monotonic clock.
double monotonic_seconds();

// --- Message protocol (messages.cpp) ---------------------------------------

void plugin_handle_message(PP_Instance instance, PP_Var message);
void start_listening(ListenMode mode);
// A number as the C library's atoi reads it (white space, sign, digits),
// from `length` bytes that need not be terminated; the low 32 bits of the
// value, so every host reads the same number.
int32_t parse_command_number(const char* text, uint32_t length);

// --- Capture pump (capture.cpp, sample_ring.cpp) ---------------------------

void on_audio_buffer(void* user_data, int32_t result);
bool capture_utterance();
// Before "hotword" from a model of several phrases: {"phrase": N}, the
// index of the phrase that fired. Nothing for a one-phrase model, whose
// pages know what was heard.
void post_phrase_dictionary(const DetectionResult& result);
// Gets the next buffer for the current run; completions that do not wait
// run at once.
void request_next_buffer();

bool ring_init(SampleRing* ring, uint32_t channels, uint32_t bytes_per_sample,
               uint32_t sample_rate, double seconds);
void ring_write(SampleRing* ring, const uint8_t* frames, uint32_t frame_count);
void ring_read(const SampleRing* ring, uint8_t* destination, uint32_t* frame_count);
void ring_free(SampleRing* ring);
bool ring_is_set_up(const SampleRing* ring);

// --- Persistence (persistence.cpp) -----------------------------------------

extern const char kSpeakerModelPath[];
extern const char kUtterancePrefix[];
extern const char kUtteranceSuffix[];

void free_utterance_set(UtteranceSet* set);
// Queues a save of the held speaker model and the captured recordings (the
// "f" command after its stop).
void save_enrollment();
// Starts the speaker-model lookup that follows a download.
void start_speaker_model_read();
// Frees save jobs that never started.
void drop_queued_saves();

// --- Model download (url_fetch.cpp) ----------------------------------------

typedef void (*UrlFetchDone)(ByteBlock* destination);

// Fetches the four interfaces the downloader uses.
void url_fetch_init(PPB_GetInterface get_interface);
// Starts a GET of `url` (not terminated); `on_done(destination)` runs once
// at the end, with the whole body in `destination` (aligned to `alignment`)
// or with `destination` untouched when the download failed.
void url_fetch(PP_Instance instance, const char* url, uint32_t url_length, UrlFetchDone on_done,
               uint32_t alignment, ByteBlock* destination);
void on_model_downloaded(ByteBlock* destination);
// Ends every download still running: releases its loader and request and
// frees what it received; its `on_done` never runs.
void url_fetch_cancel_all();
// Drops one resource reference (through the downloader's PPB_Core).
void release_resource(PP_Resource resource);

#endif
