"""Models from text, measured: for each phrase, the model `earshot model
phrase` builds over the universal network in well under a second, beside
PocketSphinx's keyphrase spotting (and, when given, a fine-tuned or
dedicated model), on voices of families the universal network never heard.

    training/evaluate --instant "hey computer" "wake up" ...
    python3 -m training.instant "hey computer" ... --universal models/universal.model

Every phrase is said by the held-out voices clean and at 20, 10, 5 and 0 dB;
false accepts are counted on a shared set of other speech by the same voices
that says none of the phrases' words. Writes OUT/instant.json and
OUT/instant.md.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from multiprocessing import Pool

import numpy as np
from tqdm import tqdm

from . import compare, corpus
from . import phrase_text as ph

PHRASES = ("hey computer", "ok earshot", "hello lamp", "start the timer", "wake up")
HELD_OUT = ("festival-diphone", "festival-unit")


def voices_of(families, seed, count):
    voices_by_family = {}
    for split in corpus.split_voices(None, None).values():
        for f, v in split.items():
            if f in families:
                voices_by_family.setdefault(f, []).extend(v)
    return corpus.make_speakers("test", count, None, seed, families=voices_by_family)


def plan(phrases, seed, scale, families):
    """Files in the evaluation tools' form: per voice and condition one file
    of each phrase said a few times; minutes of other speech per voice."""
    voices = voices_of(families, seed, max(2, int(round(12 * scale))))
    sentences = ph.english_text()
    negatives = set(ph.negative_text(phrases[0], sentences))
    for p in phrases[1:]:
        negatives &= set(ph.negative_text(p, sentences))
    negatives = sorted(negatives)
    rng = np.random.default_rng([seed, 61])
    files = []

    def add(kind, condition, voice, texts, **extra):
        files.append(dict(kind=kind, condition=condition, voice=voice, texts=texts,
                          index=len(files), **extra))

    for v in voices:
        for p in phrases:
            for cond in compare.CONDITIONS:
                add("positive", cond, v, [p] * 2, phrase=p)
        for j in range(max(1, int(round(6 * scale)))):
            texts = [negatives[int(rng.integers(len(negatives)))] for _ in range(30)]
            add("speech", ["clean", "20", "10", "5"][j % 4], v, texts, seconds=60.0)
    return voices, files


def build_set(phrases, out, seed, scale, families, jobs):
    cfg = {"phrases": list(phrases), "seed": seed, "scale": scale, "families": list(families),
           "version": 1}
    path = os.path.join(out, "manifest.json")
    manifest = corpus.cached_manifest(path, cfg)
    if manifest:
        return manifest
    voices, files = plan(phrases, seed, scale, families)
    run = dict(cfg, out=out, cache=os.path.join(out, "cache"))
    work = [(run, f) for f in files]
    with Pool(jobs, initializer=compare.init_worker, initargs=(run["cache"], None)) as pool:
        entries = list(tqdm(pool.imap(compare.make_file, work, chunksize=2), total=len(work),
                            desc="held-out voices"))
    for e, f in zip(entries, files):
        if "phrase" in f:
            e["phrase"] = f["phrase"]
    manifest = {"config": cfg, "voices": voices, "files": entries}
    with open(path, "w") as f:
        json.dump(manifest, f, indent=0)
    return manifest


def for_phrase(manifest, phrase):
    """The phrase's own positives and the shared negatives."""
    return dict(manifest, files=[e for e in manifest["files"]
                                 if e["kind"] != "positive" or e.get("phrase") == phrase])


def instant_model(earshot, universal, phrase, out):
    """`earshot model phrase`: the model and the seconds it took."""
    slug = "_".join(ph.words_of(phrase))
    path = os.path.join(out, f"{slug}.model")
    t0 = time.time()
    subprocess.run([earshot, "model", "phrase", phrase, "--universal", universal, "-o", path],
                   check=True, capture_output=True)
    return path, time.time() - t0


def scan_score(earshot, model, manifest, root):
    files = [os.path.join(root, e["path"]) for e in manifest["files"]]
    found, cpu, _ = compare.earshot_scan(earshot, model, files)
    r = compare.score(manifest, root, found)
    r["cpu_seconds"] = cpu
    return r


# Thresholds of --sweep: every power of two a Q15 score can reach.
SWEEP = [2.0 ** -k for k in range(15, 0, -1)]


def fewest_misses(scored, most_fa):
    """Of setting -> figures, the setting of fewest misses whose false
    accepts per hour stay at or under `most_fa` (the larger setting on a
    tie); None when none does."""
    ok = [k for k in scored if scored[k]["false_accepts_per_hour"] <= most_fa]
    return min(ok, key=lambda k: (scored[k]["false_reject_all"], -k)) if ok else None


def best_threshold(earshot, model, manifest, root, work, most_fa):
    """The model at the threshold of fewest misses whose false accepts per
    hour stay at or under `most_fa`, chosen on the measured voices
    themselves: a ceiling on what any rule could get from the network."""
    # model_at keeps the model's JSON in its directory for the next
    # threshold: a new directory, never a last run's (as compare.py does).
    os.makedirs(work, exist_ok=True)
    work = tempfile.mkdtemp(dir=work, prefix="work-")
    scored = {t: scan_score(earshot, compare.model_at(earshot, model, t, work), manifest, root)
              for t in SWEEP}
    best = fewest_misses(scored, most_fa)
    return None if best is None else dict(scored[best], threshold=best)


def pocketsphinx(phrase, manifest, root, work, jobs, most_fa):
    """PocketSphinx at the threshold of fewest misses whose false accepts per
    hour stay at or under `most_fa` (its quietest threshold if none does)."""
    files = [os.path.join(root, e["path"]) for e in manifest["files"]]
    os.makedirs(work, exist_ok=True)
    found = compare.pocketsphinx_sweep(phrase, files, work, jobs)
    scored = {e: compare.score(manifest, root, found[e]) for e in compare.PS_EXPONENTS}
    best = fewest_misses(scored, most_fa)
    if best is None:
        best = min(scored, key=lambda e: (scored[e]["false_accepts_per_hour"],
                                           scored[e]["false_reject_all"]))
    return dict(scored[best], exponent=best)


def pct(v):
    return f"{100 * v:.1f} %"


def row(name, r):
    fr = r["false_reject"]
    upto5 = [fr[c] for c in compare.CONDITIONS[:4]]
    return (f"| {name} | " + " | ".join(pct(fr[c]) for c in compare.CONDITIONS)
            + f" | {pct(sum(upto5) / 4)} | {r['false_accepts_per_hour']:.2f} "
              f"({r['false_accepts']} in {r['negative_hours']:.2f} h) |")


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m training.instant",
                                description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("phrases", nargs="*", default=list(PHRASES))
    p.add_argument("--universal", default="models/universal.model")
    p.add_argument("--earshot", default="build/tools/earshot")
    p.add_argument("--out", default="out/instant")
    p.add_argument("--scale", type=float, default=1.0, help="voices and minutes of speech")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--families", default=None,
                   help="held-out families to speak (default: those the universal model "
                        "names as never trained on)")
    p.add_argument("--model", action="append", default=[], metavar="PHRASE=PATH",
                   help="another model of a phrase to measure beside it (repeatable)")
    p.add_argument("--no-pocketsphinx", action="store_true")
    p.add_argument("--sweep", action="store_true",
                   help="also each instant model at the threshold of fewest misses within "
                   "PocketSphinx's false accepts, chosen on these voices: what the network "
                   "could give under a perfect rule")
    a = p.parse_args(argv)
    phrases = [" ".join(ph.words_of(t)) for t in a.phrases]
    families = (a.families.split(",") if a.families else list(HELD_OUT))
    os.makedirs(a.out, exist_ok=True)
    root = os.path.join(a.out, "set")
    manifest = build_set(phrases, root, a.seed, a.scale, families, a.jobs)
    others = {}
    for m in a.model:
        phrase, _, path = m.partition("=")
        others.setdefault(" ".join(ph.words_of(phrase)), []).append(path)
    results = {}
    for phrase in phrases:
        sub = for_phrase(manifest, phrase)
        model, seconds = instant_model(a.earshot, a.universal, phrase, a.out)
        r = {"instant": scan_score(a.earshot, model, sub, root), "build_seconds": seconds}
        for path in others.get(phrase, []):
            r[os.path.basename(path)] = scan_score(a.earshot, path, sub, root)
        most_fa = max(0.5, r["instant"]["false_accepts_per_hour"])
        if a.sweep:
            best = best_threshold(a.earshot, model, sub, root,
                                  os.path.join(a.out, "sweep", "_".join(ph.words_of(phrase))), most_fa)
            if best:
                r["best_threshold"] = best
        if not a.no_pocketsphinx:
            r["pocketsphinx"] = pocketsphinx(
                phrase, sub, root, os.path.join(a.out, "ps", "_".join(ph.words_of(phrase))), a.jobs,
                most_fa)
        results[phrase] = r
        print(f"{phrase}: " + json.dumps({k: v["false_reject_all"] for k, v in r.items()
                                          if isinstance(v, dict)}), flush=True)
    with open(os.path.join(a.out, "instant.json"), "w") as f:
        json.dump({"families": families, "universal": a.universal, "results": results}, f, indent=1)
    head = ("| phrase, engine | misses: clean | 20 dB | 10 dB | 5 dB | 0 dB | clean to 5 dB | "
            "false accepts per hour |")
    lines = [f"# Models from text on held-out voices ({', '.join(families)})", "", head,
             "|" + "---|" * (head.count("|") - 1)]
    for phrase, r in results.items():
        for k, v in r.items():
            if isinstance(v, dict):
                label = {"instant": "Earshot from text",
                         "best_threshold": f"Earshot from text at {v.get('threshold', 0):.3g}, "
                                           "chosen on these voices",
                         "pocketsphinx": f"PocketSphinx (1e{v.get('exponent', 0)})"}.get(k, k)
                lines.append(row(f"{phrase}: {label}", v))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(a.out, "instant.md"), "w") as f:
        f.write(text)
    print(text)
    return results


if __name__ == "__main__":
    sys.exit(main())
