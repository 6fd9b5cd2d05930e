// Inside the browser host: the host record (vars, resources, the main
// thread's work queue), the calls into web_host.js, and the pieces each
// interface file adds.
#ifndef EARSHOT_PLATFORM_WEB_HOST_INTERNAL_H
#define EARSHOT_PLATFORM_WEB_HOST_INTERNAL_H

#include <emscripten.h>
#include <emscripten/threading.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/ppapi/ppb.h"
#include "platform/ppapi/ppp.h"
#include "platform/shared/media.h"
#include "platform/shared/vars.h"

extern "C" {
// web_host.js
void earshot_js_deliver(const uint8_t* bytes, uint32_t length);
// Asks the page to call earshot_web_drain later; Host::post calls it only while no such request is
// outstanding.
void earshot_js_schedule(void);
// The page later calls earshot_web_timer with the same item, which frees it.
void earshot_js_timer(double delay_ms, void* item);
// Starts the page's fetch for a loader, named by its resource id; the URL goes with an explicit
// length.
void earshot_js_fetch(int32_t loader, const char* url, uint32_t length);
void earshot_js_abort_fetch(int32_t loader);
// Returns nonzero when the page's storage at target is ready; mount fails with ENODEV otherwise.
int earshot_js_storage(const char* target);
}

namespace web_host {

using platform_shared::VarObject;
using platform_shared::VarTable;

// The base of everything a PP_Resource names. Host::add sets id, refs starts with the creator's
// one reference, kind lets Host::find check the type before casting, and close runs once the last
// reference is released.
struct Resource {
  enum Kind { kMessageLoop, kTrack, kAudioBuffer, kUrlLoader, kUrlRequest };
  explicit Resource(Kind k) : kind(k) {}
  virtual ~Resource() = default;
  virtual void close() {}
  const Kind kind;
  int refs = 1;
  PP_Resource id = 0;
};

// Carries a PostWork completion across to the main thread or a timer; whoever receives it frees
// it.
struct WorkItem {
  PP_CompletionCallback callback;
  int32_t result;
};

class Host : public platform_shared::VarHost {
 public:
  Host() : vars(this) {}

  VarTable vars;
  std::unordered_map<PP_Resource, std::shared_ptr<Resource>> resources;
  PP_Resource next_resource = 1;
  PP_Resource main_loop = 0;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
  int pending = 0;  // completions promised, not yet queued
  PP_Instance instance = 0;
  const PPP_Instance_1_1* instance_if = nullptr;
  const PPP_Messaging_1_0* messaging_if = nullptr;

  void check_main(const char* what) override {
    if (!emscripten_is_main_browser_thread()) {
      fprintf(stderr, "web host: %s called off the main thread\n", what);
      abort();
    }
  }

  void add_ref_resource(PP_Resource id) override {
    auto it = resources.find(id);
    if (it != resources.end()) ++it->second->refs;
  }

  // A local copy of the shared_ptr keeps the object alive through close after its table entry is
  // gone, so close runs while find no longer knows the id.
  void release_resource(PP_Resource id) override {
    auto it = resources.find(id);
    if (it == resources.end() || --it->second->refs > 0) return;
    std::shared_ptr<Resource> r = it->second;
    resources.erase(it);
    r->close();
  }

  // Ids count up from 1 and are not reused, so 0 never names a resource.
  PP_Resource add(std::shared_ptr<Resource> r) {
    PP_Resource id = next_resource++;
    r->id = id;
    resources[id] = std::move(r);
    return id;
  }

  // Returns null for an unknown id or for a resource of another kind, so a track id passed as a
  // loader is refused.
  template <typename T>
  std::shared_ptr<T> find(PP_Resource id, Resource::Kind kind) {
    auto it = resources.find(id);
    if (it == resources.end() || it->second->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // scheduled stays true until earshot_web_drain runs, so many posts in a row ask the page only
  // once.
  void post(std::function<void()> fn) {
    queue.push_back(std::move(fn));
    if (!scheduled) {
      scheduled = true;
      earshot_js_schedule();
    }
  }

  // The callback always runs later from the queue, never inside the caller's stack.
  void complete_later(PP_CompletionCallback cb, int32_t result) {
    post([cb, result] { cb.func(cb.user_data, result); });
  }
};

// The one live host, for the interface functions and the page's calls.
extern Host* g;

// media_track.cpp
extern const PPB_MediaStreamAudioTrack_0_1 kTrackInterface;
// The host hands this to the shared code through set_audio_buffer_lookup when it starts.
platform_shared::AudioBufferData* find_audio_buffer(PP_Resource id);

// url_loader.cpp
extern const PPB_URLLoader_1_0 kUrlLoaderInterface;
extern const PPB_URLRequestInfo_1_0 kUrlRequestInfoInterface;

}  // namespace web_host

#endif
