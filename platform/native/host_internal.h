// Inside the native host: the loop, the var and resource tables, and the
// pieces each interface file adds to them.
#ifndef EARSHOT_PLATFORM_NATIVE_HOST_INTERNAL_H
#define EARSHOT_PLATFORM_NATIVE_HOST_INTERNAL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/native/native_host.h"
#include "platform/shared/media.h"
#include "platform/shared/vars.h"

namespace native_host {

using Clock = std::chrono::steady_clock;

// A resource: counted references, closed on the main thread when the last
// one goes.
struct ResourceObject {
  enum Kind { kMessageLoop, kTrack, kAudioBuffer, kUrlLoader, kUrlRequest, kOpaque };
  explicit ResourceObject(Kind k) : kind(k) {}
  virtual ~ResourceObject() = default;
  // The last reference went: stop threads, drop callbacks.
  virtual void close() {}
  // The module was unloaded: its outstanding callbacks must never run.
  virtual void abandon() {}
  const Kind kind;
  int refs = 1;
  PP_Resource id = 0;
};

using platform_shared::VarObject;

struct Host::Impl : platform_shared::VarHost {
  explicit Impl(HostOptions o) : options(std::move(o)), vars(this) {}

  HostOptions options;
  std::thread::id main_thread;

  // --- Loop (any thread) ---
  mutable std::mutex mu;
  std::condition_variable cv;
  struct Work {
    std::function<void()> fn;
    bool module;  // a completion or work of the module (dropped when it unloads)
  };
  std::multimap<std::pair<Clock::time_point, uint64_t>, Work> queue;
  uint64_t next_seq = 0;
  int pending = 0;        // completions promised but not yet queued
  bool accepting = true;  // work from the module is taken
  std::function<bool()> idle_task;

  // Queues `fn` on the main loop. Module work is refused (false) while no
  // module is loaded.
  bool post(std::function<void()> fn, int64_t delay_ms = 0, bool module_work = false);
  // A completion that some later event will queue.
  void begin_pending();
  // That event: the promise is kept (the caller queues or runs it).
  void end_pending();
  // Queues cb(result) for the main loop.
  void complete_later(PP_CompletionCallback cb, int32_t result);
  bool idle_locked() const;

  // --- Module ---
  PP_StartFunctions module{};
  bool loaded = false;
  const PPP_Instance_1_1* instance_if = nullptr;
  const PPP_Messaging_1_0* messaging_if = nullptr;
  PP_Instance instance = 0;
  PP_Instance next_instance = 1;

  // --- Vars and resources (main thread) ---
  platform_shared::VarTable vars;
  std::unordered_map<PP_Resource, std::shared_ptr<ResourceObject>> resources;
  PP_Resource next_resource = 1;
  PP_Resource main_loop = 0;

  PP_Resource add_resource(std::shared_ptr<ResourceObject> r);
  std::shared_ptr<ResourceObject> find_resource(PP_Resource id, ResourceObject::Kind kind) const;
  template <typename T>
  std::shared_ptr<T> find(PP_Resource id, ResourceObject::Kind kind) const {
    return std::static_pointer_cast<T>(find_resource(id, kind));
  }
  void add_ref_resource(PP_Resource id) override;
  void release_resource(PP_Resource id) override;

  PageValue to_page(PP_Var v, int depth);

  // --- Page ---
  std::vector<PageValue> messages;
  std::function<void(const PageValue&)> handler;
  std::vector<std::shared_ptr<LoadRecord>> loads;

  // Aborts when a main-thread operation is called from another thread.
  void check_main(const char* what) override;
};

// The one live host, for the interface functions.
extern Host::Impl* g_host;

// Interface tables of the other files.
extern const PPB_MediaStreamAudioTrack_0_1 kMediaStreamAudioTrackInterface;
extern const PPB_URLLoader_1_0 kUrlLoaderInterface;
extern const PPB_URLRequestInfo_1_0 kUrlRequestInfoInterface;

// media_track.cpp
PP_Resource create_track_resource(Host::Impl* host, std::unique_ptr<AudioSource> source,
                                  Pacing pacing, uint32_t buffer_ms);
TrackStats track_stats_of(Host::Impl* host, PP_Resource track);
platform_shared::AudioBufferData* find_audio_buffer(PP_Resource id);

// url_loader.cpp
void url_loader_global_init();

// file_layer.cpp: the module's view of the file system.
void file_layer_reset(const std::string& persistent_dir);
int live_thread_count();

}  // namespace native_host

#endif
