"""The networks, their integer export and a bit-exact simulation of it.

At run time a layer computes, in integers only,
    first layer:   acc = bias + sum(w8 * x16)      (int16 features, int8 weights)
    hidden layers: acc = bias + sum(w8 * a8)
    then           a8  = sat8(trunc(relu(acc) / divisor))
and the last layer leaves acc as the int32 logit, which the softmax divides
by that layer's divisor. The float networks are trained on features
normalised per channel; the export folds the normalisation into the first
layer, picks one weight scale per layer (largest weight -> 127) and one
integer divisor per hidden layer so that its activations use the int8 range,
and gives the biases the scale of their accumulators. A short fine-tune with
the same arithmetic faked in floating point recovers what rounding costs.
"""
import numpy as np
import torch
import torch.nn as nn

RATE = 16000

# The front end both networks read: 32 mel channels of 25 ms frames every
# 10 ms, 15 frames of history and 8 of look-ahead (a 240 ms window), gain
# control on. The keyword network runs every third frame.
FRONT_END = {
    "frame_step_ms": 10, "frame_length_ms": 25, "preemphasis": 0.97,
    "left_context": 15, "right_context": 8, "frame_skip": 3,
    "mel": {"channel_count": 32, "high_hz": 7500.0, "low_hz": 125.0, "log_scale": 256},
    "noise": {},
    "agc": {"enabled": 1},
}


def window_frames():
    return FRONT_END["left_context"] + 1 + FRONT_END["right_context"]


def channels():
    return FRONT_END["mel"]["channel_count"]


def lookahead_samples():
    """Delay of the gain control's look-ahead, in samples (default 100 ms,
    rounded up to whole update periods of 10 ms)."""
    if not FRONT_END["agc"].get("enabled"):
        return 0
    period = 10 * RATE // 1000
    la = int(RATE * 100.0) // 1000
    return -(-la // period) * period


def frame_centre_seconds(i):
    """Centre of real frame i in the input audio's time."""
    step = FRONT_END["frame_step_ms"] * RATE // 1000
    length = FRONT_END["frame_length_ms"] * RATE // 1000
    return (i * step + length / 2 - lookahead_samples()) / RATE


def probe_model_json():
    """A model that only carries the front end (its network is a stand-in),
    for `earshot features`."""
    n = window_frames() * channels()
    return {"config": {"front_end": FRONT_END,
                       "keyword": {"entries": [], "steps": [], "window_frames": 1}},
            "network": {"layers": [layer_json(np.zeros((2, n), np.int8), np.zeros(2, np.int64), 1, False),
                                   layer_json(np.zeros((2, 2), np.int8), np.zeros(2, np.int64), 1, True)],
                        "network_byte_3": 0, "network_byte_4": 0, "network_word_5": 0}}


# --- float networks ---------------------------------------------------------------------

class Mlp(nn.Module):
    """Feature window -> hidden ReLU layers -> outputs. `mean`/`std` normalise
    the int16 features per channel (the export folds them into layer 0)."""

    def __init__(self, inputs, hidden, outputs, mean, std):
        super().__init__()
        sizes = [inputs] + list(hidden)
        self.hidden = nn.ModuleList(nn.Linear(a, b) for a, b in zip(sizes, sizes[1:]))
        self.out = nn.Linear(sizes[-1], outputs)
        self.register_buffer("mean", torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("std", torch.as_tensor(std, dtype=torch.float32))
        self.quant = None  # set by quantise(): fake integer arithmetic

    def features(self, x):
        """x: [batch, frames * channels] raw int16 values as float; returns the
        last hidden layer's activations (in real units)."""
        if self.quant is not None:
            return fake_quant_hidden(self, x)
        h = (x - self.mean.repeat(window_frames())) / self.std.repeat(window_frames())
        for layer in self.hidden:
            h = torch.relu(layer(h))
        return h

    def forward(self, x):
        h = self.features(x)
        if self.quant is not None:
            return fake_quant_last(self, h)
        return self.out(h)


# --- quantisation -------------------------------------------------------------------------

def folded_first_layer(net):
    """Layer 0 acting on raw features: W' = W / std, b' = b - W' . mean."""
    w = net.hidden[0].weight.detach().double()
    b = net.hidden[0].bias.detach().double()
    std = net.std.double().repeat(window_frames())
    mean = net.mean.double().repeat(window_frames())
    w = w / std
    return w, b - w @ mean


def float_layers(net):
    layers = [folded_first_layer(net)]
    for layer in list(net.hidden[1:]) + [net.out]:
        layers.append((layer.weight.detach().double(), layer.bias.detach().double()))
    return layers


def choose_quant(net, sample):
    """Scales and divisors from the float weights and the activations on
    `sample` (a batch of raw windows). Per layer: `step`, the real value of
    one int8 weight step (largest weight -> 127); `unit`, the real value of
    one accumulator step (step times the input's step); `d`, the divisor;
    and for hidden layers `out`, the real value of one int8 output step
    (unit * d), chosen so that all but the top 0.01 % of activations fit."""
    layers = float_layers(net)
    quant = []
    x = sample.double()
    in_step = 1.0  # raw features are exact integers
    for i, (w, b) in enumerate(layers):
        step = float(w.abs().max()) / 127.0
        unit = step * in_step
        acc = x @ w.T + b
        if i == len(layers) - 1:
            # The softmax divides the logits by d: one logit unit.
            quant.append({"step": step, "unit": unit, "d": max(1, int(round(1.0 / unit)))})
            break
        top = float(torch.quantile(acc.clamp(min=0).flatten()[:4_000_000].float(), 0.9999))
        d = max(1, int(round(top / 127.0 / unit)))
        out = unit * d
        quant.append({"step": step, "unit": unit, "d": d, "out": out})
        x = torch.clamp(torch.floor(torch.relu(acc) / out + 0.5), 0, 127) * out
        in_step = out
    return quant


def integer_layers(net, quant):
    """int8 weights, int64 biases (int32 range checked later) and divisors,
    with a flag for the last layer."""
    out = []
    layers = float_layers(net)
    for i, ((w, b), q) in enumerate(zip(layers, quant)):
        wq = torch.clamp(torch.round(w / q["step"]), -127, 127).to(torch.int64)
        bq = torch.round(b / q["unit"]).to(torch.int64)
        last = i == len(layers) - 1
        if not last:
            bq = bq + q["d"] // 2  # the division truncates: this rounds to nearest
        out.append((wq.numpy().astype(np.int8), bq.numpy().astype(np.int64), q["d"], last))
    return out


class FloorSte(torch.autograd.Function):
    """floor() whose gradient passes straight through."""

    @staticmethod
    def forward(ctx, x):
        return torch.floor(x)

    @staticmethod
    def backward(ctx, g):
        return g


def fake_weights(w, q):
    return FloorSte.apply(torch.clamp(w / q["step"], -127, 127) + 0.5) * q["step"]


def fake_quant_hidden(net, x):
    quant = net.quant
    std = net.std.repeat(window_frames())
    mean = net.mean.repeat(window_frames())
    w0 = net.hidden[0].weight / std
    b0 = net.hidden[0].bias - w0 @ mean
    h = x
    for i, q in enumerate(quant[:-1]):
        if i == 0:
            w, b = w0, b0
        else:
            w, b = net.hidden[i].weight, net.hidden[i].bias
        acc = h @ fake_weights(w, q).T + b
        h = torch.clamp(FloorSte.apply(torch.relu(acc) / q["out"] + 0.5), 0, 127) * q["out"]
    return h


def fake_quant_last(net, h):
    q = net.quant[-1]
    return h @ fake_weights(net.out.weight, q).T + net.out.bias


def quantise(net, sample):
    net.quant = choose_quant(net, sample)
    return net.quant


# --- bit-exact simulation ---------------------------------------------------------------------

def simulate(layers, windows):
    """The run-time integer evaluation of a network on int16 windows
    [n, inputs]: returns the int32 logits and the last hidden layer's int8
    activations."""
    a = windows.astype(np.int64)
    hidden = None
    for w, b, d, last in layers:
        acc = a @ w.astype(np.int64).T + b
        if np.abs(acc).max(initial=0) >= 2 ** 31:
            raise OverflowError("accumulator leaves int32")
        if last:
            return acc.astype(np.int32), hidden
        acc = np.maximum(acc, 0)
        a = np.clip(acc // d, -128, 127)  # acc >= 0: floor is truncation
        hidden = a.astype(np.int8)
    raise ValueError("network without a last layer")


def softmax_q15(logits, scale):
    """Posteriors in Q15 as the detector computes them (float32 softmax)."""
    z = logits.astype(np.float32) / np.float32(scale)
    e = np.exp(z - z.max(axis=-1, keepdims=True)).astype(np.float32)
    s = e.sum(axis=-1, keepdims=True, dtype=np.float32)
    return np.floor(e.astype(np.float64) / s.astype(np.float64) * 32768).astype(np.int64)


# --- JSON form ----------------------------------------------------------------------------------

def layer_json(w, b, d, linear):
    rows, inputs = w.shape
    stride = -(-inputs // 8) * 8
    padded = np.zeros((rows, stride), np.int64)
    padded[:, :inputs] = w
    out = {"element_size": 1, "weights": padded.flatten().tolist(), "bias_size": 4,
           "biases": [int(v) for v in b], "divisor": int(d), "input_length": int(inputs),
           "rows": int(rows), "row_stride": int(stride)}
    if linear:
        out["linear"] = 1
    return out


def network_json(layers):
    return {"layers": [layer_json(w, b, d, last) for w, b, d, last in layers],
            "network_byte_3": 0, "network_byte_4": 0, "network_word_5": 0}


def assert_int32(layers, max_input):
    """Worst-case accumulators stay inside int32 for inputs up to max_input."""
    bound = max_input
    for w, b, d, last in layers:
        worst = np.abs(w.astype(np.int64)).sum(axis=1) * bound + np.abs(b)
        if worst.max() >= 2 ** 31:
            raise OverflowError("a layer's accumulator could leave int32")
        if np.abs(b).max() >= 2 ** 31:
            raise OverflowError("bias outside int32")
        bound = 127
