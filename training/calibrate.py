"""Calibration on the development voices and figures on the test voices.

The keyword model's smoothing, floors, window and threshold are chosen with
a model of the phrase scorer in numpy, fed with the integer network's own
posteriors (the simulation is bit-exact, the scorer model follows the
detector's arithmetic closely enough to rank settings). The reported figures
and the speaker threshold come from the real detector, through
`earshot scan` and `earshot enroll`.
"""
import json
import os
import subprocess
import tempfile

import numpy as np
from tqdm import tqdm

import model as mdl
import train as tr


# --- posteriors and the phrase scorer ----------------------------------------------------------

def clip_posteriors(layers, feature_dir, clip):
    """Q15 posteriors of the detector's windows of one clip [steps, outputs]."""
    f = np.load(tr.frames_path(feature_dir, clip))
    T, s = mdl.window_frames(), mdl.FRONT_END["frame_skip"]
    n = (f.shape[0] - T) // s + 1
    if n <= 0:
        return np.zeros((0, layers[-1][0].shape[0]), np.int64)
    idx = np.arange(n)[:, None] * s + np.arange(T)[None, :]
    logits, _ = mdl.simulate(layers, f[idx].reshape(n, -1))
    return mdl.softmax_q15(logits, layers[-1][2])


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


def events(scores, threshold, gap):
    """Separate firings: runs of steps at or over the threshold, runs closer
    than `gap` steps counting as one."""
    on = np.nonzero(scores >= threshold)[0]
    if len(on) == 0:
        return 0
    return 1 + int(np.sum(np.diff(on) > gap))


def clearing_threshold(stream_scores, confusable_scores, confusable_share):
    """The Q15 threshold that clears, by 10 % and one point in a hundred, the
    highest stream score and the highest confusable score once the top
    `confusable_share` of the confusables are set aside."""
    conf = np.sort(np.asarray(confusable_scores, np.int64))[::-1]
    allowed = int(np.floor(confusable_share * len(conf) + 1e-9))
    top = max(int(np.max(stream_scores, initial=0)), int(conf[allowed]) if allowed < len(conf) else 0)
    return min(32767, int(top * 1.1) + 328)


def calibrate_keyword(layers, feature_dir, dev_clips, units, log=print, confusable_share=0.0):
    """Chooses smoothing length, floor, window and threshold on the dev set.
    For each setting tried, the threshold clears (by a 10 % margin) the
    highest score of the dev streams of other speech and every dev
    confusable but the top `confusable_share` of them; the setting with the
    fewest missed dev positives at its threshold wins.

    With a share of 0 no dev confusable may fire; the nearest sound-alikes
    ("hey commuter", "they computer") then score about as high as the phrase
    itself, and that one rule costs most of the detections. A small share
    trades a few of those for far fewer misses."""
    skip = mdl.FRONT_END["frame_skip"]
    posts = {k: [clip_posteriors(layers, feature_dir, c) for c in tqdm(
        [c for c in dev_clips if c["kind"] == k], desc=f"dev posteriors ({k})")]
        for k in ("positive", "confusable", "stream")}
    lengths = [c["speech"][1] - c["speech"][0] for c in dev_clips if c["kind"] == "positive"]
    phrase_steps = int(np.ceil(np.percentile(lengths, 99) * 100 / skip)) if lengths else 40
    chain = list(range(1, units + 1))
    best = None
    for duration_frames in (3, 6, 9, 12):
        d = max(1, duration_frames // skip)
        for floor in (0.0, 0.1, 0.2, 0.3, 0.4):
            fq = int(floor * 32768)
            for window in (phrase_steps + 4, phrase_steps + 10):
                def max_scores(kind):
                    return np.array([int(chain_scores(smooth(p, d, fq), chain, window).max(initial=0))
                                     for p in posts[kind]], np.int64)
                pos = max_scores("positive")
                conf = max_scores("confusable")
                streams = max_scores("stream")
                threshold = clearing_threshold(streams, conf, confusable_share)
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


def keyword_json(units, cal):
    steps = [{"step_duration": cal["duration_frames"], "step_weight": 0.0}]
    steps += [{"step_duration": cal["duration_frames"], "step_weight": cal["floor"]}
              for _ in range(units)]
    return {"entries": [{"entry_weight": cal["threshold"], "indices": list(range(1, units + 1))}],
            "steps": steps, "window_frames": cal["window_frames"]}


# --- the real detector ------------------------------------------------------------------------

def scan(earshot, model_path, files, speaker=None):
    """Detections per file from `earshot scan --json`."""
    found = {f: [] for f in files}
    for i in range(0, len(files), 400):
        cmd = [earshot, "scan", "--model", model_path, "--json"]
        if speaker:
            cmd += ["--speaker", speaker]
        out = subprocess.run(cmd + files[i:i + 400], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            d = json.loads(line)
            found[d["file"]].append(d)
    return found


def enroll(earshot, model_path, files, out_path):
    r = subprocess.run([earshot, "enroll", "--model", model_path, "-o", out_path] + files,
                       capture_output=True, text=True)
    return r.returncode == 0


def speaker_trials(earshot, model_path, corpus_dir, clips, enroll_kind, progress=""):
    """Similarities of detections to an enrolled speaker, for every speaker of
    `clips`: three utterances of `enroll_kind` enroll it (the first three of
    that kind; for dev the cleanest positives), then every positive of every
    speaker is scanned. Returns (own, other) similarity lists."""
    by_speaker = {}
    for c in clips:
        by_speaker.setdefault(c["speaker"], []).append(c)
    positives = [c for c in clips if c["kind"] == "positive" and (c.get("snr") or 99) >= 10]
    files = [os.path.join(corpus_dir, c["path"]) for c in positives]
    own, other = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for name, cs in tqdm(sorted(by_speaker.items()), desc="speaker trials" + progress):
            pool = [c for c in cs if c["kind"] == enroll_kind]
            pool.sort(key=lambda c: -(c.get("snr") or 99))
            chosen = pool[:3]
            if len(chosen) < 3:
                continue
            spk = os.path.join(tmp, "speaker.bin")
            if not enroll(earshot, model_path, [os.path.join(corpus_dir, c["path"]) for c in chosen], spk):
                continue
            used = {c["path"] for c in chosen}
            found = scan(earshot, model_path, files, speaker=spk)
            for c, f in zip(positives, files):
                if c["path"] in used:
                    continue
                for d in found[f]:
                    if d.get("similarity") is None:
                        continue
                    (own if c["speaker"] == name else other).append(float(d["similarity"]))
    return own, other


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


def speaker_rates(own, other, threshold):
    own, other = np.array(own), np.array(other)
    return (float(np.mean(own >= threshold)) if len(own) else 0.0,
            float(np.mean(other < threshold)) if len(other) else 0.0)


def evaluate_test(earshot, model_path, corpus_dir, clips):
    """Figures on the test voices through `earshot scan`."""
    test = [c for c in clips if c["split"] == "test"]
    report = {}
    pos = [c for c in test if c["kind"] == "positive"]
    files = [os.path.join(corpus_dir, c["path"]) for c in pos]
    found = scan(earshot, model_path, files)
    per_snr = {}
    for c, f in zip(pos, files):
        hit = any(d["start_ms"] / 1000 <= c["speech"][1] + 0.3 and
                  d["end_ms"] / 1000 >= c["speech"][0] for d in found[f])
        per_snr.setdefault(str(int(c["snr"])), []).append(0 if hit else 1)
    report["false_reject_by_snr"] = {k: float(np.mean(v)) for k, v in sorted(per_snr.items(), key=lambda kv: int(kv[0]))}
    report["false_reject"] = float(np.mean([x for v in per_snr.values() for x in v]))
    report["positives"] = len(pos)
    conf = [c for c in test if c["kind"] == "confusable"]
    files = [os.path.join(corpus_dir, c["path"]) for c in conf]
    found = scan(earshot, model_path, files)
    fired = [c["text"] for c, f in zip(conf, files) if found[f]]
    report["confusables"] = len(conf)
    report["confusables_fired"] = len(fired)
    report["confusable_texts_fired"] = sorted(set(fired))
    streams = [c for c in test if c["kind"] == "stream"]
    files = [os.path.join(corpus_dir, c["path"]) for c in streams]
    found = scan(earshot, model_path, files)
    hours = sum(60.0 for _ in streams) / 3600
    fa = sum(len(v) for v in found.values())
    report["negative_hours"] = hours
    report["false_accepts"] = fa
    report["false_accepts_per_hour"] = fa / hours if hours else 0.0
    return report
