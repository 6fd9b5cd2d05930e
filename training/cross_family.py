"""How well a model hears voices of a kind it never heard: leave one family out.

For every voice family (corpus.FAMILIES) a model is trained and calibrated
without that family and measured on it alone: misses clean and at 20, 10,
5 and 0 dB, false accepts per hour on the family's other speech, and the
confusables that fire. Calibration runs on another held-out family
(PARTNER), so that the threshold, too, was chosen on voices the networks
never heard. Folds run at a reduced scale; they share one synthesis cache.

    python3 -m training.cross_family --phrase "hey computer" --scale 0.3
    training/evaluate --cross-family --scale 0.3     # the same

Writes OUT/cross_family.json and OUT/cross_family.md; each fold keeps its
work directory (OUT/<family>/) and can be resumed: finished folds are read
back, not run again.
"""
import argparse
import copy
import json
import os
import time

from . import corpus
from . import steps
from .workdir import Work

# The family each fold calibrates on. festival-unit (Catalan HTS and
# Russian unit selection, both made from recordings of real people) is the
# closest to users' voices; its own fold calibrates on flite's kal.
PARTNER = {f: "festival-unit" for f in corpus.FAMILIES}
PARTNER["festival-unit"] = "flite-kal"

CONDITIONS = ("clean", "20", "10", "5", "0")


def fold(family, a, extra):
    """Trains and measures the fold that holds `family` out; returns its report."""
    work = os.path.join(a.out, family)
    report_path = os.path.join(work, "report.json")
    if os.path.exists(report_path) and not a.again:
        with open(report_path) as f:
            return json.load(f)
    settings = ["--seed", str(a.seed), "--scale", str(a.scale), "--epochs", str(a.epochs),
                "--jobs", str(a.jobs), "--test-family", family, "--dev-family", PARTNER[family],
                "--cache", a.cache] + extra
    if not a.speaker:
        settings.append("--no-speaker")
    common = ["--work", work, "--earshot", a.earshot]
    steps.main(["corpus", "--phrase", a.phrase] + common + settings)
    if a.baseline_only:
        return None
    for name in ("features", "train", "export", "calibrate", "evaluate"):
        steps.main([name] + common)
    with open(report_path) as f:
        return json.load(f)


def baseline(family, a):
    """An existing model (--baseline) measured on the fold's test family, with
    its own settings: what users of that model get on those voices."""
    from . import earshot_cli
    work = os.path.join(a.out, family)
    path = os.path.join(work, "baseline.json")
    if os.path.exists(path) and not a.again:
        with open(path) as f:
            return json.load(f)
    clips = steps.corpus_clips(Work(work))
    test = earshot_cli.evaluate_test(a.earshot, os.path.abspath(a.baseline),
                                     os.path.join(work, "corpus"), clips)
    with open(os.path.splitext(a.baseline)[0] + ".json") as f:
        threshold = json.load(f)["config"]["keyword"]["entries"][0]["entry_weight"]
    out = {"model": a.baseline, "test": test, "keyword_calibration": {"threshold": threshold}}
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
    return out


def sweep(family, a, thresholds):
    """The fold's model measured again at each of `thresholds`: each run's
    calibration picks its own operating point, and two recipes compare
    fairly only where they let as much other speech through."""
    from . import earshot_cli
    work = os.path.join(a.out, family)
    path = os.path.join(work, "sweep.json")
    if os.path.exists(path) and not a.again:
        with open(path) as f:
            rows = json.load(f)
        if [r["threshold"] for r in rows] == thresholds:
            return rows
    with open(os.path.join(work, steps.slug_of(a.phrase) + ".json")) as f:
        obj = json.load(f)
    clips = steps.corpus_clips(Work(work))
    os.makedirs(os.path.join(work, "sweep"), exist_ok=True)
    rows = []
    for t in thresholds:
        o = copy.deepcopy(obj)
        for e in o["config"]["keyword"]["entries"]:
            e["entry_weight"] = t
        stem = os.path.join(work, "sweep", f"{t:g}")
        earshot_cli.build_model(a.earshot, o, stem + ".json", stem + ".model")
        rows.append({"threshold": t, "test": earshot_cli.evaluate_test(
            a.earshot, stem + ".model", os.path.join(work, "corpus"), clips)})
    with open(path, "w") as f:
        json.dump(rows, f, indent=1)
    return rows


def sweep_table(rows):
    lines = ["| threshold | misses: clean | clean to 5 dB | false accepts per hour | confusables fired |",
             "|---|---|---|---|---|"]
    for r in rows:
        t = r["test"]
        snr = t["false_reject_by_snr"]
        lines.append(f"| {r['threshold']:g} | {pct(snr.get('clean', 0))} | {clean_to_5(snr)} | "
                     f"{t['false_accepts_per_hour']:.1f} ({t['false_accepts']} in "
                     f"{t['negative_hours']:.1f} h) | {t['confusables_fired']} of {t['confusables']} |")
    return "\n".join(lines)


def pct(v):
    return f"{100 * v:.1f} %"


def clean_to_5(snr):
    """Mean misses over clean, 20, 10 and 5 dB, as a table cell."""
    cells = [snr[c] for c in CONDITIONS[:4] if c in snr]
    return pct(sum(cells) / len(cells)) if cells else "-"


def table(results, same_family=None):
    """Markdown table: one row per held-out family."""
    head = ("| held-out family | misses: clean | 20 dB | 10 dB | 5 dB | 0 dB | clean to 5 dB | "
            "false accepts per hour | confusables fired | threshold |")
    if same_family:
        head += " same family, held-out voices: clean to 5 dB |"
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for family, r in results.items():
        t = r["test"]
        snr = t["false_reject_by_snr"]
        row = (f"| {family} | " + " | ".join(pct(snr[c]) if c in snr else "-" for c in CONDITIONS)
               + f" | {clean_to_5(snr)}"
               + f" | {t['false_accepts_per_hour']:.2f} ({t['false_accepts']} in "
               f"{t['negative_hours']:.1f} h) | {t['confusables_fired']} of {t['confusables']}"
               + f" | {r['keyword_calibration']['threshold']:.3f} |")
        if same_family:
            row += f" {clean_to_5(same_family.get(family) or {})} |"
        lines.append(row)
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m training.cross_family",
                                description=__doc__.split("\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="\n".join(__doc__.split("\n")[2:]))
    p.add_argument("--phrase", default="hey computer")
    p.add_argument("--out", default="out/cross-family")
    p.add_argument("--earshot", default="build/tools/earshot")
    p.add_argument("--scale", type=float, default=0.3, help="corpus size factor of every fold")
    p.add_argument("--epochs", type=int, default=8)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=2, help="synthesis worker processes")
    p.add_argument("--families", default=",".join(corpus.FAMILIES),
                   help="comma-separated families to hold out, one fold each")
    p.add_argument("--speaker", action="store_true", help="train and measure the speaker check too")
    p.add_argument("--same-family", help="report.json of a full run: its held-out voices by "
                   "family go in a second column")
    p.add_argument("--baseline", help="a model file to measure on every fold's test family as "
                   "it is (e.g. models/hey_computer.model)")
    p.add_argument("--baseline-only", action="store_true",
                   help="with --baseline: make each fold's corpus and measure that model on it, "
                   "without training the folds' own models")
    p.add_argument("--again", action="store_true", help="run folds that already have a report")
    p.add_argument("--sweep", metavar="T,T,...",
                   help="measure every fold's model again at these thresholds too (misses "
                   "against false accepts, to compare recipes where they let as much through)")
    a, extra = p.parse_known_args(argv)
    a.cache = os.path.abspath(os.path.join(a.out, "cache"))
    families = [f.strip() for f in a.families.split(",") if f.strip()]
    unknown = [f for f in families if f not in corpus.FAMILIES]
    if unknown:
        p.error(f"unknown family {', '.join(unknown)} (families: {', '.join(corpus.FAMILIES)})")
    if a.baseline_only and not a.baseline:
        p.error("--baseline-only needs --baseline MODEL")
    if a.baseline_only and a.sweep:
        p.error("--sweep measures the folds' own models, which --baseline-only does not train")
    thresholds = None
    if a.sweep:
        try:
            thresholds = [float(t) for t in a.sweep.split(",")]
        except ValueError:
            p.error(f"--sweep {a.sweep}: expected thresholds such as 0.1,0.2,0.3")
        if any(not 0 < t <= 1 for t in thresholds):
            p.error(f"--sweep {a.sweep}: thresholds lie in (0, 1]")
    os.makedirs(a.out, exist_ok=True)
    t0 = time.time()
    results = {f: fold(f, a, extra) for f in families}
    if a.baseline_only:
        results = {}
    base = {f: baseline(f, a) for f in families} if a.baseline else None
    swept = {f: sweep(f, a, thresholds) for f in families} if thresholds else None
    same = None
    if a.same_family:
        with open(a.same_family) as f:
            same = json.load(f)["test"].get("false_reject_by_family")
    summary = {"phrase": a.phrase, "scale": a.scale, "epochs": a.epochs, "seed": a.seed,
               "extra_settings": extra, "minutes": (time.time() - t0) / 60,
               "folds": {f: {"test": r["test"], "keyword_calibration": r["keyword_calibration"]}
                         for f, r in results.items()}}
    if base:
        summary["baseline"] = {"model": a.baseline, "folds": base}
    if swept:
        summary["sweep"] = swept
    with open(os.path.join(a.out, "cross_family.json"), "w") as f:
        json.dump(summary, f, indent=1)
    text = f"# Held-out voice families: \"{a.phrase}\"\n"
    if results:
        text += (f"\nEach row: a model trained without that family (scale {a.scale}, {a.epochs} "
                 f"epochs), calibrated on another held-out family, measured on the family "
                 f"alone.\n\n" + table(results, same) + "\n")
    if base:
        text += (f"\n{a.baseline} as it is, on the same test families:\n\n"
                 + table(base) + "\n")
    for family, rows in (swept or {}).items():
        text += f"\n{family}, the fold's model at other thresholds:\n\n" + sweep_table(rows) + "\n"
    with open(os.path.join(a.out, "cross_family.md"), "w") as f:
        f.write(text)
    print(text)
    return summary


if __name__ == "__main__":
    main()
