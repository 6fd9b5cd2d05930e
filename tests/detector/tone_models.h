// Small models whose networks respond predictably to pure tones, and the
// audio to drive them, for the detector's end-to-end tests, its benchmark and
// the scan tool's tests.
//
// The front end has 8 mel channels between 300 and 4000 Hz, 25 ms frames at a
// 10 ms step, two frames of context on each side (5 stacked frames), no gain
// control and a noise floor that never adapts, so a steady tone keeps its
// level. A tone at tone_hz(c) puts its energy into mel channel c.
//
// Every network's first layer is fully connected over the whole window with
// one hidden unit per mel channel: unit c sums channel c over the 5 frames
// and divides, so it follows the energy in that band. The keyword networks'
// last layer has one output per entry of `outputs`: output 0 is a constant
// filler logit, output j > 0 copies hidden unit outputs[j]. A loud tone in
// that band therefore turns posterior j on.
#ifndef EARSHOT_TESTS_DETECTOR_TONE_MODELS_H
#define EARSHOT_TESTS_DETECTOR_TONE_MODELS_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "detector/earshot.h"
#include "model/model.h"
#include "model/model_file.h"
#include "tools/model_io/model_writer.h"
#include "tests/support/front_end_setup.h"

namespace tone {

constexpr int kRate = 16000;
constexpr int kChannels = 8;
constexpr int kFrames = 5;  // 2 + 1 + 2 stacked frames
constexpr int kWindow = kChannels * kFrames;
constexpr float kLowHz = 300.0f;
constexpr float kHighHz = 4000.0f;

// Centre frequency of mel channel c (the upper edge of band c).
inline double tone_hz(int channel) {
  auto mel = [](double f) { return 1127.0 * log(1.0 + f / 700.0); };
  double lo = mel(kLowHz), hi = mel(kHighHz);
  double m = lo + (channel + 1) * (hi - lo) / (kChannels + 1);
  return 700.0 * (exp(m / 1127.0) - 1.0);
}

struct Phrase {
  std::vector<int16_t> chain;  // output channels in time order
  float threshold = 0.5f;
};

struct Keyword {
  std::vector<int> outputs = {-1, 1, 6};  // hidden unit per output; output 0 is the filler
  std::vector<Phrase> phrases = {{{1, 2}, 0.5f}};
  std::vector<int16_t> durations;  // per output, in frames; default 3 (filler 1)
  int32_t window_frames = 100;
};

struct Speaker {
  uint32_t params[2] = {0x5eed1234u, 0x00c0ffeeu};
  float threshold = 0.9f;
  uint32_t pooling = 0;
  // Embedding unit u is the excess of mel channel units[u].first over
  // units[u].second (ReLU), so neighbouring tones give orthogonal embeddings.
  std::vector<std::pair<int, int>> units = {{3, 4}, {4, 3}};
};

struct Options {
  Keyword main;
  bool gate = false;
  Keyword gate_keyword = {{-1, 1}, {{{1}, 0.5f}}, {}, 100};
  uint32_t gate_hold_steps = 40;
  bool speaker = false;
  Speaker speaker_check;
  uint32_t extra_frames = 200;
  // Overrides for tests that need mismatched networks.
  int32_t main_input_length = kWindow;
  int32_t gate_input_length = kWindow;
  int32_t speaker_input_length = kWindow;
};

// Owns every record and byte array behind one ModelFile.
class ToneModel {
 public:
  explicit ToneModel(const Options& options) : options_(options) { build(); }
  ToneModel(const ToneModel&) = delete;
  ToneModel& operator=(const ToneModel&) = delete;

  const ModelFile& file() const { return file_; }
  std::vector<uint8_t> blob() const { return model_write(file_); }

 private:
  template <typename T>
  T* keep(size_t count) {
    blocks_.emplace_back(new Block[(sizeof(T) * count + sizeof(Block) - 1) / sizeof(Block) + 1]());
    return reinterpret_cast<T*>(blocks_.back().get());
  }

  // One fully connected layer; weight(r, k) and bias(r) fill it.
  template <typename W, typename B>
  void layer(LayerRecord* out, int32_t input_length, uint32_t rows, int32_t divisor, W weight,
             B bias) {
    uint32_t stride = (static_cast<uint32_t>(input_length) + 7) / 8 * 8;
    uint32_t count = rows * stride;
    int8_t* w = keep<int8_t>((count + 7) / 8 * 8);
    for (uint32_t r = 0; r < rows; ++r)
      for (int32_t k = 0; k < input_length; ++k) w[r * stride + k] = weight(r, k);
    uint8_t* b = keep<uint8_t>(((rows + 7) / 8 * 8) * 4);
    for (uint32_t r = 0; r < rows; ++r) {
      int32_t v = bias(r);
      memcpy(b + 4 * r, &v, 4);
    }
    memset(out, 0, sizeof(*out));
    out->weight_count = static_cast<int32_t>(count);
    out->weights = reinterpret_cast<const uint8_t*>(w);
    out->bias_count = static_cast<int32_t>(rows);
    out->biases = b;
    out->divisor = divisor;
    out->input_length = input_length;
    out->rows = rows;
    out->row_stride = stride;
    out->element_size = 1;
    out->bias_size = 4;
  }

  // Hidden layer: unit c follows mel channel c over the stacked frames.
  void band_layer(LayerRecord* out, int32_t input_length) {
    layer(out, input_length, kChannels, 400,
          [](uint32_t r, int32_t k) -> int8_t { return (k % kChannels) == static_cast<int>(r); },
          [](uint32_t) { return 0; });
  }

  NetworkRecord* keyword_network(const Keyword& kw, int32_t input_length) {
    NetworkRecord* net = keep<NetworkRecord>(1);
    LayerRecord* layers = keep<LayerRecord>(2);
    band_layer(&layers[0], input_length);
    std::vector<int> outputs = kw.outputs;
    // Softmax scale 10: the filler sits at 20, a band unit h at 0.4 h, so a
    // band unit above 50 wins.
    layer(&layers[1], kChannels, static_cast<uint32_t>(outputs.size()), 10,
          [outputs](uint32_t r, int32_t k) -> int8_t { return r > 0 && outputs[r] == k ? 4 : 0; },
          [](uint32_t r) { return r == 0 ? 200 : 0; });
    net->layer_count = 2;
    net->layers = layers;
    return net;
  }

  void keyword_record(const Keyword& kw, KeywordRecord* out) {
    memset(out, 0, sizeof(*out));
    out->entry_count = static_cast<int32_t>(kw.phrases.size());
    out->step_count = static_cast<int32_t>(kw.outputs.size());
    out->entries = keep<KeywordEntryRecord>(kw.phrases.size());
    for (size_t i = 0; i < kw.phrases.size(); ++i) {
      const Phrase& p = kw.phrases[i];
      int16_t* idx = keep<int16_t>(p.chain.size());
      for (size_t j = 0; j < p.chain.size(); ++j) idx[j] = p.chain[j];
      out->entries[i].entry_weight = p.threshold;
      out->entries[i].index_count = static_cast<int16_t>(p.chain.size());
      out->entries[i].indices = reinterpret_cast<const uint8_t*>(idx);
    }
    out->steps = keep<KeywordStepRecord>(kw.outputs.size());
    for (size_t c = 0; c < kw.outputs.size(); ++c) {
      int16_t d = c < kw.durations.size() ? kw.durations[c] : (c == 0 ? 1 : 3);
      out->steps[c].step_duration = d;
      out->steps[c].step_weight = 0.0f;
    }
    out->window_frames = kw.window_frames;
  }

  void build() {
    memset(&file_, 0, sizeof(file_));
    ModelConfig& c = file_.config;
    FrontEndParams& fe = c.front_end;
    fe = typical_front_end_params();
    fe.preemphasis = 0.0f;
    fe.left_context = 2;
    fe.right_context = 2;
    fe.mel.channel_count = kChannels;
    fe.mel.high_hz = kHighHz;
    fe.mel.low_hz = kLowHz;
    fe.mel.log_scale = 1024;
    fe.noise.rate = 0.0f;  // the floor never rises: steady tones keep their level
    keyword_record(options_.main, &c.keyword);
    c.extra_frames = options_.extra_frames;
    c.gate_hold_steps = options_.gate_hold_steps;
    file_.network = keyword_network(options_.main, options_.main_input_length);
    if (options_.gate) {
      c.second_keyword = keep<KeywordRecord>(1);
      keyword_record(options_.gate_keyword, c.second_keyword);
      file_.second_network = keyword_network(options_.gate_keyword, options_.gate_input_length);
    }
    if (options_.speaker) {
      const Speaker& s = options_.speaker_check;
      c.speaker_check = keep<SpeakerCheckRecord>(1);
      c.speaker_check->speaker_params[0] = s.params[0];
      c.speaker_check->speaker_params[1] = s.params[1];
      c.speaker_check->speaker_threshold = s.threshold;
      c.speaker_check->speaker_flag = s.pooling;
      NetworkRecord* net = keep<NetworkRecord>(1);
      LayerRecord* layers = keep<LayerRecord>(2);
      // 8 embedding units; those beyond `units` stay 0.
      std::vector<std::pair<int, int>> units = s.units;
      layer(&layers[0], options_.speaker_input_length, 8, 100,
            [units](uint32_t r, int32_t k) -> int8_t {
              if (r >= units.size()) return 0;
              if (k % kChannels == units[r].first) return 1;
              return k % kChannels == units[r].second ? -1 : 0;
            },
            [](uint32_t) { return 0; });
      layer(&layers[1], 8, 2, 1, [](uint32_t r, int32_t k) -> int8_t { return r == 0 && k == 0; },
            [](uint32_t) { return 0; });
      net->layer_count = 2;
      net->layers = layers;
      file_.speaker_network = net;
    }
  }

  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  Options options_;
  ModelFile file_;
  std::vector<std::unique_ptr<Block[]>> blocks_;
};

// A blob in 16-byte aligned memory opened with model_open; released with it.
class OpenModel {
 public:
  OpenModel(const std::vector<uint8_t>& blob, int32_t rate = kRate, void* context = nullptr,
            EarshotEventCallback callback = nullptr)
      : storage_((blob.size() + 15) / 16 + 1) {
    memcpy(storage_.data(), blob.data(), blob.size());
    handle_ = model_open(reinterpret_cast<const uint8_t*>(storage_.data()),
                         static_cast<uint32_t>(blob.size()), rate, context, callback);
  }
  ~OpenModel() { model_close(handle_); }
  OpenModel(const OpenModel&) = delete;
  OpenModel& operator=(const OpenModel&) = delete;
  ModelHandle* handle() const { return handle_; }
  HotwordModel* model() const { return handle_ ? handle_->model : nullptr; }

 private:
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::vector<Block> storage_;
  ModelHandle* handle_ = nullptr;
};

// A detector over an open model (null when detector_create refuses it);
// destroyed with the wrapper.
struct Detector {
  explicit Detector(const ModelHandle* model, uint32_t slots = 0)
      : d(detector_create(model, slots)) {}
  ~Detector() { detector_destroy(d); }
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  HotwordDetector* d;
};

// Audio: a sequence of segments, each silence or a sum of tones.
struct Segment {
  double seconds;
  std::vector<int> channels;  // mel channels whose centre tones sound; empty = silence
  double amplitude = 8000.0;
};

inline std::vector<int16_t> render(const std::vector<Segment>& segments, int rate = kRate) {
  std::vector<int16_t> out;
  for (const Segment& s : segments) {
    size_t n = static_cast<size_t>(s.seconds * rate + 0.5);
    for (size_t i = 0; i < n; ++i) {
      double v = 0.0;
      for (int c : s.channels) v += sin(2.0 * M_PI * tone_hz(c) * static_cast<double>(i) / rate);
      v *= s.amplitude;
      if (v > 32767.0) v = 32767.0;
      if (v < -32768.0) v = -32768.0;
      out.push_back(static_cast<int16_t>(lrint(v)));
    }
  }
  return out;
}

// The standard utterance: silence, tone in band 1, tone in band 6, silence.
inline std::vector<Segment> utterance(double lead = 0.5, double tail = 0.5,
                                      std::vector<int> extra = {}) {
  std::vector<int> a = {1}, b = {6};
  a.insert(a.end(), extra.begin(), extra.end());
  b.insert(b.end(), extra.begin(), extra.end());
  return {{lead, {}}, {0.3, a}, {0.3, b}, {tail, {}}};
}


// One firing as the caller of detector_process sees it.
struct Firing {
  int64_t start_ms;
  int64_t end_ms;
  int32_t score_q15;
  int32_t speaker_slot;
  size_t call;  // index of the detector_process call that reported it

  bool operator==(const Firing& o) const {
    return start_ms == o.start_ms && end_ms == o.end_ms && score_q15 == o.score_q15 &&
           speaker_slot == o.speaker_slot;
  }
};

// A result that fired, as a Firing: the phrase that fired with the best score.
inline Firing firing_of(const DetectionResult& r, size_t call) {
  const PhraseResult* best = nullptr;
  for (int32_t k = 0; k < r.phrase_count; ++k)
    if (r.phrases[k].fired && (!best || r.phrases[k].score_q15 > best->score_q15))
      best = &r.phrases[k];
  return {best->start_ms, best->end_ms, best->score_q15, r.speaker_slot, call};
}

// Feeds `audio` as a live source would: blocks of `block` samples arrive one
// after another; after a firing the unconsumed samples are offered again
// (with no new block) and, at the end, count-0 calls drain windows the front
// end still holds. With `drain_after_firing`, every firing is followed by
// count-0 calls until one does not fire, before the rest is offered.
inline std::vector<Firing> stream(HotwordDetector* detector, const std::vector<int16_t>& audio,
                                  size_t block, bool drain_after_firing = false,
                                  size_t* calls_out = nullptr) {
  std::vector<Firing> firings;
  size_t next = 0, available = 0, calls = 0;
  auto call = [&](const int16_t* samples, uint32_t count, uint32_t* consumed) {
    DetectionResult r;
    detector_process(detector, samples, count, consumed, &r);
    ++calls;
    if (r.fired) firings.push_back(firing_of(r, calls - 1));
    return r.fired != 0;
  };
  auto drain = [&]() {
    uint32_t consumed = 0;
    while (call(audio.data(), 0, &consumed)) {
    }
  };
  while (next < audio.size()) {
    if (next == available) available = std::min(audio.size(), available + block);
    uint32_t consumed = 0;
    bool fired = call(audio.data() + next, static_cast<uint32_t>(available - next), &consumed);
    next += consumed;
    if (fired && drain_after_firing) drain();
  }
  drain();
  if (calls_out) *calls_out = calls;
  return firings;
}

}  // namespace tone

#endif
