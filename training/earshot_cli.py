"""Driving the `earshot` program: building models, the export check, and the
figures of the real detector (scan, enroll)."""
import json
import os
import subprocess
import tempfile

import numpy as np
from tqdm import tqdm

from . import front_end as fe
from .int8_export import simulate


def build_model(earshot, obj, json_path, model_path):
    with open(json_path, "w") as f:
        json.dump(obj, f, separators=(",", ":"))
    subprocess.run([earshot, "model", "build", json_path, "-o", model_path, "--checksum"],
                   check=True, capture_output=True)


def model_network(earshot, model_path):
    """A model file's front end and integer layers (`earshot model dump`)."""
    from .int8_export import layers_from_json
    out = subprocess.run([earshot, "model", "dump", model_path], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{model_path}: not a model earshot can read: {out.stderr.strip()}")
    obj = json.loads(out.stdout)
    return obj["config"]["front_end"], layers_from_json(obj["network"])


def check_export(earshot, model_path, layers, speaker_layers, files, out):
    """The detector's logits and embeddings on `files` must equal the
    simulation's, bit for bit; returns the first file that differs, or None."""
    subprocess.run([earshot, "features", "--model", model_path, "--logits", "-o", out] + files,
                   check=True, capture_output=True)
    for path in files:
        stem = os.path.join(out, os.path.splitext(os.path.basename(path))[0])
        windows = fe.detector_windows(np.load(stem + ".npy"))
        logits, _ = simulate(layers, windows)
        if not np.array_equal(logits, np.load(stem + ".logits.npy")):
            return path
        if speaker_layers:
            _, emb = simulate(speaker_layers, windows)
            if not np.array_equal(emb, np.load(stem + ".embedding.npy")):
                return path
    return None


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


def evaluate_test(earshot, model_path, corpus_dir, clips):
    """Figures on the test voices through `earshot scan`."""
    test = [c for c in clips if c["split"] == "test"]
    report = {}
    pos = [c for c in test if c["kind"] == "positive"]
    files = [os.path.join(corpus_dir, c["path"]) for c in pos]
    found = scan(earshot, model_path, files)
    per_snr, per_family = {}, {}
    for c, f in zip(pos, files):
        hit = any(d["start_ms"] / 1000 <= c["speech"][1] + 0.3 and
                  d["end_ms"] / 1000 >= c["speech"][0] for d in found[f])
        key = "clean" if c.get("snr") is None else str(int(c["snr"]))
        per_snr.setdefault(key, []).append(0 if hit else 1)
        per_family.setdefault(c.get("family", "?"), {}).setdefault(key, []).append(0 if hit else 1)
    order = lambda kv: -1000 if kv[0] == "clean" else -int(kv[0])  # clean, 20 dB, ..., 0 dB
    report["false_reject_by_snr"] = {k: float(np.mean(v)) for k, v in sorted(per_snr.items(), key=order)}
    report["false_reject_by_family"] = {
        fam: {k: float(np.mean(v)) for k, v in sorted(d.items(), key=order)}
        for fam, d in sorted(per_family.items())}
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
