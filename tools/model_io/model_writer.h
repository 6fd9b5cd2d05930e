// Writing model blobs: the inverse of the model parser.
//
// Two levels:
//  - BlobEmitter appends raw items of the tagged record encoding (field
//    counts, ids, little-endian values, aligned blocks, padding). Tests use it
//    to build blobs the canonical writer would never produce: fields shuffled
//    or repeated, missing, truncated, unknown ids.
//  - model_write / write_record encode whole records from the C++ records of
//    model/model_file.h, walking the same schema tables the parser walks.
//
// The canonical form written by write_record:
//  - fields in the schema table's order: ascending id, except that every
//    count and element-size field comes just before the array that needs it
//    (LayerRecord: 0xFE, 7, 1, 0xFD, 8, 2, 3 ... 15) and the top record ends
//    with its trailer length and trailer;
//  - every field is written, optional ones included, even when they hold
//    their default value (so the bytes never depend on what a default is);
//  - exceptions: an absent (null) nullable record is left out rather than
//    written as 0xFF, and so is a null optional block together with its
//    optional count when that count is 0 (a model without a trailer carries
//    neither 0xFE nor 0xFF);
//  - aligned blocks are preceded by zero bytes up to their alignment, counted
//    from the start of the blob, and followed by zero group padding;
//  - a block of 0 bytes is its id byte alone (no alignment padding).
//
// Everything here is host-side tooling: it allocates freely and reports
// errors as text.
#ifndef EARSHOT_TOOLS_MODEL_IO_MODEL_WRITER_H
#define EARSHOT_TOOLS_MODEL_IO_MODEL_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "model/checksum.h"
#include "model/model_file.h"
#include "model/record_schema.h"

// Appends encoded items to a growing blob. Offsets and alignment are counted
// from the first byte the emitter holds, which is the start of the blob.
// Every method returns the emitter, so items chain:
//   e.u8(3).u16(0x7373).u16(6).field(1) ...
class BlobEmitter {
 public:
  BlobEmitter& u8(uint8_t v);
  BlobEmitter& u16(uint16_t v);
  BlobEmitter& i16(int16_t v);
  BlobEmitter& u32(uint32_t v);
  BlobEmitter& i32(int32_t v);
  BlobEmitter& f32(float v);
  BlobEmitter& pair(uint32_t first, uint32_t second);
  // Little-endian integer of `width` bytes (1 to 8): the low bytes of v.
  BlobEmitter& uint_le(uint64_t v, uint32_t width);
  // A field id byte; the value follows with the next call.
  BlobEmitter& field(uint8_t id) { return u8(id); }
  BlobEmitter& raw(const void* data, size_t n);
  BlobEmitter& zeros(size_t n);
  // Zero bytes up to the next multiple of `alignment` (no-op when 0 or 1).
  BlobEmitter& align(size_t alignment);
  // An aligned block as the parser reads it: nothing for n = 0, otherwise
  // alignment padding, then the n bytes, then `padding` zero bytes.
  BlobEmitter& block(size_t alignment, const void* data, size_t n, size_t padding = 0);
  // Group padding after an array of `count` elements of `element_size` bytes,
  // up to a whole number of groups of 8 elements.
  BlobEmitter& group_padding(uint64_t count, uint32_t element_size);
  // Checksum text of everything emitted so far (md5, base64url, zero byte):
  // the blob's last 23 bytes when called last.
  BlobEmitter& checksum_text();
  // Overwrites one byte already emitted (e.g. a field count known later).
  BlobEmitter& patch_u8(size_t offset, uint8_t v);

  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// The 23 bytes of checksum text for a blob whose hashed part is data[0, n).
void checksum_text_of(const uint8_t* data, size_t n, uint8_t text[MODEL_CHECKSUM_TEXT_SIZE]);

struct ModelWriteOptions {
  // Close the blob with a checksum trailer: the record's own trailer bytes
  // (trailer_length of them, may be 0) become the trailer's free content, and
  // the checksum text follows them as the blob's last 23 bytes.
  bool checksum = false;
};

// Encodes a whole model. Without the checksum option the record's trailer is
// written as it is, so a parsed checksummed blob is written back unchanged.
// Returns false with a message naming the record and field on data that
// cannot be encoded (negative counts, a null array of nonzero size, a value
// that does not fit its encoding, a trailer longer than 65535 bytes).
bool model_write(const ModelFile& file, const ModelWriteOptions& options,
                 std::vector<uint8_t>* out, std::string* error);

// Convenience for tests and tools that know their input is valid: the blob,
// or an empty vector when model_write fails.
std::vector<uint8_t> model_write(const ModelFile& file, const ModelWriteOptions& options = {});

// Encodes one record of `schema` from its C++ record into the emitter in the
// canonical form (field count, header, fields). Lets tests embed canonical
// sub-records in hand-built blobs. Returns false with a message on failure.
bool write_record(BlobEmitter& emitter, const RecordSchema* schema, const void* record,
                  std::string* error);

// Owner of the records and byte arrays behind a ModelFile that was built in
// memory (from JSON, or by a test). Everything it hands out stays at the same
// address, zero-filled, for the store's lifetime.
class RecordStore {
 public:
  // `count` zeroed records of a plain record type.
  template <typename T>
  T* make(size_t count = 1) {
    return static_cast<T*>(zeroed(sizeof(T) * (count == 0 ? 1 : count)));
  }
  // `size` zeroed bytes, 16-byte aligned.
  void* zeroed(size_t size);
  // A stable copy of the bytes (null for an empty vector).
  const uint8_t* keep(const std::vector<uint8_t>& bytes);

 private:
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::vector<std::unique_ptr<Block[]>> blocks_;
};

#endif
