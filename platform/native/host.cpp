// The native host's core: the main loop, vars, resources, messaging and the
// interface lookup the module starts from.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform/native/host_internal.h"

namespace native_host {

// The one live Impl, set by the Host constructor and cleared by its destructor; the interface
// functions below take no host argument, so they reach the host through this pointer.
Host::Impl* g_host = nullptr;

namespace {

const int kModuleId = 1;
// to_page copies nesting only down to this depth: the top value is depth 0, so a value nested 65
// levels down comes out as kOther instead of being copied.
const int kMaxCopyDepth = 64;  // nesting a page value may have

// Aborts instead of returning null, so every interface entry point can use the result without
// checking it.
Host::Impl* host() {
  if (!g_host) {
    fprintf(stderr, "native host: interface called with no host alive\n");
    abort();
  }
  return g_host;
}

// --- PPB_Messaging ------------------------------------------------------------

void post_message(PP_Instance instance, PP_Var message) {
  Host::Impl* h = host();
  h->check_main("PPB_Messaging.PostMessage");
  // A message for instance 0 or for any instance other than the current one is dropped without
  // error.
  if (instance == 0 || instance != h->instance) return;
  // The page gets its own copy, as a structured clone would give it.
  auto value = std::make_shared<PageValue>(h->to_page(message, 0));
  // The var is converted now, on the main thread; the page only sees it when the loop runs this
  // task, and the handler then gets the copy already stored in messages.
  h->post([h, value] {
    h->messages.push_back(*value);
    if (h->handler) h->handler(h->messages.back());
  });
}

const PPB_Messaging_1_2 kMessagingInterface = {post_message};

// --- PPB_MessageLoop and PPB_Core ---------------------------------------------------

PP_Resource get_for_main_thread() { return host()->main_loop; }

int32_t post_work(PP_Resource loop, PP_CompletionCallback cb, int64_t delay_ms) {
  Host::Impl* h = host();
  // Only the main loop's id is accepted, and a negative delay counts as 0; for example, -5 runs as
  // soon as possible.
  if (loop == 0 || loop != h->main_loop || !cb.func) return PP_ERROR_BADARGUMENT;
  if (delay_ms < 0) delay_ms = 0;
  // This is posted as module work, so after unload_module the post is refused and the caller gets
  // PP_ERROR_ABORTED; a queued callback always receives PP_OK.
  bool queued = h->post([cb] { cb.func(cb.user_data, PP_OK); }, delay_ms, true);
  return queued ? PP_OK : PP_ERROR_ABORTED;
}

const PPB_MessageLoop_1_0 kMessageLoopInterface = {get_for_main_thread, post_work};

void core_release_resource(PP_Resource r) {
  host()->check_main("PPB_Core.ReleaseResource");
  host()->release_resource(r);
}

const PPB_Core_1_0 kCoreInterface = {core_release_resource};

// Names listed in options.missing_interfaces resolve to null, as if the host lacked them; every
// other name goes to the shared lookup over the host's own tables, which are built once.
const void* get_interface(const char* name) {
  static const platform_shared::HostTables kOwn = {
      &kMessagingInterface, &kMediaStreamAudioTrackInterface, &kMessageLoopInterface,
      &kCoreInterface,      &kUrlLoaderInterface,             &kUrlRequestInfoInterface};
  if (!name || !g_host || g_host->options.missing_interfaces.count(name)) return nullptr;
  return platform_shared::lookup_interface(name, kOwn);
}

struct MainLoop : ResourceObject {
  MainLoop() : ResourceObject(kMessageLoop) {}
};

// Hands a message (and its reference) to the module from the loop, in the
// order the page sent it; with no instance to take it, it is dropped.
void deliver(Host::Impl* h, PP_Var v) {
  // Whether an instance and a messaging interface exist is checked when the task runs, not when it
  // is posted; with neither, the var's reference is released so it is not leaked.
  h->post([h, v] {
    if (h->instance != 0 && h->messaging_if) h->messaging_if->HandleMessage(h->instance, v);
    else h->vars.release(v);
  });
}

struct Opaque : ResourceObject {
  Opaque() : ResourceObject(kOpaque) {}
};

}  // namespace

// --- Impl ---------------------------------------------------------------------

bool Host::Impl::post(std::function<void()> fn, int64_t delay_ms, bool module_work) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Module work is refused while accepting is false, which is from unload_module until the next
    // load_module; host work is always queued.
    if (module_work && !accepting) return false;
    // The key is (due time, sequence number), so two tasks due at the same instant run in the
    // order they were posted.
    queue.emplace(std::make_pair(Clock::now() + std::chrono::milliseconds(delay_ms), next_seq++),
                  Work{std::move(fn), module_work});
  }
  // Notifying after the lock is released wakes a run_until that is waiting on cv, so it can pick
  // up the new work.
  cv.notify_all();
  return true;
}

// Each begin_pending must be matched by an end_pending; while the count is above zero the host is
// not idle.
void Host::Impl::begin_pending() {
  std::lock_guard<std::mutex> lock(mu);
  ++pending;
}

void Host::Impl::end_pending() {
  {
    std::lock_guard<std::mutex> lock(mu);
    --pending;
  }
  cv.notify_all();
}

void Host::Impl::complete_later(PP_CompletionCallback cb, int32_t result) {
  // The callback always runs later from the loop, never inside the caller, and it is dropped like
  // other module work once the module is unloaded.
  post([cb, result] { cb.func(cb.user_data, result); }, 0, true);
}

// The caller must hold mu. A delayed task that is not yet due still counts as queued, so it keeps
// the host from being idle.
bool Host::Impl::idle_locked() const {
  return queue.empty() && pending == 0 && live_thread_count() == 0;
}

void Host::Impl::check_main(const char* what) {
  if (std::this_thread::get_id() != main_thread) {
    fprintf(stderr, "native host: %s called off the main thread\n", what);
    abort();
  }
}

PP_Resource Host::Impl::add_resource(std::shared_ptr<ResourceObject> r) {
  // Ids come from a counter and are not reused within this Impl.
  PP_Resource id = next_resource++;
  r->id = id;
  resources[id] = std::move(r);
  return id;
}

std::shared_ptr<ResourceObject> Host::Impl::find_resource(PP_Resource id,
                                                          ResourceObject::Kind kind) const {
  auto it = resources.find(id);
  // An unknown id and an id of another kind both give null.
  if (it == resources.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

void Host::Impl::add_ref_resource(PP_Resource id) {
  auto it = resources.find(id);
  if (it != resources.end()) ++it->second->refs;
}

void Host::Impl::release_resource(PP_Resource id) {
  auto it = resources.find(id);
  if (it == resources.end()) return;
  // The object is closed only when its count reaches zero; the local shared_ptr keeps it alive
  // through close() after its map entry is gone.
  if (--it->second->refs > 0) return;
  std::shared_ptr<ResourceObject> r = it->second;
  resources.erase(it);
  r->close();
}

PageValue Host::Impl::to_page(PP_Var v, int depth) {
  PageValue p;
  // Plain values are copied without looking up the var table.
  switch (v.type) {
    case PP_VARTYPE_UNDEFINED:
      p.kind = PageValue::kUndefined;
      return p;
    case PP_VARTYPE_NULL:
      p.kind = PageValue::kNull;
      return p;
    case PP_VARTYPE_BOOL:
      p.kind = PageValue::kBool;
      p.boolean = v.value.as_bool == PP_TRUE;
      return p;
    case PP_VARTYPE_INT32:
      p.kind = PageValue::kInt32;
      p.int32 = v.value.as_int;
      return p;
    case PP_VARTYPE_DOUBLE:
      p.kind = PageValue::kDouble;
      p.number = v.value.as_double;
      return p;
    default:
      break;
  }
  VarObject* o = vars.find(v);
  // An unknown var, or one nested deeper than kMaxCopyDepth, becomes kOther.
  if (!o || depth > kMaxCopyDepth) {
    p.kind = PageValue::kOther;
    return p;
  }
  switch (v.type) {
    case PP_VARTYPE_STRING:
      p.kind = PageValue::kString;
      p.text = o->text;
      break;
    case PP_VARTYPE_ARRAY_BUFFER:
      p.kind = PageValue::kArrayBuffer;
      // Only byte_length bytes are copied, not the whole storage of the var.
      p.bytes.assign(o->bytes.begin(), o->bytes.begin() + o->byte_length);
      break;
    case PP_VARTYPE_DICTIONARY: {
      p.kind = PageValue::kDictionary;
          // Each entry is copied at depth + 1, which is what makes the depth limit work.
          for (const auto& e : o->entries) p.entries.emplace_back(e.first, to_page(e.second, depth + 1));
      break;
    }
    case PP_VARTYPE_RESOURCE:
      p.kind = PageValue::kResource;
      p.resource = o->resource;
      break;
    default:
      // Any other var type, arrays included, becomes kOther.
      p.kind = PageValue::kOther;
      break;
  }
  return p;
}

// --- PageValue ------------------------------------------------------------------

const PageValue* PageValue::get(const std::string& key) const {
  // This is a linear search; with duplicate keys the first one wins, and an absent key gives null.
  for (const auto& e : entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Strings come out unquoted and doubles through std::to_string, so 1.5 gives "1.500000"; a
// dictionary {a: 1, b: "x"} gives "{a: 1, b: x}".
std::string PageValue::describe() const {
  switch (kind) {
    case kUndefined:
      return "undefined";
    case kNull:
      return "null";
    case kBool:
      return boolean ? "true" : "false";
    case kInt32:
      return std::to_string(int32);
    case kDouble:
      return std::to_string(number);
    case kString:
      return text;
    case kArrayBuffer:
      return std::to_string(bytes.size()) + " bytes";
    case kResource:
      return "resource " + std::to_string(resource);
    case kDictionary: {
      std::string out = "{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += entries[i].first + ": " + entries[i].second.describe();
      }
      return out + "}";
    }
    default:
      return "(unsupported value)";
  }
}

// --- Host -----------------------------------------------------------------------

Host::Host(HostOptions options) : impl_(new Impl(std::move(options))) {
  if (g_host) {
    fprintf(stderr, "native host: only one host may be alive at a time\n");
    abort();
  }
  g_host = impl_.get();
  platform_shared::set_current(impl_.get(), &impl_->vars);
  platform_shared::set_audio_buffer_lookup(find_audio_buffer);
  // The thread that constructs the host becomes the main thread that check_main compares against.
  impl_->main_thread = std::this_thread::get_id();
  // The main loop is the first resource added, so it takes the first id from next_resource.
  impl_->main_loop = impl_->add_resource(std::make_shared<MainLoop>());
  url_loader_global_init();
  file_layer_reset(impl_->options.persistent_dir);
}

Host::~Host() {
  // The instance and the module go first; unload_module waits for the module's threads before any
  // resource is closed.
  destroy_instance();
  unload_module();
  Impl* h = impl_.get();
  // Close what the page still holds (tracks stop their threads, loaders
  // abort their transfers) and drop whatever work is left.
  std::vector<PP_Resource> ids;
  // The ids are collected first because the map is erased from while closing; the find below skips
  // an id that is already gone when it is reached.
  for (const auto& r : h->resources) ids.push_back(r.first);
  for (PP_Resource id : ids) {
    auto it = h->resources.find(id);
    if (it == h->resources.end()) continue;
    std::shared_ptr<ResourceObject> r = it->second;
    h->resources.erase(it);
    r->close();
  }
  {
    std::lock_guard<std::mutex> lock(h->mu);
    h->queue.clear();
  }
  h->vars.clear();
  platform_shared::set_current(nullptr, nullptr);
  platform_shared::set_audio_buffer_lookup(nullptr);
  g_host = nullptr;
}

bool Host::load_module(const PP_StartFunctions& module) {
  Impl* h = impl_.get();
  h->check_main("load_module");
  // Loading a module over a loaded one unloads the old one first, so its work and callbacks cannot
  // run.
  if (h->loaded) unload_module();
  {
    std::lock_guard<std::mutex> lock(h->mu);
    h->accepting = true;
  }
  // This clears every mount the previous module made.
  file_layer_reset(h->options.persistent_dir);
  h->module = module;
  if (!module.Initialize || !module.GetInterface) return false;
  module.Initialize(kModuleId, get_interface);
  // loaded is set even if an interface lookup below fails; only a missing Initialize or
  // GetInterface leaves it false.
  h->loaded = true;
  h->instance_if = static_cast<const PPP_Instance_1_1*>(module.GetInterface(PPP_INSTANCE_INTERFACE_1_1));
  h->messaging_if =
      static_cast<const PPP_Messaging_1_0*>(module.GetInterface(PPP_MESSAGING_INTERFACE_1_0));
  return h->instance_if && h->messaging_if;
}

bool Host::create_instance() {
  Impl* h = impl_.get();
  h->check_main("create_instance");
  if (!h->loaded || !h->instance_if || h->instance != 0) return false;
  PP_Instance id = h->next_instance++;
  // The id is set before DidCreate, so a PostMessage the module makes inside DidCreate already
  // matches it; on failure it goes back to 0.
  h->instance = id;
  if (h->instance_if->DidCreate(id, 0, nullptr, nullptr) == PP_TRUE) return true;
  h->instance = 0;
  return false;
}

void Host::destroy_instance() {
  Impl* h = impl_.get();
  h->check_main("destroy_instance");
  if (h->instance == 0 || !h->instance_if) return;
  h->instance_if->DidDestroy(h->instance);
  h->instance = 0;
}

void Host::unload_module() {
  Impl* h = impl_.get();
  h->check_main("unload_module");
  if (!h->loaded) return;
  destroy_instance();
  if (h->module.Shutdown) h->module.Shutdown();
  h->loaded = false;
  h->instance_if = nullptr;
  h->messaging_if = nullptr;
  {
    std::lock_guard<std::mutex> lock(h->mu);
    // From here on, module work posted by stray threads is refused.
    h->accepting = false;
  }
  // The module's threads may still be writing files: they own only their
  // own records, and what they post back is refused from now on.
  auto give_up = Clock::now() + std::chrono::seconds(60);
  // This polls every 2 ms for up to 60 seconds; if threads remain after that, unloading goes on
  // without them.
  while (live_thread_count() > 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Nothing of this module may run again: outstanding requests lose their
  // callbacks and queued module work goes.
  std::vector<std::shared_ptr<ResourceObject>> all;
  for (const auto& r : h->resources) all.push_back(r.second);
  // Every resource is abandoned, not closed, so the page's resources stay in the table.
  for (const auto& r : all) r->abandon();
  // The lock is held until return; host work stays queued while all module work is erased.
  std::lock_guard<std::mutex> lock(h->mu);
  for (auto it = h->queue.begin(); it != h->queue.end();)
    it = it->second.module ? h->queue.erase(it) : std::next(it);
}

PP_Instance Host::instance() const { return impl_->instance; }

void Host::post_string(const std::string& text) {
  Impl* h = impl_.get();
  h->check_main("post_string");
  deliver(h, h->vars.make_string(text.data(), text.size()));
}

void Host::post_array_buffer(const void* bytes, size_t size) {
  Impl* h = impl_.get();
  h->check_main("post_array_buffer");
  // The var gets its own copy of the bytes from vars.make_array_buffer, with the size narrowed to
  // 32 bits.
  deliver(h, h->vars.make_array_buffer(bytes, static_cast<uint32_t>(size)));
}

void Host::post_resource(PP_Resource resource) {
  Impl* h = impl_.get();
  h->check_main("post_resource");
  deliver(h, h->vars.make_resource(resource));  // the var holds the resource
}

// There is no main-thread check and no var-table entry here, since an int32 is a plain value.
void Host::post_int32(int32_t value) {
  Impl* h = impl_.get();
  deliver(h, PP_MakeInt32(value));
}

PP_Resource Host::create_track(std::unique_ptr<AudioSource> source, Pacing pacing,
                               uint32_t buffer_ms) {
  impl_->check_main("create_track");
  return create_track_resource(impl_.get(), std::move(source), pacing, buffer_ms);
}

PP_Resource Host::create_opaque_resource() {
  impl_->check_main("create_opaque_resource");
  return impl_->add_resource(std::make_shared<Opaque>());
}

void Host::release_resource(PP_Resource resource) {
  impl_->check_main("release_resource");
  impl_->release_resource(resource);
}

TrackStats Host::track_stats(PP_Resource track) const {
  return track_stats_of(impl_.get(), track);
}

const std::vector<PageValue>& Host::messages() const { return impl_->messages; }

void Host::set_message_handler(std::function<void(const PageValue&)> handler) {
  impl_->handler = std::move(handler);
}

std::vector<std::string> Host::message_texts() const {
  std::vector<std::string> out;
  for (const PageValue& m : impl_->messages) out.push_back(m.describe());
  return out;
}

void Host::post_task(std::function<void()> task, int64_t delay_ms) {
  impl_->post(std::move(task), delay_ms);
}

// Called when no task is due; a true result makes the loop look again at once instead of waiting.
void Host::set_idle_task(std::function<bool()> task) { impl_->idle_task = std::move(task); }

bool Host::run_until(const std::function<bool()>& done, double timeout_seconds) {
  Impl* h = impl_.get();
  h->check_main("run_until");
  // The timeout is converted to microseconds; for example, 0.5 seconds gives a deadline 500000 µs
  // from now.
  auto deadline = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeout_seconds * 1e6));
  for (;;) {
    // done is checked before each task, so the loop stops right after the task that satisfies it.
    if (done && done()) return true;
    std::function<void()> task;
    bool is_idle = false;
    Clock::time_point wake = deadline;
    {
      std::lock_guard<std::mutex> lock(h->mu);
      auto first = h->queue.begin();
      if (first != h->queue.end() && first->first.first <= Clock::now()) {
        task = std::move(first->second.fn);
        h->queue.erase(first);
      } else {
        if (first != h->queue.end()) wake = std::min(wake, first->first.first);
        is_idle = h->idle_locked();
      }
    }
    if (task) {
      // The task runs outside the lock, so it can post more work.
      task();
      continue;
    }
    if (h->idle_task && h->idle_task()) continue;
    // Once idle, nothing more can happen, so the result is done()'s value, or true when no done
    // was given.
    if (is_idle) return done ? done() : true;
    if (Clock::now() >= deadline) return done ? done() : false;
    // Module threads end without telling the loop; look again soon.
    wake = std::min(wake, Clock::now() + std::chrono::milliseconds(20));
    std::unique_lock<std::mutex> lock(h->mu);
    // This wakes at the earliest due task, at the deadline, at a post, or after at most 20 ms.
    h->cv.wait_until(lock, wake);
  }
}

bool Host::run_until_message(const std::string& text, double timeout_seconds) {
  // Only messages that arrive after this call count, so a matching message already in the list
  // does not end the run.
  size_t from = impl_->messages.size();
  return run_until(
      [this, from, &text] {
        const auto& m = impl_->messages;
        for (size_t i = from; i < m.size(); ++i)
          if (m[i].is_string(text.c_str())) return true;
        return false;
      },
      timeout_seconds);
}

bool Host::idle() const {
  // This is the locked form of idle_locked, for callers that do not hold mu.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->idle_locked();
}

size_t Host::live_vars() const { return impl_->vars.size(); }

size_t Host::live_resources() const { return impl_->resources.size(); }

int Host::live_module_threads() { return live_thread_count(); }

std::vector<LoadRecord> Host::loads() const {
  std::vector<LoadRecord> out;
  // Each record is copied, so later changes to a load do not show in the result.
  for (const auto& r : impl_->loads) out.push_back(*r);
  return out;
}

}  // namespace native_host
