// Integer evaluation of the feed-forward networks and the final softmax.
//
// Every layer reads int8 weight rows in place from the model blob and int32
// biases (little-endian, possibly unaligned) next to them. The first layer
// reads the int16 feature window; later layers read the int8 output of the
// layer before them from one shared activation block in the scratch. All dot
// products run over their length rounded up (4 for int16 x int8, 8 for
// int8 x int8), which is why every buffer is zero-padded to those multiples.
#include "dsp/network.h"

#include <math.h>
#include <string.h>

#include "dsp/network_kernels.h"

namespace {

inline uint64_t round_up_4(uint64_t v) { return (v + 3) & ~static_cast<uint64_t>(3); }
inline uint64_t round_up_8(uint64_t v) { return (v + 7) & ~static_cast<uint64_t>(7); }

// Dot-product length of a fully connected layer: input_length rounded up to
// `multiple` (a negative length, rejected by network_validate, reads nothing).
inline uint32_t dot_length(int32_t input_length, uint32_t multiple) {
  if (input_length <= 0) return 0;
  const uint64_t v = static_cast<uint64_t>(input_length);
  return static_cast<uint32_t>(multiple == 4 ? round_up_4(v) : round_up_8(v));
}

// Bytes from one weight row to the next: row_stride / element_size, or 0 for
// an element size the evaluation does not know.
inline uint64_t row_step(const LayerModel* layer) {
  switch (layer->element_size) {
    case 1:
    case 2:
    case 4:
    case 8:
      return layer->row_stride / layer->element_size;
    default:
      return 0;
  }
}

// Bias `index` of a layer, assembled from its little-endian bytes.
inline int32_t load_bias(const uint8_t* biases, uint64_t index) {
  const uint8_t* b = biases + index * 4;
  uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
               (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return static_cast<int32_t>(v);
}

// Sums are 32-bit and wrap like the hardware's; unsigned addition keeps that
// defined.
inline int32_t add_wrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// ReLU (unless linear), division truncating toward zero, saturation to int8.
// A 32-bit division is several times cheaper than a 64-bit one and gives the
// same quotient; only INT32_MIN / -1 would trap, so -1 negates in 64 bits
// instead. A zero divisor (rejected by network_validate) leaves the sum
// undivided, and a zero sum (most ReLU rows) needs no division at all.
inline int8_t activate(int32_t sum, uint32_t linear, int32_t divisor) {
  if (linear == 0 && sum < 0) sum = 0;
  int64_t q;
  if (sum == 0 || divisor == 0 || divisor == 1)
    q = sum;
  else if (divisor == -1)
    q = -static_cast<int64_t>(sum);
  else
    q = sum / divisor;
  if (q > 127) q = 127;
  if (q < -128) q = -128;
  return static_cast<int8_t>(q);
}

// int16 values between successive positions of a patch-wise first layer.
// Wider than the scratch's uint16 field when the geometry is absurd;
// network_validate rejects those.
uint32_t patch_input_stride(const LayerModel* layer) {
  if (layer->patch_channels > layer->stride_channels)
    return static_cast<uint32_t>(layer->stride_channels) *
           static_cast<uint32_t>(round_up_8(layer->patch_frames));
  return static_cast<uint32_t>(round_up_8(layer->kernel_length));
}

// --- first layer (int16 features) --------------------------------------------

// Rows go to the kernels in blocks, so that a kernel set can share each
// load of the input between several rows; the sums wait on the stack.
const uint32_t kRowBlock = 64;

void first_fully_connected(const LayerModel* layer, const int16_t* features, int8_t* out) {
  const uint64_t step = row_step(layer);
  const uint32_t length = dot_length(layer->input_length, 4);
  const int8_t* w = layer->weights;
  int32_t sums[kRowBlock];
  for (uint32_t r0 = 0; r0 < layer->rows; r0 += kRowBlock) {
    const uint32_t n = layer->rows - r0 < kRowBlock ? layer->rows - r0 : kRowBlock;
    network_rows_s16_s8(features, w + r0 * step, step, n, length, sums);
    for (uint32_t k = 0; k < n; ++k)
      out[r0 + k] = activate(add_wrapping(load_bias(layer->biases, r0 + k), sums[k]), layer->linear,
                             layer->divisor);
  }
}

// Kinds 1 and 2. A locally connected layer has its own weight row and bias
// for every (position, filter); a convolution restarts at row 0 and bias 0
// for every position.
void first_patch_layer(const LayerModel* layer, const int16_t* features, uint32_t input_stride,
                       int8_t* out) {
  const uint64_t step = row_step(layer);
  const uint32_t length = static_cast<uint32_t>(round_up_4(layer->kernel_length));
  const bool shared = layer->kind == LAYER_CONVOLUTION;
  const uint32_t filters = layer->filters;
  for (uint32_t p = 0; p < layer->positions; ++p) {
    const int16_t* x = features + static_cast<uint64_t>(p) * input_stride;
    const uint64_t first_row = shared ? 0 : static_cast<uint64_t>(p) * filters;
    int8_t* o = out + static_cast<uint64_t>(p) * filters;
    for (uint32_t f = 0; f < filters; ++f) {
      const uint64_t row = first_row + f;
      int32_t sum = add_wrapping(load_bias(layer->biases, row),
                                 network_dot_s16_s8(x, layer->weights + row * step, length));
      o[f] = activate(sum, layer->linear, layer->divisor);
    }
  }
}

// --- later layers (int8 activations) -----------------------------------------

void hidden_fully_connected(const LayerModel* layer, const int8_t* in, int8_t* out) {
  const uint64_t step = row_step(layer);
  const uint32_t length = dot_length(layer->input_length, 8);
  int32_t sums[kRowBlock];
  for (uint32_t r0 = 0; r0 < layer->rows; r0 += kRowBlock) {
    const uint32_t n = layer->rows - r0 < kRowBlock ? layer->rows - r0 : kRowBlock;
    network_rows_s8_s8(in, layer->weights + r0 * step, step, n, length, sums);
    for (uint32_t k = 0; k < n; ++k)
      out[r0 + k] = activate(add_wrapping(load_bias(layer->biases, r0 + k), sums[k]), layer->linear,
                             layer->divisor);
  }
}

// Element-wise maximum over `pool` consecutive rows of `filters` bytes, the
// window moving by stride_channels rows per position. The maximum runs over
// the row width rounded up to 8, so with a width that is not a multiple of 8
// each position spills into the next one's first bytes (overwritten when that
// position is copied). The loop is cut at positions * filters, the end of the
// values this layer produces: the spill of the last position can then never
// reach the buffer's padding (which must stay zero, so that no value carries
// over from one window to the next), the next layer's memory or past the block.
void max_pooling(const LayerModel* layer, const int8_t* in, int8_t* out, uint64_t out_size) {
  const uint64_t filters = layer->filters;
  const uint64_t width = round_up_8(filters);
  const uint64_t advance = static_cast<uint64_t>(layer->stride_channels) * filters;
  const uint32_t pool = layer->patch_channels;
  const uint64_t produced = static_cast<uint64_t>(layer->positions) * filters;
  if (produced > out_size) return;  // excluded by network_validate
  for (uint64_t p = 0; p < layer->positions; ++p) {
    const uint64_t at = p * filters;
    const uint64_t span = width < produced - at ? width : produced - at;
    const int8_t* src = in + p * advance;
    int8_t* dst = out + at;
    memcpy(dst, src, filters);
    for (uint32_t q = 1; q < pool; ++q) {
      const int8_t* row = src + q * filters;
      for (uint64_t j = 0; j < span; ++j)
        if (row[j] > dst[j]) dst[j] = row[j];
    }
  }
}

// The last layer is fully connected whatever its kind: raw int32 logits.
void output_layer(const LayerModel* layer, const int8_t* in, int32_t* logits) {
  const uint64_t step = row_step(layer);
  const uint32_t length = dot_length(layer->input_length, 8);
  network_rows_s8_s8(in, layer->weights, step, layer->rows, length, logits);
  for (uint32_t r = 0; r < layer->rows; ++r)
    logits[r] = add_wrapping(load_bias(layer->biases, r), logits[r]);
}

// --- validation --------------------------------------------------------------

// Bytes of weights the file format guarantees: the weights fill whole groups
// of 8 elements.
bool weight_bytes(const LayerModel* layer, uint64_t* bytes) {
  if (layer->weight_count < 0) return false;
  *bytes = round_up_8(static_cast<uint64_t>(layer->weight_count)) * layer->element_size;
  return true;
}

// `rows` weight rows of `length` bytes each, `row_step` bytes apart.
bool weight_rows_fit(const LayerModel* layer, uint64_t rows, uint64_t length) {
  uint64_t available = 0;
  if (!weight_bytes(layer, &available)) return false;
  if (rows == 0 || length == 0) return true;
  if (layer->weights == nullptr) return false;
  // (rows - 1) * step cannot overflow: rows < 2^32 and step < 2^32.
  return (rows - 1) * row_step(layer) + length <= available;
}

// `count` int32 biases inside the bias block (whole groups of 8 elements).
bool biases_fit(const LayerModel* layer, uint64_t count) {
  if (layer->bias_count < 0) return false;
  if (count == 0) return true;
  if (layer->biases == nullptr) return false;
  uint64_t available = round_up_8(static_cast<uint64_t>(layer->bias_count)) * layer->bias_size;
  return count * 4 <= available;
}

bool validate_first_layer(const LayerModel* layer, uint32_t window_length) {
  switch (layer->kind) {
    case LAYER_FULLY_CONNECTED: {
      if (layer->input_length < 0 || layer->divisor == 0) return false;
      uint64_t length = round_up_4(static_cast<uint64_t>(layer->input_length));
      return weight_rows_fit(layer, layer->rows, length) && biases_fit(layer, layer->rows);
    }
    case LAYER_LOCALLY_CONNECTED:
    case LAYER_CONVOLUTION: {
      if (layer->divisor == 0) return false;
      const uint64_t positions = layer->positions;
      const uint64_t filters = layer->filters;
      if (positions * filters > layer->rows) return false;
      const uint64_t stride = patch_input_stride(layer);
      // The scratch holds the stride in 16 bits; with one position it is unused.
      if (positions > 1 && stride > UINT16_MAX) return false;
      const uint64_t length = round_up_4(layer->kernel_length);
      if (positions > 0 && length > 0 && (positions - 1) * stride + length > window_length)
        return false;
      const uint64_t rows = layer->kind == LAYER_CONVOLUTION ? filters : positions * filters;
      return weight_rows_fit(layer, positions > 0 ? rows : 0, length) &&
             biases_fit(layer, positions > 0 ? rows : 0);
    }
    default:
      return true;  // writes nothing, reads nothing
  }
}

// Pooling reads of position p end at p * stride * filters + (pool - 1) *
// filters + (bytes the maximum covers), with the maximum cut at positions *
// filters as max_pooling does.
bool validate_pooling(const LayerModel* layer, uint64_t in_size, uint64_t out_size) {
  const uint64_t filters = layer->filters;
  const uint64_t positions = layer->positions;
  if (filters == 0 || positions == 0) return true;
  if (positions * filters > out_size) return false;
  const uint64_t width = round_up_8(filters);
  const uint64_t advance = static_cast<uint64_t>(layer->stride_channels) * filters;
  const uint32_t pool = layer->patch_channels;
  const uint64_t produced = positions * filters;
  for (uint64_t p = 0; p < positions; ++p) {
    const uint64_t at = p * filters;
    const uint64_t span = width < produced - at ? width : produced - at;
    const uint64_t end =
        pool <= 1 ? p * advance + filters : p * advance + (pool - 1) * filters + span;
    if (end > in_size) return false;
  }
  return true;
}

bool validate_fully_connected_on_int8(const LayerModel* layer, uint64_t in_size) {
  if (layer->input_length < 0) return false;
  const uint64_t length = round_up_8(static_cast<uint64_t>(layer->input_length));
  if (length > in_size) return false;
  return weight_rows_fit(layer, layer->rows, length) && biases_fit(layer, layer->rows);
}

}  // namespace

int32_t network_validate(const NetworkModel* network) {
  if (network == nullptr || network->layers == nullptr || network->layer_count < 2) return 0;
  const uint32_t count = network->layer_count;
  uint64_t activation_bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (network->layers[i].rows == 0) return 0;
    if (i + 1 < count) activation_bytes += round_up_8(network->layers[i].rows);
  }
  if (activation_bytes > INT32_MAX || network->layers[count - 1].rows > INT32_MAX) return 0;

  if (!validate_first_layer(&network->layers[0], network_window_length(network))) return 0;
  for (uint32_t i = 1; i < count; ++i) {
    const LayerModel* layer = &network->layers[i];
    const uint64_t in_size = round_up_8(network->layers[i - 1].rows);
    if (i == count - 1) {
      // The softmax divides by the last layer's divisor.
      if (layer->divisor == 0 || !validate_fully_connected_on_int8(layer, in_size)) return 0;
    } else if (layer->kind == LAYER_FULLY_CONNECTED) {
      if (layer->divisor == 0 || !validate_fully_connected_on_int8(layer, in_size)) return 0;
    } else if (layer->kind == LAYER_MAX_POOLING) {
      if (!validate_pooling(layer, in_size, round_up_8(layer->rows))) return 0;
    }
    // Other kinds in a later position write nothing and read nothing.
  }
  return 1;
}

uint32_t network_window_length(const NetworkModel* network) {
  if (network == nullptr || network->layers == nullptr || network->layer_count == 0) return 0;
  const LayerModel* first = &network->layers[0];
  switch (first->kind) {
    case LAYER_FULLY_CONNECTED:
      if (first->input_length <= 0) return 0;
      return static_cast<uint32_t>(round_up_4(static_cast<uint32_t>(first->input_length)));
    case LAYER_LOCALLY_CONNECTED:
    case LAYER_CONVOLUTION:
      // At most 65535 x 65536, which fits in 32 bits.
      return static_cast<uint32_t>(first->positions * round_up_8(first->kernel_length));
    default:
      return 0;
  }
}

NetworkScratch* network_scratch_create(const NetworkModel* network, Arena* arena) {
  if (network == nullptr || network->layers == nullptr || network->layer_count < 2) return nullptr;
  const uint32_t hidden = network->layer_count - 1;
  uint64_t activation_bytes = 0;
  for (uint32_t i = 0; i < hidden; ++i) activation_bytes += round_up_8(network->layers[i].rows);
  const uint32_t output_count = network->layers[hidden].rows;
  if (activation_bytes > INT32_MAX || output_count > INT32_MAX) return nullptr;

  NetworkScratch* scratch =
      static_cast<NetworkScratch*>(arena_alloc_record(arena, sizeof(NetworkScratch)));
  if (scratch == nullptr) return nullptr;
  memset(scratch, 0, sizeof(*scratch));
  if (!arena_alloc_array_of(0, output_count, 8, 16, &scratch->outputs, arena)) return nullptr;
  if (!arena_alloc_array_of(0, static_cast<uint32_t>(activation_bytes), 8, 16,
                            &scratch->activations, arena))
    return nullptr;
  if (!arena_alloc_array_of(0, hidden, 1, 16, &scratch->layer_output, arena)) return nullptr;
  scratch->output_count = static_cast<int32_t>(output_count);
  scratch->activation_bytes = static_cast<int32_t>(activation_bytes);
  scratch->hidden_count = static_cast<int32_t>(hidden);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < hidden; ++i) {
    scratch->layer_output[i] = scratch->activations + offset;
    offset += round_up_8(network->layers[i].rows);
  }
  scratch->input_stride = static_cast<uint16_t>(patch_input_stride(&network->layers[0]));
  return scratch;
}

void network_scratch_zero(NetworkScratch* scratch) {
  if (scratch == nullptr) return;
  if (scratch->outputs != nullptr)
    memset(scratch->outputs, 0,
           round_up_8(static_cast<uint32_t>(scratch->output_count)) * sizeof(int32_t));
  if (scratch->activations != nullptr)
    memset(scratch->activations, 0, static_cast<uint32_t>(scratch->activation_bytes));
}

void network_forward(const int16_t* features, const NetworkModel* network,
                     NetworkScratch* scratch) {
  if (network == nullptr || scratch == nullptr || network->layer_count < 2) return;
  const uint32_t last = network->layer_count - 1;
  const LayerModel* layers = network->layers;

  switch (layers[0].kind) {
    case LAYER_FULLY_CONNECTED:
      first_fully_connected(&layers[0], features, scratch->layer_output[0]);
      break;
    case LAYER_LOCALLY_CONNECTED:
    case LAYER_CONVOLUTION:
      first_patch_layer(&layers[0], features, scratch->input_stride, scratch->layer_output[0]);
      break;
    default:
      break;
  }

  for (uint32_t i = 1; i < last; ++i) {
    const int8_t* in = scratch->layer_output[i - 1];
    int8_t* out = scratch->layer_output[i];
    if (layers[i].kind == LAYER_FULLY_CONNECTED)
      hidden_fully_connected(&layers[i], in, out);
    else if (layers[i].kind == LAYER_MAX_POOLING)
      max_pooling(&layers[i], in, out, round_up_8(layers[i].rows));
  }

  output_layer(&layers[last], scratch->layer_output[last - 1], scratch->outputs);
}

uint32_t network_output_count(const NetworkModel* network) {
  if (network == nullptr || network->layers == nullptr || network->layer_count == 0) return 0;
  return network->layers[network->layer_count - 1].rows;
}

int32_t network_input_length(const NetworkModel* network) {
  if (network == nullptr || network->layers == nullptr || network->layer_count == 0) return 0;
  return network->layers[0].input_length;
}

int32_t network_output_scale(const NetworkModel* network) {
  if (network == nullptr || network->layers == nullptr || network->layer_count == 0) return 0;
  return network->layers[network->layer_count - 1].divisor;
}

void softmax_q15(const int32_t* logits, uint32_t count, int32_t scale, int32_t q,
                 uint16_t* posterior_q15, float* probability) {
  if (count == 0) return;
  const float divisor = static_cast<float>(scale);
  float largest = 0.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const float z = static_cast<float>(logits[i]) / divisor;
    probability[i] = z;
    if (i == 0 || z > largest) largest = z;
  }
  float sum = 0.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const float e = expf(probability[i] - largest);
    probability[i] = e;
    sum += e;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // The quotient of two floats is exact enough in double that rounding it
    // to float afterwards equals the single-precision division, and the Q15
    // value is truncated from the unrounded quotient.
    const double quotient = static_cast<double>(probability[i]) / static_cast<double>(sum);
    probability[i] = static_cast<float>(quotient);
    const double scaled = trunc(quotient * static_cast<double>(q));
    // Clamped so a zero scale (NaN) or an odd factor cannot make the
    // conversion undefined.
    uint16_t v = 0;
    if (scaled >= 65535.0)
      v = 65535;
    else if (scaled > 0.0)
      v = static_cast<uint16_t>(scaled);
    posterior_q15[i] = v;
  }
}
