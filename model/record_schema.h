// A table-driven description of every record of the model blob.
//
// The blob is a tree of tagged records: a uint8 field count, an optional
// header (magic and/or version, each item counting as one field), then
// (uint8 field id, value) pairs in any order. The tables here say, for each
// record, which ids exist, how each value is encoded, where it lands in the
// C++ record of model/model_file.h, whether it must appear, what it defaults
// to, and which earlier fields its size depends on.
//
// This is the single description of the format: the parser (model_file.cpp)
// walks these tables, and the writer and the JSON form in tools/model_io walk
// the same tables, so the three cannot drift apart.
//
// Usage:
//   const RecordSchema* s = schema_layer_record();
//   for (uint32_t i = 0; i < s->field_count; ++i) { const FieldSchema& f = s->fields[i]; ... }
//   const FieldSchema* w = schema_find_field(s, 1);          // "weights"
//   schema_block_bytes(w, s, &layer, &n, &pad);              // sizes from the counts
//
// Field order inside a table: an order a writer can emit as is. Every field
// that gives a count or an element size comes before the block or list that
// needs it; apart from that the order is ascending id (LayerRecord keeps
// each array next to its count and size, the top record ends with its
// trailer length and trailer so that a checksum trailer can close the blob).
#ifndef EARSHOT_MODEL_RECORD_SCHEMA_H
#define EARSHOT_MODEL_RECORD_SCHEMA_H

#include <stdint.h>

#include "model/arena.h"
#include "model/model_file.h"

struct ModelLoadError;  // model/model.h

// How a value is stored in the blob and in the C++ record.
enum FieldKind : uint8_t {
  FIELD_U8 = 0,     // 1 byte -> uint8_t
  FIELD_U16,        // 2 bytes -> uint16_t
  FIELD_I16,        // 2 bytes -> int16_t
  FIELD_U32,        // 4 bytes -> uint32_t
  FIELD_I32,        // 4 bytes -> int32_t
  FIELD_F32,        // 4 bytes IEEE-754 single -> float
  FIELD_PAIR,       // 8 bytes, two uint32 (first, then second) -> uint32_t[2]
  FIELD_WIDE_U8,    // 1 byte, zero-extended -> uint32_t
  FIELD_RECORD,     // embedded sub-record, in place inside the parent
  FIELD_NULLABLE,   // 0xFF = absent (null), else a sub-record in its own arena block
  FIELD_LIST,       // `count_id` sub-records back to back -> one arena array (T*)
  FIELD_BLOCK,      // aligned bytes referenced in the blob (const uint8_t*)
};

struct RecordSchema;

struct FieldSchema {
  uint8_t id;            // field id in the blob (never 0: no record defines id 0)
  const char* name;      // the C++ member name, also the JSON key
  FieldKind kind;
  uint32_t offset;       // offsetof(member) inside the parent's C++ record
  uint8_t required;      // 1: the record is rejected when the field never appeared
  // Default of an optional scalar field, as the bits it would have in the
  // blob (a float's IEEE bits, an integer's value). Unused for the other
  // kinds: an absent embedded record takes the defaults of an empty record,
  // absent nullable/list/block fields are null.
  uint32_t default_bits;
  const RecordSchema* record;  // RECORD, NULLABLE, LIST: the sub-record's schema
  // Prerequisites. LIST and BLOCK: id of the field giving the element count.
  // BLOCK: id of the field giving the bytes per element, or 0 when the
  // element size is the constant `element_size`. A field naming a
  // prerequisite is rejected when that field has not appeared before it.
  uint8_t count_id;
  uint8_t size_id;
  uint8_t element_size;  // BLOCK with size_id 0: bytes per element
  uint8_t alignment;     // BLOCK: the first byte sits at a multiple of this, counted from blob start
  // BLOCK: 0, or 8 when the array is followed by padding up to a whole number
  // of groups of 8 elements (the layer weights and biases).
  uint8_t group;
};

struct RecordSchema {
  const char* name;        // the C++ record name, e.g. "LayerRecord"
  uint32_t struct_size;    // sizeof the C++ record
  uint8_t header_items;    // 0 none; 1 version (uint16); 2 magic (uint16) then version (uint16)
  uint16_t magic;          // header_items == 2
  uint16_t version;        // header_items >= 1: the only accepted version
  const FieldSchema* fields;
  uint32_t field_count;
};

// One schema per record of model/model_file.h.
const RecordSchema* schema_model_file();
const RecordSchema* schema_model_config();
const RecordSchema* schema_front_end_params();
const RecordSchema* schema_filterbank_params();
const RecordSchema* schema_noise_floor_params();
const RecordSchema* schema_gain_control_params();
const RecordSchema* schema_network_record();
const RecordSchema* schema_layer_record();
const RecordSchema* schema_kernel_record();
const RecordSchema* schema_keyword_record();
const RecordSchema* schema_keyword_entry();
const RecordSchema* schema_keyword_step();
const RecordSchema* schema_speaker_check();

// The field with this id, or null when the record does not define it.
const FieldSchema* schema_find_field(const RecordSchema* record, uint8_t id);
// The field with this name, or null.
const FieldSchema* schema_find_field_by_name(const RecordSchema* record, const char* name);

// Bytes the value occupies in the blob for the fixed-size kinds (1, 2, 4 or
// 8); 0 for RECORD, NULLABLE, LIST and BLOCK, whose size varies.
uint32_t schema_value_size(FieldKind kind);
// Short lower-case name of a kind ("uint8", "float32", "record list", ...).
const char* schema_kind_name(FieldKind kind);

// Scalar access on a C++ record (kinds U8 ... WIDE_U8). The bits are those of
// the blob encoding: an integer zero-extended from its encoded width (so an
// int16 of -1 reads as 0xFFFF), a float's IEEE bits, a pair as
// first | second << 32. A WIDE_U8 keeps all 32 bits of its record member
// (a writer emits only the low byte).
uint64_t schema_get_bits(const FieldSchema* field, const void* record);
void schema_set_bits(const FieldSchema* field, void* record, uint64_t bits);

// Integer value of an integer scalar (U8, U16, I16, U32, I32, WIDE_U8) with
// its sign: int16/int32 sign-extended, the others zero-extended. Returns 0
// for other kinds (leaving *out alone), 1 otherwise.
int32_t schema_get_int(const FieldSchema* field, const void* record, int64_t* out);

// Address of the member inside the C++ record (any kind). For NULLABLE, LIST
// and BLOCK the member is a pointer: read it with schema_get_pointer.
void* schema_member(const FieldSchema* field, void* record);
const void* schema_member(const FieldSchema* field, const void* record);
const void* schema_get_pointer(const FieldSchema* field, const void* record);
void schema_set_pointer(const FieldSchema* field, void* record, const void* pointer);

// Element count of a LIST or BLOCK from the current value of its count
// field in `record` (whose schema is `parent`). 0 when the count field holds
// a negative value or the field is not a LIST/BLOCK; 1 otherwise.
int32_t schema_element_count(const FieldSchema* field, const RecordSchema* parent,
                             const void* record, uint64_t* count);

// For a BLOCK: the array bytes n = count x element size, and the group
// padding that follows it, both from the current values in `record`
// (computed in 64 bits). Returns 0 on a negative count or a non-block field.
int32_t schema_block_bytes(const FieldSchema* field, const RecordSchema* parent,
                           const void* record, uint64_t* bytes, uint64_t* padding);

// Fewest bytes any accepted encoding of the record can take. 0 for records
// without header and required fields (at the very end of the blob such a
// record reads as empty). Used to bound list counts before allocating.
uint32_t schema_min_encoded_size(const RecordSchema* record);

// The generic record parser that every parse_<record> wraps: reads one
// record of `schema` from `reader` into `dest` (or into a fresh 16-byte
// aligned arena block when dest is null). Returns the record, or null with
// *ok = 0. When `error` is not null, the first (innermost) failure is
// described there: record and field names, byte offset, reason.
void* parse_record(const RecordSchema* schema, ByteReader* reader, void* dest, int32_t* ok,
                   Arena* arena, ModelLoadError* error);

#endif
