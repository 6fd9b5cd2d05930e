// The enrolled speaker across page loads: the speaker model and the three
// recordings in "/persistent", written and read on worker threads that hand
// their results back through the main thread's message loop.
//
// A save writes every file under a temporary name and renames the set into
// place only when all of it was written, so a failed save leaves the
// previous enrollment whole. Temporaries get a fresh name each and are
// created exclusively ("wx"), so nothing already at that name (a file of
// another save, a planted link) is opened or followed. The whole save, from
// the first temporary to the last rename, holds an exclusive lock on the
// storage directory: another module on the same storage (a second host, a
// second tab) waits for it, and a set is never mixed from two saves.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "plugin/plugin.h"

const char kSpeakerModelPath[] = "/persistent/speaker_model.data";
const char kUtterancePrefix[] = "/persistent/utterance-";
const char kUtteranceSuffix[] = ".raw";

namespace {

const char kStorageDir[] = "/persistent";

// Room for the longest name: prefix, one digit, suffix and a temporary
// suffix of ".tmp-" and three numbers.
enum { kNameLength = sizeof(kSpeakerModelPath) + 80 };

void speaker_model_name(char* out) { snprintf(out, kNameLength, "%s", kSpeakerModelPath); }

void utterance_name(char* out, int n) {
  snprintf(out, kNameLength, "%s%d%s", kUtterancePrefix, n, kUtteranceSuffix);
}

// A name for a temporary of `final_name` that no save has used: the
// process, a count of this process's temporaries and the clock. Creating it
// exclusively is what guarantees it is ours; the name only makes a clash
// unlikely.
void temporary_name(char* out, const char* final_name) {
  static uint32_t counter = 0;  // save threads run one at a time
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &now);
  snprintf(out, kNameLength, "%s.tmp-%ld-%u-%ld", final_name, static_cast<long>(getpid()), ++counter,
           static_cast<long>(now.tv_nsec));
}

struct Piece {
  const void* bytes;
  size_t size;
};

// Writes one new temporary of `final_name` whole and puts its name in
// `path`; on any failure the partial file is removed. A name that exists
// already is never opened: another is tried.
bool write_temporary(const char* final_name, char* path, const Piece* pieces, int count) {
  FILE* f = nullptr;
  for (int attempt = 0; attempt < 8 && !f; ++attempt) {
    temporary_name(path, final_name);
    f = fopen(path, "wx");
    if (!f && errno != EEXIST) return false;
  }
  if (!f) return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i)
    ok = pieces[i].size == 0 || fwrite(pieces[i].bytes, 1, pieces[i].size, f) == pieces[i].size;
  if (fclose(f) != 0) ok = false;
  if (!ok) remove(path);
  return ok;
}

void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

void free_job(SaveJob* job) {
  if (job->speaker_model) free(job->speaker_model->bytes);
  free(job->speaker_model);
  if (job->utterance_set) free_utterance_set(job->utterance_set);
  free(job->utterance_set);
  free(job);
}

// Writes the files of one job; true when every one is in place.
bool write_files(const SaveJob* job) {
  char temporary[1 + kUtteranceSlots][kNameLength], final_name[kNameLength];
  const ByteBlock* model = job->speaker_model;
  const UtteranceSet* set = job->utterance_set;
  // Without captured recordings (say, right after a stored model was
  // adopted) the speaker model is saved alone and the recordings on disk
  // stay as they were.
  bool with_recordings = set && set->buffers && set->sizes;

  speaker_model_name(final_name);
  Piece model_piece = {model->bytes, model->size};
  bool ok = write_temporary(final_name, temporary[0], &model_piece, 1);
  int written = ok ? 1 : 0;
  for (int n = 0; ok && with_recordings && n < kUtteranceSlots; ++n) {
    uint8_t header[16];
    put_u32(header, set->channels);
    put_u32(header + 4, set->bytes_per_sample);
    put_u32(header + 8, set->sample_rate);
    uint32_t size = set->buffers[n] ? set->sizes[n] : 0;
    put_u32(header + 12, size);
    Piece pieces[2] = {{header, sizeof(header)}, {set->buffers[n], size}};
    utterance_name(final_name, n);
    ok = write_temporary(final_name, temporary[1 + n], pieces, 2);
    if (ok) ++written;
  }
  // The recordings go into place first and the speaker model last, so a
  // model on disk never speaks for recordings that did not make it.
  for (int i = 1; ok && i < written; ++i) {
    utterance_name(final_name, i - 1);
    ok = rename(temporary[i], final_name) == 0;
    if (ok) temporary[i][0] = '\0';
  }
  if (ok) {
    speaker_model_name(final_name);
    ok = rename(temporary[0], final_name) == 0;
    if (ok) temporary[0][0] = '\0';
  }
  for (int i = 0; i < written; ++i)
    if (temporary[i][0]) remove(temporary[i]);
  return ok;
}

// The save under the storage directory's lock. Without the lock (no
// storage, or a file layer that cannot lock) nothing is written.
bool write_enrollment(const SaveJob* job) {
  FILE* directory = fopen(kStorageDir, "r");
  if (!directory) return false;
  bool ok = false;
  int rc;
  do rc = flock(fileno(directory), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    ok = write_files(job);
    flock(fileno(directory), LOCK_UN);
  }
  fclose(directory);
  return ok;
}

void on_speaker_data_saved(void*, int32_t result);
void on_speaker_data_save_failed(void*, int32_t result);

void* save_speaker_data(void* argument) {
  SaveJob* job = static_cast<SaveJob*>(argument);
  const PPB_MessageLoop_1_0* loop = job->message_loop;
  bool ok = write_enrollment(job);
  free_job(job);
  // The main thread learns of every outcome, so that the next save can
  // start; only a success reaches the page. Without a loop to post to, the
  // result cannot be handed back.
  if (loop)
    loop->PostWork(loop->GetForMainThread(),
                   PP_MakeCompletionCallback(ok ? on_speaker_data_saved : on_speaker_data_save_failed,
                                             nullptr),
                   0);
  return nullptr;
}

bool start_thread(void* (*body)(void*), void* argument) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, argument) != 0) return false;
  pthread_detach(thread);  // nobody waits for it; its resources go when it ends
  return true;
}

void start_next_save() {
  PluginState& s = plugin_state;
  while (!s.save_running && s.save_queue) {
    SaveJob* job = s.save_queue;
    s.save_queue = job->next;
    job->next = nullptr;
    if (start_thread(save_speaker_data, job))
      s.save_running = true;
    else
      free_job(job);
  }
}

void on_speaker_data_saved(void*, int32_t result) {
  plugin_state.save_running = false;
  if (result == PP_OK) post_status("sm_saved");
  start_next_save();
}

void on_speaker_data_save_failed(void*, int32_t) {
  plugin_state.save_running = false;
  start_next_save();
}

void on_speaker_model_read(void* user_data, int32_t result) {
  ByteBlock* record = static_cast<ByteBlock*>(user_data);
  if (result != PP_OK) {
    free(record->bytes);
    free(record);
    return;
  }
  PluginState& s = plugin_state;
  if (record->bytes) {
    free(s.speaker_blob.bytes);
    s.speaker_blob = *record;
    s.have_speaker_model = true;
  }
  free(record);
  post_status("model_loaded");
  start_listening(detect);
}

void* read_speaker_model(void* argument) {
  const PPB_MessageLoop_1_0* loop = static_cast<const PPB_MessageLoop_1_0*>(argument);
  ByteBlock* record = static_cast<ByteBlock*>(calloc(1, sizeof(ByteBlock)));
  if (!record) return nullptr;
  FILE* f = fopen(kSpeakerModelPath, "r");
  if (f) {
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size >= 0 && static_cast<unsigned long>(size) <= UINT32_MAX && fseek(f, 0, SEEK_SET) == 0) {
      size_t n = static_cast<size_t>(size);
      uint8_t* block = static_cast<uint8_t*>(malloc(n ? n : 1));
      // A file that cannot be read whole is treated as no file.
      if (block && fread(block, 1, n, f) == n) {
        record->bytes = block;
        record->size = static_cast<uint32_t>(n);
      } else {
        free(block);
      }
    }
    fclose(f);
  }
  int32_t rc = loop->PostWork(loop->GetForMainThread(),
                              PP_MakeCompletionCallback(on_speaker_model_read, record), 0);
  if (rc != PP_OK) on_speaker_model_read(record, rc);
  return nullptr;
}

}  // namespace

void free_utterance_set(UtteranceSet* set) {
  if (set->buffers)
    for (int i = 0; i < kUtteranceSlots; ++i) free(set->buffers[i]);
  free(set->sizes);
  free(set->buffers);
  set->buffers = nullptr;
  set->sizes = nullptr;
}

void save_enrollment() {
  PluginState& s = plugin_state;
  SaveJob* job = static_cast<SaveJob*>(calloc(1, sizeof(SaveJob)));
  ByteBlock* model = static_cast<ByteBlock*>(calloc(1, sizeof(ByteBlock)));
  UtteranceSet* set = static_cast<UtteranceSet*>(calloc(1, sizeof(UtteranceSet)));
  uint8_t* copy = static_cast<uint8_t*>(malloc(s.speaker_blob.size ? s.speaker_blob.size : 1));
  if (!job || !model || !set || !copy) {
    free(job);
    free(model);
    free(set);
    free(copy);
    return;
  }
  if (s.speaker_blob.size) memcpy(copy, s.speaker_blob.bytes, s.speaker_blob.size);
  model->bytes = copy;
  model->size = s.speaker_blob.size;
  *set = s.utterance_set;  // the recordings move to the job
  memset(&s.utterance_set, 0, sizeof(s.utterance_set));
  job->speaker_model = model;
  job->utterance_set = set;
  job->message_loop = s.ifs.message_loop;
  SaveJob** tail = &s.save_queue;
  while (*tail) tail = &(*tail)->next;
  *tail = job;
  start_next_save();
}

void start_speaker_model_read() {
  const PPB_MessageLoop_1_0* loop = plugin_state.ifs.message_loop;
  // Without a loop the lookup could not report back.
  if (loop) start_thread(read_speaker_model, const_cast<PPB_MessageLoop_1_0*>(loop));
}

void drop_queued_saves() {
  PluginState& s = plugin_state;
  while (s.save_queue) {
    SaveJob* job = s.save_queue;
    s.save_queue = job->next;
    free_job(job);
  }
}
