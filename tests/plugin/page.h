// The page side of the module's tests: a native host with the module loaded
// and one instance created, storage in a fresh directory, and tone models
// and audio that make detections happen where the test wants them.
#ifndef EARSHOT_TESTS_PLUGIN_PAGE_H
#define EARSHOT_TESTS_PLUGIN_PAGE_H

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/native/native_host.h"
#include "tests/detector/tone_models.h"
#include "tests/platform/fixtures.h"

namespace page {

const PP_StartFunctions kModule = {PPP_InitializeModule, PPP_ShutdownModule, PPP_GetInterface};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Tone model with a speaker network: posterior 1 follows a tone in band 1,
// posterior 2 one in band 6, the phrase is 1 then 2; the embedding tells an
// extra tone in band 3 ("voice A") from one in band 4 ("voice B").
inline std::vector<uint8_t> tone_model_blob(bool speaker = true) {
  tone::Options o;
  o.speaker = speaker;
  return tone::ToneModel(o).blob();
}

// That model as a file in `dir`, for "m".
inline std::string model_file(const TempDir& dir) {
  std::string path = dir.file("tone.model");
  write_bytes(path, tone_model_blob());
  return path;
}

// One utterance of the phrase: `lead` seconds of silence, the two tones
// with the voice's extra tone (-1: none), `tail` seconds of silence.
inline std::vector<int16_t> utterance(double lead, double tail, int voice_band = -1) {
  std::vector<int> extra;
  if (voice_band >= 0) extra.push_back(voice_band);
  return tone::render(tone::utterance(lead, tail, extra));
}

inline std::vector<int16_t> silence(double seconds) {
  return std::vector<int16_t>(static_cast<size_t>(seconds * tone::kRate), 0);
}

inline std::vector<int16_t> join(std::vector<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The samples of an audio dictionary's "buffer".
inline std::vector<int16_t> samples_of(const native_host::PageValue& d) {
  const native_host::PageValue* b = d.get("buffer");
  std::vector<int16_t> out(b ? b->bytes.size() / 2 : 0);
  if (b) memcpy(out.data(), b->bytes.data(), out.size() * 2);
  return out;
}

// The module on a native host, its instance created, "model" received.
class Module {
 public:
  explicit Module(const std::string& persistent_dir,
                  native_host::HostOptions options = native_host::HostOptions()) {
    options.persistent_dir = persistent_dir;
    host_.reset(new native_host::Host(options));
    reload();
  }

  // A fresh load of the module in the same host: what a page reload gives.
  void reload() {
    ASSERT_TRUE(host_->load_module(kModule));  // unloads the module first
    ASSERT_TRUE(host_->create_instance());
  }

  native_host::Host& host() { return *host_; }

  void send(const std::string& text) { host_->post_string(text); }

  // Runs until the module posts `text` (from now on); false if it never does.
  bool wait_for(const std::string& text, double seconds = 30) {
    return host_->run_until_message(text, seconds);
  }

  // Runs until nothing more can happen.
  void settle(double seconds = 30) { host_->run_until(nullptr, seconds); }

  std::vector<std::string> texts() const { return host_->message_texts(); }

  // Messages from index `from` on.
  std::vector<std::string> texts_from(size_t from) const {
    std::vector<std::string> all = texts();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                    all.end());
  }

  size_t count() const { return host_->messages().size(); }

  PP_Resource track(const std::vector<int16_t>& samples, native_host::Pacing pacing =
                                                            native_host::Pacing::kAsFastAsConsumed,
                    uint32_t channels = 1, uint32_t buffer_ms = 0) {
    return host_->create_track(native_host::memory_source(samples, tone::kRate, channels), pacing,
                               buffer_ms);
  }

 private:
  std::unique_ptr<native_host::Host> host_;
};

}  // namespace page

#endif
