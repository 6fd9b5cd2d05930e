// A native host that plays the browser for a plug-in module, in-process.
//
// It loads a module from its entry table, creates one instance, and stands
// in for the page: it posts messages to the module and receives what the
// module posts back. Behind the interface tables of platform/ppapi/ it keeps
// reference-counted vars and resources, a main-thread message loop, media
// stream audio tracks fed from files (libsndfile) or a microphone
// (PortAudio), URL loaders (libcurl) and a file layer that maps the
// module's "html5fs" mount onto a directory.
//
//   native_host::Host host({.persistent_dir = "profile"});
//   host.load_module(module_entry);               // PPP_InitializeModule
//   host.create_instance();                        // -> "model"
//   host.post_resource(host.create_track(std::move(source), native_host::Pacing::kAsFastAsConsumed));
//   host.post_string("m model.bin");
//   host.run_until_message("stopped", 60);
//   for (const auto& m : host.messages()) puts(m.describe().c_str());
//
// Threads: the thread that constructs the Host is the main thread. Every
// call into the module, every completion and every page callback runs on it,
// inside run_until(). Only one Host exists at a time.
//
// Reference rules the module must follow: see platform/ppapi/ppb.h.
#ifndef EARSHOT_PLATFORM_NATIVE_NATIVE_HOST_H
#define EARSHOT_PLATFORM_NATIVE_NATIVE_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ppapi/ppb.h"
#include "platform/ppapi/ppp.h"

namespace native_host {

// A value as the page receives it: a deep copy of a posted var.
struct PageValue {
  enum Kind { kUndefined, kNull, kBool, kInt32, kDouble, kString, kArrayBuffer, kDictionary,
              kResource, kOther };
  Kind kind = kUndefined;
  bool boolean = false;
  int32_t int32 = 0;
  double number = 0.0;
  std::string text;                                       // kString
  std::vector<uint8_t> bytes;                             // kArrayBuffer
  std::vector<std::pair<std::string, PageValue>> entries;  // kDictionary, in insertion order
  PP_Resource resource = 0;                               // kResource

  bool is_string(const char* s) const { return kind == kString && text == s; }
  // The entry for `key` of a dictionary, or null.
  const PageValue* get(const std::string& key) const;
  // One line: the text of a string, "{channels: 1, ..., buffer: 64000 bytes}"
  // for a dictionary.
  std::string describe() const;
};

// Interleaved 16-bit audio for a track.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual uint32_t sample_rate() const = 0;
  virtual uint32_t channels() const = 0;
  // Up to `frames` frames into `out`; 0 at the end. A live source blocks
  // until audio arrives and never ends on its own.
  virtual size_t read(int16_t* out, size_t frames) = 0;
  // True for a source that paces itself (a microphone).
  virtual bool live() const { return false; }
  // Unblocks a waiting read() for good; the next reads return 0.
  virtual void stop() {}
};

// An audio file read with libsndfile at its own rate and channel count.
// Null with a message in *error when it cannot be opened.
std::unique_ptr<AudioSource> open_audio_file(const std::string& path, std::string* error);
// The default input device through PortAudio, mono at the device's rate.
// Null with a message ("no audio input device", ...) when there is none.
std::unique_ptr<AudioSource> open_microphone(std::string* error);
// Samples held in memory (interleaved).
std::unique_ptr<AudioSource> memory_source(std::vector<int16_t> samples, uint32_t rate,
                                           uint32_t channels);

// How a file track delivers: at the pace of the clock (a buffer every
// buffer duration, dropped when the module has no free buffer), or as fast
// as the module recycles buffers (nothing is dropped).
enum class Pacing { kRealTime, kAsFastAsConsumed };

struct TrackStats {
  uint64_t get_buffer_calls = 0;
  uint64_t buffers_delivered = 0;
  uint64_t buffers_recycled = 0;
  uint64_t buffers_dropped = 0;   // audio lost because no buffer was free
  uint64_t frames_delivered = 0;  // read into buffers
  uint64_t frames_taken = 0;      // in buffers handed to the module
  bool source_ended = false;      // the source has nothing more to read
  bool pending = false;           // a GetBuffer request waits
};

// One URL load, as the module drove it.
struct LoadRecord {
  struct Read {
    const void* buffer;
    int32_t requested;
    int32_t result;  // count, 0 at the end, negative on error, or pending
  };
  std::string url;        // as the module gave it
  std::string resolved;   // what was fetched (a path becomes a file URL)
  bool opened = false;    // a response began
  int64_t total = -1;     // announced length
  long status = 0;        // HTTP status (0: not HTTP, or no response)
  int64_t received = 0;
  int64_t received_at_progress = -1;  // what the first GetDownloadProgress reported
  std::string error;      // why the transfer failed, empty if it did not
  std::vector<Read> reads;
};

struct HostOptions {
  // Directory behind the module's "html5fs" mount; empty = the page has no
  // persistent storage (the mount fails, files below it cannot be opened).
  std::string persistent_dir;
  // Directory that relative paths given as URLs are taken from ("" = cwd).
  std::string base_dir;
  // Interface strings the host pretends not to have.
  std::set<std::string> missing_interfaces;
};

class Host {
 public:
  explicit Host(HostOptions options = HostOptions());
  ~Host();  // destroys the instance, shuts the module down, waits for its threads
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // --- The module ---------------------------------------------------------
  // PPP_InitializeModule, then the module's two interfaces. False when the
  // module lacks one of them.
  bool load_module(const PP_StartFunctions& module);
  // DidCreate of a new instance; false when the module refused it.
  bool create_instance();
  void destroy_instance();
  // PPP_ShutdownModule; waits for the module's threads to end, drops any
  // work they left queued.
  void unload_module();
  PP_Instance instance() const;

  // --- The page -------------------------------------------------------------
  // Messages to the module, delivered by the loop in order.
  void post_string(const std::string& text);
  void post_array_buffer(const void* bytes, size_t size);
  void post_resource(PP_Resource resource);
  void post_int32(int32_t value);

  // A media-stream audio track over `source`. The page holds one reference
  // until release_resource(). With `buffer_ms` nonzero the track delivers
  // buffers of that duration whatever Configure asks for, as a platform may.
  PP_Resource create_track(std::unique_ptr<AudioSource> source, Pacing pacing,
                           uint32_t buffer_ms = 0);
  // A resource of a kind the module has no interface for (a video track,
  // say); the page holds one reference.
  PP_Resource create_opaque_resource();
  void release_resource(PP_Resource resource);
  TrackStats track_stats(PP_Resource track) const;

  // Everything the module posted, in order; the handler (if set) also sees
  // each message as it arrives, on the main thread.
  const std::vector<PageValue>& messages() const;
  void set_message_handler(std::function<void(const PageValue&)> handler);
  std::vector<std::string> message_texts() const;  // describe() of each

  // --- The loop ---------------------------------------------------------------
  // Runs `task` on the main loop after `delay_ms`.
  void post_task(std::function<void()> task, int64_t delay_ms = 0);
  // Called when the loop has nothing ready to run; returns true when it
  // queued more work (a page feeding audio as fast as it is taken).
  void set_idle_task(std::function<bool()> task);
  // Runs the loop until `done` returns true (checked between tasks), the
  // host is idle, or `timeout_seconds` pass. Returns done()'s last value
  // (true when `done` is empty and the loop went idle).
  bool run_until(const std::function<bool()>& done, double timeout_seconds);
  // Runs until the module has posted the string `text` (counting from
  // this call) or nothing more can happen.
  bool run_until_message(const std::string& text, double timeout_seconds);
  // Nothing queued, no completion outstanding, no module thread running.
  bool idle() const;

  // --- Bookkeeping ------------------------------------------------------------
  size_t live_vars() const;
  size_t live_resources() const;
  static int live_module_threads();
  std::vector<LoadRecord> loads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace native_host

#endif
