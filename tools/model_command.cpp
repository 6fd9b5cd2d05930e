// `earshot model ...`: look inside model blobs and convert them to and from
// their JSON form.
//
//   earshot model inspect MODEL [--sample-rate HZ]   readable summary
//   earshot model dump MODEL [-o FILE]                JSON form (stdout by default)
//   earshot model build JSON -o MODEL [--checksum]    blob from the JSON form
//   earshot model phrase TEXT -o MODEL ...            see phrase_command.cpp
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "detector/earshot.h"
#include "model/checksum.h"
#include "model/model.h"
#include "tools/model_io/model_json.h"
#include "tools/model_io/model_meta.h"
#include "tools/tool_common.h"

namespace {

// "out.model: rejected at byte 57 in LayerRecord.weights: <reason>"
std::string rejection(const std::string& path, const ModelLoadError& e) {
  // The location is the record name, then ".field" when the loader named a field, or "model" when
  // it named neither; an empty reason reads as "invalid", so every rejection prints as a full
  // sentence.
  std::string where = e.record;
  if (e.field[0]) where += std::string(".") + e.field;
  if (where.empty()) where = "model";
  return format("%s: rejected at byte %" PRIu32 " in %s: %s", path.c_str(), e.offset, where.c_str(),
                e.reason[0] ? e.reason : "invalid");
}

AlignedBytes read_model(const std::string& path) {
  AlignedBytes blob = read_file_aligned(path);
  // Callers hand blob.size() to the loader and the parser as a uint32_t, so a larger file is
  // refused here rather than cut short by that cast.
  if (blob.size() > UINT32_MAX) throw ToolError(path + ": too large for a model (over 4 GiB)");
  return blob;
}

// --- inspect ----------------------------------------------------------------------

const char* layer_kind_name(uint32_t kind) {
  // Kinds outside these four print as "unknown kind" instead of failing, so the summary still
  // covers every layer the loader accepted.
  switch (kind) {
    case LAYER_FULLY_CONNECTED: return "fully connected";
    case LAYER_LOCALLY_CONNECTED: return "locally connected";
    case LAYER_CONVOLUTION: return "convolution";
    case LAYER_MAX_POOLING: return "max pooling";
  }
  return "unknown kind";
}

uint64_t layer_weight_bytes(const LayerModel& l) {
  // A negative count counts as no bytes; the product is taken in 64 bits so a large count times
  // the element size cannot wrap, e.g. 1000 weights of 2 bytes give 2000.
  return l.weight_count < 0 ? 0 : static_cast<uint64_t>(l.weight_count) * l.element_size;
}

uint64_t layer_bias_bytes(const LayerModel& l) {
  return l.bias_count < 0 ? 0 : static_cast<uint64_t>(l.bias_count) * l.bias_size;
}

void print_front_end(std::ostream& out, const HotwordModel& m, int32_t sample_rate) {
  // p holds the front end as the model states it (milliseconds, Hz, floats) and c the fixed-point
  // configuration derived from it at sample_rate; each line prints a stated value beside its
  // derived one.
  const FrontEndParams& p = m.config.front_end;
  const FrontEndConfig& c = m.front_end_config;
  out << format("front end at %" PRId32 " Hz\n", sample_rate);
  // An FFT of N points has N/2 + 1 distinct bins, so an FFT of 512 prints 257.
  out << format("  frames: %" PRIu32 " ms = %" PRId32 " samples, step %" PRIu32 " ms = %" PRId32
                " samples, FFT %" PRId32 " (%" PRId32 " bins)\n",
                p.frame_length_ms, c.frame_length, p.frame_step_ms, c.frame_step, c.fft_size,
                c.fft_size / 2 + 1);
  out << format("  pre-emphasis %g (Q12 %d, first sample %d)\n", static_cast<double>(p.preemphasis),
                c.preemph_q12, c.first_gain_q12);
  // end_bin is one past the last bin, so it is printed minus one to show an inclusive range, e.g.
  // end_bin 200 prints as "..199".
  out << format("  mel filterbank: %" PRId32 " channels, %g-%g Hz, bins %" PRId32 "..%" PRId32
                ", %" PRId32 " weights, log scale %" PRId32 "\n",
                c.mel.channel_count, static_cast<double>(p.mel.low_hz),
                static_cast<double>(p.mel.high_hz), c.mel.first_bin, c.mel.end_bin - 1,
                c.mel.weight_total, c.log_scale);
  out << format("  noise floor: rate %g (Q14 %" PRId32 ", keep %" PRId32 "), floor %g (Q14 %" PRId32
                "), reset %s\n",
                static_cast<double>(p.noise.rate), c.noise.rate_q14, c.noise.keep_q14,
                static_cast<double>(p.noise.floor), c.noise.floor_q14, c.noise.reset ? "on" : "off");
  // The gain control details print only when the derived config enables it; otherwise a single
  // "off" line.
  if (c.agc.enabled) {
    out << format("  gain control: on, max gain %g (Q9 %" PRId32 "), overlapping %g (Q9 %" PRId32
                  "), level divisor %u, look-ahead %" PRIu32 " samples, update every %" PRIu32
                  " samples\n",
                  static_cast<double>(p.agc.max_gain), c.agc.max_gain_q9,
                  static_cast<double>(p.agc.max_gain_overlap), c.agc.max_gain_overlap_q9,
                  static_cast<unsigned>(c.agc.overlap_level_divisor), c.agc.lookahead,
                  c.agc.update_period);
  } else {
    out << "  gain control: off\n";
  }
  // The window is the left context, the current frame and the right context, each with every mel
  // channel; with 10 left, 5 right and 40 channels that is 16 x 40 = 640, and the stored
  // window_values follows the formula so the two can be compared.
  out << format("  window: %" PRId32 " + 1 + %" PRId32 " frames x %" PRId32 " channels = %" PRId32
                " values, frame skip %" PRId32 ", extra frames %" PRIu32 "\n",
                c.left_context, c.right_context, c.mel.channel_count, c.window_values, c.frame_skip,
                m.config.extra_frames);
}

void print_network(std::ostream& out, const char* name, const NetworkModel& n) {
  // The first pass sums storage over every layer for the header line; the second prints one line
  // per layer.
  uint64_t total = 0;
  for (uint32_t i = 0; i < n.layer_count; ++i)
    total += layer_weight_bytes(n.layers[i]) + layer_bias_bytes(n.layers[i]);
  out << format("%s network: %" PRIu32 " layers, %" PRIu64 " bytes of weights and biases\n", name,
                n.layer_count, total);
  for (uint32_t i = 0; i < n.layer_count; ++i) {
    const LayerModel& l = n.layers[i];
    // The last layer is labelled "logits" whatever its linear flag says; earlier layers say
    // "linear" or "relu".
    out << format("  layer %" PRIu32 ": %s, %" PRId32 " -> %" PRIu32 ", row stride %" PRIu32
                  ", weights %" PRId32 " x %u B = %" PRIu64 " B, biases %" PRId32 " x %u B = %" PRIu64
                  " B, divisor %" PRId32 ", %s\n",
                  i, layer_kind_name(l.kind), l.input_length, l.rows, l.row_stride, l.weight_count,
                  static_cast<unsigned>(l.element_size), layer_weight_bytes(l), l.bias_count,
                  static_cast<unsigned>(l.bias_size), layer_bias_bytes(l), l.divisor,
                  i + 1 == n.layer_count ? "logits" : l.linear ? "linear" : "relu");
    // Only the kinds other than fully connected have patch geometry, so only they get the second,
    // indented line.
    if (l.kind != LAYER_FULLY_CONNECTED)
      out << format("           patch %ux%u, stride %ux%u, filters %u, kernel length %u, positions %u\n",
                    static_cast<unsigned>(l.patch_frames), static_cast<unsigned>(l.patch_channels),
                    static_cast<unsigned>(l.stride_frames), static_cast<unsigned>(l.stride_channels),
                    static_cast<unsigned>(l.filters), static_cast<unsigned>(l.kernel_length),
                    static_cast<unsigned>(l.positions));
  }
}

// `units` names the channels when the model's metadata does (else empty).
void print_keyword(std::ostream& out, const char* name, const KeywordRecord& r,
                   const KeywordModel& k, uint32_t frame_skip,
                   const std::vector<std::string>& units = {}) {
  // r is the keyword record as stored (frames, float weights) and k its loaded form (steps, Q15);
  // both are indexed in parallel, so r.entries[i] and r.steps[c] describe the same items as
  // k.entries[i] and k.steps[c].
  out << format("%s keyword: %" PRId32 " phrase%s over %" PRId32 " channels, window %" PRId32
                " frames = %" PRId32 " steps, %" PRId64 " ms per step\n",
                name, k.entry_count, k.entry_count == 1 ? "" : "s", k.step_count, r.window_frames,
                k.window_steps, k.ms_per_step);
  for (int32_t i = 0; i < k.entry_count; ++i) {
    const KeywordEntry& e = k.entries[i];
    std::string chain;
    // Indices 3, 7, 2 print as "3 -> 7 -> 2"; a phrase with no indices prints "(empty)".
    for (int32_t j = 0; j < e.index_count; ++j)
      chain += (j ? " -> " : "") + std::to_string(e.indices[j]);
    if (chain.empty()) chain = "(empty)";
    // The Q15 weight passes through uint16_t, so a negative value shows its 16-bit pattern, e.g.
    // -1 as 65535.
    out << format("  phrase %" PRId32 ": chain %s, threshold %g (Q15 %u)\n", i, chain.c_str(),
                  static_cast<double>(r.entries[i].entry_weight),
                  static_cast<unsigned>(static_cast<uint16_t>(e.weight_q15)));
  }
  for (int32_t c = 0; c < k.step_count; ++c) {
    const KeywordStep& s = k.steps[c];
    // A channel is named only while its index falls within units; the gate call passes no units,
    // so its channels stay unnamed.
    const std::string unit =
        static_cast<size_t>(c) < units.size() ? " (" + units[static_cast<size_t>(c)] + ")" : "";
    out << format("  channel %" PRId32 "%s: smoothing %d frames = %d steps (frame skip %" PRIu32
                  "), floor %g (Q15 %u)\n",
                  c, unit.c_str(), r.steps[c].step_duration, s.duration_steps, frame_skip,
                  static_cast<double>(r.steps[c].step_weight),
                  static_cast<unsigned>(static_cast<uint16_t>(s.weight_q15)));
  }
}

// What the trailer's metadata says: channel names, each phrase's text and
// units, the rule of a universal model.
void print_meta(std::ostream& out, const ModelMeta& meta, const std::string& unreadable) {
  // A metadata parse error is checked before the present flag, so a trailer that could not be read
  // prints its reason instead of a bare "none".
  if (!unreadable.empty()) {
    out << "metadata: none (" << unreadable << ")\n";
    return;
  }
  if (!meta.present) {
    out << "metadata: none\n";
    return;
  }
  auto joined = [](const std::vector<std::string>& items) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? " " : "") + items[i];
    return s;
  };
  // The rule suffix appears only when the metadata carries a rule.
  out << format("metadata: %zu unit%s, %zu phrase%s%s\n", meta.units.size(),
                meta.units.size() == 1 ? "" : "s", meta.phrases.size(),
                meta.phrases.size() == 1 ? "" : "s", meta.has_rule ? ", a rule for new phrases" : "");
  if (!meta.units.empty()) out << "  units: " << joined(meta.units) << "\n";
  for (size_t i = 0; i < meta.phrases.size(); ++i)
    out << format("  phrase %zu: \"%s\", units %s\n", i, meta.phrases[i].text.c_str(),
                  joined(meta.phrases[i].units).c_str());
  if (meta.has_rule) {
    const PhraseRule& r = meta.rule;
    // std::map iterates in key order, so thresholds {3: 0.5, 5: 0.4} print as "3: 0.5, 5: 0.4"
    // whatever order they were added in.
    auto table = [](const std::map<int32_t, float>& by_length) {
      std::string out;
      for (const auto& t : by_length)
        out += format("%s%" PRId32 ": %g", out.empty() ? "" : ", ", t.first, static_cast<double>(t.second));
      return out;
    };
    const std::string thresholds = table(r.thresholds);
    // The prior clause is added only for a nonzero prior; the inner format's temporary string
    // lives to the end of the full expression, so its c_str() is still valid while the outer
    // format reads it.
    out << format("  rule: smoothing %" PRId32 " frames, floor %g, %" PRId32 " frames per unit, "
                  "window %" PRId32 "-%" PRId32 " frames, at least %" PRId32 " units (warned "
                  "under %" PRId32 "), thresholds by length {%s}%s\n",
                  r.smoothing_frames, static_cast<double>(r.floor), r.frames_per_unit,
                  r.window_min_frames, r.window_max_frames, r.min_units, r.warn_units,
                  thresholds.c_str(),
                  r.prior != 0.0f ? format(", phrases of %" PRId32 " units or more raised by %g "
                                           "with thresholds {%s}", r.prior_from,
                                           static_cast<double>(r.prior),
                                           table(r.raised_thresholds).c_str()).c_str()
                                  : "");
  }
}

void inspect(const std::string& path, int32_t sample_rate) {
  // The model is opened at the chosen sample rate with the same call build uses for its load
  // check; the guard closes the handle on every exit, including exceptions thrown while printing.
  AlignedBytes blob = read_model(path);
  ModelLoadError error;
  ModelHandle* handle = model_open_diagnosed(blob.data(), static_cast<uint32_t>(blob.size()),
                                             sample_rate, nullptr, nullptr, &error);
  if (!handle) throw ToolError(rejection(path, error));
  std::unique_ptr<ModelHandle, void (*)(ModelHandle*)> guard(handle, model_close);
  const HotwordModel& m = *handle->model;
  std::ostream& out = std::cout;

  // The version printed is the tool's MODEL_VERSION constant, not a field read here from the blob.
  out << format("%s: %zu bytes, format version %u\n", path.c_str(), blob.size(),
                static_cast<unsigned>(MODEL_VERSION));
  print_front_end(out, m, sample_rate);
  const uint32_t skip = m.config.front_end.frame_skip;
  ModelMeta meta;
  std::string meta_error;
  // A metadata failure does not stop the summary: its text is kept for print_meta at the end, and
  // only the main keyword is given the unit names.
  const bool meta_ok = model_meta_from_trailer(handle->trailer, handle->trailer_length, &meta, &meta_error);
  print_network(out, "main", *m.network);
  print_keyword(out, "main", m.config.keyword, *m.keyword_model, skip, meta.units);
  // The gate is shown only when its network, its keyword model and its keyword record are all
  // present.
  if (m.second_network && m.second_keyword_model && m.config.second_keyword) {
    out << format("gate: holds open for %" PRIu32 " steps after it stops firing\n",
                  m.config.gate_hold_steps);
    print_network(out, "gate", *m.second_network);
    print_keyword(out, "gate", *m.config.second_keyword, *m.second_keyword_model, skip);
  } else {
    out << "gate: none\n";
  }
  if (m.speaker_check && m.speaker_network && m.config.speaker_check) {
    const SpeakerCheck& s = *m.speaker_check;
    // The two 32-bit identity words print as one 16-digit hex value, word 1 first, then word 0.
    out << format("speaker check: identity 0x%08" PRIX32 "%08" PRIX32 ", threshold %g (Q8 %d), "
                  "pooling %s\n",
                  s.speaker_params[1], s.speaker_params[0],
                  static_cast<double>(m.config.speaker_check->speaker_threshold), s.threshold_q8,
                  s.speaker_flag ? "max" : "mean");
    print_network(out, "speaker", *m.speaker_network);
    const NetworkModel& n = *m.speaker_network;
    // The embedding is the output of the next-to-last layer, so its size is that layer's rows; a
    // speaker network with fewer than two layers prints no such line.
    if (n.layer_count >= 2)
      out << format("  embedding: %" PRIu32 " values from layer %" PRIu32 "\n",
                    n.layers[n.layer_count - 2].rows, n.layer_count - 2);
  } else {
    out << "speaker check: none\n";
  }
  print_meta(out, meta, meta_ok ? "" : meta_error);
  // What each detector of this model holds: built here once and measured.
  const uint32_t slots = m.speaker_check && m.speaker_network ? 1 : 0;
  // One speaker slot is asked for only when the model has a speaker check; a detector that cannot
  // be built becomes a line of the summary, not an error.
  HotwordDetector* detector = detector_create(handle, slots);
  if (detector)
    out << format("detector memory: %" PRIu32 " bytes per detector (%" PRIu32 " speaker slot%s)\n",
                  detector_memory_size(detector), slots, slots == 1 ? "" : "s");
  else
    out << "detector memory: a detector cannot be built from this model\n";
  detector_destroy(detector);
  // This catches a blob ending in checksum text that its trailer does not cover; otherwise a
  // trailer long enough to hold checksum text is reported as verified, and a shorter nonzero one
  // as no checksum.
  const bool unclaimed = handle->trailer_length < MODEL_CHECKSUM_TEXT_SIZE &&
                        blob.size() > MODEL_CHECKSUM_TEXT_SIZE &&
                        is_checksum_text(blob.data() + blob.size() - MODEL_CHECKSUM_TEXT_SIZE);
  if (unclaimed)  // it loaded, so the text matched
    out << "checksum: verified (checksum text ends the blob outside its trailer)\n";
  else if (handle->trailer_length >= MODEL_CHECKSUM_TEXT_SIZE)
    out << format("checksum: verified (trailer of %u bytes)\n",
                  static_cast<unsigned>(handle->trailer_length));
  else if (handle->trailer_length > 0)
    out << format("checksum: none (trailer of %u bytes)\n",
                  static_cast<unsigned>(handle->trailer_length));
  else
    out << "checksum: none\n";
}

// --- dump -------------------------------------------------------------------------

// Parses the records only: a dump is about the file format, so a model that
// fails assembly (for example a front end the loader refuses) still dumps.
// The checksum is verified as the loader would.
void dump(const std::string& path, const std::string& output) {
  // The parsed records live in the arena; the guard releases it on every exit, after the JSON text
  // that reads those records has been built.
  AlignedBytes blob = read_model(path);
  const uint32_t size = static_cast<uint32_t>(blob.size());
  Arena arena;
  if (!arena_init(&arena)) throw ToolError("out of memory");
  std::unique_ptr<Arena, void (*)(Arena*)> guard(&arena, arena_release);

  ModelFile file;
  uint32_t end = 0;
  ModelLoadError error;
  // Zeroed first so that any text field the parser leaves unset reads as empty in rejection.
  memset(&error, 0, sizeof error);
  // Three outcomes: rejected (thrown here), verified (recorded in the JSON trailer as checksum
  // true), and anything else, dumped without a checksum.
  const int32_t checksum = model_parse_checked(blob.data(), size, &file, &end, &arena, &error);
  if (checksum == MODEL_CHECKSUM_REJECTED) throw ToolError(rejection(path, error));
  const bool checksummed = checksum == MODEL_CHECKSUM_VERIFIED;
  // end is where parsing stopped; bytes past it are only noted on standard error and never appear
  // in the JSON.
  if (end < size)
    std::cerr << format("earshot: note: %s: %" PRIu32 " bytes after the last field are not part of the model\n",
                        path.c_str(), size - end);

  const std::string text = model_json_format(model_json_dump(file, checksummed));
  // An empty path or "-" means standard output.
  if (output.empty() || output == "-")
    std::cout << text;
  else
    write_file(output, text.data(), text.size());
}

// --- build -------------------------------------------------------------------------

void build(const std::string& path, const std::string& output, bool checksum, int32_t sample_rate) {
  ModelJson json;
  std::string error;
  // Integers as decimal text take a few times the bytes they stand for.
  if (!model_json_read(read_text_file(path, 8 * kMaxModelFileBytes), &json, &error))
    throw ToolError(path + ": " + error);
  // The store owns every record and array the parsed ModelFile points into, so it must outlive
  // model_write below.
  RecordStore store;
  ModelFile file;
  bool json_checksum = false;
  if (!model_json_parse(json, &store, &file, &json_checksum, &error))
    throw ToolError(path + ": " + error);
  ModelWriteOptions options;
  // A checksum is written when either the flag or the JSON's trailer asks for one; neither can
  // remove one the other asks for.
  options.checksum = checksum || json_checksum;
  std::vector<uint8_t> blob;
  if (!model_write(file, options, &blob, &error)) throw ToolError(path + ": " + error);
  write_file(output, blob.data(), blob.size());
  std::cout << format("wrote %s: %zu bytes%s\n", output.c_str(), blob.size(),
                      options.checksum ? ", with checksum" : "");

  // A blob can be well formed and still not load (no main network, a front
  // end the loader refuses): say so now rather than at first use.
  AlignedBytes copy(blob.size());
  // The written bytes are copied into an AlignedBytes buffer, the kind read_model gives inspect,
  // before opening; the copy is skipped for an empty blob, whose data() may be null.
  if (!blob.empty()) memcpy(copy.data(), blob.data(), blob.size());
  ModelLoadError load_error;
  ModelHandle* handle = model_open_diagnosed(copy.data(), static_cast<uint32_t>(copy.size()),
                                             sample_rate, nullptr, nullptr, &load_error);
  // A load failure is only a warning because the file is already written; the rate is named since
  // loading depends on it.
  if (!handle)
    std::cerr << "earshot: warning: " << rejection(output, load_error)
              << format(" (at %" PRId32 " Hz)\n", sample_rate);
  model_close(handle);
}

}  // namespace

void register_model_command(CLI::App& app) {
  CLI::App* model = app.add_subcommand(
      "model", "Inspect model files, convert them to and from JSON, make them from typed phrases");
  // Exactly one subcommand must be given, so the shared options below are filled by only one of
  // them per run.
  model->require_subcommand(1);

  struct Options {
    std::string input;
    std::string output;
    int32_t sample_rate = 16000;
    bool checksum = false;
  };
  // The options are shared by pointer so that each callback, which CLI11 runs after parsing and
  // after this function has returned, still reaches them.
  auto opts = std::make_shared<Options>();

  CLI::App* inspect_cmd = model->add_subcommand("inspect", "Summarise a model and check that it loads");
  inspect_cmd->add_option("MODEL", opts->input, "model file")->required();
  // The rate is limited to 1 Hz through 1 MHz before inspect sees it.
  inspect_cmd->add_option("--sample-rate", opts->sample_rate, "audio sample rate in Hz (default 16000)")
      ->check(CLI::Range(1, 1000000));
  inspect_cmd->callback([opts] {
    naming_file(opts->input, [&] { inspect(opts->input, opts->sample_rate); });
  });

  CLI::App* dump_cmd = model->add_subcommand("dump", "Write the JSON form of a model");
  dump_cmd->add_option("MODEL", opts->input, "model file")->required();
  dump_cmd->add_option("-o,--output", opts->output, "JSON file to write (default: standard output)");
  dump_cmd->callback([opts] {
    naming_file(opts->input, [&] { dump(opts->input, opts->output); });
  });

  CLI::App* build_cmd = model->add_subcommand("build", "Write a model file from its JSON form");
  build_cmd->add_option("JSON", opts->input, "JSON file")->required();
  build_cmd->add_option("-o,--output", opts->output, "model file to write")->required();
  build_cmd->add_flag("--checksum", opts->checksum, "end the model with a checksum trailer");
  build_cmd->add_option("--sample-rate", opts->sample_rate,
                        "sample rate at which to check that the model loads (default 16000)")
      ->check(CLI::Range(1, 1000000));
  build_cmd->callback([opts] {
    naming_file(opts->input,
                [&] { build(opts->input, opts->output, opts->checksum, opts->sample_rate); });
  });

  // The phrase subcommand registers itself under the same parent.
  register_model_phrase_command(model);
}
