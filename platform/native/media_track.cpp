// Media-stream audio tracks and their buffers.
//
// A track owns a small pool of buffers (Configure sets how many and how
// long). A producer thread reads the source into free buffers and queues
// them; GetBuffer hands out the oldest queued one on the main thread, and
// RecycleBuffer returns it to the pool. A file fed in real time drops audio
// when no buffer is free, as a live track would; fed as fast as consumed, it
// waits for the module instead.
#include <stdio.h>

#include <algorithm>
#include <deque>

#include <sndfile.h>

#include "platform/native/host_internal.h"

namespace native_host {

namespace {

// The pool size and buffer length a track uses until Configure changes them. kMaxDurationMs only
// caps the fixed duration the page may set at creation.
const uint32_t kDefaultBuffers = 4;
const uint32_t kDefaultDurationMs = 10;
const uint32_t kMaxDurationMs = 10000;

// A buffer is both a host resource, with an id the module receives, and the sample data. Its state
// goes kFree, then kReady once the producer fills it and queues it, then kOut once service hands
// it out, then back to kFree on RecycleBuffer.
struct AudioBufferResource : ResourceObject, platform_shared::AudioBufferData {
  AudioBufferResource() : ResourceObject(kAudioBuffer) {}
  enum State { kFree, kReady, kOut };
  State state = kFree;
};

// notify_locked posts only a weak reference to the track. A service task that runs after the track
// is gone therefore does nothing.
struct Track : ResourceObject, std::enable_shared_from_this<Track> {
  Track(Host::Impl* h, std::unique_ptr<AudioSource> s, Pacing p)
      : ResourceObject(kTrack), host(h), source(std::move(s)), pacing(p) {}
  ~Track() override { stop_producer(); }

  Host::Impl* const host;
  const std::unique_ptr<AudioSource> source;
  const Pacing pacing;

  std::mutex mu;
  std::condition_variable cv;
  // ready holds raw pointers into pool, in fill order. That is why start and close always clear
  // both together.
  std::vector<std::shared_ptr<AudioBufferResource>> pool;  // main thread changes it, under mu
  std::deque<AudioBufferResource*> ready;
  uint32_t buffer_count = kDefaultBuffers;
  uint32_t duration_ms = kDefaultDurationMs;
  // create_track_resource sets this when the page gives buffer_ms.
  uint32_t fixed_duration_ms = 0;  // nonzero: Configure's duration is not honoured
  // running is set by start and cleared by stop_producer after the join. stopping makes every wait
  // in produce return. ended marks that the source gave a short or empty read.
  bool running = false;
  bool stopping = false;
  bool ended = false;
  std::thread producer;
  TrackStats stats;

  // The waiting GetBuffer (main thread, under mu).
  bool pending = false;
  // out and callback are meaningful only while pending is true.
  PP_Resource* out = nullptr;
  PP_CompletionCallback callback{};

  // At 16000 Hz and 10 ms this is 160 frames; at 44100 Hz it is 441. The product is taken in 64
  // bits. A result of 0 (50 Hz at 10 ms gives 500 / 1000 = 0) becomes 1, so a buffer always holds
  // a frame.
  uint32_t frames_per_buffer() const {
    uint64_t f = static_cast<uint64_t>(source->sample_rate()) * duration_ms / 1000;
    return f ? static_cast<uint32_t>(f) : 1;
  }

  // Main thread: (re)builds the pool and starts the producer.
  void start() {
    // The producer writes into pool buffers, so it is joined before the pool is rebuilt. The old
    // ids leave the host table, so ids the module still holds no longer resolve.
    stop_producer();
    for (auto& b : pool) host->resources.erase(b->id);
    std::lock_guard<std::mutex> lock(mu);
    pool.clear();
    ready.clear();
    uint32_t samples = frames_per_buffer() * source->channels();
    for (uint32_t i = 0; i < buffer_count; ++i) {
      auto b = std::make_shared<AudioBufferResource>();
      // Each buffer has room for one full read: 160 stereo frames are 320 samples.
      b->data.assign(samples ? samples : 1, 0);
      b->channels = source->channels();
      b->rate = source->sample_rate();
      host->add_resource(b);
      pool.push_back(b);
    }
    stopping = false;
    running = true;
    // The thread captures a raw this. close and the destructor both join it through stop_producer
    // before the track goes.
    producer = std::thread([this] { produce(); });
  }

  // Returns at once when no producer runs, so close followed by the destructor joins only once.
  // source->stop() is needed because a live read() blocks outside mu, where the notify cannot
  // reach it.
  void stop_producer() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!running) return;
      stopping = true;
    }
    cv.notify_all();
    source->stop();
    if (producer.joinable()) producer.join();
    std::lock_guard<std::mutex> lock(mu);
    running = false;
  }

  // Returns the first free buffer in pool order, or null. The caller holds mu.
  AudioBufferResource* free_buffer_locked() {
    for (auto& b : pool)
      if (b->state == AudioBufferResource::kFree) return b.get();
    return nullptr;
  }

  void produce() {
    const uint32_t frames = frames_per_buffer();
    const uint32_t channels = source->channels();
    std::vector<int16_t> scratch(static_cast<size_t>(frames) * channels);
    // A live source paces itself by blocking in read(), so neither mode applies to it. next
    // advances in fixed steps from the start, so time spent reading does not add up to drift.
    const bool paced = pacing == Pacing::kRealTime && !source->live();
    const bool wait_for_free = pacing == Pacing::kAsFastAsConsumed && !source->live();
    auto next = Clock::now();
    for (;;) {
      if (paced) {
        next += std::chrono::milliseconds(duration_ms);
        std::unique_lock<std::mutex> lock(mu);
        if (cv.wait_until(lock, next, [this] { return stopping; })) return;
      }
      size_t got = 0;
      // read() may return fewer frames than asked, as the microphone does, so it is called until
      // the buffer is full or a read returns 0.
      while (got < frames) {
        size_t n = source->read(scratch.data() + got * channels, frames - got);
        if (n == 0) break;
        got += n;
      }
      // Reading happens without mu; the lock is taken only to hand the buffer over.
      std::unique_lock<std::mutex> lock(mu);
      if (stopping) return;
      // The end wakes a waiting GetBuffer. service still drains ready first, so the module gets
      // all of the audio before PP_ERROR_ABORTED.
      if (got == 0) {
        ended = true;
        stats.source_ended = true;
        notify_locked();
        return;
      }
      AudioBufferResource* b = free_buffer_locked();
      // A file read as fast as consumed sleeps here until recycle_buffer frees a buffer and
      // notifies cv, or until stop.
      if (!b && wait_for_free) {
        cv.wait(lock, [this] { return stopping || free_buffer_locked() != nullptr; });
        if (stopping) return;
        b = free_buffer_locked();
      }
      // In real-time or live mode nobody waits: this audio is lost and counted.
      if (!b) {
        ++stats.buffers_dropped;  // nobody took the audio in time
      } else {
        // Only got frames are copied and recorded. A final read of 100 of 160 frames gives a
        // buffer with frames == 100.
        std::copy(scratch.begin(), scratch.begin() + got * channels, b->data.begin());
        b->frames = static_cast<uint32_t>(got);
        b->state = AudioBufferResource::kReady;
        ready.push_back(b);
        stats.frames_delivered += got;
        notify_locked();
      }
      // A partial buffer is delivered first; then the track ends.
      if (got < frames) {
        ended = true;  // a short read is the end of a file
        stats.source_ended = true;
        notify_locked();
        return;
      }
    }
  }

  // Producer side (under mu): a waiting request may now be served.
  void notify_locked() {
    // Nothing is posted unless a GetBuffer waits. The task is posted as module work, so the host
    // drops it once the module is unloaded. service checks again under mu.
    if (!pending) return;
    std::weak_ptr<Track> self = weak_from_this();
    host->post(
        [self] {
          if (auto t = self.lock()) t->service();
        },
        0, true);
  }

  // Main thread: completes the waiting request when a buffer is ready or
  // the source has ended.
  void service() {
    // The callback runs after mu is released and after end_pending. A GetBuffer called from inside
    // the callback can then lock mu and start a new request.
    std::unique_lock<std::mutex> lock(mu);
    if (!pending) return;
    int32_t result;
    if (!ready.empty()) {
      AudioBufferResource* b = ready.front();
      ready.pop_front();
      b->state = AudioBufferResource::kOut;
      *out = b->id;
      ++stats.buffers_delivered;
      stats.frames_taken += b->frames;
      result = PP_OK;
    } else if (ended) {
      result = PP_ERROR_ABORTED;
    } else {
      // Neither a buffer nor the end is here yet, so the request stays pending until the next
      // notify_locked posts service again.
      return;
    }
    pending = false;
    PP_CompletionCallback cb = callback;
    lock.unlock();
    host->end_pending();
    cb.func(cb.user_data, result);
  }

  // Drops the waiting request; with `run`, its callback runs (aborted).
  void drop_pending(bool run) {
    // With run (close), the callback is queued with PP_ERROR_ABORTED through complete_later, not
    // called directly. Without run (abandon), it is forgotten. Either way end_pending balances the
    // begin_pending of get_buffer.
    std::unique_lock<std::mutex> lock(mu);
    if (!pending) return;
    pending = false;
    PP_CompletionCallback cb = callback;
    lock.unlock();
    if (run) host->complete_later(cb, PP_ERROR_ABORTED);
    host->end_pending();
  }

  // The producer is stopped first so it cannot queue more buffers. Then the waiting request is
  // aborted and the buffer ids leave the host table.
  void close() override {
    stop_producer();
    drop_pending(true);
    std::lock_guard<std::mutex> lock(mu);
    for (auto& b : pool) host->resources.erase(b->id);
    pool.clear();
    ready.clear();
  }

  // Only the callback is forgotten here; the producer keeps running.
  void abandon() override { drop_pending(false); }
};

std::shared_ptr<Track> find_track(PP_Resource id) {
  return g_host ? g_host->find<Track>(id, ResourceObject::kTrack) : nullptr;
}

std::shared_ptr<AudioBufferResource> find_buffer(PP_Resource id) {
  return g_host ? g_host->find<AudioBufferResource>(id, ResourceObject::kAudioBuffer) : nullptr;
}

// --- PPB_MediaStreamAudioTrack ------------------------------------------------

PP_Bool is_track(PP_Resource r) {
  g_host->check_main("PPB_MediaStreamAudioTrack.IsMediaStreamAudioTrack");
  return find_track(r) ? PP_TRUE : PP_FALSE;
}

// Bad attributes are reported through the callback, not the return value. start rebuilds the pool,
// so buffers the module held before become unknown ids.
int32_t configure(PP_Resource r, const int32_t attributes[], PP_CompletionCallback cb) {
  g_host->check_main("PPB_MediaStreamAudioTrack.Configure");
  std::shared_ptr<Track> t = find_track(r);
  if (!t) return PP_ERROR_BADRESOURCE;
  // The parse is seeded with the current values.
  uint32_t buffers = t->buffer_count, duration = t->duration_ms;
  if (!platform_shared::parse_track_attributes(attributes, &buffers, &duration)) {
    g_host->complete_later(cb, PP_ERROR_BADARGUMENT);
    return PP_OK_COMPLETIONPENDING;
  }
  t->buffer_count = buffers;
  t->duration_ms = t->fixed_duration_ms ? t->fixed_duration_ms : duration;
  t->start();
  g_host->complete_later(cb, PP_OK);
  return PP_OK_COMPLETIONPENDING;
}

// Only one request may wait at a time. Even when a buffer is already ready, the result comes
// through a posted service task, never during this call. begin_pending keeps the host from
// counting as idle meanwhile.
int32_t get_buffer(PP_Resource r, PP_Resource* buffer, PP_CompletionCallback cb) {
  g_host->check_main("PPB_MediaStreamAudioTrack.GetBuffer");
  std::shared_ptr<Track> t = find_track(r);
  if (!t) return PP_ERROR_BADRESOURCE;
  if (!buffer || !cb.func) return PP_ERROR_BADARGUMENT;
  // Without a Configure, the track starts with the default pool of 4 buffers of 10 ms.
  if (!t->running) t->start();  // never configured: the default pool
  std::lock_guard<std::mutex> lock(t->mu);
  if (t->pending) return PP_ERROR_INPROGRESS;
  ++t->stats.get_buffer_calls;
  t->pending = true;
  t->out = buffer;
  t->callback = cb;
  g_host->begin_pending();
  if (!t->ready.empty() || t->ended) t->notify_locked();
  return PP_OK_COMPLETIONPENDING;
}

// The buffer must belong to this track's pool and be kOut. Recycling it twice, or recycling a
// kReady buffer, gives PP_ERROR_BADRESOURCE.
int32_t recycle_buffer(PP_Resource r, PP_Resource buffer) {
  g_host->check_main("PPB_MediaStreamAudioTrack.RecycleBuffer");
  std::shared_ptr<Track> t = find_track(r);
  if (!t) return PP_ERROR_BADRESOURCE;
  {
    std::lock_guard<std::mutex> lock(t->mu);
    auto it = std::find_if(t->pool.begin(), t->pool.end(),
                           [buffer](const std::shared_ptr<AudioBufferResource>& b) {
                             return b->id == buffer;
                           });
    if (it == t->pool.end() || (*it)->state != AudioBufferResource::kOut) return PP_ERROR_BADRESOURCE;
    (*it)->state = AudioBufferResource::kFree;
    ++t->stats.buffers_recycled;
  }
  // This wakes a producer that waits for a free buffer.
  t->cv.notify_all();
  return PP_OK;
}

// --- Sources ---------------------------------------------------------------------

class FileSource : public AudioSource {
 public:
  // The source owns the SNDFILE handle and closes it when destroyed. sf_readf_short converts the
  // file to 16 bits; a result of zero or below is read as the end.
  FileSource(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~FileSource() override { sf_close(file_); }
  uint32_t sample_rate() const override { return static_cast<uint32_t>(info_.samplerate); }
  uint32_t channels() const override { return static_cast<uint32_t>(info_.channels); }
  size_t read(int16_t* out, size_t frames) override {
    sf_count_t n = sf_readf_short(file_, out, static_cast<sf_count_t>(frames));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

// A channel count of 0 becomes 1 so the division in read() has a divisor.
class MemorySource : public AudioSource {
 public:
  MemorySource(std::vector<int16_t> samples, uint32_t rate, uint32_t channels)
      : samples_(std::move(samples)), rate_(rate), channels_(channels ? channels : 1) {}
  uint32_t sample_rate() const override { return rate_; }
  uint32_t channels() const override { return channels_; }
  size_t read(int16_t* out, size_t frames) override {
    // Counts whole frames left: 10 stereo samples with position 4 leave 3 frames. A trailing
    // partial frame is never read.
    size_t left = (samples_.size() - position_) / channels_;
    size_t n = std::min(frames, left);
    std::copy(samples_.begin() + position_, samples_.begin() + position_ + n * channels_, out);
    position_ += n * channels_;
    return n;
  }

 private:
  std::vector<int16_t> samples_;
  uint32_t rate_;
  uint32_t channels_;
  size_t position_ = 0;
};

}  // namespace

// The functions are listed in the order of the interface struct's members.
const PPB_MediaStreamAudioTrack_0_1 kMediaStreamAudioTrackInterface = {is_track, configure,
                                                                       get_buffer, recycle_buffer};

// A source without channels or rate gives 0 and no resource. A fixed buffer_ms of 20000 is capped
// to 10000. The track is not started here; Configure or the first GetBuffer starts it.
PP_Resource create_track_resource(Host::Impl* host, std::unique_ptr<AudioSource> source,
                                  Pacing pacing, uint32_t buffer_ms) {
  if (!source || source->channels() == 0 || source->sample_rate() == 0) return 0;
  auto track = std::make_shared<Track>(host, std::move(source), pacing);
  if (buffer_ms) {
    track->fixed_duration_ms = std::min(buffer_ms, kMaxDurationMs);
    track->duration_ms = track->fixed_duration_ms;
  }
  return host->add_resource(track);
}

platform_shared::AudioBufferData* find_audio_buffer(PP_Resource id) {
  // The pointer stays valid only while the buffer is in the host table. A later start or close of
  // its track removes it.
  return find_buffer(id).get();  // the host's table keeps it alive
}

// The stats are copied under mu, and pending is taken from the live request.
TrackStats track_stats_of(Host::Impl*, PP_Resource id) {
  std::shared_ptr<Track> t = find_track(id);
  if (!t) return TrackStats();
  std::lock_guard<std::mutex> lock(t->mu);
  TrackStats s = t->stats;
  s.pending = t->pending;
  return s;
}

std::unique_ptr<AudioSource> open_audio_file(const std::string& path, std::string* error) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    // Passing null to sf_strerror gives the error of the failed open.
    if (error) *error = path + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  // A file that opens but has no channels or rate is closed again and rejected.
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(f);
    if (error) *error = path + ": no audio in the file";
    return nullptr;
  }
  return std::unique_ptr<AudioSource>(new FileSource(f, info));
}

std::unique_ptr<AudioSource> memory_source(std::vector<int16_t> samples, uint32_t rate,
                                           uint32_t channels) {
  return std::unique_ptr<AudioSource>(new MemorySource(std::move(samples), rate, channels));
}

}  // namespace native_host
