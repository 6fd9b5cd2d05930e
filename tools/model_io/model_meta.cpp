/*
 * Reads and writes the JSON metadata kept in a model trailer's free bytes, the part before any
 * checksum text. model_meta_from_trailer cuts the checksum-sized tail with model_meta_free_bytes,
 * then model_meta_parse checks the keys "units", "phrases" and "rule" and keeps any other key
 * untouched in `others`. The checking helpers throw MetaError, which the parser turns into a false
 * return and a message naming the key path. model_meta_text writes the same shape back as one
 * compact line, and phrase_rule_threshold looks up a parsed rule's threshold for a chain length.
 */
#include "tools/model_io/model_meta.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <iterator>

#include "model/checksum.h"

namespace {

// Thrown by the helpers below and caught only in model_meta_parse, so a check fails the whole
// parse without each helper passing back a result.
struct MetaError {
  std::string message;
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw MetaError{path + ": " + what};
}

std::vector<std::string> string_list(const ModelJson& v, const std::string& path) {
  if (!v.is_array()) fail(path, "expected an array of strings");
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) fail(path + "[" + std::to_string(i) + "]", "expected a string");
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

constexpr double kMaxPrior = 8.0;

// Reads a required integer of `rule` in [0, 32767]; its path is always "rule.<key>".
int32_t int_of(const ModelJson& rule, const char* key) {
  const std::string path = std::string("rule.") + key;
  auto it = rule.find(key);
  if (it == rule.end()) fail(path, "missing key");
  if (!it->is_number_integer()) fail(path, "expected an integer");
  const int64_t v = it->get<int64_t>();
  if (v < 0 || v > 32767) fail(path, std::to_string(v) + " is out of range [0, 32767]");
  return static_cast<int32_t>(v);
}

// Keeps only finite values in [0, 1]; NaN fails the isfinite test before the range tests.
float float_of(const ModelJson& v, const std::string& path) {
  if (!v.is_number()) fail(path, "expected a number");
  const double d = v.get<double>();
  if (!isfinite(d) || d < 0.0 || d > 1.0) fail(path, "expected a number from 0 to 1");
  return static_cast<float>(d);
}

// A table of chain length -> threshold under `key`.
std::map<int32_t, float> threshold_table(const ModelJson& rule, const char* key) {
  const std::string name = std::string("rule.") + key;
  auto table = rule.find(key);
  if (table == rule.end()) fail(name, "missing key");
  if (!table->is_object() || table->empty())
    fail(name, "expected an object of chain length -> threshold");
  std::map<int32_t, float> out;
  for (auto it = table->begin(); it != table->end(); ++it) {
    const std::string path = name + "." + it.key();
    char* end = nullptr;
    const long n = strtol(it.key().c_str(), &end, 10);
    // The *end test rejects keys with trailing characters such as "3x", and the empty test rejects
    // "", which strtol would otherwise read as 0.
    if (it.key().empty() || *end || n < 1 || n > 32767) fail(path, "key is not a chain length");
    out[static_cast<int32_t>(n)] = float_of(it.value(), path);
  }
  return out;
}

PhraseRule rule_of(const ModelJson& rule) {
  if (!rule.is_object()) fail("rule", "expected an object");
  PhraseRule r;
  r.smoothing_frames = int_of(rule, "smoothing_frames");
  r.frames_per_unit = int_of(rule, "frames_per_unit");
  r.window_min_frames = int_of(rule, "window_min_frames");
  r.window_max_frames = int_of(rule, "window_max_frames");
  r.min_units = int_of(rule, "min_units");
  r.warn_units = int_of(rule, "warn_units");
  auto floor = rule.find("floor");
  if (floor == rule.end()) fail("rule.floor", "missing key");
  r.floor = float_of(*floor, "rule.floor");
  // These checks run after all seven fields are read, so a missing key is reported before a bad
  // value.
  if (r.smoothing_frames < 1) fail("rule.smoothing_frames", "must be at least 1");
  if (r.frames_per_unit < 1) fail("rule.frames_per_unit", "must be at least 1");
  if (r.window_min_frames > r.window_max_frames)
    fail("rule.window_min_frames", "larger than window_max_frames");
  r.thresholds = threshold_table(rule, "thresholds");
  auto prior = rule.find("prior");
  if (prior != rule.end()) {
    if (!prior->is_number()) fail("rule.prior", "expected a number");
    const double d = prior->get<double>();
    // Beyond a few units the phrase's units would win every window.
    if (!isfinite(d) || d < 0.0 || d > kMaxPrior)
      fail("rule.prior", "expected a number from 0 to " + std::to_string(static_cast<int>(kMaxPrior)));
    r.prior = static_cast<float>(d);
    // A zero or absent prior leaves prior_from and raised_thresholds unread, and both become
    // required only when the prior is positive.
    if (r.prior > 0.0f) {
      r.prior_from = int_of(rule, "prior_from");
      r.raised_thresholds = threshold_table(rule, "raised_thresholds");
    }
  }
  return r;
}

// The shortest decimal that reads back to the same float: 0.01, not the
// 0.009999999776 the float widens to.
double short_float(float f) {
  char buf[32];
  // Nine significant digits always round-trip a float, so finite values return within the loop;
  // NaN never compares equal to itself and falls through to the plain widening.
  for (int precision = 1; precision <= 9; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(f));
    const double d = strtod(buf, nullptr);
    if (static_cast<float>(d) == f) return d;
  }
  return static_cast<double>(f);
}

}  // namespace

void model_meta_free_bytes(const uint8_t* trailer, size_t length, const uint8_t** free_bytes,
                           size_t* free_length) {
  *free_bytes = trailer;
  *free_length = length >= MODEL_CHECKSUM_TEXT_SIZE ? length - MODEL_CHECKSUM_TEXT_SIZE : length;
  if (!trailer) *free_length = 0;
}

bool model_meta_parse(const uint8_t* bytes, size_t length, ModelMeta* meta, std::string* error) {
  *meta = ModelMeta();
  // No free bytes is not an error: meta stays default with `present` false.
  if (!bytes || length == 0) return true;
  const std::string text(reinterpret_cast<const char*>(bytes), length);
  // Exceptions are off here, so bad JSON yields a discarded value instead of throwing.
  ModelJson j = ModelJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "the trailer's free bytes are not a JSON object";
    return false;
  }
  try {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "units") {
        meta->units = string_list(it.value(), "units");
      } else if (it.key() == "phrases") {
        if (!it.value().is_array()) fail("phrases", "expected an array");
        for (size_t i = 0; i < it.value().size(); ++i) {
          const ModelJson& p = it.value()[i];
          const std::string path = "phrases[" + std::to_string(i) + "]";
          if (!p.is_object()) fail(path, "expected an object");
          PhraseMeta phrase;
          auto t = p.find("text");
          if (t != p.end()) {
            if (!t->is_string()) fail(path + ".text", "expected a string");
            phrase.text = t->get<std::string>();
          }
          auto u = p.find("units");
          if (u != p.end()) phrase.units = string_list(*u, path + ".units");
          meta->phrases.push_back(phrase);
        }
      } else if (it.key() == "rule") {
        meta->rule = rule_of(it.value());
        meta->has_rule = true;
      } else {
        // Unknown keys are kept as they are and written back after the known keys by
        // model_meta_text.
        meta->others[it.key()] = it.value();
      }
    }
  } catch (const MetaError& e) {
    *error = "metadata: " + e.message;
    return false;
  }
  // Only a successful parse marks the metadata present.
  meta->present = true;
  return true;
}

bool model_meta_from_trailer(const uint8_t* trailer, size_t length, ModelMeta* meta,
                             std::string* error) {
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  model_meta_free_bytes(trailer, length, &bytes, &n);
  return model_meta_parse(bytes, n, meta, error);
}

std::string model_meta_text(const ModelMeta& meta) {
  ModelJson j = ModelJson::object();
  // Empty units and phrases lists are left out, which parse reads back as the same empty lists.
  if (!meta.units.empty()) j["units"] = meta.units;
  if (!meta.phrases.empty()) {
    ModelJson phrases = ModelJson::array();
    for (const PhraseMeta& p : meta.phrases) phrases.push_back({{"text", p.text}, {"units", p.units}});
    j["phrases"] = phrases;
  }
  if (meta.has_rule) {
    const PhraseRule& r = meta.rule;
    ModelJson thresholds = ModelJson::object();
    // Keys come from the std::map in ascending chain length, so thresholds are written in numeric
    // order.
    for (const auto& t : r.thresholds) thresholds[std::to_string(t.first)] = short_float(t.second);
    j["rule"] = {{"smoothing_frames", r.smoothing_frames}, {"floor", short_float(r.floor)},
                 {"frames_per_unit", r.frames_per_unit},   {"window_min_frames", r.window_min_frames},
                 {"window_max_frames", r.window_max_frames}, {"min_units", r.min_units},
                 {"warn_units", r.warn_units},             {"thresholds", thresholds}};
    // Matches the parser, which reads prior_from and raised_thresholds only for a positive prior.
    if (r.prior != 0.0f) {
      ModelJson raised = ModelJson::object();
      for (const auto& t : r.raised_thresholds) raised[std::to_string(t.first)] = short_float(t.second);
      j["rule"]["prior"] = short_float(r.prior);
      j["rule"]["prior_from"] = r.prior_from;
      j["rule"]["raised_thresholds"] = raised;
    }
  }
  for (auto it = meta.others.begin(); it != meta.others.end(); ++it) j[it.key()] = it.value();
  // Text that is not UTF-8 (a phrase typed in another encoding) shows as U+FFFD.
  return j.dump(-1, ' ', false, ModelJson::error_handler_t::replace);
}

// Returns 0 when the chosen table is empty. With thresholds {2: 0.5, 4: 0.7}, n = 3 finds
// upper_bound at 4 and steps back to 0.5; n = 1 lands on begin and also gives 0.5; n = 9 reaches
// end and steps back to 0.7.
float phrase_rule_threshold(const PhraseRule& rule, int32_t n, bool raised) {
  const std::map<int32_t, float>& table = raised ? rule.raised_thresholds : rule.thresholds;
  if (table.empty()) return 0.0f;
  // The longest listed length not above n; below the shortest, the shortest.
  auto it = table.upper_bound(n);
  if (it == table.begin()) return it->second;
  return std::prev(it)->second;
}

std::vector<std::string> model_meta_phrase_texts(const uint8_t* trailer, size_t length) {
  ModelMeta meta;
  std::string error;
  std::vector<std::string> texts;
  // Any parse error is dropped, and the result is then empty, even when some phrases were read
  // before the error.
  if (model_meta_from_trailer(trailer, length, &meta, &error))
    for (const PhraseMeta& p : meta.phrases) texts.push_back(p.text);
  return texts;
}
