// A model's description of itself, kept as UTF-8 JSON in the free bytes of
// its trailer (the bytes before the 23 of checksum text). The core never
// reads them; the tools use them to name the main network's channels, to say
// which text each phrase stands for, and (in a universal sub-word model) to
// carry the rule that turns typed text into a keyword record.
//
//   { "units": ["_", "a", "ae", ...],            channel names, 0 = filler
//     "phrases": [ { "text": "hey computer",
//                    "units": ["h", "e", "j", ...] } ],
//     "rule": { "smoothing_frames": 6, "floor": 0.01, "frames_per_unit": 8,
//               "window_min_frames": 40, "window_max_frames": 200,
//               "min_units": 4, "warn_units": 6,
//               "thresholds": { "4": 0.02, "8": 0.005 } } }
//
// Every key is optional; keys this module does not know are kept as they are
// and written back. A model without free trailer bytes simply has no
// metadata.
#ifndef EARSHOT_TOOLS_MODEL_IO_MODEL_META_H
#define EARSHOT_TOOLS_MODEL_IO_MODEL_META_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tools/model_io/model_json.h"

struct PhraseMeta {
  std::string text;
  std::vector<std::string> units;
};

// How a keyword record is made from a chain of sub-word units.
struct PhraseRule {
  int32_t smoothing_frames = 0;   // step_duration of every channel
  float floor = 0.0f;             // step_weight of every channel
  int32_t frames_per_unit = 0;    // window frames a unit takes
  int32_t window_min_frames = 0;  // window_frames clamps into [min, max]
  int32_t window_max_frames = 0;  // longer phrases do not fit the history
  int32_t min_units = 0;          // shorter chains are refused
  int32_t warn_units = 0;         // shorter chains are warned about
  std::map<int32_t, float> thresholds;  // chain length -> threshold
  // Long chains multiply so many posteriors that on an unheard voice the
  // product falls to zero; a model whose phrases all have at least
  // `prior_from` units adds `prior` (softmax units) to the logits of their
  // units and takes each phrase's threshold from `raised_thresholds`,
  // calibrated with that raise. prior 0 (absent in older rules): never.
  float prior = 0.0f;
  int32_t prior_from = 0;
  std::map<int32_t, float> raised_thresholds;
};

struct ModelMeta {
  bool present = false;  // the trailer held a metadata object
  std::vector<std::string> units;
  std::vector<PhraseMeta> phrases;
  bool has_rule = false;
  PhraseRule rule;
  ModelJson others = ModelJson::object();  // keys kept unread, in order
};

// The free bytes of a trailer: all but its checksum text when it is long
// enough to end with one (a loaded model's trailer of 23 bytes or more
// always does), else all of it.
void model_meta_free_bytes(const uint8_t* trailer, size_t length, const uint8_t** free_bytes,
                           size_t* free_length);

// Metadata from a trailer's free bytes. No bytes: *meta is left without
// metadata and true is returned. False with a message when the bytes are
// not a JSON object of the shape above.
bool model_meta_parse(const uint8_t* bytes, size_t length, ModelMeta* meta, std::string* error);

// Shorthand for a whole trailer (free bytes taken as above).
bool model_meta_from_trailer(const uint8_t* trailer, size_t length, ModelMeta* meta,
                             std::string* error);

// The typed text of each phrase when the trailer's metadata names it (empty
// strings for unnamed ones; none at all without metadata or when it does not
// parse, which only costs the names).
std::vector<std::string> model_meta_phrase_texts(const uint8_t* trailer, size_t length);

// The compact JSON text to put in a trailer (the rule only when has_rule).
std::string model_meta_text(const ModelMeta& meta);

// The threshold for a chain of n units: the entry for n, with n clamped to
// the smallest and largest lengths the rule lists. 0 without entries.
float phrase_rule_threshold(const PhraseRule& rule, int32_t n, bool raised = false);

#endif
