"""The keyword chain: its settings in a model, and a model in numpy of the
detector's phrase scorer over a network's posteriors.

A phrase is a chain of network outputs that must peak in order inside a
window; each output's posteriors are first smoothed by a moving average and
floored. The scorer model follows the detector's arithmetic closely enough to
rank calibration settings (the figures come from the real detector).
"""
import numpy as np

from . import front_end as fe

# A fixed identity ties speaker models to this family of models.
SPEAKER_PARAMS = [0x45415253, 0x00000001]


def smooth(post, duration, floor_q15):
    """Moving average over `duration` steps (zeros before the start), values
    under the floor set to 0, as the scorer smooths each channel."""
    c = np.cumsum(np.concatenate([np.zeros((duration, post.shape[1]), np.int64), post]), axis=0)
    s = (c[duration:] - c[:-duration]) // duration
    s[s < floor_q15] = 0
    return s


def chain_scores(smoothed, chain, window):
    """Score of the best time-ordered chain ending at every step, searched in
    the last `window` steps (Q15 products shifted by 15)."""
    n = smoothed.shape[0]
    out = np.zeros(n, np.int64)
    h = smoothed[:, chain]
    for t in range(n):
        lo = max(0, t - window + 1)
        best = np.maximum.accumulate(h[lo:t + 1, 0])
        for j in range(1, len(chain) - 1):
            best = np.maximum.accumulate((h[lo:t + 1, j] * best) >> 15)
        out[t] = (h[t, len(chain) - 1] * best[-1]) >> 15
    return out


def keyword_json(chain, outputs, cal):
    """The model's keyword settings: one smoothing step per network output
    (output 0, the filler, unweighted; the others floored at the calibrated
    floor) and one entry, the chain, at the calibrated threshold."""
    steps = [{"step_duration": cal["duration_frames"], "step_weight": 0.0}]
    steps += [{"step_duration": cal["duration_frames"], "step_weight": cal["floor"]}
              for _ in range(outputs - 1)]
    return {"entries": [{"entry_weight": cal["threshold"], "indices": list(chain)}],
            "steps": steps, "window_frames": cal["window_frames"]}


def model_json(network, keyword, speaker_threshold=0.0, pooling=0):
    """A model's JSON: an exported network (network.json's form) and the
    keyword settings of a phrase over it; with the network's speaker
    network, the speaker check at `speaker_threshold` and `pooling`."""
    window = fe.window_frames()
    cfg = {"front_end": network["front_end"], "keyword": keyword,
           # The speaker stage re-reads the windows of a whole detected phrase
           # from the front end's history: keep that many frames.
           "extra_frames": keyword["window_frames"] + window}
    obj = {"config": cfg, "network": network["network"]}
    if network.get("speaker_network"):
        cfg["speaker_check"] = {"speaker_params": SPEAKER_PARAMS,
                                "speaker_threshold": float(speaker_threshold),
                                "speaker_flag": int(pooling)}
        obj["speaker_network"] = network["speaker_network"]
    return obj
