"""Train a hotword model for Earshot from nothing:

    corpus -> features (earshot features) -> keyword and speaker networks
    -> integer export -> calibration on development voices -> model file
    -> figures on test voices

Usage: pipeline.py PHRASE [--out DIR] [--model PATH] ...; see --help.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpus  # noqa: E402
import calibrate as ev  # noqa: E402
import model as mdl  # noqa: E402
import phrase as ph  # noqa: E402
import train as tr  # noqa: E402

# A fixed identity ties speaker models to this family of models.
SPEAKER_PARAMS = [0x45415253, 0x00000001]


def build_model(earshot, obj, json_path, model_path):
    with open(json_path, "w") as f:
        json.dump(obj, f, separators=(",", ":"))
    subprocess.run([earshot, "model", "build", json_path, "-o", model_path, "--checksum"],
                   check=True, capture_output=True)


def model_json(keyword_layers, speaker_layers, keyword, speaker_threshold, pooling):
    cfg = {"front_end": mdl.FRONT_END, "keyword": keyword,
           # The speaker stage re-reads the windows of a whole detected phrase
           # from the front end's history: keep that many frames.
           "extra_frames": keyword["window_frames"] + mdl.window_frames()}
    obj = {"config": cfg, "network": mdl.network_json(keyword_layers)}
    if speaker_layers:
        cfg["speaker_check"] = {"speaker_params": SPEAKER_PARAMS,
                                "speaker_threshold": float(speaker_threshold),
                                "speaker_flag": int(pooling)}
        obj["speaker_network"] = mdl.network_json(speaker_layers)
    return obj


def check_export(earshot, model_path, layers, speaker_layers, feature_dir, corpus_dir, clips, work):
    """The detector's logits and embeddings on a few clips must equal the
    simulation's, bit for bit."""
    out = os.path.join(work, "check")
    files = [os.path.join(corpus_dir, c["path"]) for c in clips]
    subprocess.run([earshot, "features", "--model", model_path, "--logits", "-o", out] + files,
                   check=True)
    T, s = mdl.window_frames(), mdl.FRONT_END["frame_skip"]
    for c in clips:
        stem = os.path.join(out, os.path.splitext(os.path.basename(c["path"]))[0])
        f = np.load(stem + ".npy")
        n = (f.shape[0] - T) // s + 1
        windows = f[np.arange(n)[:, None] * s + np.arange(T)[None, :]].reshape(n, -1)
        logits, _ = mdl.simulate(layers, windows)
        if not np.array_equal(logits, np.load(stem + ".logits.npy")):
            raise SystemExit(f"export check failed: logits differ on {c['path']}")
        if speaker_layers:
            _, emb = mdl.simulate(speaker_layers, windows)
            if not np.array_equal(emb, np.load(stem + ".embedding.npy")):
                raise SystemExit(f"export check failed: embeddings differ on {c['path']}")
    return len(clips)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("phrase")
    p.add_argument("--out", help="work directory (default out/<phrase>)")
    p.add_argument("--model", help="model file to write (default: in the work directory)")
    p.add_argument("--earshot", default="build/tools/earshot")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--scale", type=float, default=1.0, help="corpus size factor")
    p.add_argument("--epochs", type=int, default=16)
    p.add_argument("--speaker-epochs", type=int, default=10)
    p.add_argument("--hidden", default="128,64", help="keyword network hidden widths")
    p.add_argument("--speaker-hidden", default="48,32", help="speaker network widths (last = embedding)")
    p.add_argument("--no-speaker", action="store_true")
    p.add_argument("--jobs", type=int, default=1, help="synthesis worker processes")
    p.add_argument("--threads", type=int, default=2, help="torch threads")
    p.add_argument("--confusable-share", type=float, default=0.1,
                   help="share of the dev confusables the threshold may let fire")
    p.add_argument("--retrain-speaker", action="store_true",
                   help="with --reuse-networks: keep the keyword network, train the speaker network again")
    p.add_argument("--reuse-networks", action="store_true",
                   help="take the networks of the work directory's networks.pt (calibration only)")
    a = p.parse_args(argv)

    torch.set_num_threads(a.threads)
    t_start = time.time()
    slug = "_".join(ph.words_of(a.phrase))
    work = a.out or os.path.join("out", slug)
    os.makedirs(work, exist_ok=True)
    log_file = open(os.path.join(work, "train.log"), "a")

    def log(msg):
        line = f"[{time.time() - t_start:7.1f} s] {msg}"
        print(line, flush=True)
        log_file.write(line + "\n")
        log_file.flush()

    units = ph.unit_count(a.phrase)
    log(f"phrase '{a.phrase}': {units} units, seed {a.seed}, scale {a.scale}")
    corpus_dir = os.path.join(work, "corpus")
    manifest = corpus.build(a.phrase, corpus_dir, seed=a.seed, scale=a.scale, jobs=a.jobs,
                            units=units)
    clips = [c for c in manifest["clips"] if c["kind"] != "babble"]
    log(f"corpus: {len(clips)} clips")

    probe = os.path.join(work, "front_end.model")
    build_model(a.earshot, mdl.probe_model_json(), os.path.join(work, "front_end.json"), probe)
    feature_dir = tr.compute_features(a.earshot, probe, corpus_dir, clips, os.path.join(work, "features"))
    log("features done")

    train_clips = [c for c in clips if c["split"] == "train"]
    speakers = sorted({c["speaker"] for c in train_clips})
    data = tr.WindowSet(train_clips, feature_dir, {s: i for i, s in enumerate(speakers)})
    log(f"training windows: {len(data.starts)} ({int((data.labels > 0).sum())} on units), "
        f"{len(speakers)} training voices")
    hidden = [int(v) for v in a.hidden.split(",")]
    saved = tr.load_checkpoint(os.path.join(work, "networks.pt")) if a.reuse_networks else {}
    kw = saved.get("keyword") or tr.train_keyword(data, units, hidden, a.epochs, a.seed, log=log)
    kw_layers = mdl.integer_layers(kw, kw.quant)
    spk_layers = None
    if not a.no_speaker:
        spk = (None if a.retrain_speaker else saved.get("speaker")) or tr.train_speaker(
            data, len(speakers), [int(v) for v in a.speaker_hidden.split(",")], a.speaker_epochs,
            a.seed, log=log)
        # Only the embedding is used at run time; the classifier over the
        # training voices stays here and the file carries a one-output last
        # layer, since the embedding is the layer before the last.
        spk_layers = mdl.integer_layers(spk, spk.quant)[:-1]
        spk_layers.append((np.zeros((1, spk_layers[-1][0].shape[0]), np.int8),
                           np.zeros(1, np.int64), 1, True))
    bound = int(np.log(2.0 ** 29) * mdl.FRONT_END["mel"]["log_scale"]) + 1
    mdl.assert_int32(kw_layers, bound)
    if spk_layers:
        mdl.assert_int32(spk_layers, bound)
    tr.save_checkpoint(os.path.join(work, "networks.pt"), keyword=kw,
                       **({"speaker": spk} if spk_layers else {}))
    log("networks trained and quantised")

    dev = [c for c in clips if c["split"] == "dev"]
    cal = ev.calibrate_keyword(kw_layers, feature_dir, dev, units, log=log,
                               confusable_share=a.confusable_share)
    keyword = ev.keyword_json(units, cal)

    model_path = a.model or os.path.join(work, slug + ".model")
    json_path = os.path.splitext(model_path)[0] + ".json"
    report = {"phrase": a.phrase, "units": units, "keyword_calibration": cal}
    speaker_threshold, pooling = 0.0, 0
    if spk_layers:
        trials = {}
        for pooling_mode in (0, 1):
            build_model(a.earshot, model_json(kw_layers, spk_layers, keyword, 0.0, pooling_mode),
                        json_path, model_path)
            trials[pooling_mode] = ev.speaker_trials(a.earshot, model_path, corpus_dir, dev,
                                                     "positive", f" (dev, pooling {pooling_mode})")
        scored = {}
        for m, (own, other) in trials.items():
            th = ev.choose_speaker_threshold(own, other)
            acc, rej = ev.speaker_rates(own, other, th)
            scored[m] = (min(acc - 0.9, rej - 0.95), th, acc, rej)
            log(f"speaker pooling {'max' if m else 'mean'}: threshold {th:.3f}, dev accept "
                f"{acc:.3f}, dev reject {rej:.3f} ({len(own)} own, {len(other)} other trials)")
        pooling = max(scored, key=lambda m: scored[m][0])
        speaker_threshold = scored[pooling][1]
        report["speaker_calibration"] = {"pooling": "max" if pooling else "mean",
                                         "threshold": speaker_threshold,
                                         "dev_accept": scored[pooling][2],
                                         "dev_reject": scored[pooling][3]}
    obj = model_json(kw_layers, spk_layers, keyword, speaker_threshold, pooling)
    build_model(a.earshot, obj, json_path, model_path)
    checked = check_export(a.earshot, model_path, kw_layers, spk_layers, feature_dir, corpus_dir,
                           dev[:5], work)
    log(f"model written: {model_path} ({os.path.getsize(model_path)} bytes); "
        f"logits identical to the simulation on {checked} clips")

    test_report = ev.evaluate_test(a.earshot, model_path, corpus_dir, clips)
    if spk_layers:
        test = [c for c in clips if c["split"] == "test"]
        own, other = ev.speaker_trials(a.earshot, model_path, corpus_dir, test, "enroll", " (test)")
        acc, rej = ev.speaker_rates(own, other, speaker_threshold)
        test_report.update({"speaker_accept": acc, "speaker_reject": rej,
                            "speaker_own_trials": len(own), "speaker_other_trials": len(other)})
    report["test"] = test_report
    report["seconds"] = time.time() - t_start
    with open(os.path.join(work, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    log("test voices: " + json.dumps(test_report))
    log(f"done in {report['seconds'] / 60:.1f} minutes")
    log_file.close()
    return report


if __name__ == "__main__":
    main()
