"""Calibration of a phrase over an exported network on the development voices.

The keyword chain's smoothing, floor, window and threshold are chosen with
the scorer model of phrase_chain.py, fed with the integer network's own
posteriors (the simulation is bit-exact). The speaker threshold is chosen on
similarities the real detector reports (earshot_cli.speaker_trials).
"""
import numpy as np
from tqdm import tqdm

from . import front_end as fe
from .features import frames_path
from .int8_export import simulate, softmax_q15
from .phrase_chain import chain_scores, smooth


def clip_posteriors(layers, feature_dir, clip):
    """Q15 posteriors of the detector's windows of one clip [steps, outputs]."""
    f = np.load(frames_path(feature_dir, clip))
    w = fe.detector_windows(f)
    if len(w) == 0:
        return np.zeros((0, layers[-1][0].shape[0]), np.int64)
    logits, _ = simulate(layers, w)
    return softmax_q15(logits, layers[-1][2])


def clearing_threshold(stream_scores, confusable_scores, confusable_share, strict_scores=()):
    """The Q15 threshold that clears, by 10 % and one point in a hundred, the
    highest stream score, the highest score of the confusables that must
    never fire (`strict_scores`) and the highest confusable score once the
    top `confusable_share` of the confusables are set aside."""
    conf = np.sort(np.asarray(confusable_scores, np.int64))[::-1]
    allowed = int(np.floor(confusable_share * len(conf) + 1e-9))
    top = max(int(np.max(stream_scores, initial=0)), int(np.max(strict_scores, initial=0)),
              int(conf[allowed]) if allowed < len(conf) else 0)
    return min(32767, int(top * 1.1) + 328)


def calibrate_keyword(layers, feature_dir, dev_clips, chain, log=print, confusable_share=0.0,
                      strict_texts=()):
    """Chooses smoothing length, floor, window and threshold of `chain` (the
    phrase's network outputs in order) on the dev set.
    For each setting tried, the threshold clears (by a 10 % margin) the
    highest score of the dev streams of other speech and every dev
    confusable but the top `confusable_share` of them; the setting with the
    fewest missed dev positives at its threshold wins.

    With a share of 0 no dev confusable may fire; the nearest sound-alikes
    ("hey commuter", "they computer") then score about as high as the phrase
    itself, and that one rule costs most of the detections. A small share
    trades a few of those for far fewer misses. Confusables whose text is
    in `strict_texts` (the phrase's words alone, reversed, cut short) are
    cleared whatever the share."""
    posts = {k: [clip_posteriors(layers, feature_dir, c) for c in tqdm(
        [c for c in dev_clips if c["kind"] == k], desc=f"dev posteriors ({k})")]
        for k in ("positive", "confusable", "stream")}
    # Confusable texts and strict_confusables() are both words joined by
    # single spaces, so they compare as they are.
    strict = set(strict_texts)
    conf = [c for c in dev_clips if c["kind"] == "confusable"]
    posts["strict"] = [p for c, p in zip(conf, posts["confusable"]) if c["text"] in strict]
    lengths = [c["speech"][1] - c["speech"][0] for c in dev_clips if c["kind"] == "positive"]
    return search_settings(posts, lengths, chain, confusable_share, log)


def search_settings(posts, lengths, chain, confusable_share, log=print):
    """calibrate_keyword() on the Q15 posteriors of the dev clips by kind
    ("positive", "confusable", "stream", and optionally "strict": the
    confusables that must never fire, also among "confusable") and the
    positives' speech lengths in seconds; of settings equally good the first
    tried wins."""
    skip = fe.FRONT_END["frame_skip"]
    phrase_steps = int(np.ceil(np.percentile(lengths, 99) * 100 / skip)) if lengths else 40
    best = None
    for duration_frames in (3, 6, 9, 12):
        d = max(1, duration_frames // skip)
        for floor in (0.0, 0.1, 0.2, 0.3, 0.4):
            fq = int(floor * 32768)
            for window in (phrase_steps + 4, phrase_steps + 10):
                def max_scores(kind):
                    return np.array([int(chain_scores(smooth(p, d, fq), chain, window).max(initial=0))
                                     for p in posts.get(kind, [])], np.int64)
                pos = max_scores("positive")
                conf = max_scores("confusable")
                streams = max_scores("stream")
                threshold = clearing_threshold(streams, conf, confusable_share, max_scores("strict"))
                missed = float(np.mean(pos < threshold)) if len(pos) else 1.0
                fired = float(np.mean(conf >= threshold)) if len(conf) else 0.0
                cand = (missed, threshold, d * skip, floor, window * skip, fired)
                log(f"  smoothing {d * skip} frames, floor {floor:.2f}, window {window * skip} "
                    f"frames: threshold {threshold / 32768:.3f}, dev misses {missed:.3f}, "
                    f"dev confusables fired {fired:.3f}")
                if best is None or cand[:2] < best[:2]:
                    best = cand
    missed, threshold, duration_frames, floor, window_frames, fired = best
    log(f"chosen: smoothing {duration_frames} frames, floor {floor}, window {window_frames} "
        f"frames, threshold {threshold / 32768:.4f} (dev misses {missed:.3f}, dev confusables "
        f"fired {fired:.3f})")
    return {"threshold": threshold / 32768, "duration_frames": duration_frames, "floor": floor,
            "window_frames": window_frames, "dev_missed": float(missed),
            "dev_confusables_fired": fired, "confusable_share": confusable_share}


def choose_speaker_threshold(own, other):
    """The similarity threshold with the widest margin over both targets
    (90 % of the enrolled voice accepted, 95 % of other voices rejected)."""
    own, other = np.array(own), np.array(other)
    best = (-9, 0.5)
    for th in np.arange(0.0, 1.0, 0.005):
        acc = float(np.mean(own >= th)) if len(own) else 0.0
        rej = float(np.mean(other < th)) if len(other) else 1.0
        margin = min(acc - 0.90, rej - 0.95)
        if margin > best[0]:
            best = (margin, float(th))
    return best[1]


def equal_error_rate(own, other):
    """(rate, threshold) where the enrolled voice's rejections and other
    voices' acceptances come closest to equal; the rate is their mean there."""
    own, other = np.sort(own), np.sort(other)
    best = (2.0, 0.0, 0.0)
    for th in np.unique(np.concatenate([own, other])):
        frr = float(np.mean(own < th))
        far = float(np.mean(other >= th))
        if abs(frr - far) < best[0]:
            best = (abs(frr - far), (frr + far) / 2, float(th))
    return best[1], best[2]


def speaker_rates(own, other, threshold):
    own, other = np.array(own), np.array(other)
    return (float(np.mean(own >= threshold)) if len(own) else 0.0,
            float(np.mean(other < threshold)) if len(other) else 0.0)
