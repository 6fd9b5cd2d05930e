// `earshot features`: the feature frames a model's front end makes from audio
// files, written as NumPy arrays for training, and optionally what the
// model's networks compute on the run-time windows, for checking an exported
// model against its training-side simulation.
//
// The frames come from the library's own gain control and front end, so a
// network trained on them sees exactly the int16 values it will see at run
// time. For each AUDIO file, DIR/<stem>.npy holds int16 [frames, channels]:
// the first frame repeated left_context times (as the front end fills its
// window history at a stream start), then every frame. Window i of the
// detector is rows [i * frame_skip, i * frame_skip + left + 1 + right).
#include <inttypes.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "dsp/features.h"
#include "dsp/network.h"
#include "model/model.h"
#include "tools/tool_common.h"

namespace {

struct FeatureOptions {
  std::string model;
  std::string output;
  std::string list;
  bool logits = false;
  std::vector<std::string> audio;
};

// A NumPy .npy image (format 1.0) of a C-order 2-D array.
std::string npy_image(const char* dtype, size_t rows, size_t cols, const void* data,
                      size_t bytes) {
  std::string header = format("{'descr': '%s', 'fortran_order': False, 'shape': (%zu, %zu), }",
                              dtype, rows, cols);
  // Magic (6) + version (2) + length (2) + header, padded with spaces and a
  // newline to a multiple of 64 bytes.
  size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  out.append(static_cast<const char*>(data), bytes);
  return out;
}

template <typename T>
void write_npy(const std::string& path, const char* dtype, const std::vector<T>& values,
               size_t cols) {
  const size_t rows = cols ? values.size() / cols : 0;
  std::string image = npy_image(dtype, rows, cols, values.data(), values.size() * sizeof(T));
  write_file(path, image.data(), image.size());
}

struct ArenaOwner {
  Arena arena;
  ArenaOwner() {
    if (!arena_init(&arena)) throw ToolError("out of memory");
  }
  ~ArenaOwner() { arena_release(&arena); }
  ArenaOwner(const ArenaOwner&) = delete;
  ArenaOwner& operator=(const ArenaOwner&) = delete;
};

class LoadedModel {
 public:
  LoadedModel(const std::string& path, int32_t rate) : blob_(read_file_aligned(path)) {
    ModelLoadError error;
    memset(&error, 0, sizeof(error));
    handle_ = model_open_diagnosed(blob_.data(), static_cast<uint32_t>(blob_.size()), rate,
                                   nullptr, nullptr, &error);
    if (!handle_)
      throw ToolError(format("%s: model rejected at %" PRId32 " Hz: %s", path.c_str(), rate,
                             error.reason[0] ? error.reason : "invalid"));
  }
  ~LoadedModel() { model_close(handle_); }
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  const HotwordModel& model() const { return *handle_->model; }

 private:
  AlignedBytes blob_;
  ModelHandle* handle_ = nullptr;
};

// Pushes every sample through the gain control and hands each window the
// front end emits to `on_window`. No samples are appended at the end: like a
// live stream, the audio still inside the look-ahead and the last partial
// frame make no window.
template <typename OnWindow>
void run_front_end(const MonoAudio& audio, const FrontEndConfig* config, const uint8_t geometry[4],
                   OnWindow on_window) {
  ArenaOwner owner;
  FeatureState* state = feature_state_init(0, geometry, config, nullptr, &owner.arena);
  if (!state) throw ToolError("cannot build the front end for this model");
  std::vector<int16_t> window(static_cast<size_t>(config->window_values) + 8 +
                              static_cast<size_t>(state->time_groups) * state->group_block);
  const int16_t* s = audio.samples.data();
  const uint32_t count = static_cast<uint32_t>(audio.samples.size());
  uint32_t pushed = 0;
  int64_t index = 0;
  for (;;) {
    while (feature_next_window(config, state, window.data(), &index)) on_window(window.data());
    if (pushed == count) break;
    pushed += agc_push_samples(s + pushed, count - pushed, config, state);
  }
}

void write_features(const std::string& file, const MonoAudio& audio, const LoadedModel& loaded,
                    const FeatureOptions& options) {
  const HotwordModel& m = loaded.model();
  const std::string stem = (std::filesystem::path(options.output) /
                            std::filesystem::path(file).stem()).string();

  // Every frame: a plain-layout front end that advances one frame per window.
  // Its first window is the whole initial history, each later one adds the
  // newest frame at its end.
  FrontEndConfig every_frame = m.front_end_config;
  every_frame.frame_skip = 1;
  const size_t channels = static_cast<size_t>(every_frame.mel.channel_count);
  const size_t window_values = static_cast<size_t>(every_frame.window_values);
  const uint8_t plain[4] = {0, 0, 0, 0};
  std::vector<int16_t> frames;
  run_front_end(audio, &every_frame, plain, [&](const int16_t* w) {
    if (frames.empty())
      frames.assign(w, w + window_values);
    else
      frames.insert(frames.end(), w + window_values - channels, w + window_values);
  });
  write_npy(stem + ".npy", "<i2", frames, channels);
  if (!options.logits) return;

  // The networks on the detector's own windows (its frame skip and layout).
  const NetworkModel* networks[2] = {m.network, m.speaker_network};
  const char* suffix[2] = {".logits.npy", ".embedding.npy"};
  for (int n = 0; n < 2; ++n) {
    const NetworkModel* net = networks[n];
    if (!net) continue;
    const LayerModel& first = net->layers[0];
    const uint8_t geometry[4] = {first.patch_frames, first.patch_channels, first.stride_frames,
                                 first.stride_channels};
    ArenaOwner owner;
    NetworkScratch* scratch = network_scratch_create(net, &owner.arena);
    if (!scratch) throw ToolError("out of memory");
    const size_t outputs = network_output_count(net);
    const size_t hidden = net->layer_count >= 2 ? net->layers[net->layer_count - 2].rows : 0;
    std::vector<int32_t> logits;
    std::vector<int8_t> embedding;
    run_front_end(audio, &m.front_end_config, geometry, [&](const int16_t* w) {
      network_forward(w, net, scratch);
      logits.insert(logits.end(), scratch->outputs, scratch->outputs + outputs);
      if (net->layer_count >= 2) {
        const int8_t* e = scratch->layer_output[net->layer_count - 2];
        embedding.insert(embedding.end(), e, e + hidden);
      }
    });
    if (n == 0)
      write_npy(stem + suffix[n], "<i4", logits, outputs);
    else
      write_npy(stem + suffix[n], "|i1", embedding, hidden);
  }
}

void features(FeatureOptions options) {
  if (!options.list.empty()) {
    std::ifstream list(options.list);
    if (!list) throw ToolError("cannot open " + options.list);
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) options.audio.push_back(line);
  }
  if (options.audio.empty()) throw ToolError("no audio files given");
  std::filesystem::create_directories(options.output);
  // One model per sample rate; corpora are normally all at one rate.
  std::unique_ptr<LoadedModel> loaded;
  int32_t rate = 0;
  for (const std::string& file : options.audio) {
    MonoAudio audio = read_audio_mono(file);
    if (!loaded || audio.rate != rate) {
      rate = audio.rate;
      loaded = std::make_unique<LoadedModel>(options.model, rate);
    }
    write_features(file, audio, *loaded, options);
  }
}

}  // namespace

void register_features_command(CLI::App& app) {
  auto options = std::make_shared<FeatureOptions>();
  CLI::App* cmd = app.add_subcommand(
      "features", "Write the front end's feature frames of audio files as NumPy arrays");
  cmd->add_option("--model", options->model, "model file (its front end is used)")->required();
  cmd->add_option("-o,--output", options->output, "directory for <stem>.npy files")->required();
  cmd->add_option("--list", options->list, "text file naming one audio file per line");
  cmd->add_flag("--logits", options->logits,
                "also write <stem>.logits.npy (main network) and <stem>.embedding.npy "
                "(speaker network's last hidden layer) for every detector window");
  cmd->add_option("AUDIO", options->audio, "audio files (WAV, FLAC, ...)");
  cmd->callback([options] { features(*options); });
}
