// Media-stream audio tracks fed by the page's capture (web_host.js pushes
// interleaved 16-bit frames through earshot_web_track_push).
#include <string.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "platform/web/host_internal.h"

namespace web_host {

namespace {

// A pooled buffer goes from kFree to kFilling as push writes into it, then to kReady when queued
// for GetBuffer, to kOut while the module holds it, and back to kFree at RecycleBuffer. capacity
// is in frames, so data holds capacity times channels samples.
struct AudioBufferResource : Resource, platform_shared::AudioBufferData {
  AudioBufferResource() : Resource(kAudioBuffer) {}
  enum State { kFree, kFilling, kReady, kOut };
  State state = kFree;
  uint32_t capacity = 0;  // frames
};

// Buffers of the configured duration filled from the page's capture; audio
// that finds no free buffer is dropped, as a live track drops it.
struct Track : Resource, std::enable_shared_from_this<Track> {
  Track(uint32_t r, uint32_t c) : Resource(kTrack), rate(r), channels(c) {}
  const uint32_t rate;
  const uint32_t channels;
  // The defaults until Configure are four buffers of 10 ms each.
  uint32_t buffer_count = 4;
  uint32_t duration_ms = 10;
  std::vector<std::shared_ptr<AudioBufferResource>> pool;
  std::deque<AudioBufferResource*> ready;
  // The one buffer being filled, or null when the next push must claim a free one.
  AudioBufferResource* filling = nullptr;
  bool ended = false;
  uint64_t dropped_frames = 0;
  // pending, out and callback describe the one GetBuffer that is waiting for a buffer.
  bool pending = false;
  PP_Resource* out = nullptr;
  PP_CompletionCallback callback{};

  // Replaces the whole pool: old buffers leave the host table directly, without close, and the
  // ready queue and any partial buffer are dropped.
  void build_pool() {
    for (auto& b : pool) g->resources.erase(b->id);
    pool.clear();
    ready.clear();
    filling = nullptr;
    // Frames per buffer: 48000 Hz times 10 ms over 1000 gives 480. A rate so low that the product
    // rounds to 0 still gets 1 frame.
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

  // Spreads frames across buffers: with capacity 480 and every buffer free, 1000 frames fill two
  // buffers and leave 40 in a third, which the next push continues.
  void push(const int16_t* samples, uint32_t frames) {
    if (pool.empty()) build_pool();
    while (frames > 0) {
      if (!filling) {
        auto free_one = std::find_if(pool.begin(), pool.end(), [](const auto& b) {
          return b->state == AudioBufferResource::kFree;
        });
        // When every buffer is ready or out, the rest of this push is counted as dropped rather
        // than held.
        if (free_one == pool.end()) {
          dropped_frames += frames;
          return;
        }
        filling = free_one->get();
        filling->state = AudioBufferResource::kFilling;
        filling->frames = 0;
      }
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

  // A partly filled buffer is handed on so its last frames reach the module. After that, a
  // GetBuffer with nothing ready completes with PP_ERROR_ABORTED.
  void end() {
    if (filling && filling->frames > 0) finish_filling();
    ended = true;
    wake();
  }

  // Nothing is posted unless a GetBuffer is waiting. The weak pointer makes work queued for a
  // track that has since been freed do nothing.
  void wake() {
    if (!pending) return;
    std::weak_ptr<Track> self = shared_from_this();
    g->post([self] {
      if (auto t = self.lock()) t->service();
    });
  }

  void service() {
    // Checked again because close or an earlier service may have completed the request after this
    // work was queued.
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
    // Cleared before the callback so the callback can call GetBuffer again at once.
    pending = false;
    --g->pending;
    callback.func(callback.user_data, result);
  }

  // This runs inside release_resource, so the waiting GetBuffer is completed through the queue
  // rather than called here.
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

int32_t configure(PP_Resource r, const int32_t attributes[], PP_CompletionCallback cb) {
  g->check_main("PPB_MediaStreamAudioTrack.Configure");
  std::shared_ptr<Track> t = find_track(r);
  if (!t) return PP_ERROR_BADRESOURCE;
  // Parsing starts from the current values, so attributes left unset keep them; on failure nothing
  // changes.
  uint32_t buffers = t->buffer_count, duration = t->duration_ms;
  const bool valid = platform_shared::parse_track_attributes(attributes, &buffers, &duration);
  if (valid) {
    t->buffer_count = buffers;
    t->duration_ms = duration;
    t->build_pool();
  }
  // The result always arrives through the callback, even for bad attributes.
  g->complete_later(cb, valid ? PP_OK : PP_ERROR_BADARGUMENT);
  return PP_OK_COMPLETIONPENDING;
}

int32_t get_buffer(PP_Resource r, PP_Resource* buffer, PP_CompletionCallback cb) {
  g->check_main("PPB_MediaStreamAudioTrack.GetBuffer");
  std::shared_ptr<Track> t = find_track(r);
  if (!t) return PP_ERROR_BADRESOURCE;
  if (!buffer || !cb.func) return PP_ERROR_BADARGUMENT;
  // Only one GetBuffer at a time per track.
  if (t->pending) return PP_ERROR_INPROGRESS;
  if (t->pool.empty()) t->build_pool();
  t->pending = true;
  t->out = buffer;
  t->callback = cb;
  ++g->pending;
  // Posts now only if the request can complete; otherwise push or end wakes it later.
  if (!t->ready.empty() || t->ended) t->wake();
  return PP_OK_COMPLETIONPENDING;
}

int32_t recycle_buffer(PP_Resource r, PP_Resource buffer) {
  g->check_main("PPB_MediaStreamAudioTrack.RecycleBuffer");
  std::shared_ptr<Track> t = find_track(r);
  std::shared_ptr<AudioBufferResource> b = find_buffer(buffer);
  // Only a buffer the module holds can come back; a free, filling or ready one is refused.
  if (!t || !b || b->state != AudioBufferResource::kOut) return PP_ERROR_BADRESOURCE;
  b->state = AudioBufferResource::kFree;
  return PP_OK;
}

}  // namespace

const PPB_MediaStreamAudioTrack_0_1 kTrackInterface = {is_track, configure, get_buffer,
                                                       recycle_buffer};

platform_shared::AudioBufferData* find_audio_buffer(PP_Resource id) {
  return g ? find_buffer(id).get() : nullptr;  // the host's table keeps it alive
}

// --- What the page calls --------------------------------------------------------------

extern "C" {

// Rate and channels are fixed for the track's life; zero for either yields 0.
EMSCRIPTEN_KEEPALIVE PP_Resource earshot_web_create_track(uint32_t rate, uint32_t channels) {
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

// Returned as a double so the page gets the 64-bit count as a JavaScript number.
EMSCRIPTEN_KEEPALIVE double earshot_web_track_dropped(PP_Resource track) {
  auto t = g ? find_track(track) : nullptr;
  return t ? static_cast<double>(t->dropped_frames) : 0.0;
}

}  // extern "C"

}  // namespace web_host
