/*
 * Tests for the speaker stage. An accumulator gathers int8 embedding frames and pools them by mean
 * or max. Enrolment folds a pooled embedding into a per-slot centroid with a running mean.
 * Identification scores every slot against the pooled embedding in Q8 and checks the result
 * against a threshold. A model record is written as a tagged byte image through ByteWriter and
 * read back through ByteReader, and the reader's handling of field order, defaults, malformed
 * images and truncation is checked. Each test builds its records in the fixture's arena, and
 * frames must be accumulated before pooling, enrolling or identifying gives a result.
 */
#include "detector/speaker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// The two params come back as speaker_id once speaker_model_create copies them. threshold_q8 is on
// the same scale as the similarities, where 256 reads back as 1.0. speaker_flag selects the
// pooling mode: 0 is mean, 1 is max, and any other value collects nothing, as MeanAndMaxPooling
// shows.
SpeakerCheck make_check(uint32_t pooling, int16_t threshold_q8 = 200) {
  SpeakerCheck c{};
  c.speaker_params[0] = 0x11223344u;
  c.speaker_params[1] = 0x55667788u;
  c.threshold_q8 = threshold_q8;
  c.speaker_flag = pooling;
  return c;
}

// One arena per test: SetUp initialises it and TearDown releases it, so every accumulator and
// model made through it lives for a single test only.
class SpeakerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(arena_init(&arena_), 1); }
  void TearDown() override { arena_release(&arena_); }

  SpeakerAccumulator* accumulator(int32_t d, int32_t slots) {
    return speaker_accumulator_create(d, slots, &arena_);
  }
  // One frame; the vector is padded to the accumulator's rounded length.
  void frame(SpeakerAccumulator* acc, const SpeakerCheck& check, std::vector<int8_t> values) {
    // Rounds the dimension up to a multiple of 8: 60 becomes 64 and 16 stays 16. A short vector
    // such as {3, -4} against dimension 16 becomes 16 values with 14 zeros, so the remaining
    // dimensions count as 0.
    values.resize((static_cast<size_t>(acc->dimension) + 7) / 8 * 8, 0);
    speaker_accumulate(values.data(), &check, acc);
  }

  Arena arena_;
};

TEST_F(SpeakerTest, CreateAndResetRecords) {
  SpeakerCheck check = make_check(1);
  SpeakerAccumulator* acc = accumulator(60, 2);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->dimension, 60);
  EXPECT_EQ(acc->slot_count, 2);
  EXPECT_EQ(acc->frames, 0);
  ASSERT_NE(acc->similarities, nullptr);
  // The model takes its dimension from the accumulator and starts empty: norm 1 and no utterances.
  // The checks below run to 64 because a 60-wide centroid is stored in 64 bytes at an 8-aligned
  // address.
  SpeakerModel* m = speaker_model_create(&check, acc, &arena_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->speaker_id[0], 0x11223344u);
  EXPECT_EQ(m->speaker_id[1], 0x55667788u);
  EXPECT_EQ(m->pooling, 1);
  EXPECT_EQ(m->dimension, 60);
  EXPECT_EQ(m->norm, 1);
  EXPECT_EQ(m->utterances, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->centroid) % 8, 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(m->centroid[i], 0);

  frame(acc, check, std::vector<int8_t>(60, 5));
  speaker_pool(&check, acc);
  // Reset after a pool must clear both the running sums and the pooled output, over the padded 64
  // entries as well.
  speaker_accumulator_reset(acc);
  EXPECT_EQ(acc->frames, 0);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(acc->frame_sums[i], 0);
    EXPECT_EQ(acc->pooled[i], 0);
  }

  // A zero-sized accumulator is still created, but without arrays; a negative dimension or slot
  // count gives null.
  SpeakerAccumulator* none = accumulator(0, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->similarities, nullptr);
  EXPECT_EQ(none->frame_sums, nullptr);
  EXPECT_EQ(accumulator(-1, 1), nullptr);
  EXPECT_EQ(accumulator(8, -1), nullptr);
}

TEST_F(SpeakerTest, MeanAndMaxPooling) {
  SpeakerAccumulator* acc = accumulator(16, 1);
  ASSERT_NE(acc, nullptr);
  SpeakerCheck mean = make_check(0);
  // With mean pooling, frame_sums hold plain sums and speaker_pool divides them by the frame
  // count.
  frame(acc, mean, {-3, 10, 127});
  frame(acc, mean, {-4, 11, 127});
  EXPECT_EQ(acc->frames, 2);
  int8_t* p = speaker_pool(&mean, acc);
  EXPECT_EQ(p, acc->pooled);
  EXPECT_EQ(p[0], -3);  // -7 / 2 truncates toward zero
  EXPECT_EQ(p[1], 10);
  EXPECT_EQ(p[2], 127);

  // 300 frames of 127 wrap the 16-bit sum: 38100 - 65536 = -27436; / 300 = -91.
  speaker_accumulator_reset(acc);
  // The 16-bit sum wraps: 300 * 127 = 38100 exceeds 32767, so the sum reads -27436.
  for (int i = 0; i < 300; ++i) frame(acc, mean, {127});
  EXPECT_EQ(acc->frame_sums[0], -27436);
  EXPECT_EQ(speaker_pool(&mean, acc)[0], -91);

  SpeakerCheck max = make_check(1);
  speaker_accumulator_reset(acc);
  // With max pooling, frame_sums hold the running maximum per dimension, starting from the zeros
  // left by reset.
  frame(acc, max, {-5, -1, 3, -128});
  frame(acc, max, {-7, -2, 9, 4});
  frame(acc, max, {-1, -9, 2, -3});
  p = speaker_pool(&max, acc);
  EXPECT_EQ(p[0], 0);  // all negative: the reset zeros win
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 9);
  EXPECT_EQ(p[3], 4);

  // Any other mode collects nothing and leaves the pooled values alone.
  SpeakerCheck other = make_check(2);
  frame(acc, other, {100, 100, 100, 100});
  // The frame still counts, from 3 to 4. frame_sums keep the max-pooled 9, because mode 2 adds
  // nothing.
  EXPECT_EQ(acc->frames, 4);
  EXPECT_EQ(acc->frame_sums[2], 9);
  p = speaker_pool(&other, acc);
  EXPECT_EQ(p[2], 9);
}

// frames is a 16-bit count: 65537 frames stop at 65535 rather than wrapping to 1.
TEST_F(SpeakerTest, FrameCountSaturatesInsteadOfWrappingToZero) {
  SpeakerAccumulator* acc = accumulator(8, 1);
  ASSERT_NE(acc, nullptr);
  SpeakerCheck mean = make_check(0);
  std::vector<int8_t> zero(8, 0);
  for (int i = 0; i < 65537; ++i) speaker_accumulate(zero.data(), &mean, acc);
  EXPECT_EQ(acc->frames, 65535);
  EXPECT_EQ(speaker_pool(&mean, acc)[0], 0);

  // Max pooling still follows frames after the count has saturated.
  SpeakerCheck max = make_check(1);
  // The count no longer grows, but the running maximum still rises from 0 to 9.
  frame(acc, max, {9});
  EXPECT_EQ(acc->frames, 65535);
  EXPECT_EQ(speaker_pool(&max, acc)[0], 9);
}

TEST_F(SpeakerTest, EnrollFoldsRunningMean) {
  SpeakerCheck check = make_check(0);
  SpeakerAccumulator* acc = accumulator(16, 1);
  ASSERT_NE(acc, nullptr);
  SpeakerModel* m = speaker_model_create(&check, acc, &arena_);
  ASSERT_NE(m, nullptr);

  // No frames: nothing happens.
  speaker_enroll(&check, acc, m);
  EXPECT_EQ(m->utterances, 0);
  EXPECT_EQ(m->norm, 1);

  // One frame of (3, -4): the centroid equals it and the norm is sqrt(9 + 16) = 5.
  frame(acc, check, {3, -4});
  speaker_enroll(&check, acc, m);
  EXPECT_EQ(m->utterances, 1);
  EXPECT_EQ(m->centroid[0], 3);
  EXPECT_EQ(m->centroid[1], -4);
  EXPECT_EQ(m->norm, 5);
  // Folding the same utterance again keeps the mean and counts it.
  speaker_enroll(&check, acc, m);
  EXPECT_EQ(m->utterances, 2);
  EXPECT_EQ(m->centroid[0], 3);

  // Sets the centroid by hand so the next enrolment shows the weighting: the old centroid counts
  // once per earlier utterance (2 here).
  m->centroid[0] = 10;
  m->centroid[1] = -10;
  m->centroid[2] = 7;
  speaker_accumulator_reset(acc);
  frame(acc, check, {40, 4, 0});
  speaker_enroll(&check, acc, m);
  EXPECT_EQ(m->utterances, 3);
  EXPECT_EQ(m->centroid[0], 20);  // (10 * 2 + 40) / 3
  EXPECT_EQ(m->centroid[1], -5);  // -16 / 3 truncates toward zero
  EXPECT_EQ(m->centroid[2], 4);   // 14 / 3
  EXPECT_EQ(m->norm, 21);         // sqrt(400 + 25 + 16)

  // Counts that only foreign bytes can carry stay safe.
  m->utterances = -1;
  speaker_enroll(&check, acc, m);
  // A negative count is read as no earlier utterances, so the centroid becomes the new embedding
  // (40) and the count becomes 1.
  EXPECT_EQ(m->utterances, 1);
  EXPECT_EQ(m->centroid[0], 40);
  m->utterances = INT32_MAX;
  speaker_enroll(&check, acc, m);
  EXPECT_EQ(m->utterances, INT32_MAX);  // saturates instead of turning negative

  // Model reset restores the state speaker_model_create left: count 0, norm 1 and a zero centroid.
  speaker_model_reset(m);
  EXPECT_EQ(m->utterances, 0);
  EXPECT_EQ(m->norm, 1);
  EXPECT_EQ(m->centroid[0], 0);
}

TEST_F(SpeakerTest, IdentifyComparesEnrolledSlots) {
  SpeakerCheck check = make_check(0, 256);
  SpeakerAccumulator* acc = accumulator(16, 3);
  ASSERT_NE(acc, nullptr);
  SpeakerModel* slots[3];
  for (auto& s : slots) {
    s = speaker_model_create(&check, acc, &arena_);
    ASSERT_NE(s, nullptr);
  }
  // best and scores start with junk so the test can see identify overwrite both, even when it
  // finds nothing.
  int32_t best = 7;
  float* scores = reinterpret_cast<float*>(&best);
  // No frames: no comparison.
  EXPECT_EQ(speaker_identify(&check, slots, acc, &best, &scores), 0);
  EXPECT_EQ(best, -1);
  EXPECT_EQ(scores, nullptr);

  // Slot 1 enrolled with (3, 4): an equal embedding scores exactly 256.
  frame(acc, check, {3, 4});
  speaker_enroll(&check, acc, slots[1]);
  // An equal embedding gives the top similarity, and the return value 1 means it reached the
  // threshold of 256. The scores pointer is aimed at the accumulator's own similarities array, one
  // entry per slot.
  EXPECT_EQ(speaker_identify(&check, slots, acc, &best, &scores), 1);
  EXPECT_EQ(best, 1);
  ASSERT_EQ(scores, acc->similarities);
  EXPECT_EQ(scores[0], 0.0f);  // never enrolled
  EXPECT_EQ(scores[1], 1.0f);
  EXPECT_EQ(scores[2], 0.0f);

  // Slot 2 with the same centroid ties: the later slot wins.
  speaker_enroll(&check, acc, slots[2]);
  speaker_identify(&check, slots, acc, &best, &scores);
  EXPECT_EQ(best, 2);
  EXPECT_EQ(scores[1], 1.0f);
  EXPECT_EQ(scores[2], 1.0f);

  // Threshold above the best similarity, and a negative threshold read
  // unsigned (65535), reject.
  SpeakerCheck strict = make_check(0, 257);
  // A rejected comparison still sets best to the top slot; only the return value drops to 0.
  EXPECT_EQ(speaker_identify(&strict, slots, acc, &best, &scores), 0);
  EXPECT_EQ(best, 2);
  SpeakerCheck negative = make_check(0, -1);
  EXPECT_EQ(speaker_identify(&negative, slots, acc, &best, &scores), 0);

  // Rounded norms: (1, 1, 1) has sqrt(3) rounded to 2 on both sides: 3 * 256 / 4.
  speaker_accumulator_reset(acc);
  frame(acc, check, {1, 1, 1});
  speaker_model_reset(slots[2]);
  speaker_enroll(&check, acc, slots[2]);
  EXPECT_EQ(slots[2]->norm, 2);
  // 192 is below the threshold of 256, so nothing matches, though the scores are filled.
  EXPECT_EQ(speaker_identify(&check, slots, acc, &best, &scores), 0);
  EXPECT_EQ(scores[2], 192.0f / 256.0f);
  // Slot 1 (3, 4) against (1, 1, 1): 7 * 256 / (2 * 5) = 179.
  EXPECT_EQ(scores[1], 179.0f / 256.0f);
  EXPECT_EQ(best, 2);

  // A negative dot product divides as unsigned: (-25600 mod 2^32) / 100 = 42949416,
  // whose low 16 bits are 23336.
  speaker_model_reset(slots[1]);
  speaker_model_reset(slots[2]);
  speaker_accumulator_reset(acc);
  frame(acc, check, {-10});
  speaker_enroll(&check, acc, slots[1]);
  speaker_accumulator_reset(acc);
  frame(acc, check, {10});
  EXPECT_EQ(speaker_identify(&check, slots, acc, &best, &scores), 1);
  EXPECT_EQ(scores[1], 23336.0f / 256.0f);
  EXPECT_EQ(best, 1);

  // With no slot enrolled no slot is reported.
  speaker_model_reset(slots[1]);
  // Threshold 1 would accept any positive score, so the -1 below comes from there being no
  // enrolled slot, not from the threshold.
  SpeakerCheck low = make_check(0, 1);
  EXPECT_EQ(speaker_identify(&low, slots, acc, &best, &scores), 0);
  EXPECT_EQ(best, -1);
  EXPECT_EQ(scores[1], 0.0f);

  // An enrolled slot orthogonal to the embedding scores 0 but is still reported.
  speaker_accumulator_reset(acc);
  frame(acc, check, {0, 9});
  speaker_enroll(&check, acc, slots[0]);
  speaker_accumulator_reset(acc);
  frame(acc, check, {9, 0});
  speaker_identify(&low, slots, acc, &best, &scores);
  EXPECT_EQ(best, 0);
  EXPECT_EQ(scores[0], 0.0f);
}

// Random 64-wide embeddings, each enrolled and then compared with itself. Rounding of the integer
// norms keeps the similarity within 2/256 of 1.
TEST_F(SpeakerTest, SimilarityOfOwnCentroidIsNearOne) {
  SpeakerCheck check = make_check(0, 250);
  SpeakerAccumulator* acc = accumulator(64, 1);
  ASSERT_NE(acc, nullptr);
  SpeakerModel* slot = speaker_model_create(&check, acc, &arena_);
  ASSERT_NE(slot, nullptr);
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<int8_t> e(64);
    for (auto& v : e) v = static_cast<int8_t>(std::uniform_int_distribution<int>(-100, 100)(rng));
    speaker_accumulator_reset(acc);
    speaker_model_reset(slot);
    frame(acc, check, e);
    speaker_enroll(&check, acc, slot);
    int32_t best = -1;
    float* scores = nullptr;
    EXPECT_EQ(speaker_identify(&check, &slot, acc, &best, &scores), 1);
    EXPECT_EQ(best, 0);
    EXPECT_NEAR(scores[0], 1.0f, 2.0f / 256.0f);
  }
}

TEST_F(SpeakerTest, WriterReserveAndWrite) {
  uint8_t buf[16];
  std::memset(buf, 0xAA, sizeof buf);
  // The writer starts at position 3 in a 16-byte buffer filled with 0xAA, so zeroed bytes can be
  // told from untouched ones.
  ByteWriter w{buf, sizeof buf, 3};
  // Reserve 4 bytes aligned to 8 with zeroing: the position moves up from 3 to 8, and padding plus
  // the reserved bytes (3 to 11) become 0, giving position 12.
  uint8_t* at = writer_reserve(&w, 4, 8, 1);
  EXPECT_EQ(at, buf + 8);
  EXPECT_EQ(w.pos, 12u);
  for (int i = 3; i < 12; ++i) EXPECT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[12], 0xAA);
  // 4 bytes of padding + 5 do not fit the 4 left: nothing moves.
  EXPECT_EQ(writer_reserve(&w, 5, 8, 1), nullptr);
  EXPECT_EQ(w.pos, 12u);
  // A zero-length write succeeds and leaves the position alone, even when the alignment asks for
  // 8.
  EXPECT_TRUE(writer_write(&w, "x", 0, 8));
  EXPECT_EQ(w.pos, 12u);
  const uint8_t four[4] = {1, 2, 3, 4};
  // The 4 bytes fill the buffer exactly to 16; the next one-byte write has no room and fails.
  EXPECT_TRUE(writer_write(&w, four, 4, 4));
  EXPECT_EQ(w.pos, 16u);
  EXPECT_EQ(buf[15], 4);
  EXPECT_FALSE(writer_write(&w, four, 1, 1));
  // Not zeroing leaves the reserved bytes as they were.
  w.pos = 12;
  EXPECT_EQ(writer_reserve(&w, 4, 1, 0), buf + 12);
  EXPECT_EQ(buf[12], 1);
}

// A filled slot of dimension d whose centroid is i - 32.
struct Slot {
  std::vector<int8_t> centroid;
  SpeakerModel model{};
  explicit Slot(int32_t d, int32_t pooling = 1) {
    // The storage is rounded up to a multiple of 8, like the accumulator's, while values are set
    // only for the first d entries.
    centroid.assign((static_cast<size_t>(d) + 7) / 8 * 8, 0);
    for (int32_t i = 0; i < d; ++i) centroid[i] = static_cast<int8_t>(i - 32);
    model.speaker_id[0] = 0x11223344u;
    model.speaker_id[1] = 0x55667788u;
    model.norm = 0x0102;
    model.utterances = 5;
    model.dimension = d;
    // A zero-dimension slot has no centroid at all, and the writer must handle a null pointer
    // there.
    model.centroid = d > 0 ? centroid.data() : nullptr;
    model.pooling = pooling;
  }
};

// The buffer is prefilled with 0xAA and then cut to the written length, so any byte the writer
// skips would show as 0xAA.
std::vector<uint8_t> write_image(const SpeakerModel* m, uint32_t capacity = 256) {
  std::vector<uint8_t> buf(capacity, 0xAA);
  ByteWriter w{buf.data(), capacity, 0};
  EXPECT_TRUE(speaker_model_write(m, &w));
  buf.resize(w.pos);
  return buf;
}

TEST_F(SpeakerTest, ImageLayout) {
  Slot s64(64);
  std::vector<uint8_t> img = write_image(&s64.model);
  // 98 bytes are 32 bytes up to the 8-aligned centroid, 64 centroid bytes and a trailing 2-byte
  // pooling field. The expected prefix below is compared byte by byte.
  ASSERT_EQ(img.size(), 98u);
  EXPECT_EQ(speaker_model_byte_size(64), 98u);
  const uint8_t head[] = {7, 0, 0, 1, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                          2, 0x02, 0x01, 3, 5, 0, 0, 0, 4, 64, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(img[i], head[i]) << "offset " << i;
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<int8_t>(img[32 + i]), i - 32);
  EXPECT_EQ(img[96], 6);
  EXPECT_EQ(img[97], 1);

  Slot s60(60, 0);
  img = write_image(&s60.model);
  // Dimension 60 gives the same size: the centroid block is padded from 60 to 64 bytes.
  ASSERT_EQ(img.size(), 98u);
  EXPECT_EQ(speaker_model_byte_size(60), 98u);
  EXPECT_EQ(img[21], 60);
  EXPECT_EQ(static_cast<int8_t>(img[91]), 27);
  for (int i = 92; i < 96; ++i) EXPECT_EQ(img[i], 0) << i;  // padding is written as zeros
  EXPECT_EQ(img[96], 6);
  EXPECT_EQ(img[97], 0);

  Slot s0(0, 1);
  img = write_image(&s0.model);
  // With no centroid bytes nothing is aligned, so the image is 26 + 2 = 28 bytes. Dimension 1 pads
  // to 32 + 8 + 2 = 42.
  ASSERT_EQ(img.size(), 28u);
  EXPECT_EQ(speaker_model_byte_size(0), 28u);
  EXPECT_EQ(img[20], 4);
  EXPECT_EQ(img[21], 0);
  EXPECT_EQ(img[25], 5);
  EXPECT_EQ(img[26], 6);
  EXPECT_EQ(img[27], 1);
  EXPECT_EQ(speaker_model_byte_size(1), 42u);

  // A null model still produces a one-byte image.
  img = write_image(nullptr);
  ASSERT_EQ(img.size(), 1u);
  EXPECT_EQ(img[0], 7);
}

TEST_F(SpeakerTest, WriteFailures) {
  Slot s(64);
  // Every capacity short of the full 98 bytes fails. The buffer has one spare byte beyond the
  // declared capacity, so an overrun could be seen.
  for (uint32_t size = 0; size < 98; ++size) {
    std::vector<uint8_t> buf(size + 1);
    ByteWriter w{buf.data(), size, 0};
    EXPECT_FALSE(speaker_model_write(&s.model, &w)) << size;
  }
  // Pooling is written as one byte, so only 0 to 255 are accepted.
  s.model.pooling = 256;
  std::vector<uint8_t> buf(128);
  ByteWriter w{buf.data(), 128, 0};
  EXPECT_FALSE(speaker_model_write(&s.model, &w));
  s.model.pooling = -1;
  w.pos = 0;
  EXPECT_FALSE(speaker_model_write(&s.model, &w));
  s.model.pooling = 255;
  w.pos = 0;
  EXPECT_TRUE(speaker_model_write(&s.model, &w));
  EXPECT_EQ(w.pos, 98u);
}

// With a null dest the record is allocated from the arena; ok reports success as 1 or 0.
SpeakerModel* read_image(const std::vector<uint8_t>& img, SpeakerModel* dest, int32_t* ok, Arena* arena) {
  ByteReader r = reader_make(img.data(), static_cast<uint32_t>(img.size()));
  return speaker_model_read(&r, dest, ok, arena);
}

TEST_F(SpeakerTest, ReadRoundTrip) {
  for (int32_t d : {0, 1, 60, 64}) {
    SCOPED_TRACE(d);
    Slot s(d, 1);
    std::vector<uint8_t> img = write_image(&s.model);
    int32_t ok = -1;
    SpeakerModel* m = read_image(img, nullptr, &ok, &arena_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(m->speaker_id[0], 0x11223344u);
    EXPECT_EQ(m->speaker_id[1], 0x55667788u);
    EXPECT_EQ(m->norm, 0x0102);
    EXPECT_EQ(m->utterances, 5);
    EXPECT_EQ(m->dimension, d);
    EXPECT_EQ(m->pooling, 1);
    if (d == 0) {
      EXPECT_EQ(m->centroid, nullptr);
    } else {
      // The centroid is not copied: it points into the image bytes at offset 32.
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(m->centroid), img.data() + 32);  // in place
      EXPECT_EQ(std::memcmp(m->centroid, s.centroid.data(), static_cast<size_t>(d)), 0);
    }
    // Into an existing record with an arena that cannot allocate.
    Arena empty;
    // This arena has no buffer, so it cannot allocate.
    arena_init_buffer(&empty, nullptr, 0);
    SpeakerModel dest{};
    // Reading into a given record needs no allocation and succeeds, while a null dest with the
    // empty arena fails and sets ok to 0.
    EXPECT_EQ(read_image(img, &dest, &ok, &empty), &dest);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(dest.dimension, d);
    EXPECT_EQ(read_image(img, nullptr, &ok, &empty), nullptr);
    EXPECT_EQ(ok, 0);
  }
}

// Hand-built images in the tagged encoding, for orders the writer never makes.
struct Image {
  // Each field is a tag byte (1 to 6) followed by its value, written little-endian by le.
  std::vector<uint8_t> b;
  Image& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Appends the low n bytes of v, least significant first.
  Image& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Aligns to 8 from the image start before the centroid bytes 1..d. pad_after pads again unless
  // told not to, which lets a test end the image short.
  Image& block(int32_t d, bool pad_after = true) {
    while (b.size() % 8) b.push_back(0);
    for (int32_t i = 0; i < d; ++i) b.push_back(static_cast<uint8_t>(i + 1));
    if (pad_after)
      while (b.size() % 8) b.push_back(0);
    return *this;
  }
  Image& id(uint32_t a, uint32_t c) { return u8(1).le(a, 4).le(c, 4); }
  Image& norm(uint16_t v) { return u8(2).le(v, 2); }
  Image& utt(uint32_t v) { return u8(3).le(v, 4); }
  Image& dim(uint32_t v) { return u8(4).le(v, 4); }
  Image& cent(int32_t d, bool pad_after = true) { return u8(5).block(d, pad_after); }
  Image& pool(uint8_t v) { return u8(6).u8(v); }
};

// A field-count byte followed by two zero bytes, the header that every image built here begins
// with.
Image start(uint8_t count) { return Image().u8(count).le(0, 2); }

TEST_F(SpeakerTest, ReadAcceptsAnyOrderAndDefaultsPooling) {
  int32_t ok = 0;
  // Fields in an unusual order still parse, as long as the dimension comes before the centroid.
  Image any = start(7).pool(1).utt(3).dim(12).id(9, 8).cent(12).norm(40);
  SpeakerModel* m = read_image(any.b, nullptr, &ok, &arena_);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(m->pooling, 1);
  EXPECT_EQ(m->utterances, 3);
  EXPECT_EQ(m->dimension, 12);
  EXPECT_EQ(m->speaker_id[0], 9u);
  EXPECT_EQ(m->speaker_id[1], 8u);
  EXPECT_EQ(m->norm, 40);
  // The centroid pointer lies on an 8-byte boundary of the image, and its 12th byte is the 12 that
  // block wrote.
  EXPECT_EQ((reinterpret_cast<const uint8_t*>(m->centroid) - any.b.data()) % 8, 0);
  EXPECT_EQ(m->centroid[11], 12);

  // Without field 6 the pooling falls back to 0, whatever the record held.
  SpeakerModel dest{};
  dest.pooling = 1;
  Image no_pool = start(6).id(1, 2).norm(3).utt(4).dim(60).cent(60);
  EXPECT_EQ(read_image(no_pool.b, &dest, &ok, &arena_), &dest);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(dest.pooling, 0);

  // A field given twice keeps its later value.
  Image twice = start(8).id(1, 2).norm(3).utt(4).dim(8).cent(8).pool(0).norm(77);
  EXPECT_NE(read_image(twice.b, &dest, &ok, &arena_), nullptr);
  EXPECT_EQ(dest.norm, 77);
}

TEST_F(SpeakerTest, ReadRejectsMalformedImages) {
  struct Case {
    const char* what;
    Image img;
  };
  // Each image breaks one rule: the count byte, the zero header, tag values outside 1 to 6, field
  // order, required fields, padding, dimension limits and a count larger than the fields present.
  const Case cases[] = {
      {"field count 0", start(0).id(1, 2).norm(3).utt(4).dim(8).cent(8).pool(0)},
      {"nonzero header", Image().u8(7).le(1, 2).id(1, 2).norm(3).utt(4).dim(8).cent(8).pool(0)},
      {"unknown id 7", start(7).id(1, 2).norm(3).utt(4).dim(8).cent(8).u8(7).u8(0)},
      {"id 0", start(7).id(1, 2).norm(3).utt(4).dim(8).cent(8).u8(0).u8(0)},
      {"centroid before dimension", start(7).id(1, 2).norm(3).utt(4).cent(0).dim(8).pool(0)},
      {"missing id 1", start(6).norm(3).utt(4).dim(8).cent(8).pool(0)},
      {"missing centroid", start(6).id(1, 2).norm(3).utt(4).dim(8).pool(0)},
      {"padding past the end", start(6).id(1, 2).norm(3).utt(4).dim(60).cent(60, false)},
      {"dimension grows after centroid", start(8).id(1, 2).norm(3).utt(4).dim(8).cent(8).dim(4096).pool(0)},
      {"dimension beyond int32", start(7).id(1, 2).norm(3).utt(4).dim(0x80000000u).cent(0).pool(0)},
      {"more fields than bytes", start(9).id(1, 2).norm(3).utt(4).dim(8).cent(8).pool(0)},
  };
  for (const Case& c : cases) {
    int32_t ok = -1;
    SpeakerModel dest{};
    // Every rejection returns null and sets ok to 0, even with a dest record supplied.
    EXPECT_EQ(read_image(c.img.b, &dest, &ok, &arena_), nullptr) << c.what;
    EXPECT_EQ(ok, 0) << c.what;
  }
}

TEST_F(SpeakerTest, EveryTruncationIsRejected) {
  for (int32_t d : {0, 60, 64}) {
    Slot s(d);
    const std::vector<uint8_t> full = write_image(&s.model);
    // Every shorter prefix of a valid image, down to empty, for dimensions 0, 60 and 64.
    for (size_t len = 0; len < full.size(); ++len) {
      // An exact-size heap copy, so any read past it is caught by the sanitizer.
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
      int32_t ok = -1;
      SpeakerModel dest{};
      EXPECT_EQ(read_image(cut, &dest, &ok, &arena_), nullptr) << "d " << d << " len " << len;
      EXPECT_EQ(ok, 0);
    }
  }
}

}  // namespace
