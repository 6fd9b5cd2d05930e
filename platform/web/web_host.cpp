// The browser host: the module's platform interfaces inside a web page, on
// WebAssembly.
//
// This file keeps the host's books in C++ (vars, resources, the main
// thread's work queue, track buffers, loader state); web_host.js does what
// only the page can do (deliver messages as events, schedule work on the
// event loop, fetch, page storage) and calls back into the exported
// earshot_web_* functions. The browser's main thread is the module's main
// thread; the module's POSIX threads are Web Workers, and what they post
// back is proxied to the main thread.
//
// Messages cross between the page and this host in a small binary form
// (little-endian): 'U' undefined, 'N' null, 'B' u8, 'I' i32, 'D' f64,
// 'S' u32 length + UTF-8, 'A' u32 length + bytes (array buffer),
// 'M' u32 count + count x (key as 'S', value), 'R' i32 resource.
#include <emscripten.h>
#include <emscripten/threading.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ppapi/nacl_io.h"
#include "platform/ppapi/ppb.h"
#include "platform/ppapi/ppp.h"
#include "platform/shared/media.h"
#include "platform/shared/vars.h"

extern "C" {
// web_host.js
void earshot_js_deliver(const uint8_t* bytes, uint32_t length);
// Asks the page to call earshot_web_drain soon; post() sets `scheduled` first, so only one such
// request is outstanding at a time.
void earshot_js_schedule(void);
// The item is a heap WorkItem that the page hands back to earshot_web_timer, which runs its
// completion through the queue and frees it.
void earshot_js_timer(double delay_ms, void* item);
// The loader id is the key the page uses in its earshot_web_loader_opened, _data and _done calls
// back; the URL is passed with its byte length.
void earshot_js_fetch(int32_t loader, const char* url, uint32_t length);
void earshot_js_abort_fetch(int32_t loader);
// Nonzero when the page has prepared storage for this target; mount turns zero into ENODEV.
int earshot_js_storage(const char* target);
}

namespace {

using platform_shared::VarObject;
using platform_shared::VarTable;

// Bounds the nesting of dictionaries in both directions: encode writes 'U' for anything deeper,
// while decode rejects the whole message.
const int kMaxDepth = 64;

// --- Resources -----------------------------------------------------------------

struct Resource {
  // find() checks this kind before casting, so an id of one kind is never used as another type.
  enum Kind { kMessageLoop, kTrack, kAudioBuffer, kUrlLoader, kUrlRequest };
  explicit Resource(Kind k) : kind(k) {}
  virtual ~Resource() = default;
  virtual void close() {}
  const Kind kind;
  // The creator's reference; release_resource drops the resource from the table when this reaches
  // zero.
  int refs = 1;
  // Set by Host::add when the resource enters the table.
  PP_Resource id = 0;
};

// Carries a PostWork completion across a thread hop or a timer; allocated in post_work and deleted
// by take_posted_work or earshot_web_timer.
struct WorkItem {
  PP_CompletionCallback callback;
  int32_t result;
};

class Host : public platform_shared::VarHost {
 public:
  Host() : vars(this) {}

  VarTable vars;
  std::unordered_map<PP_Resource, std::shared_ptr<Resource>> resources;
  // Starts at 1 so that 0 keeps meaning "no resource"; ids only grow and are not reused.
  PP_Resource next_resource = 1;
  PP_Resource main_loop = 0;
  // Closures run in FIFO order by earshot_web_drain on the main thread.
  std::deque<std::function<void()>> queue;
  // True from the request to the page until the next drain begins.
  bool scheduled = false;
  // Incremented when an operation stores a callback and returns PP_OK_COMPLETIONPENDING,
  // decremented just before that callback is run or queued; the page reads it through
  // earshot_web_counts.
  int pending = 0;  // completions promised, not yet queued
  // 0 means no live instance; earshot_web_start sets it to 1 and calls check it before acting.
  PP_Instance instance = 0;
  const PPP_Instance_1_1* instance_if = nullptr;
  const PPP_Messaging_1_0* messaging_if = nullptr;

  // A PPB call from a worker thread stops the process rather than returning an error code.
  void check_main(const char* what) override {
    if (!emscripten_is_main_browser_thread()) {
      fprintf(stderr, "web host: %s called off the main thread\n", what);
      abort();
    }
  }

  // Unknown ids are ignored.
  void add_ref_resource(PP_Resource id) override {
    auto it = resources.find(id);
    if (it != resources.end()) ++it->second->refs;
  }

  // With refs at 2, the first release leaves 1 and the second removes the entry; the shared_ptr
  // copy keeps the object alive through close(), which runs after the id has left the table.
  void release_resource(PP_Resource id) override {
    auto it = resources.find(id);
    if (it == resources.end() || --it->second->refs > 0) return;
    std::shared_ptr<Resource> r = it->second;
    resources.erase(it);
    r->close();
  }

  PP_Resource add(std::shared_ptr<Resource> r) {
    PP_Resource id = next_resource++;
    r->id = id;
    resources[id] = std::move(r);
    return id;
  }

  // Returns null for an unknown id or a kind mismatch; the static cast is sound only because each
  // Kind is set by exactly one concrete type.
  template <typename T>
  std::shared_ptr<T> find(PP_Resource id, Resource::Kind kind) {
    auto it = resources.find(id);
    if (it == resources.end() || it->second->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Only the first post after a drain asks the page to schedule; later ones just join the queue.
  void post(std::function<void()> fn) {
    queue.push_back(std::move(fn));
    if (!scheduled) {
      scheduled = true;
      earshot_js_schedule();
    }
  }

  // Completions run from a later drain, never inside the caller's call, so the caller sees
  // PP_OK_COMPLETIONPENDING before its callback runs.
  void complete_later(PP_CompletionCallback cb, int32_t result) {
    post([cb, result] { cb.func(cb.user_data, result); });
  }
};

// Null until earshot_web_start; the exported functions check it, and earshot_web_stop leaves it
// set, so a second start returns 0.
Host* g = nullptr;

// --- Message encoding ------------------------------------------------------------

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  // Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void encode(PP_Var v, std::vector<uint8_t>* out, int depth) {
  // Only reference types (STRING and above in the enum) have an entry in the var table; an
  // undefined var falls through to 'U'.
  VarObject* o = v.type >= PP_VARTYPE_STRING ? g->vars.find(v) : nullptr;
  switch (v.type) {
    case PP_VARTYPE_NULL:
      out->push_back('N');
      return;
    case PP_VARTYPE_BOOL:
      out->push_back('B');
      out->push_back(v.value.as_bool == PP_TRUE);
      return;
    case PP_VARTYPE_INT32:
      out->push_back('I');
      // The two's-complement bits, so -1 becomes FF FF FF FF.
      put_u32(out, static_cast<uint32_t>(v.value.as_int));
      return;
    case PP_VARTYPE_DOUBLE: {
      out->push_back('D');
      uint8_t b[8];
      // The double's own bytes; WebAssembly is little-endian, matching the 'D' form.
      memcpy(b, &v.value.as_double, 8);
      out->insert(out->end(), b, b + 8);
      return;
    }
    default:
      break;
  }
  // A var that is no longer in the table, or one nested too deeply, becomes 'U' instead of failing
  // the whole message.
  if (!o || depth > kMaxDepth) {
    out->push_back('U');
    return;
  }
  switch (v.type) {
    case PP_VARTYPE_STRING:
      out->push_back('S');
      put_u32(out, static_cast<uint32_t>(o->text.size()));
      out->insert(out->end(), o->text.begin(), o->text.end());
      break;
    case PP_VARTYPE_ARRAY_BUFFER:
      out->push_back('A');
      put_u32(out, o->byte_length);
      // Only byte_length bytes are sent, whatever size the backing vector has.
      out->insert(out->end(), o->bytes.begin(), o->bytes.begin() + o->byte_length);
      break;
    case PP_VARTYPE_DICTIONARY:
      out->push_back('M');
      put_u32(out, static_cast<uint32_t>(o->entries.size()));
      for (const auto& e : o->entries) {
        // Keys carry their own 'S' tag, so the page can read each key with the same routine it
        // uses for values.
        out->push_back('S');
        put_u32(out, static_cast<uint32_t>(e.first.size()));
        out->insert(out->end(), e.first.begin(), e.first.end());
        // A dictionary at depth 65 is written as 'U'.
        encode(e.second, out, depth + 1);
      }
      break;
    case PP_VARTYPE_RESOURCE:
      out->push_back('R');
      // The page receives only the resource's number.
      put_u32(out, static_cast<uint32_t>(o->resource));
      break;
    default:
      // Any other reference type, such as an array, reaches the page as 'U'.
      out->push_back('U');
      break;
  }
}

// A cursor over the page's bytes; `ok` is sticky, so after one short read every later take fails.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  // Checks room only; the caller advances `p`.
  bool take(size_t n) {
    if (static_cast<size_t>(end - p) < n) ok = false;
    return ok;
  }
  // On short input it returns 0 with `ok` cleared.
  uint32_t u32() {
    if (!take(4)) return 0;
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    p += 4;
    return v;
  }
};

// A var with one reference for the receiver, from the page's encoding.
PP_Var decode(Reader* r, int depth) {
  // A message nested 65 dictionaries deep fails here.
  if (depth > kMaxDepth || !r->take(1)) {
    r->ok = false;
    return PP_MakeUndefined();
  }
  uint8_t tag = *r->p++;
  switch (tag) {
    case 'U':
      return PP_MakeUndefined();
    case 'N': {
      PP_Var v = PP_MakeUndefined();
      v.type = PP_VARTYPE_NULL;
      return v;
    }
    case 'B':
      // Any nonzero byte reads as true.
      if (!r->take(1)) return PP_MakeUndefined();
      return PP_MakeBool(*r->p++ ? PP_TRUE : PP_FALSE);
    case 'I':
      // A truncated int yields 0, but `ok` is false, so earshot_web_post rejects the message.
      return PP_MakeInt32(static_cast<int32_t>(r->u32()));
    case 'D': {
      PP_Var v = PP_MakeUndefined();
      if (!r->take(8)) return v;
      v.type = PP_VARTYPE_DOUBLE;
      memcpy(&v.value.as_double, r->p, 8);
      r->p += 8;
      return v;
    }
    case 'S':
    case 'A': {
      // For example 'S' 03 00 00 00 'a' 'b' 'c' yields the string "abc".
      uint32_t n = r->u32();
      // A length that runs past the end fails before any allocation.
      if (!r->take(n)) return PP_MakeUndefined();
      const uint8_t* bytes = r->p;
      r->p += n;
      return tag == 'S' ? g->vars.make_string(reinterpret_cast<const char*>(bytes), n)
                        : g->vars.make_array_buffer(bytes, n);
    }
    case 'M': {
      uint32_t count = r->u32();
      // The dictionary exists before its entries are read, so on a failure the partial dictionary
      // is still returned and released by the caller.
      VarObject o;
      o.type = PP_VARTYPE_DICTIONARY;
      PP_Var dict = g->vars.make(std::move(o));
      // The count is not used to reserve memory; a huge count only loops until the input runs out.
      for (uint32_t i = 0; i < count && r->ok; ++i) {
        PP_Var key = decode(r, depth + 1);
        PP_Var value = decode(r, depth + 1);
        if (r->ok) g->vars.set_entry(dict, key, value);
        // The decoder's own references to key and value are dropped after each entry, whether or
        // not it was stored.
        g->vars.release(key);
        g->vars.release(value);
      }
      return dict;
    }
    case 'R': {
      PP_Resource id = static_cast<PP_Resource>(r->u32());
      // Only a live resource id becomes a resource var; an unknown one decodes as undefined
      // without failing the message.
      if (!r->ok || !g->resources.count(id)) return PP_MakeUndefined();
      return g->vars.make_resource(id);
    }
    default:
      r->ok = false;
      return PP_MakeUndefined();
  }
}

// --- PPB_Messaging, PPB_MessageLoop, PPB_Core ------------------------------------

void post_message(PP_Instance instance, PP_Var message) {
  g->check_main("PPB_Messaging.PostMessage");
  // Messages for any instance other than the live one are dropped silently.
  if (instance == 0 || instance != g->instance) return;
  std::vector<uint8_t> bytes;
  encode(message, &bytes, 0);
  earshot_js_deliver(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

const PPB_Messaging_1_2 kMessagingInterface = {post_message};

// 0 before earshot_web_start.
PP_Resource get_for_main_thread() { return g ? g->main_loop : 0; }

// Runs on the main thread: work a worker thread posted.
void take_posted_work(void* item) {
  // Queues the completion rather than calling it, so it runs from a drain.
  WorkItem* w = static_cast<WorkItem*>(item);
  if (g) g->complete_later(w->callback, w->result);
  delete w;
}

int32_t post_work(PP_Resource loop, PP_CompletionCallback cb, int64_t delay_ms) {
  // Only the main loop is accepted, and a callback without a function is refused.
  if (!g || loop == 0 || loop != g->main_loop || !cb.func) return PP_ERROR_BADARGUMENT;
  WorkItem* item = new WorkItem{cb, PP_OK};
  if (delay_ms > 0) {
    // The timer is set on the main thread, which owns the event loop.
    if (emscripten_is_main_browser_thread())
      earshot_js_timer(static_cast<double>(delay_ms), item);
    else
      emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VI, take_posted_work, item);
  } else if (emscripten_is_main_browser_thread()) {
    // Even with no delay on the main thread, the callback goes through the queue and never runs
    // inside PostWork.
    take_posted_work(item);
  } else {
    // From a worker, take_posted_work(item) is scheduled on the main thread and this call returns
    // without waiting for it.
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VI, take_posted_work, item);
  }
  return PP_OK;
}

const PPB_MessageLoop_1_0 kMessageLoopInterface = {get_for_main_thread, post_work};

// The same release path the page reaches through earshot_web_release_resource, but with the
// main-thread check.
void core_release_resource(PP_Resource r) {
  g->check_main("PPB_Core.ReleaseResource");
  g->release_resource(r);
}

const PPB_Core_1_0 kCoreInterface = {core_release_resource};

// --- Tracks ------------------------------------------------------------------------

struct AudioBufferResource : Resource, platform_shared::AudioBufferData {
  AudioBufferResource() : Resource(kAudioBuffer) {}
  // A buffer cycles kFree → kFilling (push) → kReady (finish_filling) → kOut (service hands it
  // out) → kFree (RecycleBuffer).
  enum State { kFree, kFilling, kReady, kOut };
  State state = kFree;
  // The data vector holds capacity × channels samples.
  uint32_t capacity = 0;  // frames
};

// Buffers of the configured duration filled from the page's capture; audio
// that finds no free buffer is dropped, as a live track drops it.
struct Track : Resource, std::enable_shared_from_this<Track> {
  // Rate and channel count are fixed at creation; Configure changes only the buffer count and
  // duration.
  Track(uint32_t r, uint32_t c) : Resource(kTrack), rate(r), channels(c) {}
  const uint32_t rate;
  const uint32_t channels;
  // The defaults stand until a valid Configure.
  uint32_t buffer_count = 4;
  uint32_t duration_ms = 10;
  std::vector<std::shared_ptr<AudioBufferResource>> pool;
  // Filled buffers in arrival order; the raw pointers are owned through `pool`.
  std::deque<AudioBufferResource*> ready;
  // At most one buffer is partly filled at a time.
  AudioBufferResource* filling = nullptr;
  bool ended = false;
  uint64_t dropped_frames = 0;
  // One GetBuffer may wait at a time; `out` and `callback` belong to it.
  bool pending = false;
  PP_Resource* out = nullptr;
  PP_CompletionCallback callback{};

  // At 48000 Hz and 10 ms each buffer holds 480 frames, or 960 samples in stereo; at 50 Hz and 10
  // ms the product rounds to 0 and is raised to 1 frame.
  void build_pool() {
    // The old buffers' ids leave the resource table along with the pool.
    for (auto& b : pool) g->resources.erase(b->id);
    pool.clear();
    ready.clear();
    filling = nullptr;
    uint64_t frames = static_cast<uint64_t>(rate) * duration_ms / 1000;
    uint32_t capacity = frames ? static_cast<uint32_t>(frames) : 1;
    for (uint32_t i = 0; i < buffer_count; ++i) {
      auto b = std::make_shared<AudioBufferResource>();
      b->capacity = capacity;
      b->channels = channels;
      b->rate = rate;
      b->data.assign(static_cast<size_t>(capacity) * channels, 0);
      g->add(b);
      pool.push_back(b);
    }
  }

  // With 480-frame buffers, 1000 frames fill two buffers and put 40 into a third; if only two were
  // free, those 40 are counted as dropped.
  void push(const int16_t* samples, uint32_t frames) {
    // Builds the pool lazily when neither Configure nor GetBuffer has done so.
    if (pool.empty()) build_pool();
    while (frames > 0) {
      if (!filling) {
        auto free_one = std::find_if(pool.begin(), pool.end(), [](const auto& b) {
          return b->state == AudioBufferResource::kFree;
        });
        if (free_one == pool.end()) {
          // Everything left of this push is dropped, even when earlier frames of it were stored.
          dropped_frames += frames;
          return;
        }
        filling = free_one->get();
        filling->state = AudioBufferResource::kFilling;
        filling->frames = 0;
      }
      // n never exceeds the room left in the current buffer.
      uint32_t n = std::min(frames, filling->capacity - filling->frames);
      memcpy(filling->data.data() + static_cast<size_t>(filling->frames) * channels, samples,
             static_cast<size_t>(n) * channels * sizeof(int16_t));
      filling->frames += n;
      samples += static_cast<size_t>(n) * channels;
      frames -= n;
      if (filling->frames == filling->capacity) finish_filling();
    }
  }

  void finish_filling() {
    filling->state = AudioBufferResource::kReady;
    ready.push_back(filling);
    filling = nullptr;
    wake();
  }

  // A partly filled buffer is delivered short; once `ready` is empty, a waiting GetBuffer then
  // fails with PP_ERROR_ABORTED.
  void end() {
    if (filling && filling->frames > 0) finish_filling();
    ended = true;
    wake();
  }

  // Nothing happens unless a GetBuffer waits; the weak pointer lets a track released before the
  // drain be skipped.
  void wake() {
    if (!pending) return;
    std::weak_ptr<Track> self = shared_from_this();
    g->post([self] {
      if (auto t = self.lock()) t->service();
    });
  }

  // Re-checks `pending`, since the request may have been settled between wake and drain; ready
  // buffers go out before the end is reported, so an ended track with two ready buffers answers OK
  // twice, then ABORTED.
  void service() {
    if (!pending) return;
    int32_t result;
    if (!ready.empty()) {
      AudioBufferResource* b = ready.front();
      ready.pop_front();
      b->state = AudioBufferResource::kOut;
      *out = b->id;
      result = PP_OK;
    } else if (ended) {
      result = PP_ERROR_ABORTED;
    } else {
      return;
    }
    // Cleared before the callback so that the callback can issue the next GetBuffer without
    // PP_ERROR_INPROGRESS.
    pending = false;
    --g->pending;
    callback.func(callback.user_data, result);
  }

  // A waiting GetBuffer completes with PP_ERROR_ABORTED through the queue rather than directly.
  void close() override {
    if (pending) {
      pending = false;
      --g->pending;
      g->complete_later(callback, PP_ERROR_ABORTED);
    }
    for (auto& b : pool) g->resources.erase(b->id);
    pool.clear();
  }
};

std::shared_ptr<Track> find_track(PP_Resource id) { return g->find<Track>(id, Resource::kTrack); }
std::shared_ptr<AudioBufferResource> find_buffer(PP_Resource id) {
  return g->find<AudioBufferResource>(id, Resource::kAudioBuffer);
}

PP_Bool is_track(PP_Resource r) { return find_track(r) ? PP_TRUE : PP_FALSE; }

// Invalid attributes keep the old settings; valid ones rebuild the whole pool, removing every old
// buffer id. Either way the result arrives through the queue.
int32_t configure(PP_Resource r, const int32_t attributes[], PP_CompletionCallback cb) {
  g->check_main("PPB_MediaStreamAudioTrack.Configure");
  std::shared_ptr<Track> t = find_track(r);
  if (!t) return PP_ERROR_BADRESOURCE;
  // The parser receives the current values and writes into these locals, not into the track.
  uint32_t buffers = t->buffer_count, duration = t->duration_ms;
  const bool valid = platform_shared::parse_track_attributes(attributes, &buffers, &duration);
  if (valid) {
    t->buffer_count = buffers;
    t->duration_ms = duration;
    t->build_pool();
  }
  g->complete_later(cb, valid ? PP_OK : PP_ERROR_BADARGUMENT);
  return PP_OK_COMPLETIONPENDING;
}

// Completes asynchronously even when a buffer is already ready.
int32_t get_buffer(PP_Resource r, PP_Resource* buffer, PP_CompletionCallback cb) {
  g->check_main("PPB_MediaStreamAudioTrack.GetBuffer");
  std::shared_ptr<Track> t = find_track(r);
  if (!t) return PP_ERROR_BADRESOURCE;
  if (!buffer || !cb.func) return PP_ERROR_BADARGUMENT;
  if (t->pending) return PP_ERROR_INPROGRESS;
  if (t->pool.empty()) t->build_pool();
  t->pending = true;
  t->out = buffer;
  t->callback = cb;
  ++g->pending;
  // Wakes only if something can be delivered now; otherwise push or end wakes it later.
  if (!t->ready.empty() || t->ended) t->wake();
  return PP_OK_COMPLETIONPENDING;
}

// Only a buffer in kOut is accepted; it becomes kFree so push can fill it again.
int32_t recycle_buffer(PP_Resource r, PP_Resource buffer) {
  g->check_main("PPB_MediaStreamAudioTrack.RecycleBuffer");
  std::shared_ptr<Track> t = find_track(r);
  std::shared_ptr<AudioBufferResource> b = find_buffer(buffer);
  if (!t || !b || b->state != AudioBufferResource::kOut) return PP_ERROR_BADRESOURCE;
  b->state = AudioBufferResource::kFree;
  return PP_OK;
}

const PPB_MediaStreamAudioTrack_0_1 kTrackInterface = {is_track, configure, get_buffer,
                                                       recycle_buffer};

platform_shared::AudioBufferData* find_audio_buffer(PP_Resource id) {
  return g ? find_buffer(id).get() : nullptr;  // the host's table keeps it alive
}

// --- URL loaders ------------------------------------------------------------------

struct UrlRequest : Resource, platform_shared::UrlRequestData {
  UrlRequest() : Resource(kUrlRequest) {}
};

struct UrlLoader : Resource, std::enable_shared_from_this<UrlLoader> {
  UrlLoader() : Resource(kUrlLoader) {}
  // kNew → kOpening on Open, then kOpen or kFailed when service settles the open.
  enum State { kNew, kOpening, kOpen, kFailed };
  State state = kNew;
  bool record_progress = false;
  // `started` is set when the page reports that the response began, `finished` when the fetch
  // ended.
  bool started = false;
  bool finished = false;
  // 0 or a negative result code, set when the fetch ends.
  int32_t error = 0;
  int64_t total = -1;
  int64_t received = 0;
  platform_shared::BodyQueue body;
  bool open_pending = false;
  PP_CompletionCallback open_cb{};
  bool read_pending = false;
  void* read_buffer = nullptr;
  int32_t read_size = 0;
  PP_CompletionCallback read_cb{};

  // If the page reports the end before any start with error 0, the open fails with
  // PP_ERROR_FAILED.
  void service() {
    if (open_pending && (started || finished)) {
      open_pending = false;
      state = started ? kOpen : kFailed;
      --g->pending;
      open_cb.func(open_cb.user_data, started ? PP_OK : (error ? error : PP_ERROR_FAILED));
      return;
    }
    if (read_pending && (body.size() > 0 || finished)) {
      read_pending = false;
      // Buffered bytes are served before the end is reported; with an empty body after the end,
      // the result is `error`, and 0 there means end of body.
      int32_t result = body.size() > 0 ? body.take(read_buffer, read_size) : error;
      --g->pending;
      read_cb.func(read_cb.user_data, result);
    }
  }

  // Queues a service pass even when nothing waits; service then does nothing.
  void wake() {
    std::weak_ptr<UrlLoader> self = shared_from_this();
    g->post([self] {
      if (auto l = self.lock()) l->service();
    });
  }

  void close() override {
    // A fetch that may still be running is aborted on the page side.
    if (state == kOpening || (state == kOpen && !finished)) earshot_js_abort_fetch(id);
    if (open_pending) {
      open_pending = false;
      --g->pending;
      g->complete_later(open_cb, PP_ERROR_ABORTED);
    }
    if (read_pending) {
      read_pending = false;
      --g->pending;
      g->complete_later(read_cb, PP_ERROR_ABORTED);
    }
  }
};

std::shared_ptr<UrlLoader> find_loader(PP_Resource id) {
  return g->find<UrlLoader>(id, Resource::kUrlLoader);
}

PP_Resource request_create(PP_Instance instance) {
  g->check_main("PPB_URLRequestInfo.Create");
  if (instance == 0 || instance != g->instance) return 0;
  return g->add(std::make_shared<UrlRequest>());
}

PP_Bool request_set_property(PP_Resource r, PP_URLRequestProperty property, PP_Var value) {
  g->check_main("PPB_URLRequestInfo.SetProperty");
  auto req = g->find<UrlRequest>(r, Resource::kUrlRequest);
  // fetch() here always GETs: another method is refused rather than ignored.
  return req && platform_shared::set_request_property(req.get(), property, value, true) ? PP_TRUE
                                                                                      : PP_FALSE;
}

const PPB_URLRequestInfo_1_0 kUrlRequestInfoInterface = {request_create, request_set_property};

PP_Resource loader_create(PP_Instance instance) {
  g->check_main("PPB_URLLoader.Create");
  if (instance == 0 || instance != g->instance) return 0;
  return g->add(std::make_shared<UrlLoader>());
}

// A loader opens only once; the URL and record_progress are read from the request now, so later
// changes to the request do not reach this fetch.
int32_t loader_open(PP_Resource r, PP_Resource request, PP_CompletionCallback cb) {
  g->check_main("PPB_URLLoader.Open");
  auto l = find_loader(r);
  auto req = g->find<UrlRequest>(request, Resource::kUrlRequest);
  if (!l || !req) return PP_ERROR_BADRESOURCE;
  if (!cb.func || !req->has_url) return PP_ERROR_BADARGUMENT;
  if (l->state != UrlLoader::kNew) return PP_ERROR_INPROGRESS;
  l->record_progress = req->record_progress;
  l->state = UrlLoader::kOpening;
  l->open_pending = true;
  l->open_cb = cb;
  ++g->pending;
  earshot_js_fetch(l->id, req->url.data(), static_cast<uint32_t>(req->url.size()));
  return PP_OK_COMPLETIONPENDING;
}

// Answers only for an open loader whose request asked for progress; there is no main-thread check
// here.
PP_Bool loader_progress(PP_Resource r, int64_t* received, int64_t* total) {
  auto l = find_loader(r);
  if (!l || l->state != UrlLoader::kOpen || !l->record_progress || !received || !total)
    return PP_FALSE;
  *received = l->received;
  *total = l->total;
  return PP_TRUE;
}

// Checks run in order: resource, state, a read already waiting, arguments.
int32_t loader_read(PP_Resource r, void* buffer, int32_t size, PP_CompletionCallback cb) {
  g->check_main("PPB_URLLoader.ReadResponseBody");
  auto l = find_loader(r);
  if (!l) return PP_ERROR_BADRESOURCE;
  if (l->state != UrlLoader::kOpen) return PP_ERROR_FAILED;
  if (l->read_pending) return PP_ERROR_INPROGRESS;
  if (size < 0 || (!buffer && size > 0) || !cb.func) return PP_ERROR_BADARGUMENT;
  // With 100 bytes buffered, a 40-byte read returns at once without a callback.
  if (size == 0 || l->body.size() > 0) return l->body.take(buffer, size);
  // After the end with nothing buffered, the stored error is returned synchronously.
  if (l->finished) return l->error;
  l->read_pending = true;
  l->read_buffer = buffer;
  l->read_size = size;
  l->read_cb = cb;
  ++g->pending;
  return PP_OK_COMPLETIONPENDING;
}

const PPB_URLLoader_1_0 kUrlLoaderInterface = {loader_create, loader_open, loader_progress,
                                               loader_read};

// --- Lookup --------------------------------------------------------------------------

struct MainLoop : Resource {
  MainLoop() : Resource(kMessageLoop) {}
};

// Handed to the module at initialization; lookup_interface resolves names against these tables.
const void* get_interface(const char* name) {
  static const platform_shared::HostTables kOwn = {&kMessagingInterface, &kTrackInterface,
                                                   &kMessageLoopInterface, &kCoreInterface,
                                                   &kUrlLoaderInterface, &kUrlRequestInfoInterface};
  return platform_shared::lookup_interface(name, kOwn);
}

}  // namespace

// --- The file layer ------------------------------------------------------------------

extern "C" int nacl_io_init_ppapi(PP_Instance, PPB_GetInterface) { return 0; }

// The page prepares its storage (IndexedDB behind Emscripten's file system)
// before the module starts; a mount of "html5fs" finds it in place, or
// fails when the page has none.
extern "C" int mount(const char*, const char* target, const char* type, unsigned long,
                     const void*) {
  // Only "html5fs" is accepted; every other type fails with ENODEV.
  if (!target || !type || strcmp(type, "html5fs") != 0) {
    errno = ENODEV;
    return -1;
  }
  if (!earshot_js_storage(target)) {
    errno = ENODEV;
    return -1;
  }
  return 0;
}

// --- What the page calls --------------------------------------------------------------

extern "C" {

// Loads the module and creates its instance; 1 on success.
EMSCRIPTEN_KEEPALIVE int earshot_web_start(void) {
  // Only one start per page; a second call returns 0.
  if (g) return 0;
  g = new Host();
  // Registered before the module initializes, so the shared var and buffer code already sees this
  // host.
  platform_shared::set_current(g, &g->vars);
  platform_shared::set_audio_buffer_lookup(find_audio_buffer);
  // Created before the module initializes, so GetForMainThread returns it during initialization.
  g->main_loop = g->add(std::make_shared<MainLoop>());
  PPP_InitializeModule(1, get_interface);
  g->instance_if = static_cast<const PPP_Instance_1_1*>(PPP_GetInterface(PPP_INSTANCE_INTERFACE_1_1));
  g->messaging_if = static_cast<const PPP_Messaging_1_0*>(PPP_GetInterface(PPP_MESSAGING_INTERFACE_1_0));
  // Without both interfaces, `instance` stays 0, so messages in both directions are dropped.
  if (!g->instance_if || !g->messaging_if) return 0;
  // Set before DidCreate so that calls made from inside DidCreate pass the instance checks.
  g->instance = 1;
  if (g->instance_if->DidCreate(1, 0, nullptr, nullptr) != PP_TRUE) {
    g->instance = 0;
    return 0;
  }
  return 1;
}

// Destroys the instance and shuts the module down.
EMSCRIPTEN_KEEPALIVE void earshot_web_stop(void) {
  if (!g) return;
  // Zeroing `instance` makes messages still queued release their vars instead of being delivered.
  if (g->instance) g->instance_if->DidDestroy(g->instance);
  g->instance = 0;
  PPP_ShutdownModule();
}

// A message from the page, in the binary form above; 0 if it is malformed.
EMSCRIPTEN_KEEPALIVE int earshot_web_post(const uint8_t* bytes, uint32_t length) {
  if (!g) return 0;
  Reader r{bytes, bytes + length};
  PP_Var v = decode(&r, 0);
  // Trailing bytes count as malformed: 'I', four bytes, then one extra byte returns 0.
  if (!r.ok || r.p != r.end) {
    g->vars.release(v);
    return 0;
  }
  // Handled from a later drain, not inside the page's call; the reference from decode goes to
  // HandleMessage, or is released if the instance is gone.
  g->post([v] {
    if (g->instance && g->messaging_if) g->messaging_if->HandleMessage(g->instance, v);
    else g->vars.release(v);
  });
  return 1;
}

// Runs queued work; the page calls it when earshot_js_schedule asked.
EMSCRIPTEN_KEEPALIVE void earshot_web_drain(void) {
  if (!g) return;
  // Cleared first, so work posted during the drain schedules a new one itself; the check below
  // then avoids a second request.
  g->scheduled = false;
  // A bounded slice, so that a long run of work leaves the page responsive.
  for (int i = 0; i < 256 && !g->queue.empty(); ++i) {
    // Moved out and popped before it runs, since it may post more work.
    std::function<void()> fn = std::move(g->queue.front());
    g->queue.pop_front();
    fn();
  }
  if (!g->queue.empty() && !g->scheduled) {
    g->scheduled = true;
    earshot_js_schedule();
  }
}

// A delayed PostWork whose time has come.
EMSCRIPTEN_KEEPALIVE void earshot_web_timer(void* item) {
  // Same path as PostWork's main-thread case: the completion is queued and the item is freed.
  WorkItem* w = static_cast<WorkItem*>(item);
  if (g) g->complete_later(w->callback, w->result);
  delete w;
}

EMSCRIPTEN_KEEPALIVE PP_Resource earshot_web_create_track(uint32_t rate, uint32_t channels) {
  // A zero rate or channel count is refused with 0.
  if (!g || rate == 0 || channels == 0) return 0;
  return g->add(std::make_shared<Track>(rate, channels));
}

// Interleaved 16-bit frames captured for a track.
EMSCRIPTEN_KEEPALIVE void earshot_web_track_push(PP_Resource track, const int16_t* samples,
                                                 uint32_t frames) {
  if (auto t = g ? find_track(track) : nullptr) t->push(samples, frames);
}

EMSCRIPTEN_KEEPALIVE void earshot_web_track_end(PP_Resource track) {
  if (auto t = g ? find_track(track) : nullptr) t->end();
}

// A double, since the count is 64-bit; it is exact up to 2^53 frames.
EMSCRIPTEN_KEEPALIVE double earshot_web_track_dropped(PP_Resource track) {
  auto t = g ? find_track(track) : nullptr;
  return t ? static_cast<double>(t->dropped_frames) : 0.0;
}

// The same release path as PPB_Core's, without the main-thread check.
EMSCRIPTEN_KEEPALIVE void earshot_web_release_resource(PP_Resource resource) {
  if (g) g->release_resource(resource);
}

// The fetch behind a loader: the response began (total: its length, -1
// when unknown), body bytes arrived (copied), or it ended (error: 0, or a
// negative result code).
EMSCRIPTEN_KEEPALIVE void earshot_web_loader_opened(PP_Resource loader, double total) {
  auto l = g ? find_loader(loader) : nullptr;
  if (!l) return;
  l->started = true;
  // Any negative total, NaN included, becomes -1.
  l->total = total >= 0 ? static_cast<int64_t>(total) : -1;
  l->wake();
}

EMSCRIPTEN_KEEPALIVE void earshot_web_loader_data(PP_Resource loader, const uint8_t* bytes,
                                                  uint32_t length) {
  auto l = g ? find_loader(loader) : nullptr;
  // Empty chunks are ignored and wake nothing.
  if (!l || length == 0) return;
  l->body.append(bytes, length);
  l->received += length;
  l->wake();
}

EMSCRIPTEN_KEEPALIVE void earshot_web_loader_done(PP_Resource loader, int32_t error) {
  auto l = g ? find_loader(loader) : nullptr;
  if (!l) return;
  l->finished = true;
  // A positive error value is stored as 0, that is, a clean end.
  l->error = error < 0 ? error : 0;
  l->wake();
}

// Bookkeeping for the page: live vars, live resources, completions
// outstanding, work queued.
EMSCRIPTEN_KEEPALIVE void earshot_web_counts(int32_t* out) {
  out[0] = g ? static_cast<int32_t>(g->vars.size()) : 0;
  out[1] = g ? static_cast<int32_t>(g->resources.size()) : 0;
  out[2] = g ? g->pending : 0;
  out[3] = g ? static_cast<int32_t>(g->queue.size()) : 0;
}

}  // extern "C"
