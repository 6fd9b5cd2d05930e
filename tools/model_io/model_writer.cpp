/*
 * Encodes C++ model records into the tagged blob form. BlobEmitter appends little-endian items to
 * one growing byte vector. emit_record walks a RecordSchema's field table, chooses which fields to
 * write, writes the field count and header, then hands each field to emit_value, which recurses
 * into sub-records and lists. WriteContext carries the dotted path for messages, keeps the first
 * error, and holds the checksum flag under which the top record's trailer and its length are
 * written by emit_checksum_trailer. RecordStore hands out zero-filled, 16-byte-aligned memory that
 * stays put for the store's lifetime.
 */
#include "tools/model_io/model_writer.h"

#include <string.h>


// --- BlobEmitter -------------------------------------------------------------

BlobEmitter& BlobEmitter::uint_le(uint64_t v, uint32_t width) {
  // Widths above 8 stop at 8, and width 0 appends nothing; uint_le(0x1234, 2) appends 0x34 then
  // 0x12.
  for (uint32_t i = 0; i < width && i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

BlobEmitter& BlobEmitter::u8(uint8_t v) { return uint_le(v, 1); }
BlobEmitter& BlobEmitter::u16(uint16_t v) { return uint_le(v, 2); }
// Casting to the unsigned type of the same width writes the two's-complement bytes, so i16(-1)
// appends FF FF.
BlobEmitter& BlobEmitter::i16(int16_t v) { return uint_le(static_cast<uint16_t>(v), 2); }
BlobEmitter& BlobEmitter::u32(uint32_t v) { return uint_le(v, 4); }
BlobEmitter& BlobEmitter::i32(int32_t v) { return uint_le(static_cast<uint32_t>(v), 4); }

BlobEmitter& BlobEmitter::f32(float v) {
  // Copying the bits out keeps the float's exact pattern, NaN payloads included.
  uint32_t bits;
  memcpy(&bits, &v, 4);
  return uint_le(bits, 4);
}

BlobEmitter& BlobEmitter::pair(uint32_t first, uint32_t second) { return u32(first).u32(second); }

BlobEmitter& BlobEmitter::raw(const void* data, size_t n) {
  if (n == 0) return *this;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
  return *this;
}

BlobEmitter& BlobEmitter::zeros(size_t n) {
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

BlobEmitter& BlobEmitter::align(size_t alignment) {
  // Counted from the blob's start: at size 13 with alignment 8, (8 - 5) % 8 = 3 zero bytes; at
  // size 16 the outer % 8 turns 8 into 0.
  if (alignment > 1) zeros((alignment - bytes_.size() % alignment) % alignment);
  return *this;
}

BlobEmitter& BlobEmitter::block(size_t alignment, const void* data, size_t n, size_t padding) {
  // The parser consumes nothing for an empty block, alignment included.
  if (n == 0) return *this;
  return align(alignment).raw(data, n).zeros(padding);
}

BlobEmitter& BlobEmitter::group_padding(uint64_t count, uint32_t element_size) {
  // For 13 elements of 4 bytes: (8 - 5) % 8 = 3 missing elements, so 12 zero bytes; a multiple of
  // 8 adds none.
  return zeros(static_cast<size_t>((8 - count % 8) % 8 * element_size));
}

BlobEmitter& BlobEmitter::checksum_text() {
  uint8_t text[MODEL_CHECKSUM_TEXT_SIZE];
  // Hashes every byte emitted so far, so any byte appended afterwards is outside the checksum.
  checksum_text_of(bytes_.data(), bytes_.size(), text);
  return raw(text, sizeof text);
}

BlobEmitter& BlobEmitter::patch_u8(size_t offset, uint8_t v) {
  // An offset past the end leaves the blob unchanged.
  if (offset < bytes_.size()) bytes_[offset] = v;
  return *this;
}

void checksum_text_of(const uint8_t* data, size_t n, uint8_t text[MODEL_CHECKSUM_TEXT_SIZE]) {
  uint8_t digest[16];
  md5_digest(data, n, digest);
  char chars[MODEL_CHECKSUM_TEXT_SIZE];
  // 16 bytes always give 22 characters and the zero byte.
  base64url_encode(digest, 16, chars, MODEL_CHECKSUM_TEXT_SIZE);
  memcpy(text, chars, MODEL_CHECKSUM_TEXT_SIZE);
}

// --- record writer -------------------------------------------------------------

namespace {

struct WriteContext {
  std::string path;    // e.g. "ModelFile.network.layers[0]", for messages
  std::string error;
  bool checksum = false;
};

bool fail(WriteContext& ctx, const FieldSchema* field, const std::string& what) {
  // Only the first failure is recorded; the false returns that unwind through callers leave it
  // intact.
  if (ctx.error.empty()) ctx.error = ctx.path + (field ? std::string(".") + field->name : "") + ": " + what;
  return false;
}

// The count field of a block or list, when it is itself optional (the
// trailer length): left out together with its absent block when it is 0.
bool is_optional_count_of_absent_block(const RecordSchema* s, const FieldSchema* f,
                                       const void* record) {
  if (f->required) return false;
  // Finds the optional block counted by f: a present block keeps its count; an absent one drops it
  // only when it is 0, so a nonzero count beside a null block is still written.
  for (uint32_t i = 0; i < s->field_count; ++i) {
    const FieldSchema& b = s->fields[i];
    if (b.kind != FIELD_BLOCK || b.count_id != f->id || b.required) continue;
    if (schema_get_pointer(&b, record) != nullptr) return false;
    return schema_get_bits(f, record) == 0;
  }
  return false;
}

// The top record's trailer and its length, which the checksum option rewrites.
const FieldSchema* trailer_field(const RecordSchema* s) {
  // Only the top record has the trailer, as id 0xFF; every other schema gets null.
  return s == schema_model_file() ? schema_find_field(s, 0xFF) : nullptr;
}

bool emit_record(BlobEmitter& e, const RecordSchema* s, const void* record, WriteContext& ctx);

bool emit_value(BlobEmitter& e, const RecordSchema* s, const FieldSchema* f, const void* record,
                WriteContext& ctx) {
  switch (f->kind) {
    case FIELD_RECORD: {
      // The path is restored afterwards so messages about sibling fields name the right parent.
      std::string saved = ctx.path;
      ctx.path += std::string(".") + f->name;
      bool ok = emit_record(e, f->record, schema_member(f, record), ctx);
      ctx.path = saved;
      return ok;
    }
    case FIELD_NULLABLE: {
      std::string saved = ctx.path;
      ctx.path += std::string(".") + f->name;
      size_t start = e.size();
      bool ok = emit_record(e, f->record, schema_get_pointer(f, record), ctx);
      ctx.path = saved;
      // The sub-record's first byte is its field count, and 0xFF is the absent marker, so a
      // present record counting 255 fields is refused.
      if (ok && e.bytes()[start] == 0xFF)
        return fail(ctx, f, "a present record with 255 fields cannot be told from an absent one");
      return ok;
    }
    case FIELD_LIST: {
      uint64_t count = 0;
      if (!schema_element_count(f, s, record, &count)) return fail(ctx, f, "its count is negative");
      const uint8_t* items = static_cast<const uint8_t*>(schema_get_pointer(f, record));
      if (count > 0 && !items) return fail(ctx, f, "count is " + std::to_string(count) + " but the list is null");
      std::string saved = ctx.path;
      for (uint64_t i = 0; i < count; ++i) {
        ctx.path = saved + "." + f->name + "[" + std::to_string(i) + "]";
        // Elements sit struct_size bytes apart in the C++ array.
        if (!emit_record(e, f->record, items + i * f->record->struct_size, ctx)) return false;
      }
      ctx.path = saved;
      return true;
    }
    case FIELD_BLOCK: {
      uint64_t bytes = 0, padding = 0;
      if (!schema_block_bytes(f, s, record, &bytes, &padding))
        return fail(ctx, f, "its count or element size is negative");
      // Data plus padding must fit a 32-bit size.
      if (bytes + padding > UINT32_MAX) return fail(ctx, f, "the array does not fit in a blob");
      const void* data = schema_get_pointer(f, record);
      if (bytes > 0 && !data)
        return fail(ctx, f, std::to_string(bytes) + " bytes are declared but the array is null");
      // A block of 0 bytes adds nothing after the id byte the caller already wrote.
      e.block(f->alignment, data, static_cast<size_t>(bytes), static_cast<size_t>(padding));
      return true;
    }
    case FIELD_WIDE_U8: {
      uint64_t v = schema_get_bits(f, record);
      // The C++ member may be wider than the one byte the encoding allows.
      if (v > 0xFF) return fail(ctx, f, "value " + std::to_string(v) + " does not fit in one byte");
      e.u8(static_cast<uint8_t>(v));
      return true;
    }
    default:
      e.uint_le(schema_get_bits(f, record), schema_value_size(f->kind));
      return true;
  }
}

// The checksummed trailer: the record's trailer bytes as free content, then
// the checksum text of everything before it. Only valid as the blob's last
// item, which the top record's field order guarantees.
bool emit_checksum_trailer(BlobEmitter& e, const FieldSchema* trailer, const ModelFile* file,
                           WriteContext& ctx) {
  uint32_t free_length = file->trailer_length;
  if (free_length > 0 && !file->trailer)
    return fail(ctx, trailer, "trailer_length is set but the trailer is null");
  // The checksum covers every earlier byte, including this field's id, alignment zeros and free
  // bytes.
  e.field(trailer->id).align(trailer->alignment).raw(file->trailer, free_length).checksum_text();
  return true;
}

bool emit_record(BlobEmitter& e, const RecordSchema* s, const void* record, WriteContext& ctx) {
  // Without the checksum option, or below the top record, the trailer and its length are ordinary
  // fields handled by emit_value.
  const FieldSchema* trailer = ctx.checksum ? trailer_field(s) : nullptr;
  const FieldSchema* trailer_count = trailer ? schema_find_field(s, trailer->count_id) : nullptr;

  std::vector<const FieldSchema*> fields;
  for (uint32_t i = 0; i < s->field_count; ++i) {
    const FieldSchema* f = &s->fields[i];
    // Under the checksum option these two are always written, even for a null trailer of length 0,
    // so the blob always ends in checksum text.
    if (f != trailer && f != trailer_count) {
      if (f->kind == FIELD_NULLABLE && !schema_get_pointer(f, record)) continue;
      if (f->kind == FIELD_BLOCK && !f->required && !schema_get_pointer(f, record)) continue;
      if (is_optional_count_of_absent_block(s, f, record)) continue;
    }
    fields.push_back(f);
  }
  // The count includes the header items: two header items plus 5 fields writes 7.
  size_t count = s->header_items + fields.size();
  if (count > 0xFF) return fail(ctx, nullptr, "too many fields for one record");

  e.u8(static_cast<uint8_t>(count));
  // Two header items mean magic then version; one means version alone.
  if (s->header_items == 2) e.u16(s->magic);
  if (s->header_items >= 1) e.u16(s->version);

  for (const FieldSchema* f : fields) {
    // The cast is only used when f is the trailer or its count, which exist only on the top
    // record.
    const ModelFile* file = static_cast<const ModelFile*>(record);
    if (f == trailer_count) {
      // The length covers free bytes plus checksum text: 100 free bytes store 123; past 65535 the
      // u16 cannot hold it.
      uint32_t total = static_cast<uint32_t>(file->trailer_length) + MODEL_CHECKSUM_TEXT_SIZE;
      if (total > 0xFFFF) return fail(ctx, f, "trailer is too long to add a checksum");
      e.field(f->id).u16(static_cast<uint16_t>(total));
    } else if (f == trailer) {
      if (!emit_checksum_trailer(e, f, file, ctx)) return false;
    } else {
      e.field(f->id);
      if (!emit_value(e, s, f, record, ctx)) return false;
    }
  }
  return true;
}

}  // namespace

bool write_record(BlobEmitter& emitter, const RecordSchema* schema, const void* record,
                  std::string* error) {
  WriteContext ctx;
  ctx.path = schema->name;
  if (!record) {
    if (error) *error = ctx.path + ": record is null";
    return false;
  }
  // On failure the emitter may keep the bytes written before the error.
  if (emit_record(emitter, schema, record, ctx)) return true;
  if (error) *error = ctx.error;
  return false;
}

bool model_write(const ModelFile& file, const ModelWriteOptions& options,
                 std::vector<uint8_t>* out, std::string* error) {
  BlobEmitter e;
  WriteContext ctx;
  ctx.path = schema_model_file()->name;
  ctx.checksum = options.checksum;
  // The emitter is dropped on failure, so *out is left as it was.
  if (!emit_record(e, schema_model_file(), &file, ctx)) {
    if (error) *error = ctx.error;
    return false;
  }
  *out = e.take();
  return true;
}

std::vector<uint8_t> model_write(const ModelFile& file, const ModelWriteOptions& options) {
  std::vector<uint8_t> out;
  // The error text is discarded; an empty vector is the only sign of failure.
  if (!model_write(file, options, &out, nullptr)) out.clear();
  return out;
}

// --- RecordStore -------------------------------------------------------------------

void* RecordStore::zeroed(size_t size) {
  // Rounds up to whole 16-byte blocks: 20 bytes take 2 blocks; 0 still takes 1, so the pointer is
  // never null. The () zero-fills them.
  size_t blocks = (size + sizeof(Block) - 1) / sizeof(Block);
  blocks_.emplace_back(new Block[blocks == 0 ? 1 : blocks]());
  return blocks_.back().get();
}

const uint8_t* RecordStore::keep(const std::vector<uint8_t>& bytes) {
  // Empty gives null, matching an array whose count is 0.
  if (bytes.empty()) return nullptr;
  uint8_t* p = static_cast<uint8_t*>(zeroed(bytes.size()));
  memcpy(p, bytes.data(), bytes.size());
  return p;
}
