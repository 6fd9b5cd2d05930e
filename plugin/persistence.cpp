// The enrolled speaker across page loads: the speaker model and the three
// recordings in "/persistent", written and read on worker threads that hand
// their results back through the main thread's message loop.
//
// A save writes every file under a temporary name and renames the set into
// place only when all of it was written, so a failed save leaves the
// previous enrollment whole.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/plugin.h"

const char kSpeakerModelPath[] = "/persistent/speaker_model.data";
const char kUtterancePrefix[] = "/persistent/utterance-";
const char kUtteranceSuffix[] = ".raw";

namespace {

const char kTemporarySuffix[] = ".tmp";

// Room for the longest name: prefix, one digit, suffix, temporary suffix.
enum { kNameLength = sizeof(kSpeakerModelPath) + sizeof(kTemporarySuffix) + 16 };

void speaker_model_name(char* out, bool temporary) {
  snprintf(out, kNameLength, "%s%s", kSpeakerModelPath, temporary ? kTemporarySuffix : "");
}

void utterance_name(char* out, int n, bool temporary) {
  snprintf(out, kNameLength, "%s%d%s%s", kUtterancePrefix, n, kUtteranceSuffix,
           temporary ? kTemporarySuffix : "");
}

struct Piece {
  const void* bytes;
  size_t size;
};

// Writes one file whole; on any failure the partial file is removed.
bool write_whole_file(const char* path, const Piece* pieces, int count) {
  FILE* f = fopen(path, "w");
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
bool write_enrollment(const SaveJob* job) {
  char name[kNameLength], final_name[kNameLength];
  const ByteBlock* model = job->speaker_model;
  const UtteranceSet* set = job->utterance_set;
  // Without captured recordings (say, right after a stored model was
  // adopted) the speaker model is saved alone and the recordings on disk
  // stay as they were.
  bool with_recordings = set && set->buffers && set->sizes;

  speaker_model_name(name, true);
  Piece model_piece = {model->bytes, model->size};
  bool ok = write_whole_file(name, &model_piece, 1);
  int written = 0;
  for (int n = 0; ok && with_recordings && n < kUtteranceSlots; ++n) {
    uint8_t header[16];
    put_u32(header, set->channels);
    put_u32(header + 4, set->bytes_per_sample);
    put_u32(header + 8, set->sample_rate);
    uint32_t size = set->buffers[n] ? set->sizes[n] : 0;
    put_u32(header + 12, size);
    Piece pieces[2] = {{header, sizeof(header)}, {set->buffers[n], size}};
    utterance_name(name, n, true);
    ok = write_whole_file(name, pieces, 2);
    if (ok) ++written;
  }
  if (!ok) {
    speaker_model_name(name, true);
    remove(name);
    for (int n = 0; n < written; ++n) {
      utterance_name(name, n, true);
      remove(name);
    }
    return false;
  }
  for (int n = 0; ok && n < written; ++n) {
    utterance_name(name, n, true);
    utterance_name(final_name, n, false);
    ok = rename(name, final_name) == 0;
  }
  speaker_model_name(name, true);
  if (!ok) {
    remove(name);
    return false;
  }
  speaker_model_name(final_name, false);
  return rename(name, final_name) == 0;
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
