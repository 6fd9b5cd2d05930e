/*
 * Describes each blob record as a constant table of fields, built by three constexpr helpers and
 * handed out through one accessor per record. The generic helpers below read and write C++ record
 * members by byte offset, never by member name, so one piece of code can serve every record. A
 * LIST or BLOCK field does not store its own length: it names a sibling count field, and a block
 * may also name a size field, both read from the record's current values. Those sibling fields
 * must be filled before schema_element_count or schema_block_bytes can size the field.
 */
#include "model/record_schema.h"

#include <stddef.h>
#include <string.h>

namespace {

// Builds a plain value field; the sub-record, prerequisite and block slots are zeroed, so only
// default_bits distinguishes one optional scalar from another.
constexpr FieldSchema scalar(uint8_t id, const char* name, FieldKind kind, size_t offset,
                             uint8_t required, uint32_t default_bits = 0) {
  return FieldSchema{id, name, kind, static_cast<uint32_t>(offset), required, default_bits,
                     nullptr, 0, 0, 0, 0, 0};
}

// For FIELD_RECORD and FIELD_NULLABLE count_id stays 0; a FIELD_LIST passes the id of its count
// field, e.g. "layers" below names id 1, layer_count.
constexpr FieldSchema sub_record(uint8_t id, const char* name, FieldKind kind, size_t offset,
                                 uint8_t required, const RecordSchema* record,
                                 uint8_t count_id = 0) {
  return FieldSchema{id, name, kind, static_cast<uint32_t>(offset), required, 0,
                     record, count_id, 0, 0, 0, 0};
}

// Passing element_size 0 with a nonzero size_id takes the per-element size from another field;
// passing size_id 0 uses element_size as a constant.
constexpr FieldSchema block(uint8_t id, const char* name, size_t offset, uint8_t required,
                            uint8_t count_id, uint8_t size_id, uint8_t element_size,
                            uint8_t alignment, uint8_t group) {
  return FieldSchema{id, name, FIELD_BLOCK, static_cast<uint32_t>(offset), required, 0,
                     nullptr, count_id, size_id, element_size, alignment, group};
}

// Stored in FieldSchema::required; can_be_empty and schema_min_encoded_size only test it for
// nonzero.
constexpr uint8_t REQ = 1;
constexpr uint8_t OPT = 0;

// Float defaults as their IEEE-754 single-precision bits.
constexpr uint32_t kF32_0_04 = 0x3D23D70A;
constexpr uint32_t kF32_0_05 = 0x3D4CCCCD;
constexpr uint32_t kF32_10 = 0x41200000;
constexpr uint32_t kF32_30 = 0x41F00000;
constexpr uint32_t kF32_100 = 0x42C80000;

// Fills the last two RecordSchema members, the field pointer and the count; it only gives the
// right count when applied to an array itself, not to a pointer.
#define FIELDS_OF(table) table, static_cast<uint32_t>(sizeof(table) / sizeof(table[0]))

// --- leaves -------------------------------------------------------------------

const FieldSchema kKernelFields[] = {
    scalar(1, "patch_frames", FIELD_U8, offsetof(KernelRecord, patch_frames), OPT),
    scalar(2, "patch_channels", FIELD_U8, offsetof(KernelRecord, patch_channels), OPT),
    scalar(3, "stride_frames", FIELD_U8, offsetof(KernelRecord, stride_frames), OPT),
    scalar(4, "stride_channels", FIELD_U8, offsetof(KernelRecord, stride_channels), OPT),
    scalar(5, "filters", FIELD_U16, offsetof(KernelRecord, filters), OPT),
};
// No header and no required field, so can_be_empty holds and its minimum encoded size is 0.
const RecordSchema kKernel = {"KernelRecord", sizeof(KernelRecord), 0, 0, 0, FIELDS_OF(kKernelFields)};

// The count fields 0xFE and 0xFD and the size fields 7 and 8 sit just before the blocks that name
// them. Example: weight_count 13 and element_size 1 give 13 bytes plus (8 - 13 % 8) % 8 = 3
// padding elements, i.e. 3 bytes.
const FieldSchema kLayerFields[] = {
    scalar(0xFE, "weight_count", FIELD_I32, offsetof(LayerRecord, weight_count), REQ),
    scalar(7, "element_size", FIELD_U8, offsetof(LayerRecord, element_size), REQ),
    block(1, "weights", offsetof(LayerRecord, weights), REQ, 0xFE, 7, 0, 16, 8),
    scalar(0xFD, "bias_count", FIELD_I32, offsetof(LayerRecord, bias_count), REQ),
    scalar(8, "bias_size", FIELD_U8, offsetof(LayerRecord, bias_size), REQ),
    block(2, "biases", offsetof(LayerRecord, biases), REQ, 0xFD, 8, 0, 16, 8),
    scalar(3, "divisor", FIELD_I32, offsetof(LayerRecord, divisor), REQ),
    scalar(4, "input_length", FIELD_I32, offsetof(LayerRecord, input_length), REQ),
    scalar(5, "rows", FIELD_U32, offsetof(LayerRecord, rows), REQ),
    scalar(6, "row_stride", FIELD_U32, offsetof(LayerRecord, row_stride), REQ),
    scalar(9, "linear", FIELD_WIDE_U8, offsetof(LayerRecord, linear), OPT),
    scalar(10, "square_patch", FIELD_U8, offsetof(LayerRecord, square_patch), OPT),
    scalar(11, "layer_word_11", FIELD_U16, offsetof(LayerRecord, layer_word_11), OPT),
    scalar(12, "layer_word_12", FIELD_U16, offsetof(LayerRecord, layer_word_12), OPT),
    scalar(13, "layer_word_13", FIELD_U16, offsetof(LayerRecord, layer_word_13), OPT),
    scalar(14, "kind", FIELD_WIDE_U8, offsetof(LayerRecord, kind), OPT),
    sub_record(15, "kernel", FIELD_RECORD, offsetof(LayerRecord, kernel), OPT, &kKernel),
};
const RecordSchema kLayer = {"LayerRecord", sizeof(LayerRecord), 0, 0, 0, FIELDS_OF(kLayerFields)};

// The list "layers" takes its length from id 1, so layer_count has to appear first.
const FieldSchema kNetworkFields[] = {
    scalar(1, "layer_count", FIELD_U32, offsetof(NetworkRecord, layer_count), REQ),
    sub_record(2, "layers", FIELD_LIST, offsetof(NetworkRecord, layers), REQ, &kLayer, 1),
    scalar(3, "network_byte_3", FIELD_U8, offsetof(NetworkRecord, network_byte_3), REQ),
    scalar(4, "network_byte_4", FIELD_U8, offsetof(NetworkRecord, network_byte_4), REQ),
    scalar(5, "network_word_5", FIELD_U32, offsetof(NetworkRecord, network_word_5), REQ),
};
// header_items 1, so a network record carries a version and nothing else in its header. Its
// minimum size is 18: 1 field-count byte, 2 version bytes, then id plus value for each required
// field (5, 1, 2, 2, 5).
const RecordSchema kNetwork = {"NetworkRecord", sizeof(NetworkRecord), 1, 0, NETWORK_VERSION,
                               FIELDS_OF(kNetworkFields)};

// The indices block counts from index_count, an int16, with a constant 2-byte element, 2-byte
// alignment and no group padding; a negative index_count makes schema_element_count fail.
const FieldSchema kEntryFields[] = {
    scalar(1, "entry_weight", FIELD_F32, offsetof(KeywordEntryRecord, entry_weight), REQ),
    scalar(2, "index_count", FIELD_I16, offsetof(KeywordEntryRecord, index_count), REQ),
    block(3, "indices", offsetof(KeywordEntryRecord, indices), REQ, 2, 0, 2, 2, 0),
};
const RecordSchema kEntry = {"KeywordEntryRecord", sizeof(KeywordEntryRecord), 0, 0, 0,
                             FIELDS_OF(kEntryFields)};

const FieldSchema kStepFields[] = {
    scalar(1, "step_duration", FIELD_I16, offsetof(KeywordStepRecord, step_duration), REQ),
    scalar(2, "step_weight", FIELD_F32, offsetof(KeywordStepRecord, step_weight), REQ),
};
const RecordSchema kStep = {"KeywordStepRecord", sizeof(KeywordStepRecord), 0, 0, 0,
                            FIELDS_OF(kStepFields)};

// entries count from entry_count (id 1) and steps from step_count (id 2); both counts precede
// their lists.
const FieldSchema kKeywordFields[] = {
    scalar(1, "entry_count", FIELD_I32, offsetof(KeywordRecord, entry_count), REQ),
    scalar(2, "step_count", FIELD_I32, offsetof(KeywordRecord, step_count), REQ),
    sub_record(3, "entries", FIELD_LIST, offsetof(KeywordRecord, entries), REQ, &kEntry, 1),
    sub_record(4, "steps", FIELD_LIST, offsetof(KeywordRecord, steps), REQ, &kStep, 2),
    scalar(5, "window_frames", FIELD_I32, offsetof(KeywordRecord, window_frames), REQ),
};
const RecordSchema kKeyword = {"KeywordRecord", sizeof(KeywordRecord), 0, 0, 0,
                               FIELDS_OF(kKeywordFields)};

// speaker_params is a FIELD_PAIR, 8 bytes in the blob, read back by schema_get_bits as first |
// second << 32.
const FieldSchema kSpeakerFields[] = {
    scalar(1, "speaker_params", FIELD_PAIR, offsetof(SpeakerCheckRecord, speaker_params), REQ),
    scalar(2, "speaker_threshold", FIELD_F32, offsetof(SpeakerCheckRecord, speaker_threshold), REQ),
    scalar(3, "speaker_flag", FIELD_WIDE_U8, offsetof(SpeakerCheckRecord, speaker_flag), OPT),
};
const RecordSchema kSpeaker = {"SpeakerCheckRecord", sizeof(SpeakerCheckRecord), 0, 0, 0,
                               FIELDS_OF(kSpeakerFields)};

// --- front end ------------------------------------------------------------------

const FieldSchema kFilterbankFields[] = {
    scalar(1, "filterbank_word_1", FIELD_U32, offsetof(FilterbankParams, filterbank_word_1), OPT, 12),
    scalar(2, "channel_count", FIELD_U32, offsetof(FilterbankParams, channel_count), REQ),
    scalar(3, "high_hz", FIELD_F32, offsetof(FilterbankParams, high_hz), REQ),
    scalar(4, "low_hz", FIELD_F32, offsetof(FilterbankParams, low_hz), REQ),
    scalar(5, "log_scale", FIELD_U32, offsetof(FilterbankParams, log_scale), REQ),
};
const RecordSchema kFilterbank = {"FilterbankParams", sizeof(FilterbankParams), 0, 0, 0,
                                  FIELDS_OF(kFilterbankFields)};

// Every field is optional, so a NoiseFloorParams record may be empty; reset falls back to a
// default of 0.
const FieldSchema kNoiseFields[] = {
    scalar(1, "rate", FIELD_F32, offsetof(NoiseFloorParams, rate), OPT, kF32_0_04),
    scalar(2, "floor", FIELD_F32, offsetof(NoiseFloorParams, floor), OPT, kF32_0_05),
    scalar(3, "reset", FIELD_U32, offsetof(NoiseFloorParams, reset), OPT),
};
const RecordSchema kNoise = {"NoiseFloorParams", sizeof(NoiseFloorParams), 0, 0, 0,
                             FIELDS_OF(kNoiseFields)};

// All optional with defaults, so an absent or empty agc record still yields these values.
const FieldSchema kGainFields[] = {
    scalar(1, "enabled", FIELD_U32, offsetof(GainControlParams, enabled), OPT),
    scalar(2, "max_gain", FIELD_F32, offsetof(GainControlParams, max_gain), OPT, kF32_30),
    scalar(3, "max_gain_overlap", FIELD_F32, offsetof(GainControlParams, max_gain_overlap), OPT,
           kF32_10),
    scalar(4, "overlap_level_divisor", FIELD_U16,
           offsetof(GainControlParams, overlap_level_divisor), OPT, 10),
    scalar(5, "lookahead_ms", FIELD_F32, offsetof(GainControlParams, lookahead_ms), OPT, kF32_100),
    scalar(6, "update_ms", FIELD_U32, offsetof(GainControlParams, update_ms), OPT, 10),
};
const RecordSchema kGain = {"GainControlParams", sizeof(GainControlParams), 0, 0, 0,
                            FIELDS_OF(kGainFields)};

// noise is required but can be empty, so it adds only its id byte to the minimum size of a
// front-end record.
const FieldSchema kFrontEndFields[] = {
    scalar(1, "frame_step_ms", FIELD_U32, offsetof(FrontEndParams, frame_step_ms), REQ),
    scalar(2, "frame_length_ms", FIELD_U32, offsetof(FrontEndParams, frame_length_ms), REQ),
    scalar(3, "preemphasis", FIELD_F32, offsetof(FrontEndParams, preemphasis), REQ),
    scalar(4, "left_context", FIELD_U32, offsetof(FrontEndParams, left_context), REQ),
    scalar(5, "right_context", FIELD_U32, offsetof(FrontEndParams, right_context), REQ),
    scalar(6, "frame_skip", FIELD_U32, offsetof(FrontEndParams, frame_skip), REQ),
    sub_record(7, "mel", FIELD_RECORD, offsetof(FrontEndParams, mel), REQ, &kFilterbank),
    sub_record(8, "noise", FIELD_RECORD, offsetof(FrontEndParams, noise), REQ, &kNoise),
    sub_record(9, "agc", FIELD_RECORD, offsetof(FrontEndParams, agc), OPT, &kGain),
};
const RecordSchema kFrontEnd = {"FrontEndParams", sizeof(FrontEndParams), 0, 0, 0,
                                FIELDS_OF(kFrontEndFields)};

// --- top ------------------------------------------------------------------------

const FieldSchema kConfigFields[] = {
    scalar(1, "config_word_1", FIELD_U32, offsetof(ModelConfig, config_word_1), OPT),
    sub_record(2, "front_end", FIELD_RECORD, offsetof(ModelConfig, front_end), REQ, &kFrontEnd),
    sub_record(3, "keyword", FIELD_RECORD, offsetof(ModelConfig, keyword), REQ, &kKeyword),
    sub_record(4, "speaker_check", FIELD_NULLABLE, offsetof(ModelConfig, speaker_check), OPT,
               &kSpeaker),
    sub_record(5, "second_keyword", FIELD_NULLABLE, offsetof(ModelConfig, second_keyword), OPT,
               &kKeyword),
    scalar(6, "extra_frames", FIELD_U32, offsetof(ModelConfig, extra_frames), OPT),
    scalar(7, "gate_hold_steps", FIELD_U32, offsetof(ModelConfig, gate_hold_steps), OPT),
    scalar(8, "config_word_8", FIELD_U32, offsetof(ModelConfig, config_word_8), OPT),
};
// Referenced by the top record as an embedded, required record; its own required fields are
// front_end and keyword.
const RecordSchema kConfig = {"ModelConfig", sizeof(ModelConfig), 0, 0, 0, FIELDS_OF(kConfigFields)};

// trailer takes its length from trailer_length (id 0xFE) at one byte per element, 16-byte aligned;
// the two are the table's last entries.
const FieldSchema kModelFileFields[] = {
    sub_record(1, "config", FIELD_RECORD, offsetof(ModelFile, config), REQ, &kConfig),
    sub_record(2, "network", FIELD_NULLABLE, offsetof(ModelFile, network), OPT, &kNetwork),
    sub_record(3, "second_network", FIELD_NULLABLE, offsetof(ModelFile, second_network), OPT,
               &kNetwork),
    sub_record(4, "speaker_network", FIELD_NULLABLE, offsetof(ModelFile, speaker_network), OPT,
               &kNetwork),
    scalar(0xFE, "trailer_length", FIELD_U16, offsetof(ModelFile, trailer_length), OPT),
    block(0xFF, "trailer", offsetof(ModelFile, trailer), OPT, 0xFE, 0, 1, 16, 0),
};
// header_items 2: the blob starts with its field count, then MODEL_MAGIC and MODEL_VERSION as
// uint16 values.
const RecordSchema kModelFile = {"ModelFile", sizeof(ModelFile), 2, MODEL_MAGIC, MODEL_VERSION,
                                 FIELDS_OF(kModelFileFields)};

#undef FIELDS_OF

}  // namespace

// Each accessor returns the address of a static table, valid for the whole program; callers must
// not free it.
const RecordSchema* schema_model_file() { return &kModelFile; }
const RecordSchema* schema_model_config() { return &kConfig; }
const RecordSchema* schema_front_end_params() { return &kFrontEnd; }
const RecordSchema* schema_filterbank_params() { return &kFilterbank; }
const RecordSchema* schema_noise_floor_params() { return &kNoise; }
const RecordSchema* schema_gain_control_params() { return &kGain; }
const RecordSchema* schema_network_record() { return &kNetwork; }
const RecordSchema* schema_layer_record() { return &kLayer; }
const RecordSchema* schema_kernel_record() { return &kKernel; }
const RecordSchema* schema_keyword_record() { return &kKeyword; }
const RecordSchema* schema_keyword_entry() { return &kEntry; }
const RecordSchema* schema_keyword_step() { return &kStep; }
const RecordSchema* schema_speaker_check() { return &kSpeaker; }

// Linear scan returning the first match. No table defines id 0, so a lookup of count_id or size_id
// 0 yields null.
const FieldSchema* schema_find_field(const RecordSchema* record, uint8_t id) {
  for (uint32_t i = 0; i < record->field_count; ++i)
    if (record->fields[i].id == id) return &record->fields[i];
  return nullptr;
}

// Same scan by C++ member name; `name` must be a non-null C string.
const FieldSchema* schema_find_field_by_name(const RecordSchema* record, const char* name) {
  for (uint32_t i = 0; i < record->field_count; ++i)
    if (strcmp(record->fields[i].name, name) == 0) return &record->fields[i];
  return nullptr;
}

// WIDE_U8 reports its blob width of 1 even though its record member is a uint32_t.
uint32_t schema_value_size(FieldKind kind) {
  switch (kind) {
    case FIELD_U8:
    case FIELD_WIDE_U8:
      return 1;
    case FIELD_U16:
    case FIELD_I16:
      return 2;
    case FIELD_U32:
    case FIELD_I32:
    case FIELD_F32:
      return 4;
    case FIELD_PAIR:
      return 8;
    default:
      return 0;
  }
}

// The switch has no default, so a compiler can warn about an unhandled kind; a value outside the
// enum falls through to "unknown".
const char* schema_kind_name(FieldKind kind) {
  switch (kind) {
    case FIELD_U8: return "uint8";
    case FIELD_U16: return "uint16";
    case FIELD_I16: return "int16";
    case FIELD_U32: return "uint32";
    case FIELD_I32: return "int32";
    case FIELD_F32: return "float32";
    case FIELD_PAIR: return "pair";
    case FIELD_WIDE_U8: return "widened uint8";
    case FIELD_RECORD: return "embedded record";
    case FIELD_NULLABLE: return "nullable record";
    case FIELD_LIST: return "record list";
    case FIELD_BLOCK: return "aligned block";
  }
  return "unknown";
}

// Plain offset arithmetic with no check: `record` must point to the C++ struct that the field's
// parent schema describes.
void* schema_member(const FieldSchema* field, void* record) {
  return static_cast<uint8_t*>(record) + field->offset;
}

const void* schema_member(const FieldSchema* field, const void* record) {
  return static_cast<const uint8_t*>(record) + field->offset;
}

// memcpy reads members whatever their alignment. WIDE_U8 reads all 4 bytes of its uint32_t member,
// and non-scalar kinds read as 0.
uint64_t schema_get_bits(const FieldSchema* field, const void* record) {
  const void* m = schema_member(field, record);
  switch (field->kind) {
    case FIELD_U8: {
      uint8_t v;
      memcpy(&v, m, 1);
      return v;
    }
    case FIELD_U16:
    case FIELD_I16: {
      uint16_t v;
      memcpy(&v, m, 2);
      return v;
    }
    case FIELD_U32:
    case FIELD_I32:
    case FIELD_F32:
    case FIELD_WIDE_U8: {
      uint32_t v;
      memcpy(&v, m, 4);
      return v;
    }
    case FIELD_PAIR: {
      uint32_t v[2];
      memcpy(v, m, 8);
      return static_cast<uint64_t>(v[0]) | (static_cast<uint64_t>(v[1]) << 32);
    }
    default:
      return 0;
  }
}

// Keeps only the low bits that fit the member's width; for RECORD, NULLABLE, LIST and BLOCK the
// record is left unchanged.
void schema_set_bits(const FieldSchema* field, void* record, uint64_t bits) {
  void* m = schema_member(field, record);
  switch (field->kind) {
    case FIELD_U8: {
      uint8_t v = static_cast<uint8_t>(bits);
      memcpy(m, &v, 1);
      break;
    }
    case FIELD_U16:
    case FIELD_I16: {
      uint16_t v = static_cast<uint16_t>(bits);
      memcpy(m, &v, 2);
      break;
    }
    case FIELD_U32:
    case FIELD_I32:
    case FIELD_F32:
    case FIELD_WIDE_U8: {
      uint32_t v = static_cast<uint32_t>(bits);
      memcpy(m, &v, 4);
      break;
    }
    case FIELD_PAIR: {
      uint32_t v[2] = {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
      memcpy(m, v, 8);
      break;
    }
    default:
      break;
  }
}

// Signed kinds are narrowed before widening: bits 0xFFFF give -1 for I16 but 65535 for U16. F32
// and PAIR are not integers and return 0.
int32_t schema_get_int(const FieldSchema* field, const void* record, int64_t* out) {
  uint64_t bits = schema_get_bits(field, record);
  switch (field->kind) {
    case FIELD_U8:
    case FIELD_U16:
    case FIELD_U32:
    case FIELD_WIDE_U8:
      *out = static_cast<int64_t>(bits);
      return 1;
    case FIELD_I16:
      *out = static_cast<int16_t>(static_cast<uint16_t>(bits));
      return 1;
    case FIELD_I32:
      *out = static_cast<int32_t>(static_cast<uint32_t>(bits));
      return 1;
    default:
      return 0;
  }
}

// The member must hold a pointer; memcpy copies the pointer bytes as stored, whatever the member's
// declared pointer type.
const void* schema_get_pointer(const FieldSchema* field, const void* record) {
  const void* p;
  memcpy(&p, schema_member(field, record), sizeof p);
  return p;
}

void schema_set_pointer(const FieldSchema* field, void* record, const void* pointer) {
  memcpy(schema_member(field, record), &pointer, sizeof pointer);
}

// The count is read from the parent record's field with id count_id, so it reflects whatever that
// field currently holds. Fails when that field is missing, is not an integer kind, or is negative,
// e.g. an int32 count of -1.
int32_t schema_element_count(const FieldSchema* field, const RecordSchema* parent,
                             const void* record, uint64_t* count) {
  if (field->kind != FIELD_LIST && field->kind != FIELD_BLOCK) return 0;
  const FieldSchema* cf = schema_find_field(parent, field->count_id);
  int64_t v = 0;
  if (!cf || !schema_get_int(cf, record, &v) || v < 0) return 0;
  *count = static_cast<uint64_t>(v);
  return 1;
}

// Example: bias_count 5 with bias_size 4 gives 20 bytes and (8 - 5) % 8 = 3 padding elements, i.e.
// 12 padding bytes.
int32_t schema_block_bytes(const FieldSchema* field, const RecordSchema* parent,
                           const void* record, uint64_t* bytes, uint64_t* padding) {
  if (field->kind != FIELD_BLOCK) return 0;
  uint64_t count = 0;
  if (!schema_element_count(field, parent, record, &count)) return 0;
  uint64_t element = field->element_size;
  // A nonzero size_id overrides the constant element_size; a negative size value fails just like a
  // negative count.
  if (field->size_id != 0) {
    const FieldSchema* sf = schema_find_field(parent, field->size_id);
    int64_t v = 0;
    if (!sf || !schema_get_int(sf, record, &v) || v < 0) return 0;
    element = static_cast<uint64_t>(v);
  }
  // count < 2^32 and element < 2^32, so the product fits in 64 bits.
  *bytes = count * element;
  uint64_t pad_elements = 0;
  // The outer modulo turns a count that is already a multiple of the group into 0 padding rather
  // than a whole extra group. An empty array, from count 0 or element size 0, gets no padding.
  if (field->group != 0 && *bytes != 0) pad_elements = (field->group - count % field->group) % field->group;
  *padding = pad_elements * element;
  return 1;
}

namespace {

// Header items are always present, so any header rules out an empty record, as any required field
// does.
bool can_be_empty(const RecordSchema* record) {
  if (record->header_items != 0) return false;
  for (uint32_t i = 0; i < record->field_count; ++i)
    if (record->fields[i].required) return false;
  return true;
}

}  // namespace

uint32_t schema_min_encoded_size(const RecordSchema* record) {
  // A record without header or required fields is accepted with no bytes at
  // all when it starts at the end of the blob.
  if (can_be_empty(record)) return 0;
  // Otherwise: the field count byte, the header items, and for each required
  // field its id byte plus the smallest value it can have.
  uint32_t total = 1 + 2u * record->header_items;
  for (uint32_t i = 0; i < record->field_count; ++i) {
    const FieldSchema& f = record->fields[i];
    if (!f.required) continue;
    total += 1;
    switch (f.kind) {
      // The recursion ends because each table only names tables defined above it, so no schema
      // contains itself.
      case FIELD_RECORD:
        total += schema_min_encoded_size(f.record);
        break;
      // The smallest nullable value is the single byte that marks it absent.
      case FIELD_NULLABLE:
        total += 1;
        break;
      case FIELD_LIST:
      case FIELD_BLOCK:
        break;  // count 0 takes no bytes
      default:
        total += schema_value_size(f.kind);
        break;
    }
  }
  // For kKernel this is 0; for kNetwork it is 18, as traced above its schema.
  return total;
}
