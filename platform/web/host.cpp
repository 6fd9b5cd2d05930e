// The browser host: the module's platform interfaces inside a web page, on
// WebAssembly.
//
// The C++ side keeps the host's books (vars, resources and the main thread's
// work queue here, track buffers in media_track.cpp, loader state in
// url_loader.cpp, the storage mount in file_layer.cpp); web_host.js does what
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
#include <string.h>

#include <string>
#include <vector>

#include "platform/web/host_internal.h"

namespace web_host {

Host* g = nullptr;

namespace {

const int kMaxDepth = 64;

// --- Message encoding ------------------------------------------------------------

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void encode(PP_Var v, std::vector<uint8_t>* out, int depth) {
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
      put_u32(out, static_cast<uint32_t>(v.value.as_int));
      return;
    case PP_VARTYPE_DOUBLE: {
      out->push_back('D');
      uint8_t b[8];
      memcpy(b, &v.value.as_double, 8);
      out->insert(out->end(), b, b + 8);
      return;
    }
    default:
      break;
  }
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
      out->insert(out->end(), o->bytes.begin(), o->bytes.begin() + o->byte_length);
      break;
    case PP_VARTYPE_DICTIONARY:
      out->push_back('M');
      put_u32(out, static_cast<uint32_t>(o->entries.size()));
      for (const auto& e : o->entries) {
        out->push_back('S');
        put_u32(out, static_cast<uint32_t>(e.first.size()));
        out->insert(out->end(), e.first.begin(), e.first.end());
        encode(e.second, out, depth + 1);
      }
      break;
    case PP_VARTYPE_RESOURCE:
      out->push_back('R');
      put_u32(out, static_cast<uint32_t>(o->resource));
      break;
    default:
      out->push_back('U');
      break;
  }
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  bool take(size_t n) {
    if (static_cast<size_t>(end - p) < n) ok = false;
    return ok;
  }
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
      if (!r->take(1)) return PP_MakeUndefined();
      return PP_MakeBool(*r->p++ ? PP_TRUE : PP_FALSE);
    case 'I':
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
      uint32_t n = r->u32();
      if (!r->take(n)) return PP_MakeUndefined();
      const uint8_t* bytes = r->p;
      r->p += n;
      return tag == 'S' ? g->vars.make_string(reinterpret_cast<const char*>(bytes), n)
                        : g->vars.make_array_buffer(bytes, n);
    }
    case 'M': {
      uint32_t count = r->u32();
      VarObject o;
      o.type = PP_VARTYPE_DICTIONARY;
      PP_Var dict = g->vars.make(std::move(o));
      for (uint32_t i = 0; i < count && r->ok; ++i) {
        PP_Var key = decode(r, depth + 1);
        PP_Var value = decode(r, depth + 1);
        if (r->ok) g->vars.set_entry(dict, key, value);
        g->vars.release(key);
        g->vars.release(value);
      }
      return dict;
    }
    case 'R': {
      PP_Resource id = static_cast<PP_Resource>(r->u32());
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
  if (instance == 0 || instance != g->instance) return;
  std::vector<uint8_t> bytes;
  encode(message, &bytes, 0);
  earshot_js_deliver(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

const PPB_Messaging_1_2 kMessagingInterface = {post_message};

PP_Resource get_for_main_thread() { return g ? g->main_loop : 0; }

// Runs on the main thread: work a worker thread posted.
void take_posted_work(void* item) {
  WorkItem* w = static_cast<WorkItem*>(item);
  if (g) g->complete_later(w->callback, w->result);
  delete w;
}

int32_t post_work(PP_Resource loop, PP_CompletionCallback cb, int64_t delay_ms) {
  if (!g || loop == 0 || loop != g->main_loop || !cb.func) return PP_ERROR_BADARGUMENT;
  WorkItem* item = new WorkItem{cb, PP_OK};
  if (delay_ms > 0) {
    // The timer is set on the main thread, which owns the event loop.
    if (emscripten_is_main_browser_thread())
      earshot_js_timer(static_cast<double>(delay_ms), item);
    else
      emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VI, take_posted_work, item);
  } else if (emscripten_is_main_browser_thread()) {
    take_posted_work(item);
  } else {
    emscripten_async_run_in_main_runtime_thread(EM_FUNC_SIG_VI, take_posted_work, item);
  }
  return PP_OK;
}

const PPB_MessageLoop_1_0 kMessageLoopInterface = {get_for_main_thread, post_work};

void core_release_resource(PP_Resource r) {
  g->check_main("PPB_Core.ReleaseResource");
  g->release_resource(r);
}

const PPB_Core_1_0 kCoreInterface = {core_release_resource};

// --- Lookup --------------------------------------------------------------------------

struct MainLoop : Resource {
  MainLoop() : Resource(kMessageLoop) {}
};

const void* get_interface(const char* name) {
  static const platform_shared::HostTables kOwn = {&kMessagingInterface, &kTrackInterface,
                                                   &kMessageLoopInterface, &kCoreInterface,
                                                   &kUrlLoaderInterface, &kUrlRequestInfoInterface};
  return platform_shared::lookup_interface(name, kOwn);
}

}  // namespace

// --- What the page calls --------------------------------------------------------------

extern "C" {

// Loads the module and creates its instance; 1 on success.
EMSCRIPTEN_KEEPALIVE int earshot_web_start(void) {
  if (g) return 0;
  g = new Host();
  platform_shared::set_current(g, &g->vars);
  platform_shared::set_audio_buffer_lookup(find_audio_buffer);
  g->main_loop = g->add(std::make_shared<MainLoop>());
  PPP_InitializeModule(1, get_interface);
  g->instance_if = static_cast<const PPP_Instance_1_1*>(PPP_GetInterface(PPP_INSTANCE_INTERFACE_1_1));
  g->messaging_if = static_cast<const PPP_Messaging_1_0*>(PPP_GetInterface(PPP_MESSAGING_INTERFACE_1_0));
  if (!g->instance_if || !g->messaging_if) return 0;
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
  if (g->instance) g->instance_if->DidDestroy(g->instance);
  g->instance = 0;
  PPP_ShutdownModule();
}

// A message from the page, in the binary form above; 0 if it is malformed.
EMSCRIPTEN_KEEPALIVE int earshot_web_post(const uint8_t* bytes, uint32_t length) {
  if (!g) return 0;
  Reader r{bytes, bytes + length};
  PP_Var v = decode(&r, 0);
  if (!r.ok || r.p != r.end) {
    g->vars.release(v);
    return 0;
  }
  g->post([v] {
    if (g->instance && g->messaging_if) g->messaging_if->HandleMessage(g->instance, v);
    else g->vars.release(v);
  });
  return 1;
}

// Runs queued work; the page calls it when earshot_js_schedule asked.
EMSCRIPTEN_KEEPALIVE void earshot_web_drain(void) {
  if (!g) return;
  g->scheduled = false;
  // A bounded slice, so that a long run of work leaves the page responsive.
  for (int i = 0; i < 256 && !g->queue.empty(); ++i) {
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
  WorkItem* w = static_cast<WorkItem*>(item);
  if (g) g->complete_later(w->callback, w->result);
  delete w;
}

EMSCRIPTEN_KEEPALIVE void earshot_web_release_resource(PP_Resource resource) {
  if (g) g->release_resource(resource);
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

}  // namespace web_host
