// The record parser: one loop, driven by the tables of record_schema.cpp,
// reads every record of the model blob. Each parse_<record> below is a thin
// wrapper over it.
//
// Everything here treats the blob as hostile: sizes are computed in 64 bits,
// every read goes through the bounds-checked reader, list counts are bounded
// by what the rest of the blob could possibly hold before anything is
// allocated, and a record whose count fields no longer match the arrays
// read with them is refused.
#include "model/model_file.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "model/model.h"
#include "model/record_schema.h"

namespace {

// Table indices fit in a 32-bit seen mask; the largest record has 17 fields.
constexpr uint32_t kMaxFields = 32;

void copy_text(char* dst, size_t capacity, const char* src) {
  snprintf(dst, capacity, "%s", src ? src : "");
}

// Sets *ok = 0 and, when the caller asked for diagnostics and nothing has
// been recorded yet, records where and why. The first failure is the
// innermost one: outer records see a failed nested parse and only unwind.
__attribute__((format(printf, 6, 7)))
void fail(int32_t* ok, ModelLoadError* error, const RecordSchema* schema, const char* field,
          uint32_t offset, const char* format, ...) {
  *ok = 0;
  if (!error || error->reason[0] != 0) return;
  copy_text(error->record, sizeof error->record, schema->name);
  copy_text(error->field, sizeof error->field, field);
  error->offset = offset;
  va_list args;
  va_start(args, format);
  vsnprintf(error->reason, sizeof error->reason, format, args);
  va_end(args);
  if (error->reason[0] == 0) copy_text(error->reason, sizeof error->reason, "rejected");
}

// Little-endian unsigned value of 1, 2, 4 or 8 bytes at the reader.
int32_t read_le(ByteReader* reader, uint32_t bytes, uint64_t* value) {
  uint8_t raw[8];
  if (!reader_read(bytes, reader, raw)) return 0;
  uint64_t v = 0;
  for (uint32_t i = bytes; i > 0; --i) v = (v << 8) | raw[i - 1];
  *value = v;
  return 1;
}

int32_t field_index(const RecordSchema* schema, const FieldSchema* field) {
  return static_cast<int32_t>(field - schema->fields);
}

bool was_seen(const RecordSchema* schema, uint32_t seen, uint8_t id) {
  const FieldSchema* f = schema_find_field(schema, id);
  return f && (seen & (1u << field_index(schema, f))) != 0;
}

void* parse_impl(const RecordSchema* schema, ByteReader* reader, void* dest, int32_t* ok,
                 Arena* arena, ModelLoadError* error);
int32_t array_shape(const RecordSchema* schema, const FieldSchema* f, const void* record,
                    uint64_t* count, uint64_t* size);

// Reads one aligned block in place. Records the element count and size it
// used in *count and *size for the consistency check at the record's end.
int32_t parse_block(const RecordSchema* schema, const FieldSchema* f, ByteReader* reader,
                    void* record, int32_t* ok, ModelLoadError* error, uint64_t* count,
                    uint64_t* size) {
  const uint32_t at = reader->pos;
  uint64_t n = 0, padding = 0;
  if (!array_shape(schema, f, record, count, size) ||
      !schema_block_bytes(f, schema, record, &n, &padding)) {
    fail(ok, error, schema, f->name, at, "negative element count");
    return 0;
  }
  if (n == 0) {
    schema_set_pointer(f, record, nullptr);
    return 1;
  }
  const uint64_t align = f->alignment ? f->alignment : 1;
  const uint64_t start = (static_cast<uint64_t>(reader->pos) + align - 1) / align * align;
  const uint64_t end = start + n;
  if (end > reader->size) {
    fail(ok, error, schema, f->name, at,
         "%llu bytes at offset %llu run past the end of the blob (%u bytes)",
         static_cast<unsigned long long>(n), static_cast<unsigned long long>(start),
         reader->size);
    return 0;
  }
  if (end + padding > reader->size) {
    fail(ok, error, schema, f->name, at, "the padding after %llu bytes runs past the end of the blob",
         static_cast<unsigned long long>(n));
    return 0;
  }
  schema_set_pointer(f, record, reader->data + start);
  reader->pos = static_cast<uint32_t>(end + padding);
  return 1;
}

// Reads a list of sub-records into one zero-filled arena array.
int32_t parse_list(const RecordSchema* schema, const FieldSchema* f, ByteReader* reader,
                   void* record, int32_t* ok, Arena* arena, ModelLoadError* error,
                   uint64_t* count, uint64_t* size) {
  const uint32_t at = reader->pos;
  if (!array_shape(schema, f, record, count, size)) {
    fail(ok, error, schema, f->name, at, "negative element count");
    return 0;
  }
  if (*count == 0) {
    schema_set_pointer(f, record, nullptr);
    return 1;
  }
  // Each element takes at least this many bytes, so an absurd count is
  // refused here rather than turned into a huge allocation.
  uint64_t least = schema_min_encoded_size(f->record);
  if (least == 0) least = 1;
  if (*count > reader_remaining(reader) / least) {
    fail(ok, error, schema, f->name, at, "%llu elements cannot fit in the %u bytes left",
         static_cast<unsigned long long>(*count), reader_remaining(reader));
    return 0;
  }
  void* array = nullptr;
  if (!arena_alloc_array(0, static_cast<uint32_t>(*count), 1, 16,
                         static_cast<uint32_t>(*size), &array, arena)) {
    fail(ok, error, schema, f->name, at, "out of memory for %llu elements",
         static_cast<unsigned long long>(*count));
    return 0;
  }
  for (uint64_t i = 0; i < *count; ++i) {
    void* element = static_cast<uint8_t*>(array) + i * *size;
    if (!parse_impl(f->record, reader, element, ok, arena, error)) {
      fail(ok, error, schema, f->name, at, "element %llu rejected", static_cast<unsigned long long>(i));
      return 0;
    }
  }
  schema_set_pointer(f, record, array);
  return 1;
}

int32_t parse_value(const RecordSchema* schema, const FieldSchema* f, ByteReader* reader,
                    void* record, int32_t* ok, Arena* arena, ModelLoadError* error,
                    uint64_t* count, uint64_t* size) {
  const uint32_t at = reader->pos;
  switch (f->kind) {
    case FIELD_RECORD:
      if (!parse_impl(f->record, reader, schema_member(f, record), ok, arena, error)) {
        fail(ok, error, schema, f->name, at, "embedded record rejected");
        return 0;
      }
      return 1;
    case FIELD_NULLABLE: {
      uint8_t first = 0;
      if (!reader_peek_byte(reader, &first)) {
        fail(ok, error, schema, f->name, at, "the blob ends where the record should start");
        return 0;
      }
      if (first == 0xFF) {
        reader->pos += 1;
        schema_set_pointer(f, record, nullptr);
        return 1;
      }
      void* sub = parse_impl(f->record, reader, nullptr, ok, arena, error);
      if (!sub) {
        fail(ok, error, schema, f->name, at, "record rejected");
        return 0;
      }
      schema_set_pointer(f, record, sub);
      return 1;
    }
    case FIELD_LIST:
      return parse_list(schema, f, reader, record, ok, arena, error, count, size);
    case FIELD_BLOCK:
      return parse_block(schema, f, reader, record, ok, error, count, size);
    default: {
      uint64_t bits = 0;
      if (!read_le(reader, schema_value_size(f->kind), &bits)) {
        fail(ok, error, schema, f->name, at, "the blob ends inside the %s value",
             schema_kind_name(f->kind));
        return 0;
      }
      schema_set_bits(f, record, bits);
      return 1;
    }
  }
}

// Fills every field that never appeared with its default.
int32_t apply_defaults(const RecordSchema* schema, uint32_t seen, void* record, int32_t* ok,
                       Arena* arena, ModelLoadError* error, uint32_t at) {
  for (uint32_t i = 0; i < schema->field_count; ++i) {
    const FieldSchema* f = &schema->fields[i];
    if (seen & (1u << i)) continue;
    if (f->required) {
      fail(ok, error, schema, f->name, at, "required field (id %u) missing", f->id);
      return 0;
    }
    switch (f->kind) {
      case FIELD_RECORD: {
        // An absent embedded record is exactly an empty one.
        ByteReader empty = reader_make(nullptr, 0);
        if (!parse_impl(f->record, &empty, schema_member(f, record), ok, arena, error)) {
          fail(ok, error, schema, f->name, at, "defaults rejected");
          return 0;
        }
        break;
      }
      case FIELD_NULLABLE:
      case FIELD_LIST:
      case FIELD_BLOCK:
        schema_set_pointer(f, record, nullptr);
        break;
      default:
        schema_set_bits(f, record, f->default_bits);
        break;
    }
  }
  return 1;
}

// Element count and bytes per element of a list or block, from the record's
// current values (a list's element size is that of its C++ record).
int32_t array_shape(const RecordSchema* schema, const FieldSchema* f, const void* record,
                    uint64_t* count, uint64_t* size) {
  if (!schema_element_count(f, schema, record, count)) return 0;
  if (f->kind == FIELD_LIST) {
    *size = f->record->struct_size;
    return 1;
  }
  uint64_t bytes = 0, padding = 0;
  if (!schema_block_bytes(f, schema, record, &bytes, &padding)) return 0;
  *size = f->element_size;
  if (f->size_id != 0) {
    int64_t v = 0;
    schema_get_int(schema_find_field(schema, f->size_id), record, &v);
    *size = static_cast<uint64_t>(v);
  }
  return 1;
}

// A count or element size given again after its list or block was read
// would describe an array other than the one referenced; refuse it.
int32_t check_array_sizes(const RecordSchema* schema, uint32_t seen, const void* record,
                          const uint64_t* counts, const uint64_t* sizes, int32_t* ok,
                          ModelLoadError* error, uint32_t at) {
  for (uint32_t i = 0; i < schema->field_count; ++i) {
    const FieldSchema* f = &schema->fields[i];
    if (!(seen & (1u << i))) continue;
    if (f->kind != FIELD_LIST && f->kind != FIELD_BLOCK) continue;
    uint64_t count = 0, size = 0;
    // With no elements the element size describes nothing and may change.
    if (!array_shape(schema, f, record, &count, &size) || count != counts[i] ||
        (count != 0 && size != sizes[i])) {
      fail(ok, error, schema, f->name, at,
           "its count or element size changed after the array was read");
      return 0;
    }
  }
  return 1;
}

void* parse_impl(const RecordSchema* schema, ByteReader* reader, void* dest, int32_t* ok,
                 Arena* arena, ModelLoadError* error) {
  const uint32_t start = reader->pos;
  if (schema->field_count > kMaxFields) {  // a table too large for the seen mask
    fail(ok, error, schema, "", start, "record description too large");
    return nullptr;
  }
  uint8_t field_count = 0;
  if (reader->pos < reader->size && !reader_read(1, reader, &field_count)) {
    fail(ok, error, schema, "field_count", start, "cannot read the field count");
    return nullptr;
  }
  uint32_t remaining = field_count;
  if (schema->header_items > 0) {
    // Header items count as fields; a count too small to cover them could
    // never be used up, so the record is refused at once.
    if (remaining < schema->header_items) {
      fail(ok, error, schema, "field_count", start,
           "field count %u is smaller than the %u header items", field_count,
           schema->header_items);
      return nullptr;
    }
    if (schema->header_items >= 2) {
      uint64_t magic = 0;
      const uint32_t at = reader->pos;
      if (!read_le(reader, 2, &magic)) {
        fail(ok, error, schema, "magic", at, "the blob ends inside the magic");
        return nullptr;
      }
      if (magic != schema->magic) {
        fail(ok, error, schema, "magic", at, "magic 0x%04X, expected 0x%04X",
             static_cast<unsigned>(magic), schema->magic);
        return nullptr;
      }
    }
    uint64_t version = 0;
    const uint32_t at = reader->pos;
    if (!read_le(reader, 2, &version)) {
      fail(ok, error, schema, "version_number", at, "the blob ends inside the version");
      return nullptr;
    }
    if (version != schema->version) {
      fail(ok, error, schema, "version_number", at, "version %u, expected %u",
           static_cast<unsigned>(version), schema->version);
      return nullptr;
    }
    remaining -= schema->header_items;
  }

  void* record = dest;
  if (!record) {
    record = arena_alloc(arena, 16, schema->struct_size, 1);
    if (!record) {
      fail(ok, error, schema, "", start, "out of memory");
      return nullptr;
    }
  }

  uint32_t seen = 0;
  uint64_t counts[kMaxFields] = {};
  uint64_t sizes[kMaxFields] = {};
  for (uint32_t n = 0; n < remaining; ++n) {
    const uint32_t at = reader->pos;
    uint8_t id = 0;
    if (!reader_read(1, reader, &id)) {
      fail(ok, error, schema, "", at, "the blob ends where field %u of %u should start",
           n + 1 + schema->header_items, field_count);
      return nullptr;
    }
    const FieldSchema* f = schema_find_field(schema, id);
    if (!f) {
      fail(ok, error, schema, "", at, "unknown field id %u", id);
      return nullptr;
    }
    const uint8_t needs[2] = {f->count_id, f->size_id};
    for (uint8_t need : needs) {
      if (need != 0 && !was_seen(schema, seen, need)) {
        fail(ok, error, schema, f->name, at, "comes before %s (id %u)",
             schema_find_field(schema, need)->name, need);
        return nullptr;
      }
    }
    const int32_t i = field_index(schema, f);
    if (!parse_value(schema, f, reader, record, ok, arena, error, &counts[i], &sizes[i]))
      return nullptr;
    seen |= 1u << i;
  }

  if (!apply_defaults(schema, seen, record, ok, arena, error, reader->pos)) return nullptr;
  if (!check_array_sizes(schema, seen, record, counts, sizes, ok, error, reader->pos))
    return nullptr;
  *ok = 1;
  return record;
}

}  // namespace

void* parse_record(const RecordSchema* schema, ByteReader* reader, void* dest, int32_t* ok,
                   Arena* arena, ModelLoadError* error) {
  if (error) memset(error, 0, sizeof *error);
  if (reader->data == nullptr && reader->size != 0) {
    fail(ok, error, schema, "", 0, "no data");
    return nullptr;
  }
  return parse_impl(schema, reader, dest, ok, arena, error);
}

ModelFile* parse_model_file(ByteReader* reader, ModelFile* dest, int32_t* ok, Arena* arena) {
  return static_cast<ModelFile*>(parse_record(schema_model_file(), reader, dest, ok, arena, nullptr));
}

ModelConfig* parse_model_config(ByteReader* reader, ModelConfig* dest, int32_t* ok, Arena* arena) {
  return static_cast<ModelConfig*>(
      parse_record(schema_model_config(), reader, dest, ok, arena, nullptr));
}

FrontEndParams* parse_front_end_params(ByteReader* reader, FrontEndParams* dest, int32_t* ok,
                                       Arena* arena) {
  return static_cast<FrontEndParams*>(
      parse_record(schema_front_end_params(), reader, dest, ok, arena, nullptr));
}

FilterbankParams* parse_filterbank_params(ByteReader* reader, FilterbankParams* dest, int32_t* ok,
                                          Arena* arena) {
  return static_cast<FilterbankParams*>(
      parse_record(schema_filterbank_params(), reader, dest, ok, arena, nullptr));
}

NoiseFloorParams* parse_noise_floor_params(ByteReader* reader, NoiseFloorParams* dest, int32_t* ok,
                                           Arena* arena) {
  return static_cast<NoiseFloorParams*>(
      parse_record(schema_noise_floor_params(), reader, dest, ok, arena, nullptr));
}

GainControlParams* parse_gain_control_params(ByteReader* reader, GainControlParams* dest,
                                             int32_t* ok, Arena* arena) {
  return static_cast<GainControlParams*>(
      parse_record(schema_gain_control_params(), reader, dest, ok, arena, nullptr));
}

NetworkRecord* parse_network_record(ByteReader* reader, NetworkRecord* dest, int32_t* ok,
                                    Arena* arena) {
  return static_cast<NetworkRecord*>(
      parse_record(schema_network_record(), reader, dest, ok, arena, nullptr));
}

LayerRecord* parse_layer_record(ByteReader* reader, LayerRecord* dest, int32_t* ok, Arena* arena) {
  return static_cast<LayerRecord*>(
      parse_record(schema_layer_record(), reader, dest, ok, arena, nullptr));
}

KernelRecord* parse_kernel_record(ByteReader* reader, KernelRecord* dest, int32_t* ok, Arena* arena) {
  return static_cast<KernelRecord*>(
      parse_record(schema_kernel_record(), reader, dest, ok, arena, nullptr));
}

KeywordRecord* parse_keyword_record(ByteReader* reader, KeywordRecord* dest, int32_t* ok,
                                    Arena* arena) {
  return static_cast<KeywordRecord*>(
      parse_record(schema_keyword_record(), reader, dest, ok, arena, nullptr));
}

KeywordEntryRecord* parse_keyword_entry(ByteReader* reader, KeywordEntryRecord* dest, int32_t* ok,
                                        Arena* arena) {
  return static_cast<KeywordEntryRecord*>(
      parse_record(schema_keyword_entry(), reader, dest, ok, arena, nullptr));
}

KeywordStepRecord* parse_keyword_step(ByteReader* reader, KeywordStepRecord* dest, int32_t* ok,
                                      Arena* arena) {
  return static_cast<KeywordStepRecord*>(
      parse_record(schema_keyword_step(), reader, dest, ok, arena, nullptr));
}

SpeakerCheckRecord* parse_speaker_check(ByteReader* reader, SpeakerCheckRecord* dest, int32_t* ok,
                                        Arena* arena) {
  return static_cast<SpeakerCheckRecord*>(
      parse_record(schema_speaker_check(), reader, dest, ok, arena, nullptr));
}
