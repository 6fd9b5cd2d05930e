// `earshot host`: the page side of a conversation with the plug-in module,
// on the command line.
//
// The module runs on the native host; this command plays the page. It sends
// commands, hands over a track reading a file or the microphone, posts audio
// as array buffers, asks for the model, and prints every message the module
// posts (standard output, one per line). What it does as the page goes to
// standard error, each line starting with "> ".
//
// The options make a script of page steps (below); --script adds the steps
// of a file after them. The conversation ends when nothing more can happen
// (the module waits for nothing and the script waits for a message that
// cannot come), at --time-limit, or on Ctrl-C.
//
// Script steps, one per line (# starts a comment):
//   send TEXT          a command, e.g. "send l 2"
//   model URL          "mURL": a URL or a path
//   track AUDIO|mic    hand over a media-stream track reading AUDIO or the microphone
//   post-audio AUDIO   post AUDIO (mono 16-bit) in 100 ms array buffers
//   wait MESSAGE       wait until the module posts MESSAGE ("dictionary" for the audio one)
//   sleep SECONDS      wait that long
#include <inttypes.h>
#include <signal.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "detector/earshot.h"
#include "model/model.h"
#include "platform/native/native_host.h"
#include "tools/model_io/model_meta.h"
#include "tools/tool_common.h"

using native_host::PageValue;

namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

const PP_StartFunctions kModule = {PPP_InitializeModule, PPP_ShutdownModule, PPP_GetInterface};

const int64_t kPostedBufferMs = 100;

struct HostOptions {
  std::string model;
  std::vector<std::string> sends;
  std::string track;
  bool fast = false;
  std::string post_audio;
  std::string persistent;
  bool listen = false;
  std::string save_audio;
  std::string script;
  double time_limit = 0;
  bool timestamps = false;
};

struct Step {
  enum Kind { kSend, kModel, kTrack, kPostAudio, kWait, kSleep };
  Kind kind;
  std::string argument;
  std::string where;  // "script.txt:3" or "--track"
};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::vector<Step> read_script(const std::string& path) {
  std::string text = read_text_file(path);
  std::istringstream in(text);
  std::vector<Step> steps;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string where = path + ":" + std::to_string(number);
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t space = line.find_first_of(" \t");
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
    Step::Kind kind;
    if (word == "send") kind = Step::kSend;
    else if (word == "model") kind = Step::kModel;
    else if (word == "track") kind = Step::kTrack;
    else if (word == "post-audio") kind = Step::kPostAudio;
    else if (word == "wait") kind = Step::kWait;
    else if (word == "sleep") kind = Step::kSleep;
    else throw ToolError(where + ": unknown step '" + word + "'");
    if (rest.empty() && kind != Step::kSend)
      throw ToolError(where + ": '" + word + "' needs an argument");
    if (kind == Step::kSleep) {
      char* end = nullptr;
      double seconds = strtod(rest.c_str(), &end);
      if (*end || !(seconds >= 0)) throw ToolError(where + ": sleep needs a number of seconds");
    }
    steps.push_back({kind, rest, where});
  }
  return steps;
}

std::string default_storage_dir() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data && *data) return std::string(data) + "/earshot/persistent";
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/earshot/persistent";
}

// `base` with "-N" before its extension, for the N-th saved recording.
std::string numbered(const std::string& base, int n) {
  if (n <= 1) return base;
  size_t dot = base.find_last_of('.');
  size_t slash = base.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return base + "-" + std::to_string(n);
  return base.substr(0, dot) + "-" + std::to_string(n) + base.substr(dot);
}

void write_wav(const std::string& path, const std::vector<uint8_t>& pcm, int channels, int rate) {
  SF_INFO info;
  memset(&info, 0, sizeof(info));
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw ToolError(path + ": cannot write audio: " + sf_strerror(nullptr));
  std::vector<int16_t> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  sf_count_t frames = static_cast<sf_count_t>(samples.size() / static_cast<size_t>(channels));
  sf_count_t written = sf_writef_short(f, samples.data(), frames);
  sf_close(f);
  if (written != frames) throw ToolError(path + ": cannot write audio");
}

// The page: runs the steps, answers the module, watches for the end.
class Page {
 public:
  Page(native_host::Host& host, const HostOptions& options, std::vector<Step> steps)
      : host_(host), options_(options), steps_(std::move(steps)) {}

  void start() {
    host_.set_message_handler([this](const PageValue& m) { on_message(m); });
    host_.set_idle_task([this] { return feed_when_idle(); });
    advance();
  }

  // Why the module never became ready, or "" when it did (or was never
  // asked to).
  std::string not_ready_reason() const {
    if (model_url_.empty() || saw_audio_) return "";
    const std::vector<native_host::LoadRecord> loads = host_.loads();
    const native_host::LoadRecord* load = loads.empty() ? nullptr : &loads.back();
    if (!saw_model_loaded_) {
      if (!load) return "the model download did not start (" + model_url_ + ")";
      // What was fetched, which a script may have named differently.
      const std::string& url = load->url;
      if (!load->opened)
        return "cannot download the model " + url + ": " + (load->error.empty() ? "no response" : load->error);
      // An error page is refused as a page would refuse it, whatever its body.
      if (load->status != 0 && (load->status < 200 || load->status > 299))
        return "cannot download the model " + url + ": HTTP " + std::to_string(load->status);
      if (load->total > INT32_MAX)
        return "the model download " + url + " is too large (" + std::to_string(load->total) +
               " bytes announced)";
      if (!load->error.empty()) return "the model download failed: " + load->error;
      if (load->received == 0) return "the model download " + url + " was empty";
      return "the module did not take the model " + url + ": not a model file" +
             local_diagnosis(*load, rate_ > 0 ? rate_ : 16000);
    }
    if (!offered_audio_) return "";
    std::string reason = "the module rejected the model " + (load ? load->url : model_url_);
    if (load && rate_ > 0) {
      std::string why = local_diagnosis(*load, rate_);
      if (!why.empty()) reason += " at " + std::to_string(rate_) + " Hz" + why;
    }
    return reason;
  }

  // The typed texts of the loaded model's phrases (its metadata), when the
  // model was a local file; read once.
  const std::vector<std::string>& phrase_texts() {
    if (texts_read_) return texts_;
    texts_read_ = true;
    const std::vector<native_host::LoadRecord> loads = host_.loads();
    if (loads.empty() || loads.back().resolved.compare(0, 7, "file://") != 0) return texts_;
    try {
      AlignedBytes blob = read_file_aligned(url_path(loads.back().resolved));
      std::string why;
      if (ModelHandle* m = open_model_diagnosed(blob.data(), blob.size(), 16000, &why)) {
        texts_ = model_meta_phrase_texts(m->trailer, m->trailer_length);
        model_close(m);
      }
    } catch (const ToolError&) {
    }
    return texts_;
  }

  // What is wrong with a local model (": " and the reason), or "" when it
  // opens or cannot be read here.
  static std::string local_diagnosis(const native_host::LoadRecord& load, int rate) {
    if (load.resolved.compare(0, 7, "file://") != 0) return "";
    try {
      AlignedBytes blob = read_file_aligned(url_path(load.resolved));
      std::string why;
      ModelHandle* m = open_model_diagnosed(blob.data(), blob.size(), rate, &why);
      if (m) {
        model_close(m);
        return "";
      }
      return ": " + why;
    } catch (const ToolError&) {
      return "";
    }
  }

  bool waiting_on_script() const { return next_ < steps_.size(); }

  // The audio the page offered has all been handed over.
  bool input_ended() const {
    if (track_) return host_.track_stats(track_).source_ended;
    return !feed_.empty() && feed_position_ >= feed_.size();
  }

 private:
  static std::string url_path(const std::string& file_url) {
    std::string out;
    for (size_t i = 7; i < file_url.size(); ++i) {
      if (file_url[i] == '%' && i + 2 < file_url.size()) {
        out += static_cast<char>(strtol(file_url.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        out += file_url[i];
      }
    }
    return out;
  }

  void say(const std::string& what) { fprintf(stderr, "> %s\n", what.c_str()); }

  void send(const std::string& text) {
    say(text);
    if (!text.empty()) last_letter_ = text[0];
    host_.post_string(text);
  }

  void on_message(const PageValue& m) {
    if (options_.timestamps) printf("[%8.2f s] ", audio_position());
    if (m.kind == PageValue::kDictionary) {
      print_dictionary(m);
    } else {
      printf("%s\n", m.describe().c_str());
    }
    fflush(stdout);
    if (m.is_string("model_loaded")) saw_model_loaded_ = true;
    if (m.is_string("audio")) saw_audio_ = true;
    bool ended = m.is_string("stopped") || m.is_string("timeout");
    if (options_.listen && ended && last_letter_ != 's' && last_letter_ != 'f' && !g_interrupted &&
        input_left())
      send("r");
    advance();
  }

  void print_dictionary(const PageValue& m) {
    // Which phrase of a model of several fired, said before "hotword".
    const PageValue* phrase = m.get("phrase");
    if (phrase && phrase->kind == PageValue::kInt32 && !m.get("buffer")) {
      const std::vector<std::string>& texts = phrase_texts();
      const size_t k = static_cast<size_t>(phrase->int32);
      if (phrase->int32 >= 0 && k < texts.size() && !texts[k].empty())
        printf("phrase %" PRId32 " \"%s\"\n", phrase->int32, texts[k].c_str());
      else
        printf("phrase %" PRId32 "\n", phrase->int32);
      return;
    }
    const PageValue* ch = m.get("channels");
    const PageValue* rate = m.get("sample_rate");
    const PageValue* bytes = m.get("bytes_per_sample");
    const PageValue* buffer = m.get("buffer");
    if (!ch || !rate || !bytes || !buffer || ch->int32 <= 0 || rate->int32 <= 0 ||
        bytes->int32 != 2) {
      printf("%s\n", m.describe().c_str());
      return;
    }
    double seconds = static_cast<double>(buffer->bytes.size()) / 2.0 / ch->int32 / rate->int32;
    std::string line = format("audio: %" PRId32 " channel%s, %" PRId32 " Hz, 16-bit, %.2f s (%zu bytes)",
                              ch->int32, ch->int32 == 1 ? "" : "s", rate->int32, seconds,
                              buffer->bytes.size());
    if (!options_.save_audio.empty()) {
      std::string path = numbered(options_.save_audio, ++saved_);
      write_wav(path, buffer->bytes, ch->int32, rate->int32);
      line += ", saved to " + path;
    }
    printf("%s\n", line.c_str());
  }

  // Seconds of input the module has been given: the track's buffers it
  // took, or the samples posted.
  double audio_position() const {
    if (rate_ <= 0) return 0.0;
    if (track_) return static_cast<double>(host_.track_stats(track_).frames_taken) / rate_;
    return static_cast<double>(feed_position_) / rate_;
  }

  bool input_left() const {
    if (!feed_.empty()) return feed_position_ < feed_.size();
    return track_ != 0;
  }

  // Runs steps until one has to wait.
  void advance() {
    while (next_ < steps_.size() && !sleeping_) {
      const Step& step = steps_[next_];
      if (step.kind == Step::kWait) {
        const std::vector<PageValue>& messages = host_.messages();
        size_t found = messages.size();
        for (size_t i = wait_from_; i < messages.size(); ++i) {
          bool match = step.argument == "dictionary" ? messages[i].kind == PageValue::kDictionary
                                                     : messages[i].is_string(step.argument.c_str());
          if (match) {
            found = i;
            break;
          }
        }
        if (found == messages.size()) return;
        wait_from_ = found + 1;
        ++next_;
        continue;
      }
      ++next_;
      wait_from_ = host_.messages().size();
      run(step);
    }
  }

  void run(const Step& step) {
    switch (step.kind) {
      case Step::kSend:
        send(step.argument);
        break;
      case Step::kModel:
        model_url_ = step.argument;
        send("m" + step.argument);  // the URL starts right after the letter
        break;
      case Step::kTrack:
        hand_over_track(step);
        break;
      case Step::kPostAudio:
        start_feed(step.argument);
        break;
      case Step::kSleep: {
        sleeping_ = true;
        say("sleep " + step.argument);
        int64_t ms = static_cast<int64_t>(strtod(step.argument.c_str(), nullptr) * 1000.0);
        host_.post_task([this] {
          sleeping_ = false;
          advance();
        }, ms);
        break;
      }
      case Step::kWait:
        break;
    }
  }

  void hand_over_track(const Step& step) {
    std::string error;
    std::unique_ptr<native_host::AudioSource> source =
        step.argument == "mic" ? native_host::open_microphone(&error)
                               : native_host::open_audio_file(step.argument, &error);
    if (!source) throw ToolError(error);
    rate_ = static_cast<int32_t>(source->sample_rate());
    say(format("track %s (%" PRIu32 " Hz, %" PRIu32 " channel%s%s)", step.argument.c_str(),
               source->sample_rate(), source->channels(), source->channels() == 1 ? "" : "s",
               options_.fast && step.argument != "mic" ? ", fed as fast as taken" : ""));
    if (track_) host_.release_resource(track_);
    track_ = host_.create_track(std::move(source), options_.fast ? native_host::Pacing::kAsFastAsConsumed
                                                                 : native_host::Pacing::kRealTime);
    offered_audio_ = true;
    host_.post_resource(track_);
  }

  void start_feed(const std::string& path) {
    MonoAudio audio = read_audio_mono(path);
    rate_ = audio.rate;
    say(format("post-audio %s (%" PRId32 " Hz, %.2f s in %" PRId64 " ms buffers)", path.c_str(),
               audio.rate, static_cast<double>(audio.samples.size()) / audio.rate, kPostedBufferMs));
    feed_ = std::move(audio.samples);
    feed_position_ = 0;
    feed_block_ = static_cast<size_t>(std::max<int64_t>(1, audio.rate * kPostedBufferMs / 1000));
    offered_audio_ = true;
    if (!options_.fast) post_next_timed();
  }

  bool post_next() {
    if (feed_position_ >= feed_.size()) return false;
    size_t n = std::min(feed_block_, feed_.size() - feed_position_);
    host_.post_array_buffer(feed_.data() + feed_position_, n * sizeof(int16_t));
    feed_position_ += n;
    return true;
  }

  void post_next_timed() {
    if (post_next()) host_.post_task([this] { post_next_timed(); }, kPostedBufferMs);
  }

  // As fast as taken: the next buffer goes when the loop has nothing else,
  // so the module's replies (and the page's answers to them) come first.
  bool feed_when_idle() { return options_.fast && post_next(); }

  native_host::Host& host_;
  const HostOptions& options_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t wait_from_ = 0;
  bool sleeping_ = false;
  PP_Resource track_ = 0;
  std::vector<int16_t> feed_;
  size_t feed_position_ = 0;
  size_t feed_block_ = 1;
  int32_t rate_ = 0;
  std::string model_url_;
  std::vector<std::string> texts_;
  bool texts_read_ = false;
  bool saw_model_loaded_ = false;
  bool saw_audio_ = false;
  bool offered_audio_ = false;
  char last_letter_ = 0;
  int saved_ = 0;
};

// The page steps the options ask for, in the order a page takes them.
std::vector<Step> steps_from_options(const HostOptions& o) {
  std::vector<Step> steps;
  steps.push_back({Step::kWait, "model", "start"});
  for (const std::string& s : o.sends) steps.push_back({Step::kSend, s, "--send"});
  if (!o.post_audio.empty()) {
    // The module scores posted audio at the rate "h" gives.
    MonoAudio audio = read_audio_mono(o.post_audio);
    steps.push_back({Step::kSend, "h " + std::to_string(audio.rate), "--post-audio"});
  }
  if (!o.track.empty()) {
    steps.push_back({Step::kTrack, o.track, "--track"});
    steps.push_back({Step::kWait, "ms_configured", "--track"});
  }
  if (!o.model.empty()) steps.push_back({Step::kModel, o.model, "--model"});
  if (!o.post_audio.empty()) {
    steps.push_back({Step::kWait, "audio", "--post-audio"});
    steps.push_back({Step::kPostAudio, o.post_audio, "--post-audio"});
  }
  return steps;
}

int run_host(const HostOptions& options) {
  std::vector<Step> steps = steps_from_options(options);
  if (!options.script.empty()) {
    std::vector<Step> more = read_script(options.script);
    steps.insert(steps.end(), more.begin(), more.end());
  }
  if (options.model.empty() &&
      std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Step::kModel; }))
    throw ToolError("no model: give --model URL-or-path (or a 'model' step in the script)");
  // A microphone that is not there is an error before anything starts.
  if (options.track == "mic") {
    std::string error;
    if (!native_host::open_microphone(&error)) throw ToolError(error);
  }

  native_host::HostOptions host_options;
  host_options.persistent_dir = options.persistent.empty() ? default_storage_dir() : options.persistent;
  fprintf(stderr, "> page storage for \"/persistent\": %s\n", host_options.persistent_dir.c_str());
  native_host::Host host(host_options);
  if (!host.load_module(kModule) || !host.create_instance())
    throw ToolError("the module did not start");
  Page page(host, options, steps);
  page.start();

  signal(SIGINT, on_interrupt);
  double budget = options.time_limit > 0 ? options.time_limit : 1e9;
  host.run_until([] { return g_interrupted != 0; }, budget);
  signal(SIGINT, SIG_DFL);
  if (g_interrupted)
    fprintf(stderr, "> interrupted\n");
  else if (!host.idle())
    fprintf(stderr, "> time limit of %g s reached\n", options.time_limit);
  else if (page.input_ended())
    fprintf(stderr, "> the input ended\n");
  host.destroy_instance();

  std::string reason = page.not_ready_reason();
  if (!reason.empty()) throw ToolError(reason);
  if (g_interrupted && !options.listen) return 130;
  return 0;
}

}  // namespace

void register_host_command(CLI::App& app) {
  auto options = std::make_shared<HostOptions>();
  CLI::App* cmd = app.add_subcommand(
      "host", "Run the plug-in module on the native host and play the page: print every message it posts");
  cmd->add_option("--model", options->model, "Model URL or path; sends \"m\" and the URL");
  cmd->add_option("--send", options->sends, "A command to send after \"model\" (repeatable, in order)");
  cmd->add_option("--track", options->track, "Hand over a media-stream track: an audio file, or 'mic'");
  cmd->add_flag("--fast", options->fast, "Feed audio files as fast as the module takes them");
  cmd->add_option("--post-audio", options->post_audio,
                  "Post an audio file as 100 ms array buffers (sends \"h RATE\")");
  cmd->add_option("--persistent", options->persistent,
                  "Directory behind \"/persistent\" (default: ~/.local/share/earshot/persistent, "
                  "shared by every run like one browser profile: an enrollment saved by one run is "
                  "adopted by the next, and runs at the same time take turns to save)");
  cmd->add_flag("--listen", options->listen, "After each \"stopped\", send \"r\" while input is left");
  cmd->add_option("--save-audio", options->save_audio,
                  "Save the audio dictionary's buffer as WAV (later ones as FILE-2.wav, ...)");
  cmd->add_option("--script", options->script, "Page steps to run after the options' own");
  cmd->add_flag("--timestamps", options->timestamps,
                "Start each message with the seconds of input the module had been given");
  cmd->add_option("--time-limit", options->time_limit, "Stop after this many seconds (0: none)")
      ->check(CLI::NonNegativeNumber);
  cmd->callback([options] {
    int status = run_host(*options);
    if (status != 0) throw ToolError("interrupted", status);
  });
}
