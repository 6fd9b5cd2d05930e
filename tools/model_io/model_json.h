// The JSON form of a model file, for reading and writing models by hand.
//
// Shape: one object per record, keyed by field name, nested as the records
// nest:
//   { "config": { "config_word_1": 0, "front_end": { ... }, "keyword": { ... },
//                 "speaker_check": { ... }, ... },
//     "network": { "layer_count": 2, "layers": [ { "weight_count": 480, ... } ],
//                  "network_byte_3": 0, ... },
//     "trailer": { "checksum": true } }
//
// Values:
//  - integers as JSON integers, range-checked against their encoding;
//  - float32 values as JSON numbers; a dump prints the shortest decimal that
//    reads back to the same float bits. A string "0x7FC00000" gives the bits
//    directly (a dump uses it for infinities and NaNs only);
//  - `speaker_params` as [first, second];
//  - record lists as arrays of objects; absent nullable records are left out
//    (null is accepted as absent);
//  - arrays in the blob (`weights`, `biases`, `indices`) as arrays of signed
//    integers of their element width (1, 2, 4 or 8 bytes, little-endian in
//    the blob), or as a base64 string (RFC 4648, padding optional) of their
//    raw bytes; a dump uses integers, or base64 for element sizes other than
//    1, 2, 4 and 8;
//  - the trailer as { "checksum": bool, "bytes": [...], "trailer_length": n }:
//    with "checksum" true the blob ends with checksum text computed at build
//    time and "bytes" are the free bytes before it; "trailer_length" alone
//    (no bytes, no checksum) gives a length field without trailer bytes.
//
// Keys: every key must name a field of its record ("unknown key" otherwise);
// required fields must be present ("missing key"); optional ones take their
// defaults. The front end's parameters ("config.front_end" and its "mel",
// "noise" and "agc") are the exception: every field left out, required or
// not, takes the value of front_end_params_default() (dsp/front_end_params.h),
// so a model names only what it changes. The counts of lists and arrays (`layer_count`, `weight_count`,
// `bias_count`, `entry_count`, `step_count`, `index_count`) may be left out
// and are then taken from the arrays; when given they must agree. A dump
// writes every field, so dump then build gives back the canonical blob.
#ifndef EARSHOT_TOOLS_MODEL_IO_MODEL_JSON_H
#define EARSHOT_TOOLS_MODEL_IO_MODEL_JSON_H

#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model_file.h"
#include "tools/model_io/model_writer.h"

// Keys keep the order of the record tables, so dumps read like the format.
using ModelJson = nlohmann::ordered_json;

// The JSON form of parsed (or built) records. With `trailer_has_checksum`,
// a trailer of 23 bytes or more is shown as its free bytes plus
// "checksum": true (the caller has verified that its last 23 bytes are the
// blob's checksum); otherwise its bytes are shown as they are.
ModelJson model_json_dump(const ModelFile& file, bool trailer_has_checksum);

// JSON -> records. Arrays and sub-records are owned by `store`. *checksum is
// set when the trailer asks for checksum text. Returns false with a message
// naming the key path (e.g. "network.layers[0].rows: expected an integer").
bool model_json_parse(const ModelJson& json, RecordStore* store, ModelFile* file, bool* checksum,
                      std::string* error);

// JSON -> blob in canonical form; `add_checksum` adds a checksum trailer even
// when the JSON does not ask for one.
bool model_json_build(const ModelJson& json, bool add_checksum, std::vector<uint8_t>* blob,
                      std::string* error);

// Deepest nesting of objects and arrays the reader accepts; a model needs a
// handful of levels.
enum { kMaxModelJsonDepth = 32 };

// Parses JSON text in time linear in its length; false with the parser's
// message (position included), or a message naming the key path of a
// duplicate key or of nesting deeper than kMaxModelJsonDepth.
bool model_json_read(const std::string& text, ModelJson* json, std::string* error);

// Indented text, with arrays of numbers kept on shared lines.
std::string model_json_format(const ModelJson& json);

// Standard base64 with padding, and its inverse (padding optional). The
// decoder returns false on characters outside the alphabet or a bad length.
std::string base64_encode(const uint8_t* data, size_t n);
bool base64_decode(const std::string& text, std::vector<uint8_t>* out);

#endif
