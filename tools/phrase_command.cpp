// `earshot model phrase`: a keyword model for typed phrases, made in
// milliseconds from a universal model, whose main network has one output per
// English sub-word unit (and output 0 for everything else).
//
//   earshot model phrase "hey computer" [--phrase "ok earshot" ...]
//                        [--units "h e j k @ m p j u t @ r" ...]
//                        [--universal PATH] -o OUT.model [--json]
//
// The universal model carries, in its trailer's metadata
// (tools/model_io/model_meta.h), the names of its units and the rule that
// turns a chain of units into a keyword record. The new model is the
// universal one with its keyword record replaced: one entry per phrase whose
// chain is the channels of the phrase's units, and metadata naming the
// phrases. Front end, gate and speaker check are written back unchanged,
// and so are the networks, except that a rule may raise the biases of a
// long phrase's units in the main network's last layer (raise_units).
#include <inttypes.h>
#include <math.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "dsp/network.h"
#include "model/model.h"
#include "tools/model_io/model_meta.h"
#include "tools/model_io/model_writer.h"
#include "tools/phrase_units.h"
#include "tools/tool_common.h"

namespace {

const char kUniversalName[] = "models/universal.model";

struct PhraseOptions {
  std::vector<std::string> texts;  // the positional phrase first, then each --phrase
  std::vector<std::string> units;  // i-th spells the i-th phrase; "" = from the text
  std::string universal;
  std::string output;
  bool json = false;
};

bool is_file(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// models/universal.model in the current directory, else in the source tree
// the program was built in (a parent of the program's own directory).
std::string default_universal() {
  if (is_file(kUniversalName)) return kUniversalName;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    for (int up = 0; up < 5; ++up) {
      const size_t slash = dir.find_last_of('/');
      if (slash == std::string::npos || slash == 0) break;
      dir.resize(slash);
      const std::string candidate = dir + "/" + kUniversalName;
      if (is_file(candidate)) return candidate;
    }
  }
  throw ToolError(std::string("no universal model: ") + kUniversalName +
                  " is neither in the current directory nor beside the earshot program; "
                  "give one with --universal");
}

std::string join(const std::vector<std::string>& items, const char* between = " ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? between : "") + items[i];
  return out;
}

// The universal model, parsed, with its metadata.
struct Universal {
  std::string path;
  AlignedBytes blob;
  Arena arena;
  ModelFile file;
  ModelMeta meta;
  std::map<std::string, int16_t> channel_of;
  Universal() { memset(&arena, 0, sizeof arena); }
  ~Universal() { arena_release(&arena); }
};

void load_universal(const std::string& path, Universal* u) {
  u->path = path;
  try {
    u->blob = read_file_aligned(path);
  } catch (const ToolError& e) {
    throw ToolError(std::string("universal model: ") + e.what());
  }
  const std::string name = "universal model " + path;
  std::string why;
  ModelHandle* handle = open_model_diagnosed(u->blob.data(), u->blob.size(), 16000, &why);
  if (!handle) throw ToolError(name + ": does not load: " + why);
  const uint32_t outputs = network_output_count(handle->model->network);
  model_close(handle);

  if (!arena_init(&u->arena)) throw ToolError("out of memory");
  memset(&u->file, 0, sizeof u->file);
  uint32_t end = 0;
  ModelLoadError error;
  memset(&error, 0, sizeof error);
  if (model_parse_checked(u->blob.data(), static_cast<uint32_t>(u->blob.size()), &u->file, &end,
                          &u->arena, &error) == MODEL_CHECKSUM_REJECTED)
    throw ToolError(name + ": does not load: " + error.reason);

  std::string meta_error;
  if (!model_meta_from_trailer(u->file.trailer, u->file.trailer_length, &u->meta, &meta_error))
    throw ToolError(name + ": " + meta_error);
  if (!u->meta.present || u->meta.units.empty() || !u->meta.has_rule)
    throw ToolError(name + ": not a universal model: its metadata names no units or no rule " +
                    "for building phrases");
  if (u->meta.units.size() != outputs)
    throw ToolError(format("%s: its metadata names %zu units but its main network has %" PRIu32
                           " outputs", name.c_str(), u->meta.units.size(), outputs));
  for (size_t c = 0; c < u->meta.units.size(); ++c)
    u->channel_of.emplace(u->meta.units[c], static_cast<int16_t>(c));
}

struct BuiltPhrase {
  PhraseMeta meta;
  std::vector<int16_t> chain;
  float threshold = 0.0f;
};

BuiltPhrase build_phrase(const Universal& u, const std::string& text, const std::string& spelling) {
  const std::string name = "phrase \"" + text + "\"";
  if (split_spaces(text).empty()) throw ToolError("a phrase is empty; type its words");
  BuiltPhrase p;
  p.meta.text = text;
  std::vector<std::string> spoken = spelling.empty() ? read_english_phrase(text).units
                                                     : split_spaces(spelling);
  // A unit said twice in a row ("big game") is one stretch of sound, which
  // the network labels once: two chain positions on it would need two peaks.
  for (const std::string& unit : spoken)
    if (p.meta.units.empty() || p.meta.units.back() != unit) p.meta.units.push_back(unit);
  for (const std::string& unit : p.meta.units) {
    auto found = u.channel_of.find(unit);
    if (found == u.channel_of.end())
      throw ToolError(name + ": unknown unit \"" + unit + "\"; the universal model's units are " +
                      join(std::vector<std::string>(u.meta.units.begin() + 1, u.meta.units.end())));
    if (found->second == 0)
      throw ToolError(name + ": unit \"" + unit + "\" is the filler channel, which no phrase uses");
    p.chain.push_back(found->second);
  }
  const PhraseRule& rule = u.meta.rule;
  const int32_t n = static_cast<int32_t>(p.chain.size());
  const std::string units = " (" + join(p.meta.units) + ")";
  if (n < rule.min_units)
    throw ToolError(format("%s: %" PRId32 " units%s are too short to be safe: a phrase needs at "
                           "least %" PRId32 "; add a word", name.c_str(), n, units.c_str(),
                           rule.min_units));
  if (static_cast<int64_t>(n) * rule.frames_per_unit > rule.window_max_frames)
    throw ToolError(format("%s: %" PRId32 " units%s are too long for the history: they take %"
                           PRId64 " frames, the detector looks back %" PRId32,
                           name.c_str(), n, units.c_str(),
                           static_cast<int64_t>(n) * rule.frames_per_unit, rule.window_max_frames));
  if (n < rule.warn_units)
    std::cerr << format("earshot: warning: %s: only %" PRId32 " units%s; a phrase of %" PRId32
                        " or more fires less often by mistake\n",
                        name.c_str(), n, units.c_str(), rule.warn_units);
  p.threshold = phrase_rule_threshold(rule, n);
  return p;
}

// The main network with the logits of every unit the phrases use raised by
// `prior`: a chain multiplies its units' posteriors, and on a voice the
// network never heard each is too weak for a long chain's product to leave
// zero. The rule's raised thresholds were calibrated with the same raise.
// The softmax divides the last layer's integer logits by its divisor, so
// the raise is prior x divisor on each bias. With several phrases every
// one's units are raised for all; a chain then meets stronger rivals than
// in calibration, which only lowers its scores.
NetworkRecord* raise_units(const NetworkRecord& network, const std::vector<BuiltPhrase>& phrases,
                           float prior, RecordStore* store) {
  if (network.layer_count == 0) throw ToolError("the universal model's main network has no layers");
  NetworkRecord* out = store->make<NetworkRecord>();
  *out = network;
  out->layers = store->make<LayerRecord>(network.layer_count);
  std::copy(network.layers, network.layers + network.layer_count, out->layers);
  LayerRecord& last = out->layers[network.layer_count - 1];
  if (last.bias_size != 4)
    throw ToolError(format("the universal model's last layer has %u-byte biases; raising its units "
                           "needs 4-byte ones", static_cast<unsigned>(last.bias_size)));
  std::vector<uint8_t> biases(last.biases, last.biases + static_cast<size_t>(last.bias_count) * 4);
  const int64_t raise = llround(static_cast<double>(prior) * last.divisor);
  std::vector<bool> done(static_cast<size_t>(last.bias_count), false);
  for (const BuiltPhrase& p : phrases)
    for (int16_t c : p.chain) {
      if (c < 0 || c >= last.bias_count || done[static_cast<size_t>(c)]) continue;
      done[static_cast<size_t>(c)] = true;
      uint8_t* b = &biases[static_cast<size_t>(c) * 4];
      const int32_t was = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
      const int64_t now = static_cast<int64_t>(was) + raise;
      if (now > INT32_MAX || now < INT32_MIN)
        throw ToolError(format("raising unit channel %d by %" PRId64 " leaves the 32-bit bias range",
                               static_cast<int>(c), raise));
      const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(now));
      for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  last.biases = store->keep(biases);
  return out;
}

void make_phrase_model(const PhraseOptions& options) {
  if (options.units.size() > options.texts.size())
    throw ToolError(format("%zu --units for %zu phrases: give at most one per phrase, in order",
                           options.units.size(), options.texts.size()));
  Universal u;
  load_universal(options.universal.empty() ? default_universal() : options.universal, &u);

  std::vector<BuiltPhrase> phrases;
  for (size_t i = 0; i < options.texts.size(); ++i)
    phrases.push_back(build_phrase(u, options.texts[i], i < options.units.size() ? options.units[i] : ""));

  // Raised only when every phrase is long enough: a short phrase sharing a
  // raised unit would score above what its threshold was calibrated for.
  const PhraseRule& rule = u.meta.rule;
  bool raised = rule.prior > 0.0f;
  for (const BuiltPhrase& p : phrases)
    raised = raised && static_cast<int32_t>(p.chain.size()) >= rule.prior_from;
  if (raised)
    for (BuiltPhrase& p : phrases)
      p.threshold = phrase_rule_threshold(rule, static_cast<int32_t>(p.chain.size()), true);

  // The keyword record over every channel of the universal network.
  RecordStore store;
  ModelFile file = u.file;
  KeywordRecord& k = file.config.keyword;
  k.entry_count = static_cast<int32_t>(phrases.size());
  k.entries = store.make<KeywordEntryRecord>(phrases.size());
  int32_t longest = 0;
  for (size_t i = 0; i < phrases.size(); ++i) {
    std::vector<uint8_t> bytes;
    for (int16_t c : phrases[i].chain) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
    }
    k.entries[i].entry_weight = phrases[i].threshold;
    k.entries[i].index_count = static_cast<int16_t>(phrases[i].chain.size());
    k.entries[i].indices = store.keep(bytes);
    longest = std::max(longest, static_cast<int32_t>(phrases[i].chain.size()) * rule.frames_per_unit);
  }
  k.step_count = static_cast<int32_t>(u.meta.units.size());
  k.steps = store.make<KeywordStepRecord>(u.meta.units.size());
  for (int32_t c = 0; c < k.step_count; ++c) {
    k.steps[c].step_duration = static_cast<int16_t>(rule.smoothing_frames);
    k.steps[c].step_weight = rule.floor;
  }
  k.window_frames = std::min(std::max(longest, rule.window_min_frames), rule.window_max_frames);
  if (raised) file.network = raise_units(*u.file.network, phrases, rule.prior, &store);

  ModelMeta meta = u.meta;
  meta.has_rule = false;
  meta.phrases.clear();
  for (const BuiltPhrase& p : phrases) meta.phrases.push_back(p.meta);
  const std::string text = model_meta_text(meta);
  if (text.size() > 0xFFFF - MODEL_CHECKSUM_TEXT_SIZE)
    throw ToolError(format("the phrases' description takes %zu bytes, more than a trailer holds",
                           text.size()));
  file.trailer = reinterpret_cast<const uint8_t*>(text.data());
  file.trailer_length = static_cast<uint16_t>(text.size());

  ModelWriteOptions write_options;
  write_options.checksum = true;
  std::vector<uint8_t> blob;
  std::string error;
  if (!model_write(file, write_options, &blob, &error)) throw ToolError(options.output + ": " + error);
  // Refuse to leave a model the detector would not load.
  AlignedBytes check(blob.size());
  memcpy(check.data(), blob.data(), blob.size());
  std::string why;
  ModelHandle* handle = open_model_diagnosed(check.data(), check.size(), 16000, &why);
  if (!handle) throw ToolError(options.output + ": the model built does not load: " + why);
  model_close(handle);
  write_file_atomic(options.output, blob.data(), blob.size());

  if (options.json) {
    nlohmann::json out = {{"output", options.output}, {"universal", u.path},
                          {"bytes", blob.size()}, {"window_frames", k.window_frames},
                          {"units_raised_by", raised ? static_cast<double>(rule.prior) : 0.0}};
    nlohmann::json list = nlohmann::json::array();
    for (const BuiltPhrase& p : phrases)
      list.push_back({{"text", p.meta.text}, {"units", p.meta.units}, {"chain", p.chain},
                      // 0.05, not the 0.0500000007 the float widens to
                      {"threshold", strtod(format("%.7g", static_cast<double>(p.threshold)).c_str(),
                                           nullptr)}});
    out["phrases"] = list;
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return;
  }
  for (size_t i = 0; i < phrases.size(); ++i)
    std::cout << format("phrase %zu \"%s\": units %s (%zu), threshold %g\n", i,
                        phrases[i].meta.text.c_str(), join(phrases[i].meta.units).c_str(),
                        phrases[i].chain.size(), static_cast<double>(phrases[i].threshold));
  if (raised)
    std::cout << format("the phrases' units are raised by %g, as the rule does for phrases of %"
                        PRId32 " units or more\n", static_cast<double>(rule.prior), rule.prior_from);
  std::cout << format("wrote %s: %zu bytes, window %" PRId32 " frames, from %s\n",
                      options.output.c_str(), blob.size(), k.window_frames, u.path.c_str());
}

}  // namespace

void register_model_phrase_command(CLI::App* model) {
  auto opts = std::make_shared<PhraseOptions>();
  auto first = std::make_shared<std::string>();
  auto more = std::make_shared<std::vector<std::string>>();
  CLI::App* cmd = model->add_subcommand(
      "phrase", "Make a keyword model for typed phrases from the universal sub-word model");
  cmd->add_option("TEXT", *first, "the phrase, as it is said")->required();
  cmd->add_option("--phrase", *more, "another phrase of the same model (repeatable)")
      ->allow_extra_args(false);
  cmd->add_option("--units", opts->units,
                  "the units of the i-th phrase, space-separated, instead of reading its text "
                  "(repeatable; \"\" reads the text)")
      ->allow_extra_args(false);
  cmd->add_option("--universal", opts->universal,
                  std::string("universal model (default: ") + kUniversalName + ")");
  cmd->add_option("-o,--output", opts->output, "model file to write")->required();
  cmd->add_flag("--json", opts->json, "print what was built as one JSON object");
  cmd->callback([opts, first, more] {
    opts->texts = {*first};
    opts->texts.insert(opts->texts.end(), more->begin(), more->end());
    make_phrase_model(*opts);
  });
}
