// The model download: one GET whose whole body lands in one aligned block.
//
// When the response announces its length, the body is read straight into a
// block of exactly that size. Otherwise it is read into chunks of at least
// 64 KiB, each as large as the first, and joined once at the end. Whatever
// goes wrong (no response, a read error, a body cut short of its announced
// length, more than 2^31 - 1 bytes), the destination is left untouched, so
// no partial model is ever kept.
//
// A download still running when the instance goes (a time limit, a reload,
// the page closing) is cancelled: its loader and request are released and
// its memory freed at once. The host may still run a completion of it
// afterwards (with PP_ERROR_ABORTED, or never), so completions carry the
// download's serial number rather than its address, and one whose download
// is gone does nothing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "model/model.h"
#include "plugin/plugin.h"

namespace {

struct FetchInterfaces {
  const PPB_Var_1_2* var;
  const PPB_Core_1_0* core;
  const PPB_URLLoader_1_0* url_loader;
  const PPB_URLRequestInfo_1_0* url_request_info;
};

FetchInterfaces fetch_ifs;

const int64_t kMinimumChunk = 65536;
const int64_t kLargestBody = INT32_MAX;

struct FetchChunk {
  uint8_t* bytes;
  int32_t length;
  FetchChunk* next;
};

struct UrlFetch {
  PP_Resource loader;
  PP_Resource request;
  int64_t received;     // bytes in the chunk being filled
  int64_t total;        // announced body length, -1 = none
  FetchChunk* chunks;   // newest first
  FetchChunk* current;  // the head of `chunks`
  ByteBlock* destination;
  uint32_t alignment;
  UrlFetchDone on_done;
  int64_t full_bytes;   // bytes in the chunks before `current`
  uintptr_t serial;     // what the completions carry
  UrlFetch* next_active;
};

// Downloads that have not ended, newest first.
UrlFetch* g_active = nullptr;
uintptr_t g_last_serial = 0;

UrlFetch* active_fetch(void* user_data) {
  uintptr_t serial = reinterpret_cast<uintptr_t>(user_data);
  for (UrlFetch* f = g_active; f; f = f->next_active)
    if (f->serial == serial) return f;
  return nullptr;
}

PP_CompletionCallback fetch_callback(PP_CompletionCallback_Func func, UrlFetch* f) {
  return PP_MakeCompletionCallback(func, reinterpret_cast<void*>(f->serial));
}

uint8_t* aligned_block(int64_t size, uint32_t alignment) {
  void* p = nullptr;
  size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  if (posix_memalign(&p, a, size > 0 ? static_cast<size_t>(size) : 1) != 0) return nullptr;
  return static_cast<uint8_t*>(p);
}

void fetch_destroy(UrlFetch* f) {
  for (UrlFetch** p = &g_active; *p; p = &(*p)->next_active)
    if (*p == f) {
      *p = f->next_active;
      break;
    }
  if (f->request) fetch_ifs.core->ReleaseResource(f->request);
  if (f->loader) fetch_ifs.core->ReleaseResource(f->loader);
  while (f->chunks) {
    FetchChunk* c = f->chunks;
    f->chunks = c->next;
    free(c->bytes);
    free(c);
  }
  free(f);
}

void fail(UrlFetch* f) {
  f->on_done(f->destination);
  fetch_destroy(f);
}

bool push_chunk(UrlFetch* f, int64_t length) {
  if (length < 0 || length > kLargestBody) return false;
  FetchChunk* c = static_cast<FetchChunk*>(calloc(1, sizeof(FetchChunk)));
  if (!c) return false;
  c->bytes = aligned_block(length, f->alignment);
  if (!c->bytes) {
    free(c);
    return false;
  }
  c->length = static_cast<int32_t>(length);
  c->next = f->chunks;
  f->chunks = c;
  f->current = c;
  f->received = 0;
  return true;
}

void finish(UrlFetch* f) {
  ByteBlock* d = f->destination;
  FetchChunk* head = f->chunks;
  if (head && !head->next) {
    d->bytes = head->bytes;  // one chunk: handed over without a copy
    d->size = static_cast<uint32_t>(head->length);
    head->bytes = nullptr;
  } else if (head) {
    int64_t sum = 0;
    for (FetchChunk* c = head; c; c = c->next) sum += c->length;
    uint8_t* block = sum <= kLargestBody ? aligned_block(sum, f->alignment) : nullptr;
    if (block) {
      int64_t offset = sum;  // newest chunk goes last
      for (FetchChunk* c = head; c; c = c->next) {
        offset -= c->length;
        if (c->length) memcpy(block + offset, c->bytes, static_cast<size_t>(c->length));
      }
      d->bytes = block;
      d->size = static_cast<uint32_t>(sum);
    }
  }
  f->on_done(d);
  fetch_destroy(f);
}

int32_t read_into_current(UrlFetch* f);

void on_fetch_read(void* context, int32_t result) {
  UrlFetch* f = active_fetch(context);
  if (!f) return;  // cancelled
  for (;;) {
    if (result < 0) {
      fail(f);
      return;
    }
    if (result == 0) {
      if (f->received != 0) {
        f->current->length = static_cast<int32_t>(f->received);
      } else {
        FetchChunk* empty = f->chunks;
        f->chunks = empty->next;
        f->current = f->chunks;
        free(empty->bytes);
        free(empty);
      }
      // A body that ends before its announced length is cut short.
      if (f->total >= 0 && f->full_bytes + f->received != f->total) {
        fail(f);
        return;
      }
      finish(f);
      return;
    }
    f->received += result;
    int64_t space = f->current->length - f->received;
    if (space <= 0) {
      if (f->total >= 0) {
        finish(f);  // exactly the announced length; nothing more is read
        return;
      }
      int64_t length = f->current->length;
      f->full_bytes += length;
      if (f->full_bytes + length > kLargestBody || !push_chunk(f, length)) {
        fail(f);
        return;
      }
    }
    result = read_into_current(f);
    if (result == PP_OK_COMPLETIONPENDING) return;
  }
}

int32_t read_into_current(UrlFetch* f) {
  return fetch_ifs.url_loader->ReadResponseBody(
      f->loader, f->current->bytes + f->received,
      static_cast<int32_t>(f->current->length - f->received),
      fetch_callback(on_fetch_read, f));
}

void on_fetch_opened(void* context, int32_t) {
  UrlFetch* f = active_fetch(context);
  if (!f) return;  // cancelled
  int64_t received = 0, total = 0;
  // The progress, not the result code, says whether a response began.
  if (fetch_ifs.url_loader->GetDownloadProgress(f->loader, &received, &total) != PP_TRUE) {
    fail(f);
    return;
  }
  f->total = total;
  int64_t length;
  if (total == -1)
    length = received > kMinimumChunk ? received : kMinimumChunk;
  else if (total >= 0)
    length = total;
  else
    length = -1;  // no other negative length means anything
  if (!push_chunk(f, length)) {
    fail(f);
    return;
  }
  int32_t rc = read_into_current(f);
  if (rc != PP_OK_COMPLETIONPENDING) on_fetch_read(reinterpret_cast<void*>(f->serial), rc);
}

}  // namespace

void url_fetch_init(PPB_GetInterface get) {
  memset(&fetch_ifs, 0, sizeof(fetch_ifs));
  if (!get) return;
  fetch_ifs.var = static_cast<const PPB_Var_1_2*>(get(PPB_VAR_INTERFACE_1_2));
  fetch_ifs.core = static_cast<const PPB_Core_1_0*>(get(PPB_CORE_INTERFACE_1_0));
  fetch_ifs.url_loader = static_cast<const PPB_URLLoader_1_0*>(get(PPB_URLLOADER_INTERFACE_1_0));
  fetch_ifs.url_request_info =
      static_cast<const PPB_URLRequestInfo_1_0*>(get(PPB_URLREQUESTINFO_INTERFACE_1_0));
}

void url_fetch(PP_Instance instance, const char* url, uint32_t url_length, UrlFetchDone on_done,
               uint32_t alignment, ByteBlock* destination) {
  const FetchInterfaces& i = fetch_ifs;
  UrlFetch* f = static_cast<UrlFetch*>(calloc(1, sizeof(UrlFetch)));
  if (!f || !i.var || !i.core || !i.url_loader || !i.url_request_info) {
    free(f);
    on_done(destination);
    return;
  }
  f->serial = ++g_last_serial;
  f->next_active = g_active;
  g_active = f;
  f->loader = i.url_loader->Create(instance);
  f->request = i.url_request_info->Create(instance);
  f->on_done = on_done;
  f->alignment = alignment;
  f->destination = destination;
  if (f->loader == 0 || f->request == 0) {
    fail(f);
    return;
  }
  PP_Var url_var = i.var->VarFromUtf8(url, url_length);
  i.url_request_info->SetProperty(f->request, PP_URLREQUESTPROPERTY_URL, url_var);
  i.var->Release(url_var);
  PP_Var method = i.var->VarFromUtf8("GET", 3);
  i.url_request_info->SetProperty(f->request, PP_URLREQUESTPROPERTY_METHOD, method);
  i.var->Release(method);
  i.url_request_info->SetProperty(f->request, PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS,
                                  PP_MakeBool(PP_TRUE));
  int32_t rc = i.url_loader->Open(f->loader, f->request,
                                  fetch_callback(on_fetch_opened, f));
  if (rc != PP_OK_COMPLETIONPENDING) fail(f);
}

void url_fetch_cancel_all() {
  // Nothing is handed over: `on_done` does not run for a cancelled download.
  while (g_active) fetch_destroy(g_active);
}

// Whether `block` reads as a model file: its records parse and its checksum,
// if it has one, matches. An error page, a compressed body or a model with
// bytes appended fails here. What depends on the sample rate is only known
// when a run builds its detector.
bool looks_like_model(const ByteBlock& block) {
  Arena arena;
  if (!arena_init(&arena)) return false;
  ModelFile file;
  uint32_t end = 0;
  bool ok = model_parse_checked(block.bytes, block.size, &file, &end, &arena, nullptr) !=
            MODEL_CHECKSUM_REJECTED;
  arena_release(&arena);
  return ok;
}

void on_model_downloaded(ByteBlock* destination) {
  if (!destination->bytes) return;
  // A body that is no model is dropped rather than announced as loaded.
  if (!looks_like_model(*destination)) {
    free(destination->bytes);
    destination->bytes = nullptr;
    destination->size = 0;
    return;
  }
  start_speaker_model_read();
}

void release_resource(PP_Resource resource) {
  if (fetch_ifs.core && resource != 0) fetch_ifs.core->ReleaseResource(resource);
}
