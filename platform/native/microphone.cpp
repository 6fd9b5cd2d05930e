// A live microphone through PortAudio: the default input device, one
// channel at the device's own rate. PortAudio's callback copies samples into
// a ring that read() drains, blocking until audio arrives.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <portaudio.h>

#include "platform/native/native_host.h"

namespace native_host {

namespace {

// PortAudio's ALSA and JACK back ends print their probing to stderr; the
// user should see one clear line, so that output is hidden while probing.
class QuietStderr {
 public:
  // stderr is flushed first, so text already buffered still reaches the real stream. If dup or
  // open fails, fd 2 is left as it was.
  QuietStderr() {
    fflush(stderr);
    saved_ = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, 2);
    if (null_fd >= 0) close(null_fd);
  }
  ~QuietStderr() {
    fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

class MicrophoneSource : public AudioSource {
 public:
  // stop() wakes any blocked read. The stream is closed before Pa_Terminate, which runs only after
  // a successful Pa_Initialize.
  ~MicrophoneSource() override {
    stop();
    if (stream_) {
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
    if (initialised_) Pa_Terminate();
  }

  // error must not be null; open_microphone passes its own local string.
  bool open(std::string* error) {
    PaError e;
    {
      QuietStderr quiet;
      e = Pa_Initialize();
    }
    if (e != paNoError) {
      *error = std::string("cannot start PortAudio: ") + Pa_GetErrorText(e);
      initialised_ = false;
      return false;
    }
    initialised_ = true;
    PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) {
      *error = "no audio input device";
      return false;
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    // The device's default rate is truncated (44100.0 gives 44100), with 16000 when the device
    // reports none.
    rate_ = info && info->defaultSampleRate > 0 ? static_cast<uint32_t>(info->defaultSampleRate) : 16000;
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = 1;
    in.sampleFormat = paInt16;
    in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
    // At 48000 Hz the ring holds 192000 mono samples.
    ring_.assign(rate_ * 4, 0);  // four seconds of slack
    {
      QuietStderr quiet;
      e = Pa_OpenStream(&stream_, &in, nullptr, rate_, paFramesPerBufferUnspecified, paNoFlag,
                        &MicrophoneSource::callback, this);
      // The stream is started only when it opened. Both calls stay under the quiet stderr.
      if (e == paNoError) e = Pa_StartStream(stream_);
    }
    if (e != paNoError) {
      *error = std::string("cannot open the audio input device: ") + Pa_GetErrorText(e);
      // Pa_Terminate is left to the destructor, since initialised_ is already true.
      if (stream_) Pa_CloseStream(stream_);
      stream_ = nullptr;
      return false;
    }
    return true;
  }

  uint32_t sample_rate() const override { return rate_; }
  uint32_t channels() const override { return 1; }
  bool live() const override { return true; }

  // Mono, so a frame is one sample. The result is whatever is buffered, up to frames, which may be
  // fewer than asked. With a ring of 64000, start_ 63990 and n 20, indices 63990 to 63999 and 0 to
  // 9 are read, and start_ becomes 10.
  size_t read(int16_t* out, size_t frames) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopped_ || count_ > 0; });
    if (stopped_) return 0;
    size_t n = std::min(frames, count_);
    for (size_t i = 0; i < n; ++i) out[i] = ring_[(start_ + i) % ring_.size()];
    start_ = (start_ + n) % ring_.size();
    count_ -= n;
    return n;
  }

  // The stop is permanent: later reads return 0 even if samples remain in the ring.
  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Runs on PortAudio's thread. When the ring is full, the oldest sample is dropped for each new
  // one, so the ring keeps the newest four seconds.
  static int callback(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
    auto* m = static_cast<MicrophoneSource*>(self);
    const int16_t* in = static_cast<const int16_t*>(input);
    if (!in) return paContinue;
    {
      std::lock_guard<std::mutex> lock(m->mu_);
      for (unsigned long i = 0; i < frames; ++i) {
        if (m->count_ == m->ring_.size()) {  // reader fell behind: lose the oldest
          m->start_ = (m->start_ + 1) % m->ring_.size();
          --m->count_;
        }
        m->ring_[(m->start_ + m->count_) % m->ring_.size()] = in[i];
        ++m->count_;
      }
    }
    m->cv_.notify_all();
    return paContinue;
  }

  PaStream* stream_ = nullptr;
  bool initialised_ = false;
  uint32_t rate_ = 16000;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int16_t> ring_;
  size_t start_ = 0;
  size_t count_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<AudioSource> open_microphone(std::string* error) {
  std::string message;
  std::unique_ptr<MicrophoneSource> mic(new MicrophoneSource());
  if (!mic->open(&message)) {
    if (error) *error = message;
    return nullptr;
  }
  return std::unique_ptr<AudioSource>(mic.release());
}

}  // namespace native_host
