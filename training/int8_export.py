"""The integer export of a network and a bit-exact simulation of it.

At run time a layer computes, in integers only,
    first layer:   acc = bias + sum(w8 * x16)      (int16 features, int8 weights)
    hidden layers: acc = bias + sum(w8 * a8)
    then           a8  = sat8(trunc(relu(acc) / divisor))
and the last layer leaves acc as the int32 logit, which the softmax divides
by that layer's divisor. An exported network is its layers' JSON (the form
`earshot model build` reads); layers_from_json() gives the integer layers
back exactly.
"""
import numpy as np
import torch

from . import front_end as fe
from .networks import float_layers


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


def input_bound():
    """Largest feature value the front end can give: its log-mel of the
    loudest input."""
    return int(np.log(2.0 ** 29) * fe.FRONT_END["mel"]["log_scale"]) + 1


def embedding_layers(layers):
    """A speaker network for the model file: only the embedding (the layer
    before the last) is used at run time, so the classifier over the training
    voices stays here and the file carries a one-output last layer."""
    out = list(layers[:-1])
    out.append((np.zeros((1, out[-1][0].shape[0]), np.int8), np.zeros(1, np.int64), 1, True))
    return out


def layers_from_json(network):
    """The integer layers of network_json(), exactly."""
    out = []
    for layer in network["layers"]:
        rows, stride, inputs = layer["rows"], layer["row_stride"], layer["input_length"]
        w = np.asarray(layer["weights"], np.int64).reshape(rows, stride)[:, :inputs]
        out.append((w.astype(np.int8), np.asarray(layer["biases"], np.int64), int(layer["divisor"]),
                    bool(layer.get("linear", 0))))
    return out


def probe_model_json():
    """A model that only carries the front end (its network is a stand-in),
    for `earshot features`."""
    n = fe.window_inputs()
    return {"config": {"front_end": fe.FRONT_END,
                       "keyword": {"entries": [], "steps": [], "window_frames": 1}},
            "network": {"layers": [layer_json(np.zeros((2, n), np.int8), np.zeros(2, np.int64), 1, False),
                                   layer_json(np.zeros((2, 2), np.int8), np.zeros(2, np.int64), 1, True)],
                        "network_byte_3": 0, "network_byte_4": 0, "network_word_5": 0}}
