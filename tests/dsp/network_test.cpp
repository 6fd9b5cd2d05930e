/*
 * Tests the quantized network evaluator by building small models by hand in TestNet, checking them
 * with network_validate, giving each a NetworkScratch through Scratch and running network_forward.
 * Results are checked against worked sums or against the naive Reference evaluation. TestNet owns
 * the weight and bias bytes that every LayerModel points into, and get() must run after the last
 * layer is added so the model sees the current count and array. After a forward pass, the
 * scratch's layer_output rows hold each hidden layer's int8 activations and outputs holds the last
 * layer's int32 logits, which softmax_q15 turns into Q15 posteriors and floats.
 */
#include "dsp/network.h"
#include "dsp/network_kernels.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "model/arena.h"
#include "support/alloc_counter.h"

namespace {

// Rounds v up to a multiple of m, for example up(3, 8) = 8, up(8, 8) = 8 and up(0, 8) = 0; m must
// be nonzero.
uint32_t up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// Hand-built network: owns the weight and bias bytes the layers point at,
// padded to whole groups of 8 elements as a model blob would be.
struct TestNet {
  // A deque never moves earlier elements on emplace_back, so the data() pointers already stored in
  // layers stay valid as more layers are added.
  std::deque<std::vector<int8_t>> weights;
  std::deque<std::vector<uint8_t>> biases;
  // The reserve in the constructor keeps the references returned by add() valid for up to 16
  // layers; a seventeenth push_back could reallocate and leave them dangling.
  std::vector<LayerModel> layers;
  NetworkModel model{};

  TestNet() { layers.reserve(16); }  // references from add() stay valid

  // Copies the weights and pads them to a multiple of 8 with pad, while weight_count and
  // bias_count keep the unpadded sizes. The value-initialized layer has kind 0 and input_length 0
  // until fc() or the caller sets them, and rows defaults to the bias count.
  LayerModel& add(const std::vector<int8_t>& w, const std::vector<int32_t>& b, int8_t pad = 0) {
    weights.emplace_back(w);
    weights.back().resize(up(static_cast<uint32_t>(w.size()), 8), pad);
    // Bias slots past b.size() are filled with 0xEE bytes, so any read past the counted biases
    // gives a visible nonzero value.
    biases.emplace_back(up(static_cast<uint32_t>(b.size()), 8) * 4, 0xEE);
    // Stores each bias low byte first, so 0x01020304 becomes the bytes 04 03 02 01.
    for (size_t i = 0; i < b.size(); ++i)
      for (int k = 0; k < 4; ++k)
        biases.back()[i * 4 + k] = static_cast<uint8_t>(static_cast<uint32_t>(b[i]) >> (8 * k));
    LayerModel l{};
    l.weight_count = static_cast<int32_t>(w.size());
    l.weights = weights.back().data();
    l.bias_count = static_cast<int32_t>(b.size());
    l.biases = biases.back().data();
    l.divisor = 1;
    l.rows = static_cast<uint32_t>(b.size());
    l.element_size = 1;
    l.bias_size = 4;
    layers.push_back(l);
    return layers.back();
  }
  // Fully connected, rows `stride` bytes apart (default: packed).
  LayerModel& fc(uint32_t inputs, const std::vector<int8_t>& w, const std::vector<int32_t>& b,
                 int32_t divisor = 1, uint32_t linear = 0, uint32_t stride = 0) {
    LayerModel& l = add(w, b);
    l.input_length = static_cast<int32_t>(inputs);
    l.row_stride = stride ? stride : inputs;
    l.divisor = divisor;
    l.linear = linear;
    return l;
  }
  NetworkModel* get() {
    model.layer_count = static_cast<uint32_t>(layers.size());
    model.layers = layers.data();
    return &model;
  }
};

struct Scratch {
  Arena arena;
  NetworkScratch* s;
  explicit Scratch(const NetworkModel* m) {
    arena_init(&arena);
    // The result is null when the arena cannot hold the scratch or the network cannot be
    // evaluated, as the scratch test checks.
    s = network_scratch_create(m, &arena);
  }
  ~Scratch() { arena_release(&arena); }
};

// One activation computed from a chosen biased sum, in the first layer (int16
// input) or in a later hidden layer (int8 input); the last layer copies it.
int8_t activation_of(int32_t sum, int32_t divisor, uint32_t linear, bool hidden) {
  TestNet n;
  const int16_t window[4] = {1, 0, 0, 0};
  // Subtracting in unsigned arithmetic wraps instead of overflowing when sum is INT32_MIN. With
  // input 1 and weight 1, the biased sum becomes 1 + (sum - 1) = sum, so sum -3 gives bias -4.
  const int32_t bias = static_cast<int32_t>(static_cast<uint32_t>(sum) - 1u);
  if (hidden) {
    n.fc(4, {1, 0, 0, 0}, {0}, 1, 0);       // passes x[0] = 1 through
    n.fc(1, {1}, {bias}, divisor, linear);  // 1 x 1 + (sum - 1)
  } else {
    n.fc(4, {1, 0, 0, 0}, {bias}, divisor, linear);
  }
  // This is the last layer. Weight 1 with bias 0 copies the tested activation into the logits,
  // because the last layer's divisor is not applied.
  n.fc(1, {1}, {0}, 5);
  EXPECT_EQ(network_validate(n.get()), 1);
  Scratch sc(n.get());
  network_forward(window, n.get(), sc.s);
  // Index size - 2 is the layer under test: the first layer when there is no hidden layer,
  // otherwise the second.
  const int8_t a = sc.s->layer_output[n.layers.size() - 2][0];
  EXPECT_EQ(sc.s->outputs[0], a);  // last layer: weight 1, no division by its divisor 5
  return a;
}

// Worked values: -1 / 2 truncates to 0, -3 / 2 gives -1, 7 / 2 gives 3, and 1000 / 4 = 250
// saturates to 127. Without the linear flag, -1000 is cut to 0 before the division.
TEST(NetworkActivation, ReluTruncationAndSaturation) {
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden layer" : "first layer");
    EXPECT_EQ(activation_of(-1, 1, 0, hidden), 0);  // ReLU
    EXPECT_EQ(activation_of(-1, 1, 1, hidden), -1);
    EXPECT_EQ(activation_of(-1, 2, 1, hidden), 0);  // toward zero
    EXPECT_EQ(activation_of(-3, 2, 1, hidden), -1);
    EXPECT_EQ(activation_of(7, 2, 0, hidden), 3);
    EXPECT_EQ(activation_of(1000, 4, 0, hidden), 127);  // saturation
    EXPECT_EQ(activation_of(-1000, 1, 1, hidden), -128);
    EXPECT_EQ(activation_of(-1000, 4, 0, hidden), 0);
    // INT32_MIN / -1 = 2^31 does not fit in int32. Expecting 127 means the quotient saturates as
    // if it had been computed in a wider type.
    EXPECT_EQ(activation_of(INT32_MIN, -1, 1, hidden), 127);  // no trap
    EXPECT_EQ(activation_of(INT32_MIN, 1 << 24, 1, hidden), -128);
  }
}

TEST(NetworkLastLayer, RawInt32LogitsAndRowGeometry) {
  TestNet n;
  // First layer: input 3 rounded to 4, rows packed 3 apart, so row 0 reads
  // row 1's first weight against x[3] and row 1 reads a padding byte (2).
  n.fc(3, {1, 1, 1, 10, 0, 0}, {0, 0}, 1, 1);
  // Byte 6 lies in the zero padding that add() appended to the six weights. Row 1 starts at byte 3
  // and reads 10, 0, 0, 2.
  n.weights[0][6] = 2;
  // Last layer: big weights, no ReLU, no division, no saturation.
  n.fc(2, {127, 127, 0, 0, 0, 0, 0, 0, -128, 1}, {-100000, 3}, 9, 0, 8);
  const int16_t window[4] = {2, 3, 5, 7};
  ASSERT_EQ(network_validate(n.get()), 1);
  Scratch sc(n.get());
  network_forward(window, n.get(), sc.s);
  // row 0: 2 + 3 + 5 + 10 x 7 = 80; row 1: 10 x 2 + 2 x 7 = 34
  EXPECT_EQ(sc.s->layer_output[0][0], 80);
  EXPECT_EQ(sc.s->layer_output[0][1], 34);
  // 127 x 114 = 14478, so the logit is -85522; it is kept at full int32 width rather than
  // saturated to int8.
  EXPECT_EQ(sc.s->outputs[0], -100000 + 127 * 80 + 127 * 34);
  EXPECT_EQ(sc.s->outputs[1], 3 - 128 * 80 + 34);

  // element_size 2 halves the stride (rows 2 bytes apart here); any size
  // outside {1, 2, 4, 8} makes every row read row 0.
  n.layers[0].row_stride = 4;
  n.layers[0].element_size = 2;
  network_forward(window, n.get(), sc.s);
  EXPECT_EQ(sc.s->layer_output[0][1], 1 * 2 + 10 * 3);
  n.layers[0].element_size = 3;
  network_forward(window, n.get(), sc.s);
  EXPECT_EQ(sc.s->layer_output[0][1], 80);
}

// Kind 2 reuses weight rows 0 and 1 at every position. At patch 0: filter 0 gives 1 + 4 + 9 + 16 +
// 3 = 33 and filter 1 gives 2 - 2 = 0. Patch 1 gives 50 + 3 = 53 and 0 - 2 = -2. Kind 1 steps on
// through six rows with their own biases: for example row 2 (2, 0, 0, 0) times 5 plus bias 100
// gives 110.
TEST(NetworkPatchLayers, ConvolutionSharesWeightsAndStrideRule) {
  // 3 positions x 2 filters over 2 x 2 patches 8 values apart; patches 0 and
  // 2 are identical.
  const int16_t window[24] = {1, 2, 3, 4, 0, 0, 0, 0, 5, 5, 5, 5, 0, 0, 0, 0, 1, 2, 3, 4};
  for (uint32_t kind : {2u, 1u}) {
    SCOPED_TRACE(kind);
    TestNet n;
    std::vector<int8_t> weights = {1, 2, 3, 4, -1, 1, -1, 1};
    std::vector<int32_t> biases = {3, -2};
    if (kind == 1) {  // own rows and biases for positions 1 and 2
      for (int8_t v : {2, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0}) weights.push_back(v);
      biases = {0, 0, 100, 0, 0, 1};
    }
    LayerModel& l = n.add(weights, biases);
    l.kind = kind;
    l.patch_frames = l.patch_channels = l.stride_frames = l.stride_channels = 2;
    l.kernel_length = 4, l.positions = 3, l.filters = 2, l.row_stride = 4, l.linear = 1;
    l.rows = 6;
    n.fc(6, std::vector<int8_t>(6, 1), {0});
    ASSERT_EQ(network_validate(n.get()), 1);
    ASSERT_EQ(network_window_length(n.get()), 24u);
    Scratch sc(n.get());
    // The input stride is round_up_8(kernel_length 4) = 8, so positions start at values 0, 8 and
    // 16, and the zeros between patches are never read.
    EXPECT_EQ(sc.s->input_stride, 8);
    network_forward(window, n.get(), sc.s);
    const int8_t* o = sc.s->layer_output[0];
    const std::vector<int8_t> got(o, o + 6);
    if (kind == 2)
      EXPECT_EQ(got, (std::vector<int8_t>{33, 0, 53, -2, 33, 0}));
    else
      EXPECT_EQ(got, (std::vector<int8_t>{30, 2, 110, 5, 10, 1}));
  }
  // Overlapping patches (patch_channels > stride_channels): positions are
  // stride_channels x round_up_8(patch_frames) = 16 values apart, not
  // round_up_8(kernel_length) = 24.
  TestNet n;
  // Padding with 1 means every weight read past the 18 counted weights also adds. With stride 16,
  // position 0 starts at value 0 and position 1 at value 16, so both cover value 16, while
  // position 2 starts at 32.
  LayerModel& l = n.add(std::vector<int8_t>(18, 1), {0}, 1);
  l.kind = 2, l.patch_frames = 9, l.patch_channels = 2, l.stride_frames = 9, l.stride_channels = 1;
  l.kernel_length = 18, l.positions = 3, l.filters = 1, l.row_stride = 18, l.rows = 3;
  n.fc(3, {1, 1, 1}, {0});
  ASSERT_EQ(network_validate(n.get()), 1);
  Scratch sc(n.get());
  EXPECT_EQ(sc.s->input_stride, 16);
  std::vector<int16_t> wide(network_window_length(n.get()), 0);
  wide[16] = 1;
  network_forward(wide.data(), n.get(), sc.s);
  EXPECT_EQ(sc.s->layer_output[0][0], 1);
  EXPECT_EQ(sc.s->layer_output[0][1], 1);
  EXPECT_EQ(sc.s->layer_output[0][2], 0);
}

// First layer outputs 0..rows-1 from its biases alone (zero weights).
LayerModel& counting_layer(TestNet* n, uint32_t rows) {
  // The biases spread over -50..50: row 1 gives 37 - 50 = -13 and row 2 gives 74 - 50 = 24. The
  // linear flag keeps negative values, and zero weights make each output equal its bias.
  std::vector<int32_t> b(rows);
  for (uint32_t i = 0; i < rows; ++i) b[i] = static_cast<int32_t>((i * 37) % 101) - 50;
  return n->fc(4, std::vector<int8_t>(4 * rows, 0), b, 1, 1);
}

TEST(NetworkMaxPooling, MaximumAndNeverPastItsBuffer) {
  const int16_t window[4] = {0, 0, 0, 0};
  // Row width 8: two positions of 3 rows each, windows one row apart.
  {
    TestNet n;
    counting_layer(&n, 32);
    LayerModel& p = n.add({}, {});
    // Eight values per pooled row. Position p starts p x stride_channels x filters = 8p bytes in
    // and takes the elementwise maximum of patch_channels = 3 rows that are 8 bytes apart.
    p.kind = 3, p.filters = 8, p.positions = 2, p.patch_channels = 3, p.stride_channels = 1;
    p.rows = 16;
    n.fc(16, std::vector<int8_t>(16, 1), {0});
    ASSERT_EQ(network_validate(n.get()), 1);
    Scratch sc(n.get());
    network_forward(window, n.get(), sc.s);
    const int8_t* in = sc.s->layer_output[0];
    for (int pos = 0; pos < 2; ++pos)
      for (int j = 0; j < 8; ++j) {
        int8_t m = std::max({in[pos * 8 + j], in[pos * 8 + 8 + j], in[pos * 8 + 16 + j]});
        EXPECT_EQ(sc.s->layer_output[1][pos * 8 + j], m) << pos << "," << j;
      }
    // Setting input_length 8 on the following layer keeps its read within range, so only the
    // pooling change can cause the rejection.
    n.layers[1].rows = 8, n.layers[1].filters = 9, n.layers[1].positions = 1;  // 9 > 8 bytes
    n.layers[2].input_length = 8;
    EXPECT_EQ(network_validate(n.get()), 0);
  }
  // Row width 3: the maximum spills 5 bytes past each position. The last
  // position's spill is cut at the 6 values the layer produces, so its
  // padding stays zero; the following layer (kind 2 writes nothing in a
  // later position) keeps its bytes.
  TestNet n;
  counting_layer(&n, 16);
  LayerModel& p = n.add({}, {});
  // Position p starts at 2p x 3 = 6p and compares rows 3 bytes apart, which gives six produced
  // values in an 8-byte buffer.
  p.kind = 3, p.filters = 3, p.positions = 2, p.patch_channels = 2, p.stride_channels = 2;
  p.rows = 6;
  LayerModel& idle = n.add({}, std::vector<int32_t>(8, 0));
  // positions is left at zero, so this layer writes nothing. The -128 bytes set before the forward
  // pass reach the final layer: 8 x -128 = -1024.
  idle.kind = 2, idle.rows = 8, idle.divisor = 1;
  n.fc(8, std::vector<int8_t>(8, 1), {0});
  ASSERT_EQ(network_validate(n.get()), 1);
  Scratch sc(n.get());
  memset(sc.s->layer_output[2], 0x80, 8);  // -128: any maximum would show
  network_forward(window, n.get(), sc.s);
  const int8_t* in = sc.s->layer_output[0];
  const int8_t* out = sc.s->layer_output[1];
  for (int pos = 0; pos < 2; ++pos)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(out[pos * 3 + j], std::max(in[pos * 6 + j], in[pos * 6 + 3 + j]));
  // The padding stays zero, window after window: nothing carries over.
  for (int pass = 0; pass < 2; ++pass) {
    for (int j = 6; j < 8; ++j) EXPECT_EQ(out[j], 0) << "pass " << pass << " byte " << j;
    network_forward(window, n.get(), sc.s);
  }
  for (int j = 0; j < 8; ++j) EXPECT_EQ(sc.s->layer_output[2][j], -128);
  EXPECT_EQ(sc.s->outputs[0], 8 * -128);
  // Reading a pool row past the previous layer's buffer is refused.
  n.layers[1].patch_channels = 4;  // position 1 would read in[15..17]
  EXPECT_EQ(network_validate(n.get()), 0);
}

// Equal logits 1000 / 10 = 100 share 32768 as 16384 each, while logits near -90000 contribute
// nothing. Three equal logits give 32768 / 3 = 10922.67, truncated to 10922.
TEST(NetworkSoftmax, PosteriorsAndProbabilities) {
  uint16_t post[4];
  float prob[4];
  const int32_t equal[4] = {1000, -900000, 1000, -900000};
  softmax_q15(equal, 4, 10, 32768, post, prob);
  EXPECT_EQ(post[0], 16384);
  EXPECT_EQ(post[1], 0);
  EXPECT_EQ(post[2], 16384);
  EXPECT_EQ(post[3], 0);
  EXPECT_FLOAT_EQ(prob[0], 0.5f);
  EXPECT_FLOAT_EQ(prob[3], 0.0f);
  const int32_t low[2] = {-100000, -100000};  // the largest value is subtracted
  softmax_q15(low, 2, 1, 32768, post, prob);
  EXPECT_EQ(post[0], 16384);
  EXPECT_EQ(post[1], 16384);
  const int32_t thirds[3] = {7, 7, 7};
  softmax_q15(thirds, 3, 3, 32768, post, prob);
  EXPECT_EQ(post[0], 10922);  // 10922.67 truncated
  const int32_t one[1] = {-5};
  softmax_q15(one, 1, 1, 32768, post, prob);
  EXPECT_EQ(post[0], 32768);
  EXPECT_EQ(prob[0], 1.0f);
  // The scale divides the logits: 2000/1000 vs 0 against a double reference.
  const int32_t two[2] = {2000, 0};
  softmax_q15(two, 2, 1000, 32768, post, prob);
  const double p0 = 1.0 / (1.0 + exp(-2.0));
  EXPECT_NEAR(prob[0], p0, 1e-6);
  EXPECT_NEAR(post[0], p0 * 32768, 1.0);
  EXPECT_NEAR(post[1], (1 - p0) * 32768, 1.0);
  // Count 0 touches nothing; scale 0 stays defined.
  post[0] = 77, prob[0] = 2.5f;
  softmax_q15(two, 0, 1, 32768, post, prob);
  EXPECT_EQ(post[0], 77);
  EXPECT_EQ(prob[0], 2.5f);
  softmax_q15(two, 2, 0, 32768, post, prob);
  EXPECT_LE(post[0], 32768);
}

// 8 -> 9 -> 8 -> 3, every read exactly inside its buffer.
void build_baseline(TestNet* n) {
  // Every read exactly fills its buffer. Layer 0 has 9 rows of 8 in 72 bytes and a 16-byte output
  // buffer. Layer 1's last row starts at 7 x 16 = 112 and reads 16 bytes, ending at 128. Layer 2
  // has 3 rows of 8 in 24 bytes and divisor 10 as its softmax scale.
  n->fc(8, std::vector<int8_t>(72, 1), std::vector<int32_t>(9, 0), 4);
  n->fc(9, std::vector<int8_t>(128, 1), std::vector<int32_t>(8, 0), 2, 0, 16);  // reads 16 of 16
  n->fc(8, std::vector<int8_t>(24, 1), std::vector<int32_t>(3, 0), 10);
}

// 3 positions x 2 filters of a 2 x 2 convolution over a 24-value window.
void build_patch_baseline(TestNet* n) {
  LayerModel& l = n->add(std::vector<int8_t>(16, 1), {0, 0});
  l.kind = LAYER_CONVOLUTION;
  l.patch_frames = l.patch_channels = l.stride_frames = l.stride_channels = 2;
  l.kernel_length = 4, l.positions = 3, l.filters = 2, l.row_stride = 4, l.rows = 6;
  n->fc(6, std::vector<int8_t>(8, 1), {0});
}

TEST(NetworkValidate, RejectsEveryUnsafeNetwork) {
  struct Case {
    const char* what;
    bool patch;
    void (*change)(TestNet*);
    int32_t expected;
  };
  // Worked limits: weight_count 65 still rounds up to the 72 bytes that the rows need, but 64 does
  // not. Row stride 9 puts the last of 9 rows at byte 72. With layer 0 at 8 rows, its 8-byte
  // buffer is smaller than the 16 bytes that layer 1 reads.
  const Case cases[] = {
      {"baseline", false, [](TestNet*) {}, 1},
      {"weights inside the group padding", false,
       [](TestNet* n) { n->layers[0].weight_count = 65; }, 1},
      {"unknown element size: every row is row 0", false,
       [](TestNet* n) { n->layers[0].element_size = 3; }, 1},
      {"one layer", false, [](TestNet* n) { n->layers.resize(1); }, 0},
      {"no rows", false, [](TestNet* n) { n->layers[1].rows = 0; }, 0},
      {"weights too short", false, [](TestNet* n) { n->layers[0].weight_count = 64; }, 0},
      {"row stride too long", false, [](TestNet* n) { n->layers[0].row_stride = 9; }, 0},
      {"last row one byte past the weights", false,
       [](TestNet* n) { n->layers[2].rows = 2, n->layers[2].row_stride = 17; }, 0},
      {"negative weight count", false, [](TestNet* n) { n->layers[0].weight_count = -1; }, 0},
      {"negative input length", false, [](TestNet* n) { n->layers[0].input_length = -4; }, 0},
      {"no weights", false, [](TestNet* n) { n->layers[2].weights = nullptr; }, 0},
      {"too few biases", false, [](TestNet* n) { n->layers[0].bias_count = 8; }, 0},
      {"narrow biases", false, [](TestNet* n) { n->layers[0].bias_size = 2; }, 0},
      {"no biases", false, [](TestNet* n) { n->layers[1].biases = nullptr; }, 0},
      {"first divisor 0", false, [](TestNet* n) { n->layers[0].divisor = 0; }, 0},
      {"hidden divisor 0", false, [](TestNet* n) { n->layers[1].divisor = 0; }, 0},
      {"softmax scale 0", false, [](TestNet* n) { n->layers[2].divisor = 0; }, 0},
      {"reads past previous layer", false, [](TestNet* n) { n->layers[0].rows = 8; }, 0},
      {"patch baseline", true, [](TestNet*) {}, 1},
      {"locally connected needs a row per position", true,
       [](TestNet* n) { n->layers[0].kind = LAYER_LOCALLY_CONNECTED; }, 0},
      {"positions x filters beyond rows", true, [](TestNet* n) { n->layers[0].positions = 4; }, 0},
      {"patch divisor 0", true, [](TestNet* n) { n->layers[0].divisor = 0; }, 0},
      {"positions past the window", true,
       [](TestNet* n) {  // 1 x 4 patches 16 values apart: 16 + 4 > 2 x 8
         LayerModel& l = n->layers[0];
         l.patch_frames = 1, l.patch_channels = 4, l.stride_frames = 1, l.stride_channels = 2;
         l.positions = 2;
       },
       0},
  };
  for (const Case& c : cases) {
    TestNet n;
    if (c.patch)
      build_patch_baseline(&n);
    else
      build_baseline(&n);
    c.change(&n);
    EXPECT_EQ(network_validate(n.get()), c.expected) << c.what;
  }
  // A stride that does not fit the scratch's 16 bits only matters with more
  // than one position.
  TestNet n;
  // round_up_8(65530) = 65536 is one past the 16-bit range. It matters only as the distance to a
  // second position.
  LayerModel& l = n.add(std::vector<int8_t>(65532, 1), {0});
  l.kind = LAYER_CONVOLUTION, l.kernel_length = 65530, l.positions = 2, l.filters = 1;
  l.row_stride = 65532, l.rows = 2;
  n.fc(2, std::vector<int8_t>(8, 1), {0});
  EXPECT_EQ(network_validate(n.get()), 0);
  n.layers[0].positions = 1;
  EXPECT_EQ(network_validate(n.get()), 1);
  EXPECT_EQ(network_validate(nullptr), 0);
}

TEST(NetworkScratch, LayoutZeroingAndAccessors) {
  TestNet n;
  // Each of the 5 rows reads 8 window values with weight 3 over the five ones, giving 15; plus
  // bias 100 or -100 that is 115 and -85.
  n.fc(5, std::vector<int8_t>(25, 3), {100, -100, 7, 8, 9}, 1, 1);
  // 16 x 5 + 3 = 83 weights: the last row starts at 75 and reads round_up_8(5) = 8 bytes, ending
  // exactly at 83.
  n.fc(5, std::vector<int8_t>(16 * 5 + 3, 1), std::vector<int32_t>(16, 1), 1, 0);
  n.fc(16, std::vector<int8_t>(16 * 3, -1), {1, 2, 3}, 1, 1);
  n.fc(3, std::vector<int8_t>(16, 1), {5, 6}, 7);
  ASSERT_EQ(network_validate(n.get()), 1);
  EXPECT_EQ(network_output_count(n.get()), 2u);
  EXPECT_EQ(network_input_length(n.get()), 5);
  EXPECT_EQ(network_output_scale(n.get()), 7);
  EXPECT_EQ(network_window_length(n.get()), 8u);
  Scratch sc(n.get());
  NetworkScratch* s = sc.s;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->hidden_count, 3);
  EXPECT_EQ(s->output_count, 2);
  // Each hidden layer gets round_up_8(rows) bytes: 5, 16 and 3 rows take 8, 16 and 8 bytes, laid
  // out back to back.
  EXPECT_EQ(s->activation_bytes, 8 + 16 + 8);
  EXPECT_EQ(s->layer_output[0], s->activations);
  EXPECT_EQ(s->layer_output[1], s->activations + 8);
  EXPECT_EQ(s->layer_output[2], s->activations + 24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s->activations) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s->outputs) % 16, 0u);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(s->activations[i], 0);

  const int16_t window[8] = {1, 1, 1, 1, 1, 0, 0, 0};
  uint16_t posteriors[2];
  float probabilities[2];
  {
    // The forward pass and the softmax must not allocate; AllocCounter counts allocations within
    // this block.
    AllocCounter allocations;
    network_forward(window, n.get(), s);
    softmax_q15(s->outputs, 2, 7, 32768, posteriors, probabilities);
    EXPECT_EQ(allocations.count(), 0u);
  }
  EXPECT_NEAR(posteriors[0] + posteriors[1], 32767, 1);  // two truncations
  EXPECT_EQ(s->layer_output[0][0], 115);
  EXPECT_EQ(s->layer_output[0][1], -85);
  // The last layer's weights are all 1 with bias 6, and it reads the third hidden layer's three
  // values plus its zero padding.
  EXPECT_EQ(s->outputs[1],
            6 + (s->layer_output[2][0] + s->layer_output[2][1] + s->layer_output[2][2]));
  network_scratch_zero(s);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(s->activations[i], 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s->outputs[i], 0);

  // Allocation failure and networks that cannot be evaluated give null.
  uint8_t small[64];
  Arena tiny;
  arena_init_buffer(&tiny, small, sizeof small);
  EXPECT_EQ(network_scratch_create(n.get(), &tiny), nullptr);
  n.layers.resize(1);
  Scratch one(n.get());
  EXPECT_EQ(one.s, nullptr);
}

// The evaluation exactly as described, kept deliberately naive: 64-bit sums
// wrapped to 32 bits at the end, biases read with memcpy, one oversized buffer
// per layer so the pooling maximum always runs its full rounded width (its
// spill past the produced values then cleared). Only each layer's own
// round_up_8(rows) bytes are compared.
struct Reference {
  // There is one buffer for each non-last layer, sized round_up_8(rows) + 64, so the pooling
  // maximum's full-width read and write past the produced values stay in bounds.
  std::vector<std::vector<int8_t>> out;
  std::vector<int32_t> logits;

  explicit Reference(const NetworkModel& m) : out(m.layer_count - 1) {
    for (uint32_t i = 0; i + 1 < m.layer_count; ++i) out[i].assign(up(m.layers[i].rows, 8) + 64, 0);
    logits.assign(m.layers[m.layer_count - 1].rows, 0);
  }
  // Keeps the low 32 bits, so 5200936960 becomes 905969664.
  static int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
  static int64_t bias(const LayerModel& l, size_t i) {
    int32_t v;
    memcpy(&v, l.biases + 4 * i, 4);
    return v;
  }
  // Gives the distance between rows in elements: row_stride / element_size for sizes 1, 2, 4 and
  // 8. Any other size gives 0, so every row reads row 0.
  static size_t step(const LayerModel& l) {
    const int e = l.element_size;
    return (e == 1 || e == 2 || e == 4 || e == 8) ? l.row_stride / e : 0;
  }
  template <typename T>
  static int64_t dot(const T* x, const int8_t* w, size_t n) {
    int64_t s = 0;
    for (size_t k = 0; k < n; ++k) s += static_cast<int64_t>(x[k]) * w[k];
    return s;
  }
  // Computed in 64 bits, so INT32_MIN / -1 becomes 2^31 and saturates to 127. Integer division
  // truncates toward zero, so -3 / 2 = -1.
  static int8_t act(int32_t s, const LayerModel& l) {
    int64_t v = (l.linear == 0 && s < 0) ? 0 : s;
    v /= l.divisor;
    return static_cast<int8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, v)));
  }
  void run(const int16_t* x, const NetworkModel& m) {
    const LayerModel& f = m.layers[0];
    if (f.kind == 0) {
      for (size_t r = 0; r < f.rows; ++r)
        out[0][r] =
            act(wrap(bias(f, r) + dot(x, f.weights + r * step(f), up(f.input_length, 4))), f);
    } else {
      // Overlapping patches start stride_channels x round_up_8(patch_frames) values apart;
      // otherwise they start round_up_8(kernel_length) values apart.
      const size_t stride = f.patch_channels > f.stride_channels
                                ? f.stride_channels * up(f.patch_frames, 8)
                                : up(f.kernel_length, 8);
      size_t row = 0;
      for (size_t p = 0; p < f.positions; ++p) {
        // Kind 2 restarts at weight row 0 at each position, sharing the filters. Kind 1 keeps
        // counting, giving one row per position and filter.
        if (f.kind == 2) row = 0;
        for (size_t k = 0; k < f.filters; ++k, ++row)
          out[0][p * f.filters + k] =
              act(wrap(bias(f, row) +
                       dot(x + p * stride, f.weights + row * step(f), up(f.kernel_length, 4))),
                  f);
      }
    }
    for (uint32_t i = 1; i + 1 < m.layer_count; ++i) {
      const LayerModel& l = m.layers[i];
      const int8_t* in = out[i - 1].data();
      int8_t* o = out[i].data();
      if (l.kind == 0) {
        for (size_t r = 0; r < l.rows; ++r)
          o[r] = act(wrap(bias(l, r) + dot(in, l.weights + r * step(l), up(l.input_length, 8))), l);
      } else if (l.kind == 3) {
        const size_t F = l.filters;
        for (size_t p = 0; p < l.positions; ++p) {
          // Position p begins p x stride_channels rows of F values in. The first row is copied,
          // then each further row is maxed in across round_up_8(F) bytes, which can spill past the
          // position's F values.
          const int8_t* src = in + p * l.stride_channels * F;
          memcpy(o + p * F, src, F);
          for (size_t q = 1; q < l.patch_channels; ++q)
            for (size_t j = 0; j < up(F, 8); ++j)
              o[p * F + j] = std::max(o[p * F + j], src[q * F + j]);
        }
        // What spilled past the produced values is not part of the output:
        // the padding must read as zero.
        std::fill(o + l.positions * F, o + out[i].size(), int8_t{0});
      }
    }
    // The last layer has no ReLU, division or saturation; its sums are only wrapped to 32 bits.
    const LayerModel& l = m.layers[m.layer_count - 1];
    for (size_t r = 0; r < l.rows; ++r)
      logits[r] = wrap(bias(l, r) + dot(out[m.layer_count - 2].data(), l.weights + r * step(l),
                                        up(l.input_length, 8)));
  }
};

struct Rng {
  std::mt19937 g;
  explicit Rng(uint32_t seed) : g(seed) {}
  // Both bounds are inclusive.
  int operator()(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
  std::vector<int8_t> bytes(size_t n) {
    std::vector<int8_t> v(n);
    for (auto& b : v) b = static_cast<int8_t>((*this)(-128, 127));
    return v;
  }
  std::vector<int32_t> ints(size_t n, int limit) {
    std::vector<int32_t> v(n);
    for (auto& b : v) b = (*this)(-limit, limit);
    return v;
  }
};

// Random fully connected layer on `inputs` values, rows packed or padded.
LayerModel& random_fc(Rng& rng, TestNet* n, uint32_t prev_rows, uint32_t rows, uint32_t multiple) {
  // The weight count is chosen so the last row's read of round_up_8 or round_up_4 inputs ends
  // exactly at the counted weights. The random pad byte makes the group padding arbitrary.
  const uint32_t inputs = rng(1, static_cast<int>(prev_rows));
  const uint32_t stride = rng(0, 1) ? inputs : up(inputs, 8);
  LayerModel& l = n->add(rng.bytes((rows - 1) * stride + up(inputs, multiple)),
                         rng.ints(rows, 20000), static_cast<int8_t>(rng(-128, 127)));
  l.input_length = static_cast<int32_t>(inputs);
  l.row_stride = stride;
  l.linear = rng(0, 1);
  return l;
}

void random_network(Rng& rng, uint32_t first_kind, TestNet* n) {
  uint32_t rows;
  if (first_kind == 0) {
    rows = rng(4, 24);
    random_fc(rng, n, 48, rows, 4).divisor = rng(1, 3000);
  } else {
    uint32_t pf, pc, sc, stride, positions;
    do {
      pf = rng(1, 6);
      const bool overlap = rng(0, 1);
      pc = overlap ? rng(2, 5) : rng(1, 4);
      sc = overlap ? rng(1, pc - 1) : pc;
      stride = overlap ? sc * up(pf, 8) : up(pf * pc, 8);
      positions = rng(2, 6);
    } while ((positions - 1) * stride + up(pf * pc, 4) > positions * up(pf * pc, 8));
    const uint32_t filters = rng(1, 4), kernel = pf * pc;
    // Kind 1 needs a weight row for each position and filter, while the other kinds share filters
    // rows.
    const uint32_t weight_rows = first_kind == 1 ? positions * filters : filters;
    const uint32_t row_stride = rng(0, 1) ? kernel : up(kernel, 8);
    LayerModel& l = n->add(rng.bytes((weight_rows - 1) * row_stride + up(kernel, 4)),
                           rng.ints(weight_rows, 20000), static_cast<int8_t>(rng(-128, 127)));
    l.kind = first_kind, l.patch_frames = pf, l.patch_channels = pc, l.stride_frames = pf;
    l.stride_channels = sc, l.kernel_length = kernel, l.positions = positions, l.filters = filters;
    l.row_stride = row_stride, l.divisor = rng(1, 3000), l.linear = rng(0, 1);
    // Up to two rows past the produced values, so a later layer may read bytes that this layer
    // never writes.
    rows = l.rows = positions * filters + rng(0, 2);
  }
  // One or two hidden layers, with pooling only when there are at least 6 rows. Random geometries
  // that fail validation are skipped below.
  for (int hidden = rng(1, 2); hidden > 0; --hidden) {
    if (rows >= 6 && rng(0, 1)) {
      LayerModel& p = n->add({}, {});
      p.kind = LAYER_MAX_POOLING, p.filters = rng(1, 9), p.patch_channels = rng(1, 3);
      p.stride_channels = rng(1, 3), p.positions = rng(1, 3);
      rows = p.rows = p.positions * p.filters + rng(0, 3);
    } else {
      const uint32_t prev = rows;
      rows = rng(3, 20);
      random_fc(rng, n, prev, rows, 8).divisor = rng(1, 400);
    }
  }
  random_fc(rng, n, rows, rng(2, 6), 8).divisor = rng(1, 100);
}

TEST(NetworkForward, MatchesStraightforwardEvaluation) {
  // With every kernel set this machine runs.
  const NetworkKernels* sets[8];
  const uint32_t set_count = network_kernel_sets(sets, 8);
  const NetworkKernels* chosen = network_kernels();
  // Every kernel set starts from seed 2024, so each set sees the same networks and windows.
  for (uint32_t k = 0; k < set_count; ++k) {
  SCOPED_TRACE(sets[k]->name);
  ASSERT_TRUE(network_kernels_use(sets[k]->name));
  Rng rng(2024);
  int networks[4] = {0, 0, 0, 0};  // by first kind; [3]: with pooling
  int in_range = 0;                // activations strictly inside (-128, 127), nonzero
  // Runs until every first kind and the pooled networks each reach 20 valid networks, or until
  // 4000 attempts.
  for (int attempt = 0; attempt < 4000 && *std::min_element(networks, networks + 4) < 20;
       ++attempt) {
    const uint32_t kind = static_cast<uint32_t>(attempt % 3);
    TestNet n;
    random_network(rng, kind, &n);
    if (!network_validate(n.get())) continue;
    bool pooled = false;
    for (const LayerModel& l : n.layers) pooled = pooled || l.kind == LAYER_MAX_POOLING;
    ++networks[kind];
    networks[3] += pooled;
    Scratch sc(n.get());
    ASSERT_NE(sc.s, nullptr);
    Reference ref(n.model);
    std::vector<int16_t> window(network_window_length(n.get()));
    // Several windows in a row: nothing may depend on what came before
    // except what the reference keeps too.
    for (int w = 0; w < 3; ++w) {
      for (auto& v : window) v = static_cast<int16_t>(rng(-400, 400));
      network_forward(window.data(), n.get(), sc.s);
      ref.run(window.data(), n.model);
      for (uint32_t i = 0; i + 1 < n.model.layer_count; ++i) {
        const std::vector<int8_t> got(sc.s->layer_output[i],
                                      sc.s->layer_output[i] + up(n.layers[i].rows, 8));
        const std::vector<int8_t> want(ref.out[i].begin(),
                                       ref.out[i].begin() + up(n.layers[i].rows, 8));
        ASSERT_EQ(got, want) << "attempt " << attempt << " layer " << i;
        // Counts activations that are not zero or saturated, so the comparison is not passed by
        // only clipped values.
        for (int8_t a : got) in_range += (a != 0 && a != 127 && a != -128);
      }
      const std::vector<int32_t> logits(sc.s->outputs, sc.s->outputs + sc.s->output_count);
      ASSERT_EQ(logits, ref.logits) << "attempt " << attempt;
    }
  }
  EXPECT_GE(networks[0], 20);
  EXPECT_GE(networks[1], 20);
  EXPECT_GE(networks[2], 20);
  EXPECT_GE(networks[3], 20);
  EXPECT_GT(in_range, 1000);
  }
  // Restores the set that was chosen before the test, so later tests run with it.
  network_kernels_use(chosen->name);
}

}  // namespace
