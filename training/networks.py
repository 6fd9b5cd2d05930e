"""The float networks and their quantisation-aware training.

The float networks are trained on features normalised per channel. Their
integer form (int8_export.py) folds the normalisation into the first layer,
picks one weight scale per layer (largest weight -> 127) and one integer
divisor per hidden layer so that its activations use the int8 range, and
gives the biases the scale of their accumulators. choose_quant() picks those
scales here; a short fine-tune with the same arithmetic faked in floating
point (fake_quant_*) recovers what rounding costs.
"""
import torch
import torch.nn as nn

from .front_end import window_frames

# --- float networks ---------------------------------------------------------------------

def lifter_matrix(channels, keep):
    """[channels, channels]: projects a frame's log spectrum onto its first
    `keep` cosine (cepstral) components, which smooths it across channels.
    The fine ripple it drops carries the voice's pitch harmonics and a
    synthesiser's excitation, not what is said. Symmetric, so it is its own
    transpose."""
    n = torch.arange(channels, dtype=torch.float64)
    k = torch.arange(keep, dtype=torch.float64)[:, None]
    d = torch.cos(torch.pi * k * (n + 0.5) / channels) * (2.0 / channels) ** 0.5
    d[0] /= 2 ** 0.5
    return (d.T @ d).float()


class Mlp(nn.Module):
    """Feature window -> hidden ReLU layers -> outputs. `mean`/`std` normalise
    the int16 features per channel (the export folds them into layer 0).
    `proj`, when given ([channels, channels], lifter_matrix()), is applied to
    every frame of the centred window before the division by `std`; being
    linear, it folds into layer 0 as well, so the detector never sees it."""

    def __init__(self, inputs, hidden, outputs, mean, std, proj=None):
        super().__init__()
        sizes = [inputs] + list(hidden)
        self.hidden = nn.ModuleList(nn.Linear(a, b) for a, b in zip(sizes, sizes[1:]))
        self.out = nn.Linear(sizes[-1], outputs)
        self.register_buffer("mean", torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("std", torch.as_tensor(std, dtype=torch.float32))
        self.register_buffer("proj", None if proj is None else torch.as_tensor(proj, dtype=torch.float32))
        self.quant = None  # set by quantise(): fake integer arithmetic

    def features(self, x):
        """x: [batch, frames * channels] raw int16 values as float; returns the
        last hidden layer's activations (in real units)."""
        if self.quant is not None:
            return fake_quant_hidden(self, x)
        h = x - self.mean.repeat(window_frames())
        if self.proj is not None:
            h = (h.view(len(h), -1, len(self.proj)) @ self.proj).reshape(len(h), -1)
        h = h / self.std.repeat(window_frames())
        for layer in self.hidden:
            h = torch.relu(layer(h))
        return h

    def forward(self, x):
        h = self.features(x)
        if self.quant is not None:
            return fake_quant_last(self, h)
        return self.out(h)


def mlp_from_integer(hidden_layers, outputs, mean, std, scale=1.0 / 32):
    """A float network whose hidden layers compute what exported integer
    hidden layers (int8_export.integer_layers form) compute, for fine-tuning
    from a shipped model; its output layer is new. Each hidden layer gives
    activations `scale` times the int8 values, so that a fresh output layer
    starts from ordinary logits."""
    import numpy as np
    widths = [int(w.shape[0]) for w, _, _, _ in hidden_layers]
    net = Mlp(int(hidden_layers[0][0].shape[1]), widths, outputs, mean, std)
    m = np.tile(np.asarray(mean, np.float64), window_frames())
    s = np.tile(np.asarray(std, np.float64), window_frames())
    in_scale = 1.0
    with torch.no_grad():
        for layer, (w, b, d, _) in zip(net.hidden, hidden_layers):
            # The export adds d // 2 to the bias so that its division rounds.
            wf = w.astype(np.float64) / d * (scale / in_scale)
            bf = (b.astype(np.float64) - d // 2) / d * scale
            if in_scale == 1.0:
                # Undo the folding of the normalisation into the first layer.
                bf = bf + wf @ m
                wf = wf * s
            layer.weight.copy_(torch.from_numpy(wf))
            layer.bias.copy_(torch.from_numpy(bf))
            in_scale = scale
    return net


# --- quantisation -------------------------------------------------------------------------

def first_layer_on_raw(net, weight, bias, mean, std):
    """Layer 0 acting on raw features: W' = (W / std) P, b' = b - W' . mean,
    with P the per-frame projection (identity without one)."""
    w = weight / std.repeat(window_frames())
    if net.proj is not None:
        p = net.proj.to(w.dtype)
        w = (w.view(len(w), -1, len(p)) @ p).reshape(len(w), -1)
    return w, bias - w @ mean.repeat(window_frames())


def folded_first_layer(net):
    return first_layer_on_raw(net, net.hidden[0].weight.detach().double(),
                              net.hidden[0].bias.detach().double(), net.mean.double(), net.std.double())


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
    w0, b0 = first_layer_on_raw(net, net.hidden[0].weight, net.hidden[0].bias, net.mean, net.std)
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
