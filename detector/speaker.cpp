#include "detector/speaker.h"

#include <string.h>

#include "dsp/features.h"

namespace {

enum : uint32_t { POOL_MEAN = 0, POOL_MAX = 1 };

// Largest embedding length whose padded length still fits an int32.
constexpr int32_t kMaxDimension = INT32_MAX - 7;

// Embedding length rounded up to a multiple of 8: every loop and buffer uses
// it so that the padding elements exist and stay 0. Non-positive lengths give 0.
int32_t padded_length(int32_t dimension) {
  if (dimension <= 0) return 0;
  if (dimension > kMaxDimension) dimension = kMaxDimension;
  return static_cast<int32_t>((static_cast<uint32_t>(dimension) + 7u) & ~7u);
}

// Elements an accumulator and a slot can both be indexed with. They agree for
// slots built from the accumulator; a slot loaded from foreign bytes may not.
int32_t shared_length(const SpeakerModel* m, const SpeakerAccumulator* acc) {
  if (!m->centroid) return 0;
  int32_t a = padded_length(m->dimension);
  int32_t b = padded_length(acc->dimension);
  return a < b ? a : b;
}

}  // namespace

SpeakerAccumulator* speaker_accumulator_create(int32_t dimension, int32_t slot_count, Arena* arena) {
  if (!arena || dimension < 0 || dimension > kMaxDimension || slot_count < 0) return nullptr;
  SpeakerAccumulator* acc =
      static_cast<SpeakerAccumulator*>(arena_alloc(arena, 16, sizeof(SpeakerAccumulator), 1));
  if (!acc) return nullptr;
  acc->slot_count = slot_count;
  acc->dimension = dimension;
  const uint32_t d = static_cast<uint32_t>(dimension);
  if (!arena_alloc_array_of(0, d, 8, 16, &acc->frame_sums, arena)) return nullptr;
  if (!arena_alloc_array_of(0, d, 8, 16, &acc->pooled, arena)) return nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(slot_count), 1, 16, &acc->similarities, arena))
    return nullptr;
  speaker_accumulator_reset(acc);
  return acc;
}

void speaker_accumulator_reset(SpeakerAccumulator* acc) {
  if (!acc) return;
  const size_t d8 = static_cast<size_t>(padded_length(acc->dimension));
  if (acc->frame_sums) memset(acc->frame_sums, 0, d8 * sizeof(int16_t));
  if (acc->pooled) memset(acc->pooled, 0, d8);
  acc->frames = 0;
  if (acc->similarities) memset(acc->similarities, 0, static_cast<size_t>(acc->slot_count) * sizeof(float));
}

SpeakerModel* speaker_model_create(const SpeakerCheck* check, const SpeakerAccumulator* acc, Arena* arena) {
  if (!check || !acc || !arena) return nullptr;
  SpeakerModel* m = static_cast<SpeakerModel*>(arena_alloc(arena, 16, sizeof(SpeakerModel), 1));
  if (!m) return nullptr;
  m->speaker_id[0] = check->speaker_params[0];
  m->speaker_id[1] = check->speaker_params[1];
  m->pooling = static_cast<int32_t>(check->speaker_flag);
  m->dimension = acc->dimension;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(acc->dimension), 8, 8, &m->centroid, arena))
    return nullptr;
  speaker_model_reset(m);
  return m;
}

void speaker_model_reset(SpeakerModel* m) {
  if (!m) return;
  m->norm = 1;
  m->utterances = 0;
  if (m->centroid) memset(m->centroid, 0, static_cast<size_t>(padded_length(m->dimension)));
}

void speaker_accumulate(const int8_t* embedding, const SpeakerCheck* check, SpeakerAccumulator* acc) {
  const int32_t d8 = padded_length(acc->dimension);
  if (check->speaker_flag == POOL_MEAN) {
    // 16-bit running sums wrap; the narrowing store does the wrap.
    for (int32_t i = 0; i < d8; ++i)
      acc->frame_sums[i] = static_cast<int16_t>(acc->frame_sums[i] + embedding[i]);
  } else if (check->speaker_flag == POOL_MAX) {
    // Starts from the zeros of the last reset: negative activations count as 0.
    for (int32_t i = 0; i < d8; ++i)
      if (embedding[i] > acc->frame_sums[i]) acc->frame_sums[i] = embedding[i];
  }
  // The count saturates rather than wrapping to 0, which would make the next
  // mean pooling divide by zero. Max pooling keeps following the frames.
  if (acc->frames < UINT16_MAX) acc->frames = static_cast<uint16_t>(acc->frames + 1);
}

int8_t* speaker_pool(const SpeakerCheck* check, SpeakerAccumulator* acc) {
  const int32_t d8 = padded_length(acc->dimension);
  if (check->speaker_flag == POOL_MEAN) {
    // With no frames the sums are still the zeros of the reset: divide by 1.
    const int32_t frames = acc->frames ? acc->frames : 1;
    for (int32_t i = 0; i < d8; ++i)
      acc->pooled[i] = static_cast<int8_t>(acc->frame_sums[i] / frames);
  } else if (check->speaker_flag == POOL_MAX) {
    for (int32_t i = 0; i < d8; ++i) acc->pooled[i] = static_cast<int8_t>(acc->frame_sums[i]);
  }
  return acc->pooled;
}

void speaker_enroll(const SpeakerCheck* check, SpeakerAccumulator* acc, SpeakerModel* m) {
  if (acc->frames == 0) return;
  const int8_t* p = speaker_pool(check, acc);
  const int32_t count = shared_length(m, acc);
  int32_t n = m->utterances;
  // A negative count can only come from foreign bytes: start the slot over.
  if (n < 0) n = 0;
  if (n == 0) {
    int32_t copy = acc->dimension < m->dimension ? acc->dimension : m->dimension;
    if (copy > count) copy = count;
    if (copy > 0) memcpy(m->centroid, p, static_cast<size_t>(copy));
    m->utterances = 1;
  } else {
    // Running mean in 32-bit two's complement (done unsigned to stay defined).
    // The divisor n + 1 stays positive: the count is held below INT32_MAX.
    if (n == INT32_MAX) n = INT32_MAX - 1;
    const int32_t divisor = n + 1;
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t wide = static_cast<uint32_t>(static_cast<int32_t>(m->centroid[i])) * static_cast<uint32_t>(n) +
                            static_cast<uint32_t>(static_cast<int32_t>(p[i]));
      m->centroid[i] = static_cast<int8_t>(static_cast<int32_t>(wide) / divisor);
    }
    m->utterances = divisor;
  }
  uint32_t energy = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t c = m->centroid[i];
    energy += static_cast<uint32_t>(c * c);
  }
  m->norm = static_cast<uint16_t>(isqrt_round32(energy));
}

int32_t speaker_identify(const SpeakerCheck* check, SpeakerModel** slots, SpeakerAccumulator* acc,
                         int32_t* best_slot, float** scores) {
  *best_slot = -1;
  *scores = nullptr;
  if (acc->frames == 0 || acc->slot_count <= 0 || !slots) return 0;
  *scores = acc->similarities;
  const int8_t* p = speaker_pool(check, acc);
  uint16_t best = 0;
  for (int32_t s = 0; s < acc->slot_count; ++s) {
    const SpeakerModel* m = slots[s];
    if (!m || m->utterances == 0) {
      acc->similarities[s] = 0.0f;
      continue;
    }
    const int32_t count = shared_length(m, acc);
    // 32-bit sums, wrapping as two's complement without signed overflow.
    uint32_t dot = 0;
    uint32_t q = 0;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t pi = p[i];
      dot += static_cast<uint32_t>(static_cast<int32_t>(m->centroid[i]) * pi);
      q += static_cast<uint32_t>(pi * pi);
    }
    const uint32_t den = static_cast<uint32_t>(static_cast<uint16_t>(isqrt_round32(q))) * m->norm;
    // A negative dot product divides as a large unsigned value.
    const uint16_t sim = den == 0 ? 0 : static_cast<uint16_t>((dot * 256u) / den);
    if (sim >= best) {
      best = sim;
      *best_slot = s;
    }
    acc->similarities[s] = static_cast<float>(sim) * 0.00390625f;
  }
  return static_cast<uint16_t>(check->threshold_q8) <= best ? 1 : 0;
}

uint8_t* writer_reserve(ByteWriter* w, uint32_t n, uint32_t alignment, int32_t zero) {
  // A writer without a buffer has no address to hand out.
  if (!w->data || w->pos > w->size) return nullptr;
  uint32_t pad = 0;
  if (alignment > 1) pad = (alignment - w->pos % alignment) % alignment;
  if (static_cast<uint64_t>(w->size - w->pos) < static_cast<uint64_t>(n) + pad) return nullptr;
  uint8_t* at = w->data + w->pos;
  if (pad) memset(at, 0, pad);
  at += pad;
  if (zero && n) memset(at, 0, n);
  w->pos += pad + n;
  return at;
}

bool writer_write(ByteWriter* w, const void* source, uint32_t n, uint32_t alignment) {
  if (n == 0) return true;
  uint8_t* at = writer_reserve(w, n, alignment, 0);
  if (!at) return false;
  memcpy(at, source, n);
  return true;
}

namespace {

bool write_u8(ByteWriter* w, uint8_t v) { return writer_write(w, &v, 1, 1); }

bool write_le(ByteWriter* w, uint64_t v, uint32_t bytes) {
  uint8_t b[8];
  for (uint32_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return writer_write(w, b, bytes, 1);
}

uint64_t decode_le(const uint8_t* b, uint32_t bytes) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

bool read_le(ByteReader* r, uint32_t bytes, uint64_t* out) {
  uint8_t b[8];
  if (!reader_read(bytes, r, b)) return false;
  *out = decode_le(b, bytes);
  return true;
}

}  // namespace

bool speaker_model_write(const SpeakerModel* m, ByteWriter* w) {
  if (!write_u8(w, 7)) return false;
  if (!m) return true;
  if (!write_le(w, 0, 2)) return false;
  if (!write_u8(w, 1) || !write_le(w, m->speaker_id[0], 4) || !write_le(w, m->speaker_id[1], 4))
    return false;
  if (!write_u8(w, 2) || !write_le(w, m->norm, 2)) return false;
  if (!write_u8(w, 3) || !write_le(w, static_cast<uint32_t>(m->utterances), 4)) return false;
  if (!write_u8(w, 4) || !write_le(w, static_cast<uint32_t>(m->dimension), 4)) return false;
  if (!write_u8(w, 5)) return false;
  if (m->dimension > 0) {
    if (!m->centroid) return false;
    const uint32_t d = static_cast<uint32_t>(m->dimension);
    if (!writer_write(w, m->centroid, d, 8)) return false;
    if (!writer_reserve(w, (0u - d) & 7u, 1, 1)) return false;
  }
  if (!write_u8(w, 6)) return false;
  if (static_cast<uint32_t>(m->pooling) > 0xFFu) return false;
  return write_u8(w, static_cast<uint8_t>(m->pooling));
}

SpeakerModel* speaker_model_read(ByteReader* r, SpeakerModel* dest, int32_t* ok, Arena* arena) {
  *ok = 0;
  uint8_t field_count = 0;
  if (r->pos < r->size) reader_read(1, r, &field_count);
  uint64_t header = 0;
  if (!read_le(r, 2, &header) || header != 0) return nullptr;
  if (field_count == 0) return nullptr;
  SpeakerModel* m = dest;
  if (!m) {
    m = static_cast<SpeakerModel*>(arena_alloc(arena, 16, sizeof(SpeakerModel), 1));
    if (!m) return nullptr;
  }

  bool seen[7] = {false, false, false, false, false, false, false};
  // Length of the centroid block actually consumed: a later dimension field
  // must not claim more bytes than the block holds.
  uint32_t block_dimension = 0;
  for (uint32_t f = 1; f < field_count; ++f) {
    uint8_t id = 0;
    if (!reader_read(1, r, &id)) return nullptr;
    uint64_t v = 0;
    switch (id) {
      case 1: {
        uint8_t b[8];
        if (!reader_read(8, r, b)) return nullptr;
        m->speaker_id[0] = static_cast<uint32_t>(decode_le(b, 4));
        m->speaker_id[1] = static_cast<uint32_t>(decode_le(b + 4, 4));
        break;
      }
      case 2:
        if (!read_le(r, 2, &v)) return nullptr;
        m->norm = static_cast<uint16_t>(v);
        break;
      case 3:
        if (!read_le(r, 4, &v)) return nullptr;
        m->utterances = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      case 4:
        if (!read_le(r, 4, &v)) return nullptr;
        // Lengths beyond the int32 range cannot be indexed by the slot code.
        if (v > static_cast<uint64_t>(kMaxDimension)) return nullptr;
        m->dimension = static_cast<int32_t>(v);
        break;
      case 5: {
        if (!seen[4]) return nullptr;
        const uint32_t d = static_cast<uint32_t>(m->dimension);
        block_dimension = d;
        if (d == 0) {
          m->centroid = nullptr;
          break;
        }
        const uint64_t start = (static_cast<uint64_t>(r->pos) + 7u) & ~static_cast<uint64_t>(7u);
        const uint64_t end = start + d + ((0u - d) & 7u);  // block and its padding
        if (end > r->size) return nullptr;
        // The slot points into the caller's bytes; nothing is copied here.
        m->centroid = reinterpret_cast<int8_t*>(const_cast<uint8_t*>(r->data + start));
        r->pos = static_cast<uint32_t>(end);
        break;
      }
      case 6: {
        uint8_t b = 0;
        if (!reader_read(1, r, &b)) return nullptr;
        m->pooling = b;
        break;
      }
      default:
        return nullptr;
    }
    seen[id] = true;
  }
  for (int id = 1; id <= 5; ++id)
    if (!seen[id]) return nullptr;
  if (static_cast<uint32_t>(m->dimension) != block_dimension) return nullptr;
  if (!seen[6]) m->pooling = 0;
  *ok = 1;
  return m;
}

uint32_t speaker_model_byte_size(int32_t dimension) {
  if (dimension <= 0) return 28;
  return 34u + ((static_cast<uint32_t>(dimension) + 7u) & ~7u);
}
