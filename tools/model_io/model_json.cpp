/*
 * Converts parsed model files (ModelFile, described by record schemas) to and from a JSON
 * document, and reads and writes that document as text. Dumping walks the schema with dump_record,
 * turning scalars, nested records, record lists and byte blocks into JSON, then model_json_dump
 * swaps the raw trailer fields for a "trailer" object. Building goes the other way:
 * model_json_read parses text through ModelJsonReader, which refuses duplicate keys and deep
 * nesting, then model_json_parse fills a zeroed ModelFile field by field in schema order, keeping
 * arrays and bytes in a RecordStore, and build_trailer reads the trailer object last. Errors
 * inside are thrown as JsonError with a key path and become a false return and message at the
 * public functions. Floats are written so that they read back to the same bits.
 */
#include "tools/model_io/model_json.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_set>

#include "dsp/front_end_params.h"
#include "model/record_schema.h"

namespace {

// Internal failure carrying the key path; caught at the public boundary.
struct JsonError {
  // Already carries the key path prefix, e.g. "a.b[2]: expected an integer".
  std::string message;
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  // An empty path leaves the message bare, for errors about the whole document.
  throw JsonError{path.empty() ? what : path + ": " + what};
}

std::string join(const std::string& path, const std::string& key) {
  // join("", "x") gives "x" and join("a", "b") gives "a.b", so top-level keys carry no leading
  // dot.
  return path.empty() ? key : path + "." + key;
}

std::string indexed(const std::string& path, size_t i) {
  // indexed("a.b", 3) gives "a.b[3]".
  return path + "[" + std::to_string(i) + "]";
}

// --- float32 ------------------------------------------------------------------

uint32_t float_bits(float f) {
  uint32_t b;
  // memcpy copies the four bytes, reading the float's bit pattern without pointer type punning.
  memcpy(&b, &f, 4);
  return b;
}

float bits_float(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}

// The shortest decimal that reads back (as a double, then rounded to float)
// to the same float bits; infinities and NaNs as their bit pattern.
ModelJson float_to_json(float f) {
  char buf[32];
  // Non-finite values have no JSON number, so they go out as a hex string, e.g. +infinity as
  // "0x7F800000", which json_to_float_bits reads back bit for bit.
  if (!isfinite(f)) {
    snprintf(buf, sizeof buf, "0x%08X", float_bits(f));
    return buf;
  }
  // Precisions are tried from 1 up, and nine significant digits round trip any float, so the loop
  // ends by 9; for 0.1f, "%.1g" gives "0.1", which read back and narrowed has the same bits, so
  // the JSON shows 0.1 rather than 0.100000001490116.
  for (int precision = 1; precision <= 9; ++precision) {
    snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(f));
    double d = strtod(buf, nullptr);
    if (float_bits(static_cast<float>(d)) == float_bits(f)) return d;
  }
  return static_cast<double>(f);  // exact: every float is a double
}

bool parse_hex_bits(const std::string& s, uint32_t* bits) {
  // Only "0x" or "0X" followed by exactly eight hex digits passes, so "0x1" or a missing prefix
  // fails.
  if (s.size() != 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  uint32_t v = 0;
  for (size_t i = 2; i < s.size(); ++i) {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    // Eight digits of four bits fill the 32 bits exactly, so nothing shifts out.
    v = v << 4 | d;
  }
  *bits = v;
  return true;
}

uint32_t json_to_float_bits(const ModelJson& v, const std::string& path) {
  if (v.is_string()) {
    uint32_t bits;
    // Any 32-bit pattern is accepted, NaNs with any payload included, since the bits are stored as
    // given.
    if (!parse_hex_bits(v.get<std::string>(), &bits))
      fail(path, "expected a number or a bit pattern such as \"0x3F800000\"");
    return bits;
  }
  if (!v.is_number()) fail(path, "expected a number");
  double d = v.get<double>();
  // Largest double that still rounds to FLT_MAX rather than to infinity.
  const double limit = 3.4028235677973366e38;
  if (!isfinite(d) || fabs(d) >= limit) fail(path, "out of float32 range");
  // Values between FLT_MAX and the limit are clamped to the largest finite float here instead of
  // being left to the double-to-float conversion.
  if (fabs(d) > static_cast<double>(FLT_MAX)) return float_bits(d < 0 ? -FLT_MAX : FLT_MAX);
  return float_bits(static_cast<float>(d));
}

// --- integers -------------------------------------------------------------------

// Reads a JSON integer into [lo, hi]; both bounds inclusive. Values above
// INT64_MAX are only accepted when hi allows them (unsigned 64-bit).
int64_t json_int(const ModelJson& v, const std::string& path, int64_t lo, int64_t hi) {
  // A float such as 3.0 is refused, not truncated.
  if (!v.is_number_integer()) fail(path, "expected an integer");
  // Non-negative literals arrive as unsigned and are compared with hi as uint64_t, so large values
  // cannot overflow the check; e.g. 300 against a U8 range fails with "[0, 255]" in the message.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi))
      fail(path, std::to_string(u) + " is out of range [" + std::to_string(lo) + ", " +
                     std::to_string(hi) + "]");
    return static_cast<int64_t>(u);
  }
  int64_t s = v.get<int64_t>();
  if (s < lo || s > hi)
    fail(path, std::to_string(s) + " is out of range [" + std::to_string(lo) + ", " +
                   std::to_string(hi) + "]");
  return s;
}

// WIDE_U8 takes the same byte range as U8; every kind not listed gets the int32 range.
void integer_range(FieldKind kind, int64_t* lo, int64_t* hi) {
  switch (kind) {
    case FIELD_U8:
    case FIELD_WIDE_U8: *lo = 0; *hi = 0xFF; break;
    case FIELD_U16: *lo = 0; *hi = 0xFFFF; break;
    case FIELD_I16: *lo = INT16_MIN; *hi = INT16_MAX; break;
    case FIELD_U32: *lo = 0; *hi = UINT32_MAX; break;
    default: *lo = INT32_MIN; *hi = INT32_MAX; break;
  }
}

// --- blocks ---------------------------------------------------------------------

bool integer_width(uint64_t element_size) {
  return element_size == 1 || element_size == 2 || element_size == 4 || element_size == 8;
}

uint64_t element_size_of(const FieldSchema* f, const RecordSchema* s, const void* record) {
  // A size_id of 0 means the schema fixes the element size; otherwise it is read from another
  // field of the same record, a negative value counting as 0, and during build that field holds
  // its parsed value only if it comes before this block in the schema's field order.
  if (f->size_id == 0) return f->element_size;
  int64_t v = 0;
  schema_get_int(schema_find_field(s, f->size_id), record, &v);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

ModelJson dump_bytes_as_ints(const uint8_t* data, uint64_t bytes, uint64_t width, bool is_signed) {
  ModelJson a = ModelJson::array();
  // Width 0 or a null pointer gives an empty array.
  if (width == 0 || !data) return a;
  // Elements are read little-endian, and trailing bytes too few for a whole element are not
  // emitted, e.g. 5 bytes at width 2 give two values.
  for (uint64_t at = 0; at + width <= bytes; at += width) {
    uint64_t u = 0;
    for (uint64_t i = 0; i < width; ++i) u |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    if (!is_signed) {
      a.push_back(u);
    } else if (width == 8) {
      int64_t value;
      memcpy(&value, &u, 8);  // two's complement reinterpretation
      a.push_back(value);
    } else {
      // For narrower signed widths the value is moved down by 2^(8*width) when its sign bit is
      // set: at width 2, bytes FF FF give 0xFFFF, whose bit 0x8000 is set, so 65535 - 65536 = -1.
      const uint64_t sign = uint64_t{1} << (8 * width - 1);
      const int64_t value = static_cast<int64_t>(u) - ((u & sign) ? static_cast<int64_t>(sign << 1) : 0);
      a.push_back(value);
    }
  }
  return a;
}

// Integer array or base64 string -> bytes of `width`-byte little-endian
// elements, integers signed or unsigned as asked. *elements is the
// number of elements, or -1 when it cannot be told (base64 with width 0).
std::vector<uint8_t> parse_array_bytes(const ModelJson& v, uint64_t width, const std::string& path,
                                       bool is_signed, int64_t* elements) {
  std::vector<uint8_t> bytes;
  // Base64 text is taken as raw bytes that must split into whole elements, e.g. 6 bytes at width 4
  // fail; with width 0 only empty text passes, and its element count cannot be told, hence -1.
  if (v.is_string()) {
    if (!base64_decode(v.get<std::string>(), &bytes)) fail(path, "invalid base64 text");
    if (width == 0) {
      if (!bytes.empty()) fail(path, "element size is 0, so the array holds no bytes");
      *elements = -1;
    } else {
      if (bytes.size() % width != 0)
        fail(path, std::to_string(bytes.size()) + " bytes are not a whole number of " +
                       std::to_string(width) + "-byte elements");
      *elements = static_cast<int64_t>(bytes.size() / width);
    }
    return bytes;
  }
  if (!v.is_array()) fail(path, "expected an array of integers or a base64 string");
  // An empty array at width 0 also reports -1, so settle_count skips comparing it with an explicit
  // count and otherwise stores 0.
  if (width == 0) {
    if (!v.empty()) fail(path, "element size is 0, so the array holds no values");
    *elements = -1;
    return bytes;
  }
  // Only 1, 2, 4 and 8-byte elements map to JSON integers; other widths must come as base64.
  if (!integer_width(width))
    fail(path, "element size " + std::to_string(width) + " has no integer form: give the bytes as a base64 string");
  const int bits = static_cast<int>(8 * width);
  // Range by width: signed 16 bits gives [-32768, 32767], unsigned 8 bits [0, 255]; unsigned 64
  // bits keeps hi at INT64_MAX and takes larger values through the first branch of the loop.
  int64_t lo = 0, hi = INT64_MAX;
  if (is_signed && bits < 64) {
    lo = -(int64_t{1} << (bits - 1));
    hi = (int64_t{1} << (bits - 1)) - 1;
  } else if (is_signed) {
    lo = INT64_MIN;
  } else if (bits < 64) {
    hi = static_cast<int64_t>((uint64_t{1} << bits) - 1);
  }
  bytes.reserve(v.size() * width);
  for (size_t i = 0; i < v.size(); ++i) {
    const ModelJson& e = v[i];
    uint64_t u;
    // json_int cannot return values above INT64_MAX, so those are read directly here.
    if (!is_signed && bits == 64 && e.is_number_unsigned()) {
      u = e.get<uint64_t>();  // the upper half of the unsigned 64-bit range
    } else {
      // A negative value cast to uint64_t keeps its two's complement bits, so -1 at width 2 is
      // written as FF FF.
      u = static_cast<uint64_t>(json_int(e, indexed(path, i), lo, hi));
    }
    // Bytes are appended least significant first, the order dump_bytes_as_ints reads them in.
    for (uint64_t b = 0; b < width; ++b) bytes.push_back(static_cast<uint8_t>(u >> (8 * b)));
  }
  *elements = static_cast<int64_t>(v.size());
  return bytes;
}

// --- dump -------------------------------------------------------------------------

ModelJson dump_record(const RecordSchema* s, const void* record);

ModelJson dump_scalar(const FieldSchema* f, const void* record) {
  // schema_get_bits gives the raw stored bits; floats are turned back into their value and pairs
  // are split.
  uint64_t bits = schema_get_bits(f, record);
  switch (f->kind) {
    case FIELD_F32:
      return float_to_json(bits_float(static_cast<uint32_t>(bits)));
    case FIELD_PAIR:
      // A pair dumps as [low 32 bits, high 32 bits], the order parse_scalar reassembles.
      return ModelJson::array({static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)});
    default: {
      int64_t v = 0;
      // Every other kind is dumped as the integer schema_get_int reads from the record.
      schema_get_int(f, record, &v);
      return v;
    }
  }
}

ModelJson dump_block(const FieldSchema* f, const RecordSchema* s, const void* record) {
  uint64_t bytes = 0, padding = 0;
  const uint8_t* data = static_cast<const uint8_t*>(schema_get_pointer(f, record));
  // A block whose size cannot be worked out, or whose pointer is null, dumps as empty.
  if (!schema_block_bytes(f, s, record, &bytes, &padding) || !data) bytes = 0;
  const uint64_t width = element_size_of(f, s, record);
  // Blocks with an integer element width, and empty ones, dump as arrays of signed integers, the
  // signedness build_field parses them with; other widths dump as base64.
  if (integer_width(width) || bytes == 0) return dump_bytes_as_ints(data, bytes, width, true);
  return base64_encode(data, static_cast<size_t>(bytes));
}

ModelJson dump_record(const RecordSchema* s, const void* record) {
  ModelJson o = ModelJson::object();
  // Keys are emitted in schema order, so a dump lists fields in the same order build_record fills
  // them.
  for (uint32_t i = 0; i < s->field_count; ++i) {
    const FieldSchema* f = &s->fields[i];
    switch (f->kind) {
      case FIELD_RECORD:
        o[f->name] = dump_record(f->record, schema_member(f, record));
        break;
      case FIELD_NULLABLE:
        // A null nullable record is left out of the object entirely.
        if (const void* p = schema_get_pointer(f, record)) o[f->name] = dump_record(f->record, p);
        break;
      case FIELD_LIST: {
        ModelJson a = ModelJson::array();
        uint64_t count = 0;
        const uint8_t* items = static_cast<const uint8_t*>(schema_get_pointer(f, record));
        // A list whose pointer is null or whose count cannot be read dumps as []; items sit
        // struct_size bytes apart.
        if (items && schema_element_count(f, s, record, &count))
          for (uint64_t k = 0; k < count; ++k)
            a.push_back(dump_record(f->record, items + k * f->record->struct_size));
        o[f->name] = a;
        break;
      }
      case FIELD_BLOCK:
        o[f->name] = dump_block(f, s, record);
        break;
      default:
        o[f->name] = dump_scalar(f, record);
        break;
    }
  }
  return o;
}

// --- build ---------------------------------------------------------------------------

const char* const kTrailerKey = "trailer";

// True when `f` is the count of a list or block whose key is present in `j`,
// so that the count can be taken from the array.
bool count_of_present_array(const RecordSchema* s, const FieldSchema* f, const ModelJson& j) {
  // A count field is skipped when an array using it is present, since settle_count fills it from
  // the array's length.
  for (uint32_t i = 0; i < s->field_count; ++i) {
    const FieldSchema& a = s->fields[i];
    if ((a.kind == FIELD_LIST || a.kind == FIELD_BLOCK) && a.count_id == f->id && j.contains(a.name))
      return true;
  }
  return false;
}

// Stores an element count taken from an array, or checks it against the
// count given explicitly.
void settle_count(const RecordSchema* s, const FieldSchema* array, const ModelJson& j,
                  void* record, int64_t elements, const std::string& path) {
  // An explicit count is read back from the record, so it holds its parsed value only if its field
  // comes before the array in schema order; a mismatch such as 6 elements against a count of 5
  // fails, and an unknown count (-1) is not compared.
  const FieldSchema* cf = schema_find_field(s, array->count_id);
  if (j.contains(cf->name)) {
    int64_t given = 0;
    schema_get_int(cf, record, &given);
    if (elements >= 0 && given != elements)
      fail(join(path, array->name), std::to_string(elements) + " elements but " + cf->name +
                                        " is " + std::to_string(given));
    return;
  }
  // Otherwise the array's length is stored after checking it fits the count's type, e.g. 300
  // elements cannot go into a U8 count.
  if (elements < 0) elements = 0;
  int64_t lo, hi;
  integer_range(cf->kind, &lo, &hi);
  if (elements > hi)
    fail(join(path, array->name), std::to_string(elements) + " elements do not fit in " + cf->name);
  schema_set_bits(cf, record, static_cast<uint64_t>(elements));
}

// With `prefilled`, the record already holds its defaults (the front end's
// parameters): fields the JSON leaves out keep them, required or not.
void build_record(const RecordSchema* s, const ModelJson& j, void* record, RecordStore* store,
                  const std::string& path, bool top, bool prefilled);

uint64_t parse_scalar(const FieldSchema* f, const ModelJson& v, const std::string& path) {
  switch (f->kind) {
    case FIELD_F32:
      return json_to_float_bits(v, path);
    case FIELD_PAIR: {
      // A pair must be a two-element array, each half in [0, 4294967295]; the first is the low
      // word.
      if (!v.is_array() || v.size() != 2) fail(path, "expected [first, second]");
      uint64_t first = static_cast<uint64_t>(json_int(v[0], indexed(path, 0), 0, UINT32_MAX));
      uint64_t second = static_cast<uint64_t>(json_int(v[1], indexed(path, 1), 0, UINT32_MAX));
      return first | second << 32;
    }
    default: {
      int64_t lo, hi;
      // Other kinds are checked against their field type's range, so an out of range value fails
      // with its key path instead of being truncated.
      integer_range(f->kind, &lo, &hi);
      return static_cast<uint64_t>(json_int(v, path, lo, hi));
    }
  }
}

void build_field(const RecordSchema* s, const FieldSchema* f, const ModelJson& j, void* record,
                 RecordStore* store, const std::string& path, bool prefilled) {
  const std::string key_path = join(path, f->name);
  const bool present = j.contains(f->name);
  switch (f->kind) {
    case FIELD_RECORD: {
      void* member = schema_member(f, record);
      bool member_prefilled = prefilled;
      // A front end record starts from front_end_params_default(), so missing keys keep the usual
      // values even when required; nested records inherit prefilled from their parent either way.
      if (f->record == schema_front_end_params()) {
        // A model names only how its front end differs from the usual one.
        const FrontEndParams usual = front_end_params_default();
        memcpy(member, &usual, sizeof usual);
        member_prefilled = true;
      }
      // A required record may be absent only when prefilled.
      if (!present && f->required && !member_prefilled) fail(key_path, "missing key");
      // Refer to the subtree rather than copy it: a copy of a deep document
      // recurses once per level.
      static const ModelJson kEmpty = ModelJson::object();
      // An absent record is built from an empty object, so each field takes its prefilled or
      // default value, and a required one without either fails under its own path.
      build_record(f->record, present ? j[f->name] : kEmpty, member, store, key_path, false,
                   member_prefilled);
      return;
    }
    case FIELD_NULLABLE: {
      void* sub = nullptr;
      // JSON null counts as absent; a present sub-record gets fresh zeroed storage and is built
      // without prefill.
      if (present && !j[f->name].is_null()) {
        sub = store->zeroed(f->record->struct_size);
        build_record(f->record, j[f->name], sub, store, key_path, false, false);
      }
      schema_set_pointer(f, record, sub);
      return;
    }
    case FIELD_LIST: {
      // An absent list becomes a null pointer, and its count field is then treated like any
      // scalar: given, prefilled, required or defaulted.
      if (!present) {
        if (f->required) fail(key_path, "missing key");
        schema_set_pointer(f, record, nullptr);
        return;
      }
      const ModelJson& a = j[f->name];
      if (!a.is_array()) fail(key_path, "expected an array of records");
      // The count is settled before the items are built; an empty array stores a null pointer, not
      // a zero-length allocation.
      settle_count(s, f, j, record, static_cast<int64_t>(a.size()), path);
      uint8_t* items = a.empty() ? nullptr
                                 : static_cast<uint8_t*>(store->zeroed(a.size() * f->record->struct_size));
      for (size_t i = 0; i < a.size(); ++i)
        build_record(f->record, a[i], items + i * f->record->struct_size, store,
                     indexed(key_path, i), false, false);
      schema_set_pointer(f, record, items);
      return;
    }
    case FIELD_BLOCK: {
      if (!present) {
        if (f->required) fail(key_path, "missing key");
        schema_set_pointer(f, record, nullptr);
        return;
      }
      int64_t elements = 0;
      // The element size comes from the record as built so far, and blocks are always parsed as
      // signed, matching how dump_block writes them.
      std::vector<uint8_t> bytes =
          parse_array_bytes(j[f->name], element_size_of(f, s, record), key_path, true, &elements);
      settle_count(s, f, j, record, elements, path);
      schema_set_pointer(f, record, store->keep(bytes));
      return;
    }
    default:
      // The branch order sets precedence: a given value, then a count left to its array, then a
      // prefilled value, then a failure for required fields, and only then the schema's default
      // bits.
      if (present) {
        schema_set_bits(f, record, parse_scalar(f, j[f->name], key_path));
      } else if (count_of_present_array(s, f, j)) {
        // filled in when the array is read
      } else if (prefilled) {
        // keeps the value the record was filled with
      } else if (f->required) {
        fail(key_path, "missing key");
      } else {
        schema_set_bits(f, record, f->default_bits);
      }
      return;
  }
}

void build_record(const RecordSchema* s, const ModelJson& j, void* record, RecordStore* store,
                  const std::string& path, bool top, bool prefilled) {
  if (!j.is_object()) fail(path, "expected an object");
  // Only the top record looks up the trailer field (id 0xFF) and its length; elsewhere both stay
  // null.
  const FieldSchema* trailer = top ? schema_find_field(s, 0xFF) : nullptr;
  const FieldSchema* trailer_length = trailer ? schema_find_field(s, trailer->count_id) : nullptr;
  // Every key is checked before any field is built, so an unknown key fails first; the length key
  // is refused at the top because it belongs inside the "trailer" object.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FieldSchema* f = schema_find_field_by_name(s, it.key().c_str());
    if (!f || f == trailer_length) fail(join(path, it.key()), "unknown key");
  }
  for (uint32_t i = 0; i < s->field_count; ++i) {
    const FieldSchema* f = &s->fields[i];
    // Fields are built in schema order, which is what lets sizes and counts stored earlier be read
    // by later blocks and lists.
    if (f == trailer || f == trailer_length) continue;  // the caller's business
    build_field(s, f, j, record, store, path, prefilled);
  }
}

// The top record's "trailer" object (see the header for its keys).
void build_trailer(const ModelJson& j, ModelFile* file, RecordStore* store, bool* checksum) {
  // Reset first, so a document without a trailer yields no trailer and no checksum.
  file->trailer = nullptr;
  file->trailer_length = 0;
  *checksum = false;
  // An absent key and null both mean no trailer.
  if (!j.contains(kTrailerKey) || j[kTrailerKey].is_null()) return;
  const ModelJson& t = j[kTrailerKey];
  const std::string path = kTrailerKey;
  if (!t.is_object()) fail(path, "expected an object");
  for (auto it = t.begin(); it != t.end(); ++it)
    if (it.key() != "checksum" && it.key() != "bytes" && it.key() != "trailer_length")
      fail(join(path, it.key()), "unknown key");
  if (t.contains("checksum")) {
    if (!t["checksum"].is_boolean()) fail(join(path, "checksum"), "expected true or false");
    *checksum = t["checksum"].get<bool>();
  }
  const bool has_length = t.contains("trailer_length");
  // An explicit length must fit 16 bits.
  const int64_t length = has_length ? json_int(t["trailer_length"], join(path, "trailer_length"), 0, 0xFFFF) : 0;
  std::vector<uint8_t> bytes;
  if (t.contains("bytes")) {
    int64_t elements = 0;
    // Bytes are read at width 1, unsigned, so each integer must be 0 to 255; base64 text is taken
    // byte for byte.
    bytes = parse_array_bytes(t["bytes"], 1, join(path, "bytes"), false, &elements);
  } else if (!*checksum && has_length) {
    // A length with no trailer bytes behind it.
    file->trailer_length = static_cast<uint16_t>(length);
    return;
  }
  // The checksum text counts toward the stated length: 4 bytes with a checksum total 4 +
  // MODEL_CHECKSUM_TEXT_SIZE, which trailer_length must then equal.
  const uint64_t total = bytes.size() + (*checksum ? MODEL_CHECKSUM_TEXT_SIZE : 0);
  if (total > 0xFFFF) fail(path, "a trailer holds at most 65535 bytes");
  if (has_length && static_cast<uint64_t>(length) != total)
    fail(join(path, "trailer_length"), "is " + std::to_string(length) + " but the trailer holds " +
                                           std::to_string(total) + " bytes");
  file->trailer = store->keep(bytes);
  // Only the explicit bytes become the trailer; the checksum request goes out through *checksum.
  file->trailer_length = static_cast<uint16_t>(bytes.size());
}

// --- formatting ---------------------------------------------------------------------

bool all_primitive(const ModelJson& a) {
  // Any nested array or object makes the array print one element per line.
  for (const auto& e : a)
    if (e.is_structured()) return false;
  return true;
}

void format_value(const ModelJson& j, size_t indent, std::string* out) {
  const std::string pad(indent, ' ');
  const std::string inner(indent + 2, ' ');
  if (j.is_object()) {
    if (j.empty()) {
      *out += "{}";
      return;
    }
    *out += "{\n";
    size_t n = 0;
    // Keys pass through dump() so quotes and control characters are escaped.
    for (auto it = j.begin(); it != j.end(); ++it) {
      *out += inner + ModelJson(it.key()).dump() + ": ";
      format_value(it.value(), indent + 2, out);
      *out += ++n < j.size() ? ",\n" : "\n";
    }
    *out += pad + "}";
    return;
  }
  if (j.is_array()) {
    if (j.empty()) {
      *out += "[]";
      return;
    }
    if (all_primitive(j)) {
      std::vector<std::string> items;
      size_t total = 0;
      for (const auto& e : j) {
        items.push_back(e.dump());
        // Each item counts two characters for ", ", so an array stays on one line when items plus
        // separators total at most 72, e.g. [1, 2, 3] counts 9.
        total += items.back().size() + 2;
      }
      if (total <= 72) {
        *out += "[";
        for (size_t i = 0; i < items.size(); ++i) *out += (i ? ", " : "") + items[i];
        *out += "]";
        return;
      }
      // Long numeric arrays (weights): many values per line.
      *out += "[\n" + inner;
      size_t column = inner.size();
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string piece = items[i] + (i + 1 < items.size() ? "," : "");
        // A line wraps once the next piece would pass column 100, but never before its first
        // piece, so an overlong item still gets a line of its own.
        if (column > inner.size() && column + 1 + piece.size() > 100) {
          *out += "\n" + inner;
          column = inner.size();
        } else if (column > inner.size()) {
          *out += " ";
          column += 1;
        }
        *out += piece;
        column += piece.size();
      }
      *out += "\n" + pad + "]";
      return;
    }
    *out += "[\n";
    for (size_t i = 0; i < j.size(); ++i) {
      *out += inner;
      format_value(j[i], indent + 2, out);
      *out += i + 1 < j.size() ? ",\n" : "\n";
    }
    *out += pad + "]";
    return;
  }
  *out += j.dump();
}

}  // namespace

ModelJson model_json_dump(const ModelFile& file, bool trailer_has_checksum) {
  // The generic dump emits the trailer pointer and its length as ordinary fields; both are removed
  // and replaced by one "trailer" object in the form build_trailer reads.
  ModelJson j = dump_record(schema_model_file(), &file);
  const FieldSchema* trailer = schema_find_field(schema_model_file(), 0xFF);
  const FieldSchema* length = schema_find_field(schema_model_file(), trailer->count_id);
  j.erase(trailer->name);
  j.erase(length->name);
  // A zero-length trailer adds no key.
  if (file.trailer_length == 0) return j;
  ModelJson t = ModelJson::object();
  if (!file.trailer) {
    // A length with no bytes behind it is kept as the length alone, the case build_trailer
    // restores.
    t["trailer_length"] = file.trailer_length;
  } else if (trailer_has_checksum && file.trailer_length >= MODEL_CHECKSUM_TEXT_SIZE) {
    t["checksum"] = true;
    // The checksum text sits at the end, so only the bytes before it are listed: a trailer of
    // MODEL_CHECKSUM_TEXT_SIZE + 4 bytes lists 4, one of exactly that size lists none.
    const uint32_t free_length = file.trailer_length - MODEL_CHECKSUM_TEXT_SIZE;
    if (free_length > 0) t["bytes"] = dump_bytes_as_ints(file.trailer, free_length, 1, false);
  } else {
    // Without a verified checksum every trailer byte is listed, checksum-like text included.
    t["bytes"] = dump_bytes_as_ints(file.trailer, file.trailer_length, 1, false);
  }
  j[kTrailerKey] = t;
  return j;
}

bool model_json_parse(const ModelJson& json, RecordStore* store, ModelFile* file, bool* checksum,
                      std::string* error) {
  // Zeroed first so every pointer and count the JSON does not set starts null or zero.
  memset(file, 0, sizeof *file);
  *checksum = false;
  try {
    // The record is built before the trailer; on failure *file may be partly filled, with pointers
    // into store.
    build_record(schema_model_file(), json, file, store, "", true, false);
    build_trailer(json, file, store, checksum);
  } catch (const JsonError& e) {
    // JsonError never leaves these functions; callers see false and the message.
    if (error) *error = e.message;
    return false;
  }
  return true;
}

bool model_json_build(const ModelJson& json, bool add_checksum, std::vector<uint8_t>* blob,
                      std::string* error) {
  // The store is local, and model_write runs before it goes out of scope, because file points into
  // it.
  RecordStore store;
  ModelFile file;
  bool checksum = false;
  if (!model_json_parse(json, &store, &file, &checksum, error)) return false;
  ModelWriteOptions options;
  options.checksum = checksum || add_checksum;
  return model_write(file, options, blob, error);
}

namespace {

// Builds the document from the parser's events in one pass: each object
// remembers the keys it has seen (a key given twice would silently lose one
// of its values), and nesting stops at a depth no model comes near, before a
// hostile file can make any later recursive walk run out of stack.
class ModelJsonReader : public nlohmann::json_sax<ModelJson> {
 public:
  explicit ModelJsonReader(ModelJson* root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() override { return add(ModelJson(nullptr)); }
  bool boolean(bool v) override { return add(ModelJson(v)); }
  bool number_integer(number_integer_t v) override { return add(ModelJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(ModelJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(ModelJson(v)); }
  // Strings and binary values are moved out of the parser rather than copied.
  bool string(string_t& v) override { return add(ModelJson(std::move(v))); }
  bool binary(binary_t& v) override { return add(ModelJson::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(ModelJson::object()); }
  bool start_array(std::size_t) override { return open(ModelJson::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Open& o = open_.back();
    // Keys are tracked per open object, so a repeat stops the parse with the object's path, e.g.
    // a: duplicate key "b".
    if (!o.keys.insert(k).second) return stop(o.path, "duplicate key \"" + k + "\"");
    // The key is held until its value arrives, then moved into the object by place.
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Syntax errors keep the library's message; returning false ends the parse.
    error_ = e.what();
    return false;
  }

 private:
  struct Open {
    ModelJson* value;
    std::string path;
    std::unordered_set<std::string> keys;  // objects only
  };

  bool stop(const std::string& path, const std::string& what) {
    // The same "path: what" form fail uses.
    error_ = path.empty() ? what : path + ": " + what;
    return false;
  }

  // Places a finished value (or an empty container about to be filled) in
  // its parent; returns where it now lives and its key path.
  ModelJson* place(ModelJson&& v, std::string* path) {
    // The first value becomes the root, with an empty path.
    if (open_.empty()) {
      *root_ = std::move(v);
      path->clear();
      return root_;
    }
    Open& parent = open_.back();
    // An array child gets the index it is about to take, e.g. the fourth element of "a" is "a[3]".
    if (parent.value->is_array()) {
      ModelJson::array_t& a = parent.value->get_ref<ModelJson::array_t&>();
      *path = indexed(parent.path, a.size());
      a.push_back(std::move(v));
      return &a.back();
    }
    // The key is known to be new, so append without the map's own search.
    ModelJson::object_t::Container& o = parent.value->get_ref<ModelJson::object_t&>();
    *path = join(parent.path, key_);
    // The returned pointer stays valid while this child is open, because values go into the child,
    // not the parent's container, until it closes.
    o.emplace_back(std::move(key_), std::move(v));
    return &o.back().second;
  }

  bool add(ModelJson&& v) {
    std::string path;
    place(std::move(v), &path);
    return true;
  }

  bool open(ModelJson&& container) {
    std::string path;
    // Depth is checked before the new container is placed, so the document never holds more than
    // kMaxModelJsonDepth open levels; the message names the deepest open container, or "top level"
    // for the root.
    if (open_.size() >= kMaxModelJsonDepth) {
      path = open_.back().path;
      return stop(path.empty() ? "top level" : path,
                  "nested deeper than " + std::to_string(kMaxModelJsonDepth) + " levels");
    }
    ModelJson* at = place(std::move(container), &path);
    // The container is pushed with its placed address and path, so later values land inside it.
    open_.push_back(Open{at, std::move(path), {}});
    return true;
  }

  bool close() {
    // The SAX parser pairs every end event with a start, so an open container is there to pop.
    open_.pop_back();
    return true;
  }

  ModelJson* root_;
  // Open containers, innermost last; each value pointer refers into its parent's storage, which
  // this vector growing does not move.
  std::vector<Open> open_;
  // The last key read, waiting for its value.
  std::string key_;
  std::string error_;
};

}  // namespace

bool model_json_read(const std::string& text, ModelJson* json, std::string* error) {
  ModelJson parsed;
  ModelJsonReader reader(&parsed);
  // sax_parse fails both on syntax errors and when the reader stops; a failure without a reader
  // message reads "invalid JSON", and *json is replaced only on success.
  if (!ModelJson::sax_parse(text, &reader)) {
    if (error) *error = reader.error().empty() ? "invalid JSON" : reader.error();
    return false;
  }
  *json = std::move(parsed);
  return true;
}

std::string model_json_format(const ModelJson& json) {
  std::string out;
  format_value(json, 0, &out);
  // One trailing newline ends the text.
  out += "\n";
  return out;
}

// --- base64 ------------------------------------------------------------------------

namespace {
// The standard base64 alphabet, with '+' and '/' for 62 and 63.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Any other character, including '=' inside the text and whitespace, is invalid.
  return -1;
}
}  // namespace

std::string base64_encode(const uint8_t* data, size_t n) {
  std::string out;
  // Four characters per started group of three bytes, e.g. 4 bytes need 8.
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    // Missing bytes of the last group count as zero and their characters become '=', so the single
    // byte 'M' encodes as "TQ==".
    uint32_t chunk = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) chunk |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) chunk |= data[i + 2];
    out += kBase64Alphabet[chunk >> 18 & 63];
    out += kBase64Alphabet[chunk >> 12 & 63];
    out += i + 1 < n ? kBase64Alphabet[chunk >> 6 & 63] : '=';
    out += i + 2 < n ? kBase64Alphabet[chunk & 63] : '=';
  }
  return out;
}

bool base64_decode(const std::string& text, std::vector<uint8_t>* out) {
  size_t end = text.size();
  // Up to two '=' of padding, and only when they complete a group of four.
  size_t pad = 0;
  // At most two '=' are stripped; a third stays in the body, where base64_value rejects it.
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  // Padded text must come in whole groups of four; unpadded text of any length is accepted except
  // a remainder of 1.
  if (pad > 0 && text.size() % 4 != 0) return false;
  if (end % 4 == 1) return false;  // 6 bits cannot end a byte
  // out is cleared only once the length checks pass; a bad character later returns false with out
  // partly filled.
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return false;
    // acc keeps only the last 24 bits, and each time 8 or more are pending the top byte of them is
    // emitted, e.g. "TQ" gives 12 bits, one byte, and 4 bits left unused.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return true;
}
