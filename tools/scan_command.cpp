// `earshot scan` and `earshot enroll`: run recorded audio through a detector
// the way a live source would, and report or enroll what it hears.
//
// Audio files are read with libsndfile (WAV, FLAC, ...) block by block, mixed
// down to mono 16-bit at the file's own sample rate, so memory stays the same
// whatever the length; the model is opened once per rate.
// Each file is a fresh stream (its own detector, times from 0), fed in 100 ms
// blocks. After a firing the unconsumed samples are offered again, as the
// detector's interface asks, so nothing is skipped.
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "detector/earshot.h"
#include "model/model.h"
#include "tools/model_io/model_meta.h"
#include "tools/tool_common.h"

namespace {

// --- model, opened per sample rate ---------------------------------------------------

class ModelCache {
 public:
  explicit ModelCache(const std::string& path) : path_(path), blob_(read_file_aligned(path)) {}
  ~ModelCache() {
    for (auto& entry : handles_) model_close(entry.second);
  }
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;

  // The model at `rate`; `audio_path` names the file that needs it. A rate
  // the model refuses is explained once, for the first file that needs it;
  // later files at that rate are only named.
  const ModelHandle* at(int32_t rate, const std::string& audio_path) {
    auto found = handles_.find(rate);
    if (found != handles_.end()) return found->second;
    if (refused_.count(rate))
      throw ToolError(format("%s: skipped: the model was rejected at %" PRId32 " Hz (see above)",
                             audio_path.c_str(), rate));
    std::string why;
    ModelHandle* handle = open_model_diagnosed(blob_.data(), blob_.size(), rate, &why);
    if (!handle) {
      refused_.insert(rate);
      throw ToolError(format("%s: model rejected at %" PRId32 " Hz (needed by %s): %s",
                             path_.c_str(), rate, audio_path.c_str(), why.c_str()));
    }
    handles_[rate] = handle;
    return handle;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  AlignedBytes blob_;
  std::map<int32_t, ModelHandle*> handles_;
  std::set<int32_t> refused_;
};

using DetectorPtr = std::unique_ptr<HotwordDetector, void (*)(HotwordDetector*)>;

DetectorPtr make_detector(const ModelCache& cache, const ModelHandle* model, uint32_t slots) {
  DetectorPtr detector(detector_create(model, slots), detector_destroy);
  if (!detector) throw ToolError(cache.path() + ": cannot build a detector for this model");
  return detector;
}

// Feeds the file as 100 ms blocks arriving one after another. After a
// firing, the samples not taken are offered again before the next block; at
// the end, calls without samples drain windows the front end still holds.
// `on_firing` returns false to stop early.
template <typename OnFiring>
void stream(HotwordDetector* detector, AudioReader& audio, OnFiring on_firing) {
  struct Feed {
    OnFiring* on_firing;
    bool stopped;
  } feed = {&on_firing, false};
  const EarshotDetectionCallback each = [](const DetectionResult* r, uint32_t,
                                           void* context) -> int32_t {
    Feed* f = static_cast<Feed*>(context);
    f->stopped = !(*f->on_firing)(*r);
    return f->stopped ? 0 : 1;
  };
  const size_t block = audio.rate() >= 10 ? static_cast<size_t>(audio.rate() / 10) : 1;
  std::vector<int16_t> pending(block);
  while (const size_t available = audio.read(pending.data(), block)) {
    detector_stream(detector, pending.data(), static_cast<uint32_t>(available), nullptr, each, &feed);
    if (feed.stopped) return;
  }
  detector_stream(detector, nullptr, 0, nullptr, each, &feed);
}

// A failure that concerns every file alike (a speaker model the model
// refuses): reported once, and the command stops.
struct FatalError : ToolError {
  using ToolError::ToolError;
};

// Runs `work` for one file. A failure of the file is reported, naming it,
// and the caller goes on with the next; returns false then.
template <typename Work>
bool each_file(const std::string& file, Work work) {
  std::string message;
  try {
    naming_file(file, work);
    return true;
  } catch (const FatalError&) {
    throw;
  } catch (const ToolError& e) {
    message = e.what();
  }
  std::cout.flush();
  std::cerr << "earshot: " << message << "\n";
  return false;
}

// --- scan ----------------------------------------------------------------------------

struct Detection {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t phrase = 0;
  int32_t score_q15 = 0;
  int32_t speaker_slot = -1;
  float similarity = 0.0f;
  bool compared = false;  // a speaker comparison took place
};

// The best-scoring phrase that fired in this result.
Detection firing_of(const DetectionResult& r) {
  Detection d;
  int32_t best = -1;
  for (int32_t k = 0; k < r.phrase_count; ++k) {
    if (!r.phrases[k].fired || r.phrases[k].score_q15 <= best) continue;
    best = r.phrases[k].score_q15;
    d.phrase = k;
    d.score_q15 = r.phrases[k].score_q15;
    d.start_ms = r.phrases[k].start_ms;
    d.end_ms = r.phrases[k].end_ms;
  }
  d.speaker_slot = r.speaker_slot;
  d.compared = r.speaker_scores != nullptr;
  if (d.compared && r.slot_count > 0) d.similarity = r.speaker_scores[0];
  return d;
}

struct ScanOptions {
  std::string model;
  std::string speaker;
  bool json = false;
  std::vector<std::string> audio;
};

void print_detection(const std::string& file, const Detection& d, const ScanOptions& options,
                     const std::vector<std::string>& texts) {
  const double score = d.score_q15 / 32768.0;
  const std::string* text = d.phrase >= 0 && static_cast<size_t>(d.phrase) < texts.size() &&
                                    !texts[static_cast<size_t>(d.phrase)].empty()
                                ? &texts[static_cast<size_t>(d.phrase)]
                                : nullptr;
  if (options.json) {
    nlohmann::json line = {{"file", file},         {"start_ms", d.start_ms},
                           {"end_ms", d.end_ms},   {"phrase", d.phrase},
                           {"score", score},       {"score_q15", d.score_q15}};
    if (text) line["text"] = *text;
    if (!options.speaker.empty()) {
      line["speaker_slot"] = d.speaker_slot;
      line["similarity"] = d.compared ? nlohmann::json(d.similarity) : nlohmann::json(nullptr);
    }
    // File names need not be UTF-8: their other bytes show as U+FFFD.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  std::cout << format("%s: %.3f-%.3f s, phrase %" PRId32 "%s, score %.4f", file.c_str(),
                      static_cast<double>(d.start_ms) / 1000.0,
                      static_cast<double>(d.end_ms) / 1000.0, d.phrase,
                      text ? (" \"" + *text + "\"").c_str() : "", score);
  if (!options.speaker.empty()) {
    if (d.speaker_slot >= 0)
      std::cout << format(", speaker slot %" PRId32, d.speaker_slot);
    else
      std::cout << ", no enrolled speaker";
    if (d.compared) std::cout << format(" (similarity %.4f)", static_cast<double>(d.similarity));
  }
  std::cout << "\n";
}

// Firings of one utterance come window after window while it is still being
// scored; they overlap (or touch) in time and make one detection, reported
// with its best score. The speaker figures are those of the latest firing,
// which has pooled the most of the utterance.
void scan_file(const std::string& file, ModelCache& cache, const std::vector<uint8_t>& speaker,
               const ScanOptions& options) {
  AudioReader audio(file);
  const ModelHandle* model = cache.at(audio.rate(), file);
  DetectorPtr detector = make_detector(cache, model, speaker.empty() ? 0 : 1);
  const std::vector<std::string> texts = model_meta_phrase_texts(model->trailer, model->trailer_length);
  if (!speaker.empty()) {
    int32_t status = detector_set_speaker_model(detector.get(), 0, speaker.data(),
                                                static_cast<uint32_t>(speaker.size()));
    // The same for every file: a problem of the command, not of this file.
    if (status == EARSHOT_NO_SPEAKER_NETWORK)
      throw FatalError(cache.path() + ": the model has no speaker network (--speaker " +
                       options.speaker + ")");
    if (status != EARSHOT_OK)
      throw FatalError(options.speaker + ": speaker model rejected: it was not made for " +
                       cache.path());
  }

  bool open = false;
  Detection current;
  stream(detector.get(), audio, [&](const DetectionResult& r) {
    Detection d = firing_of(r);
    if (open && d.start_ms <= current.end_ms) {
      current.start_ms = std::min(current.start_ms, d.start_ms);
      current.end_ms = std::max(current.end_ms, d.end_ms);
      if (d.score_q15 > current.score_q15) {
        current.score_q15 = d.score_q15;
        current.phrase = d.phrase;
      }
      current.speaker_slot = d.speaker_slot;
      current.similarity = d.similarity;
      current.compared = d.compared;
    } else {
      if (open) print_detection(file, current, options, texts);
      current = d;
      open = true;
    }
    return true;
  });
  if (open) print_detection(file, current, options, texts);
}

void scan(const ScanOptions& options) {
  ModelCache cache(options.model);
  std::vector<uint8_t> speaker;
  if (!options.speaker.empty()) {
    AlignedBytes bytes = read_file_aligned(options.speaker);
    speaker.assign(bytes.data(), bytes.data() + bytes.size());
    if (speaker.empty()) throw ToolError(options.speaker + ": empty speaker model");
  }
  size_t failed = 0;
  for (const std::string& file : options.audio) {
    if (!each_file(file, [&] { scan_file(file, cache, speaker, options); })) ++failed;
  }
  if (failed)
    throw ToolError(format("%zu of %zu files could not be scanned", failed, options.audio.size()));
}

// --- enroll ----------------------------------------------------------------------------

struct EnrollOptions {
  std::string model;
  std::string output;
  std::vector<std::string> audio;
};

// Each file is one utterance. It runs through a fresh detector until the
// first firing, which is folded into slot 0; the slot's bytes carry the
// enrollment from one file (and one sample rate) to the next.
void enroll(const EnrollOptions& options) {
  check_writable(options.output);  // before any audio is read
  ModelCache cache(options.model);
  std::vector<uint8_t> slot;
  int enrolled = 0, status = EARSHOT_MORE_UTTERANCES;
  std::set<int32_t> rates_refusing_slot;
  size_t failed = 0;
  for (const std::string& file : options.audio) {
    const bool ok = each_file(file, [&] {
      AudioReader audio(file);
      const ModelHandle* model = cache.at(audio.rate(), file);
      const uint32_t size = detector_speaker_model_size(model);
      if (size == 0) throw FatalError(cache.path() + ": the model has no speaker network");
      DetectorPtr detector = make_detector(cache, model, 1);
      if (!slot.empty() && detector_set_speaker_model(detector.get(), 0, slot.data(),
                                                      static_cast<uint32_t>(slot.size())) != 0) {
        if (!rates_refusing_slot.insert(audio.rate()).second)
          throw ToolError(format("%s: skipped: the enrollment does not carry over to %" PRId32
                                 " Hz (see above)", file.c_str(), audio.rate()));
        throw ToolError(format("%s: skipped: the speaker model so far does not carry over to %"
                               PRId32 " Hz (the model at that rate has another speaker stage)",
                               file.c_str(), audio.rate()));
      }

      bool heard = false;
      Detection first;
      stream(detector.get(), audio, [&](const DetectionResult& r) {
        heard = true;
        first = firing_of(r);
        return false;
      });
      if (!heard) {
        std::cout << file << ": no detection, left out\n";
        return;
      }
      float progress = 0.0f;
      status = detector_adapt_speaker(detector.get(), 0, &progress);
      slot.assign(size, 0);
      if (detector_get_speaker_model(detector.get(), 0, slot.data(), size) != 0)
        throw FatalError("cannot save the speaker model");
      ++enrolled;
      std::cout << format("%s: utterance %d at %.3f-%.3f s (score %.4f), progress %.4f%s\n",
                          file.c_str(), enrolled, static_cast<double>(first.start_ms) / 1000.0,
                          static_cast<double>(first.end_ms) / 1000.0, first.score_q15 / 32768.0,
                          static_cast<double>(progress),
                          status == EARSHOT_OK ? "" : " (more utterances needed)");
    });
    if (!ok) ++failed;
  }
  if (enrolled == 0) throw ToolError("no utterance was detected; " + options.output + " not written");
  write_file(options.output, slot.data(), slot.size());
  std::cout << format("%s: speaker model of %d utterance%s written%s\n", options.output.c_str(),
                      enrolled, enrolled == 1 ? "" : "s",
                      status == EARSHOT_OK ? "" : " (more utterances are recommended)");
  if (failed)
    throw ToolError(format("%zu of %zu files could not be used", failed, options.audio.size()));
}

}  // namespace

void register_scan_command(CLI::App& app) {
  auto scan_options = std::make_shared<ScanOptions>();
  CLI::App* scan_cmd = app.add_subcommand("scan", "Report the detections in audio files");
  scan_cmd->add_option("--model", scan_options->model, "model file")->required();
  scan_cmd->add_option("--speaker", scan_options->speaker,
                       "speaker model (from enroll): report the matched speaker");
  scan_cmd->add_flag("--json", scan_options->json, "one JSON object per detection and line");
  scan_cmd->add_option("AUDIO", scan_options->audio, "audio files (WAV, FLAC, ...)")->required();
  scan_cmd->callback([scan_options] { scan(*scan_options); });

  auto enroll_options = std::make_shared<EnrollOptions>();
  CLI::App* enroll_cmd =
      app.add_subcommand("enroll", "Build a speaker model from recorded utterances of the hotword");
  enroll_cmd->add_option("--model", enroll_options->model, "model file")->required();
  enroll_cmd->add_option("-o,--output", enroll_options->output, "speaker model file to write")
      ->required();
  enroll_cmd->add_option("AUDIO", enroll_options->audio, "one utterance per file")->required();
  enroll_cmd->callback([enroll_options] { enroll(*enroll_options); });
}
