"""The front end both networks read, and the geometry of its windows.

FRONT_END is the default; a work directory's config.json carries the front
end of its run, and steps make it the active one with use().
"""
import copy

import numpy as np

RATE = 16000

# 32 mel channels of 25 ms frames every 10 ms, 15 frames of history and 8 of
# look-ahead (a 240 ms window), gain control on. The keyword network runs
# every third frame.
DEFAULT = {
    "frame_step_ms": 10, "frame_length_ms": 25, "preemphasis": 0.97,
    "left_context": 15, "right_context": 8, "frame_skip": 3,
    "mel": {"channel_count": 32, "high_hz": 7500.0, "low_hz": 125.0, "log_scale": 256},
    "noise": {},
    "agc": {"enabled": 1},
}
FRONT_END = copy.deepcopy(DEFAULT)


def use(front_end):
    """Makes `front_end` (a config's) the one every function here reads."""
    FRONT_END.clear()
    FRONT_END.update(copy.deepcopy(front_end))


def window_frames():
    return FRONT_END["left_context"] + 1 + FRONT_END["right_context"]


def channels():
    return FRONT_END["mel"]["channel_count"]


def window_inputs():
    return window_frames() * channels()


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


def detector_windows(frames, skip=None):
    """The windows the detector evaluates on a clip's frames [n, inputs]:
    one every `skip` frames (default: the front end's frame skip)."""

    T = window_frames()
    s = FRONT_END["frame_skip"] if skip is None else skip
    n = (frames.shape[0] - T) // s + 1
    if n <= 0:
        return np.zeros((0, T * frames.shape[1]), frames.dtype)
    return frames[np.arange(n)[:, None] * s + np.arange(T)[None, :]].reshape(n, -1)
