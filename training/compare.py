"""Earshot against PocketSphinx on the same held-out audio: misses, false
accepts, speaker verification and cost, in one report.

    training/evaluate [--out out/eval] [--seed 1] [--model models/hey_computer.model]

1. The evaluation set (built once into OUT/set, deterministic from --seed):
   voices held out from training and calibration that PocketSphinx also
   recognises (flite's rms and espeak-ng's klatt5 variant in eight English
   accents, each with its own pitch, rate and vocal tract), every file over a
   low noise floor. Positives say the phrase six times per file in five
   conditions (clean, 20, 10, 5 and 0 dB SNR); negatives are over two hours
   of other speech, noise and low-noise silence, plus the confusable phrases.
2. Earshot: `earshot scan` with the model as shipped, and with copies of it
   at other thresholds for the curve.
3. PocketSphinx: keyphrase spotting with its en-us model; every threshold of
   the sweep is one keyphrase of a single pass (the same phones under another
   spelling each), which spots exactly what one run per threshold spots.
4. Cost: each engine alone over all the audio at one operating point, CPU
   seconds and peak resident memory of its processes.
5. Speaker verification: every voice enrolled from three utterances with
   `earshot enroll`, then `earshot scan --speaker` over every voice's phrases.
6. OUT/report.md, OUT/det.png and OUT/report.json.
"""
import argparse
import datetime
import json
import os
import platform
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from multiprocessing import Pool

import numpy as np
from tqdm import tqdm

from . import calibration
from . import corpus
from . import phrase_text as ph

RATE = corpus.RATE
CONDITIONS = ("clean", "20", "10", "5", "0")
NEGATIVE_KINDS = ("speech", "noise", "silence")
ESPEAK_VARIANT = "klatt5"
FLITE_VOICE = "rms"
PS_MODEL = "/usr/share/pocketsphinx/model/en-us"
# PocketSphinx thresholds: 1e-60 ... 1e0.
PS_EXPONENTS = list(range(-60, 1, 5))
EARSHOT_THRESHOLDS = [round(v, 2) for v in np.arange(0.05, 1.0, 0.05)]
# A detection counts for an utterance when it overlaps the utterance's speech
# widened by this much (seconds before, after): both engines report the end of
# the phrase a little late, Earshot's gain control delays its audio by 0.1 s.
HIT_MARGIN = (0.3, 0.8)


# --- the evaluation set ---------------------------------------------------------------

def eval_voices(seed, count=16):
    """Held-out voices that PocketSphinx recognises: espeak-ng's klatt5 in
    every English accent and flite's rms, alternately."""
    split = corpus.variant_split(corpus.espeak_variants())
    if ESPEAK_VARIANT not in split["test"] or FLITE_VOICE not in corpus.FLITE_VOICES["test"]:
        raise SystemExit("the evaluation voices are no longer held out from training")
    rng = np.random.default_rng([seed, 41])
    voices = []
    for i in range(count):
        alpha = float(rng.uniform(0.92, 1.08))
        if i % 2:
            voices.append({"name": f"eval{i:02d}-{FLITE_VOICE}", "engine": "flite", "voice": FLITE_VOICE,
                           "pitch": float(rng.uniform(85, 140)), "rate": float(rng.uniform(0.85, 1.2)),
                           "alpha": alpha})
        else:
            accent = corpus.ESPEAK_VOICES[(i // 2) % len(corpus.ESPEAK_VOICES)]
            voices.append({"name": f"eval{i:02d}-{accent}+{ESPEAK_VARIANT}", "engine": "espeak",
                           "voice": f"{accent}+{ESPEAK_VARIANT}", "pitch": float(rng.uniform(25, 75)),
                           "rate": float(rng.uniform(135, 185)), "alpha": alpha})
    return voices


def plan(phrase, seed, scale=1.0):
    """Every file of the set as a small dict; nothing is synthesised here."""
    voices = eval_voices(seed)
    sentences = ph.english_text()
    negatives = ph.negative_text(phrase, sentences)
    confusables = ph.confusables(phrase, sorted({w for ws in sentences for w in ws}),
                                 ph.extra_confusables(phrase))
    rng = np.random.default_rng([seed, 43])
    n = lambda v: max(1, int(round(v * scale)))
    files = []

    def add(kind, condition, voice, texts, **extra):
        files.append(dict(kind=kind, condition=condition, voice=voice, texts=texts,
                          index=len(files), **extra))

    for v in voices:
        for cond in CONDITIONS:
            add("positive", cond, v, [phrase] * n(6))
        for k in range(3):
            add("enroll", "clean", v, [phrase], part=k)
        for cond in ("clean", "10"):
            add("confusable", cond, v, list(confusables))
        for j in range(n(7)):
            texts = [negatives[int(rng.integers(len(negatives)))] for _ in range(30)]
            add("speech", ["clean", "20", "15", "10", "5"][j % 5], v, texts, seconds=60.0)
    for kind in ("white", "pink", "brown", "babble"):
        for j in range(n(3)):
            add("noise", kind, None, [], seconds=60.0)
    for j in range(n(10)):
        add("silence", "floor", None, [], seconds=60.0)
    babble = [(voices[i % len(voices)], negatives[int(rng.integers(len(negatives)))])
              for i in range(24)]
    return voices, files, confusables, babble


NOISE = None


def init_worker(cache, babble):
    global NOISE
    NOISE = corpus.NoiseBank(cache, babble)


def floor_noise(n, rng):
    floor = NOISE.segment("pink" if rng.random() < 0.5 else "white", n, rng)
    return floor * (10 ** (rng.uniform(-66, -56) / 20) / corpus.rms(floor))


def make_file(args):
    """Synthesises one file of the set; returns its manifest entry."""
    cfg, f = args
    rng = np.random.default_rng([cfg["seed"], 47, f["index"]])
    cache = os.path.join(cfg["cache"], "tts")
    level = 10 ** (rng.uniform(-32, -18) / 20)
    parts, utterances, t = [np.zeros(int(rng.uniform(0.8, 1.5) * RATE), np.float32)], [], 0.0
    t = len(parts[0]) / RATE
    total = f.get("seconds")
    for i, text in enumerate(f["texts"]):
        if total and t >= total:
            break
        spoken = text
        if f["kind"] in ("positive", "enroll") and rng.random() < 0.3:
            spoken = text.capitalize() + ["!", "?", ",", "."][int(rng.integers(4))]
        x = corpus.synthesise(f["voice"], spoken, rng, cache)
        s0, s1 = corpus.speech_span(x)
        active = x[int(s0 * RATE):int(s1 * RATE)]
        gain = level / corpus.rms(active if len(active) else x)
        if f["kind"] == "speech":
            gain *= rng.uniform(0.5, 1.0)
        parts.append(x * gain)
        utterances.append([t + s0, t + s1, text])
        t += len(x) / RATE
        gap = rng.uniform(0.2, 1.0) if f["kind"] == "speech" else rng.uniform(1.5, 3.0)
        if f["kind"] == "enroll":
            gap = 0.8
        parts.append(np.zeros(int(gap * RATE), np.float32))
        t += gap
    x = np.concatenate(parts)
    if total:
        x = np.concatenate([x, np.zeros(max(0, int(total * RATE) - len(x)), np.float32)])[:int(total * RATE)]
        utterances = [u for u in utterances if u[1] <= total]
    kind = f["condition"] if f["kind"] == "noise" else ["white", "pink", "brown", "babble"][
        int(rng.integers(4))]
    snr = None
    if f["kind"] == "noise":
        n = NOISE.segment(kind, len(x), rng)
        x = x + n * (10 ** (rng.uniform(-50, -25) / 20) / corpus.rms(n))
    elif f["condition"] not in ("clean", "floor"):
        snr = float(f["condition"])
        n = NOISE.segment(kind, len(x), rng)
        x = x + n * (level / 10 ** (snr / 20) / corpus.rms(n))
    x = x + floor_noise(len(x), rng)
    pcm = np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16)
    voice = f["voice"]["name"] if f["voice"] else None
    name = f"{f['kind']}/{f['kind']}-{f['index']:04d}-{f['condition']}.wav"
    corpus.write_wav(os.path.join(cfg["out"], name), pcm)
    return {"path": name, "kind": f["kind"], "condition": f["condition"], "voice": voice,
            "noise": kind if (snr is not None or f["kind"] == "noise") else None,
            "utterances": utterances, "seconds": len(pcm) / RATE, "part": f.get("part")}


def build_set(phrase, out, seed, jobs, scale=1.0):
    """Makes (or reuses) the evaluation set in `out`; returns its manifest."""
    cfg = {"phrase": phrase, "seed": seed, "scale": scale, "version": 1}
    path = os.path.join(out, "manifest.json")
    manifest = corpus.cached_manifest(path, cfg)
    if manifest:
        return manifest
    voices, files, confusables, babble_plan = plan(phrase, seed, scale)
    run = dict(cfg, out=out, cache=os.path.join(out, "cache"))
    brng = np.random.default_rng([seed, 53])
    babble = [corpus.synthesise(v, text, brng, os.path.join(run["cache"], "tts"))
              for v, text in tqdm(babble_plan, desc="babble")]
    work = [(run, f) for f in files]
    if jobs > 1:
        with Pool(jobs, initializer=init_worker, initargs=(run["cache"], babble)) as pool:
            entries = list(tqdm(pool.imap(make_file, work, chunksize=2), total=len(work),
                                desc="evaluation set"))
    else:
        init_worker(run["cache"], babble)
        entries = [make_file(w) for w in tqdm(work, desc="evaluation set")]
    manifest = {"config": cfg, "voices": voices, "confusables": confusables, "files": entries}
    with open(path, "w") as f:
        json.dump(manifest, f, indent=0)
    return manifest


# --- running the engines ---------------------------------------------------------------

def run_measured(cmd):
    """Runs a command; returns (stdout, CPU seconds, peak resident KB) of that
    process alone. GNU time measures it: a child forked from this Python
    process would inherit its high-water mark."""
    with tempfile.NamedTemporaryFile("r") as usage:
        out = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", usage.name] + cmd,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             check=True).stdout
        user, system, rss = usage.read().split()[-3:]
    return out, float(user) + float(system), int(rss)


def earshot_scan(earshot, model, files):
    """Detections per file (seconds) from one `earshot scan --json` process,
    with its CPU seconds and peak memory."""
    out, cpu, rss = run_measured([earshot, "scan", "--model", model, "--json"] + files)
    found = {f: [] for f in files}
    for line in out.splitlines():
        d = json.loads(line)
        found[d["file"]].append((d["start_ms"] / 1000, d["end_ms"] / 1000))
    return found, cpu, rss


def model_at(earshot, model, threshold, work):
    """A copy of the model whose phrase threshold is `threshold`."""
    js = os.path.join(work, "model.json")
    if not os.path.exists(js):
        subprocess.run([earshot, "model", "dump", model, "-o", js], check=True)
    with open(js) as f:
        obj = json.load(f)
    obj["config"]["keyword"]["entries"][0]["entry_weight"] = float(threshold)
    path = os.path.join(work, f"at-{threshold:.6g}")
    with open(path + ".json", "w") as f:
        json.dump(obj, f)
    subprocess.run([earshot, "model", "build", path + ".json", "-o", path + ".model", "--checksum"],
                   check=True, capture_output=True)
    return path + ".model"


def shipped_threshold(earshot, model, work):
    js = os.path.join(work, "model.json")
    subprocess.run([earshot, "model", "dump", model, "-o", js], check=True)
    with open(js) as f:
        return float(json.load(f)["config"]["keyword"]["entries"][0]["entry_weight"])


def ps_sweep_files(phrase, work):
    """A dictionary and keyphrase list holding the phrase once per threshold,
    its words spelled word0, word1, ... so that each detection names its
    threshold."""
    words = ph.words_of(phrase)
    prons = {}
    with open(os.path.join(PS_MODEL, "cmudict-en-us.dict")) as f:
        for line in f:
            w, _, p = line.strip().partition(" ")
            if w in words and w not in prons:
                prons[w] = p
    missing = [w for w in words if w not in prons]
    if missing:
        raise SystemExit(f"PocketSphinx's dictionary lacks {missing}")
    dic, kws = os.path.join(work, "sweep.dict"), os.path.join(work, "sweep.kws")
    with open(dic, "w") as d, open(kws, "w") as k:
        for i, e in enumerate(PS_EXPONENTS):
            for w in words:
                d.write(f"{w}{i} {prons[w]}\n")
            k.write(" ".join(f"{w}{i}" for w in words) + f" /1e{e}/\n")
    return dic, kws


def ps_detections(out):
    """(keyphrase, start, end) of `pocketsphinx_continuous -time yes` output."""
    found = []
    for line in out.splitlines():
        cols = line.split()
        if len(cols) >= 4:
            try:
                t0, t1 = float(cols[-3]), float(cols[-2])
            except ValueError:
                continue
            found.append((" ".join(cols[:-3]), t0, t1))
    return found


def ps_command(path, extra):
    return ["pocketsphinx_continuous", "-hmm", os.path.join(PS_MODEL, "en-us"), "-infile", path,
            "-time", "yes", "-logfn", "/dev/null"] + extra


def pocketsphinx_sweep(phrase, files, work, jobs):
    """Detections per threshold exponent and file, one pass per file."""
    dic, kws = ps_sweep_files(phrase, work)
    words = ph.words_of(phrase)

    def one(path):
        out = subprocess.run(ps_command(path, ["-dict", dic, "-kws", kws]), capture_output=True,
                             text=True, check=True).stdout
        return path, ps_detections(out)

    found = {e: {f: [] for f in files} for e in PS_EXPONENTS}
    with ThreadPoolExecutor(jobs) as pool:
        for path, dets in tqdm(pool.map(one, files), total=len(files), desc="PocketSphinx sweep"):
            for key, t0, t1 in dets:
                i = int(key.split()[0][len(words[0]):])
                found[PS_EXPONENTS[i]][path].append((t0, t1))
    return found


def pocketsphinx_cost(phrase, files, exponent):
    """CPU seconds and peak memory of PocketSphinx spotting the phrase at one
    threshold, one process per file (as it reads one file), one after another."""
    cpu, rss = 0.0, 0
    for path in tqdm(files, desc="PocketSphinx cost"):
        _, c, r = run_measured(ps_command(path, ["-keyphrase", phrase, "-kws_threshold", f"1e{exponent}"]))
        cpu += c
        rss = max(rss, r)
    return cpu, rss


# --- scoring -----------------------------------------------------------------------------

def score(manifest, root, found):
    """Misses per condition, false accepts per hour of the negatives (speech,
    noise, silence) and the confusables fired, from detections {file: [(start,
    end)]}. Firings in positive and confusable files away from every phrase
    are counted apart (`stray`): those files are mostly quiet gaps."""
    misses, totals = {c: 0 for c in CONDITIONS}, {c: 0 for c in CONDITIONS}
    fa = {k: 0 for k in NEGATIVE_KINDS}
    stray, conf_fired, conf_total, conf_texts = 0, 0, 0, {}
    for e in manifest["files"]:
        dets = found.get(os.path.join(root, e["path"]), [])
        if e["kind"] in ("positive", "confusable"):
            used = set()
            for u0, u1, text in e["utterances"]:
                hit = [i for i, (d0, d1) in enumerate(dets)
                       if d1 >= u0 - HIT_MARGIN[0] and d0 <= u1 + HIT_MARGIN[1]]
                used.update(hit)
                if e["kind"] == "positive":
                    totals[e["condition"]] += 1
                    misses[e["condition"]] += 0 if hit else 1
                else:
                    conf_total += 1
                    if hit:
                        conf_fired += 1
                        conf_texts[text] = conf_texts.get(text, 0) + 1
            stray += len(dets) - len(used)
        elif e["kind"] in NEGATIVE_KINDS:
            fa[e["kind"]] += len(dets)
    hours = sum(e["seconds"] for e in manifest["files"] if e["kind"] in NEGATIVE_KINDS) / 3600
    total = sum(totals.values())
    return {"false_reject": {c: misses[c] / max(1, totals[c]) for c in CONDITIONS},
            "false_reject_all": sum(misses.values()) / max(1, total), "positives": total,
            "false_accepts": sum(fa.values()), "false_accepts_by_kind": fa,
            "false_accepts_per_hour": sum(fa.values()) / hours, "negative_hours": hours,
            "stray": stray, "confusables_fired": conf_fired,
            "confusables": conf_total, "confusable_texts_fired": conf_texts}


def speaker_verification(earshot, model, manifest, root, work):
    """Similarities of every voice's enrolled model to the detections of its
    own phrases and of every other voice's; the accept and reject rates at
    the model's threshold and the equal-error rate."""
    enroll = {}
    for e in manifest["files"]:
        if e["kind"] == "enroll":
            enroll.setdefault(e["voice"], []).append(os.path.join(root, e["path"]))
    positives = [e for e in manifest["files"] if e["kind"] == "positive"]
    files = [os.path.join(root, e["path"]) for e in positives]
    own, other, skipped = [], [], []
    for voice, paths in tqdm(sorted(enroll.items()), desc="speaker verification"):
        spk = os.path.join(work, "speaker.bin")
        r = subprocess.run([earshot, "enroll", "--model", model, "-o", spk] + paths,
                           capture_output=True, text=True)
        if r.returncode != 0 or "3 utterances" not in r.stdout:
            skipped.append(voice)
            continue
        out = subprocess.run([earshot, "scan", "--model", model, "--json", "--speaker", spk] + files,
                             capture_output=True, text=True, check=True).stdout
        owner = {os.path.join(root, e["path"]): e["voice"] for e in positives}
        for line in out.splitlines():
            d = json.loads(line)
            if d.get("similarity") is not None:
                (own if owner[d["file"]] == voice else other).append(float(d["similarity"]))
    return own, other, skipped


def speaker_threshold(earshot, model, work):
    js = os.path.join(work, "model.json")
    with open(js) as f:
        sc = json.load(f)["config"].get("speaker_check")
    return float(sc["speaker_threshold"]) if sc else None


# --- report ------------------------------------------------------------------------------

def machine():
    model = platform.processor() or "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2 ** 30
    return f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB"


def package_version(name):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True)
    return r.stdout.strip() or "unknown"


def pct(v):
    return f"{100 * v:.1f} %"


def det_plot(path, earshot_curve, ps_curve, earshot_op, ps_op):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 5))
    for curve, op, label, colour in ((earshot_curve, earshot_op, "Earshot", "tab:blue"),
                                     (ps_curve, ps_op, "PocketSphinx", "tab:orange")):
        pts = sorted(curve, key=lambda p: (p[0], -p[1]))
        ax.plot([p[0] for p in pts], [100 * p[1] for p in pts], "o-", ms=3, color=colour, label=label)
        ax.plot([op[0]], [100 * op[1]], "*", ms=14, color=colour,
                label=f"{label} operating point")
    ax.set_xscale("symlog", linthresh=0.1)
    ax.set_xlim(left=0)
    ax.set_ylim(0, 100)
    ax.set_xlabel("false accepts per hour (speech, noise, silence)")
    ax.set_ylabel("false-reject rate, all conditions (%)")
    ax.set_title("DET: held-out voices, clean to 0 dB SNR")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def write_report(out, r):
    e, p = r["earshot"]["operating"], r["pocketsphinx"]["operating"]
    lines = [f"# Earshot against PocketSphinx: \"{r['phrase']}\"", "",
             f"Measured {r['date']} on {r['machine']} with PocketSphinx "
             f"{r['pocketsphinx_version']}; `{r['command']}` ({r['seconds'] / 60:.0f} minutes).", "",
             f"Evaluation set (seed {r['seed']}): {r['positives']} phrases "
             f"({r['positives'] // len(CONDITIONS)} per condition), {r['negative_hours']:.2f} hours of "
             f"other speech, noise and low-noise silence, {r['confusables']} confusable phrases. "
             f"Voices, none heard in training or calibration: {r['voice_summary']}.", "",
             "| engine | operating point | false rejects: clean | 20 dB | 10 dB | 5 dB | 0 dB | all | "
             "false accepts per hour | confusables fired | CPU s per hour of audio | peak memory |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, s, op, cost in (("Earshot", e, r["earshot"]["label"], r["earshot"]["cost"]),
                              ("PocketSphinx", p, r["pocketsphinx"]["label"], r["pocketsphinx"]["cost"])):
        fr = s["false_reject"]
        lines.append(f"| {name} | {op} | " + " | ".join(pct(fr[c]) for c in CONDITIONS) +
                     f" | {pct(s['false_reject_all'])} | {s['false_accepts_per_hour']:.2f} "
                     f"({s['false_accepts']}) | {s['confusables_fired']} of {s['confusables']} | "
                     f"{cost['cpu_per_hour']:.1f} | {cost['peak_mb']:.0f} MB |")
    ratio = r["pocketsphinx"]["cost"]["cpu_seconds"] / r["earshot"]["cost"]["cpu_seconds"]
    lines += ["", f"PocketSphinx used {ratio:.1f}x Earshot's CPU time on the same "
              f"{r['audio_hours']:.2f} hours of audio (one run; {r['earshot']['cost']['cpu_seconds']:.1f} s "
              f"against {r['pocketsphinx']['cost']['cpu_seconds']:.1f} s).", ""]
    sv = r["speaker"]
    if sv:
        lines += ["Speaker verification (Earshot only; PocketSphinx has none): "
                  f"{sv['voices']} voices enrolled from 3 utterances each; at the model's threshold "
                  f"{sv['threshold']:.3f} it accepts {pct(sv['accept'])} of the enrolled voice's "
                  f"detections ({sv['own_trials']}) and rejects {pct(sv['reject'])} of other voices' "
                  f"({sv['other_trials']}); equal-error rate {pct(sv['eer'])} (at {sv['eer_threshold']:.3f}).",
                  ""]
    lines += ["![DET curves](det.png)", "", "## Sweeps", "",
              "| engine | threshold | false rejects, all | false accepts per hour | confusables fired |",
              "|---|---|---|---|---|"]
    for name in ("earshot", "pocketsphinx"):
        for pt in r[name]["sweep"]:
            lines.append(f"| {name} | {pt['threshold']} | {pct(pt['false_reject_all'])} | "
                         f"{pt['false_accepts_per_hour']:.2f} | {pt['confusables_fired']} |")
    lines += ["", "## Confusables fired at the operating points", ""]
    for name, s in (("Earshot", e), ("PocketSphinx", p)):
        texts = ", ".join(f"\"{t}\" {n}" for t, n in sorted(s["confusable_texts_fired"].items(),
                                                             key=lambda kv: -kv[1])) or "none"
        lines.append(f"- {name}: {texts}")
    lines += ["", f"False accepts by kind of negative audio: Earshot {e['false_accepts_by_kind']}, "
              f"PocketSphinx {p['false_accepts_by_kind']}.", ""]
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(lines))


# --- main ----------------------------------------------------------------------------------

def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--phrase", default="hey computer")
    p.add_argument("--model", default="models/hey_computer.model")
    p.add_argument("--earshot", default="build/tools/earshot")
    p.add_argument("--out", default="out/eval")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--scale", type=float, default=1.0, help="set size factor (quick runs)")
    p.add_argument("--jobs", type=int, default=2, help="synthesis and PocketSphinx processes")
    p.add_argument("--command", default="training/evaluate", help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    t_start = time.time()
    os.makedirs(a.out, exist_ok=True)
    root = os.path.join(a.out, "set")
    manifest = build_set(a.phrase, root, a.seed, a.jobs, a.scale)
    scored = [e for e in manifest["files"] if e["kind"] != "enroll"]
    files = [os.path.join(root, e["path"]) for e in scored]
    audio_hours = sum(e["seconds"] for e in scored) / 3600
    work = tempfile.mkdtemp(dir=a.out, prefix="work-")

    # Earshot: the shipped model, then the sweep.
    shipped = shipped_threshold(a.earshot, a.model, work)
    found, cpu, rss = earshot_scan(a.earshot, a.model, files)
    earshot_op = score(manifest, root, found)
    earshot_cost = {"cpu_seconds": cpu, "cpu_per_hour": cpu / audio_hours, "peak_mb": rss / 1024}
    earshot_sweep = []
    for th in tqdm(EARSHOT_THRESHOLDS, desc="Earshot sweep"):
        s = score(manifest, root, earshot_scan(a.earshot, model_at(a.earshot, a.model, th, work), files)[0])
        earshot_sweep.append(dict(s, threshold=th))
    earshot_sweep.append(dict(earshot_op, threshold=round(shipped, 4)))

    # PocketSphinx: the sweep in one pass, its operating point the sweep's
    # fewest misses at no more false accepts per hour than Earshot's (the most
    # favourable reading for it), then its cost at that point.
    ps_found = pocketsphinx_sweep(a.phrase, files, work, a.jobs)
    ps_sweep = [dict(score(manifest, root, ps_found[e]), threshold=f"1e{e}") for e in PS_EXPONENTS]
    allowed = [s for s in ps_sweep if s["false_accepts_per_hour"] <= earshot_op["false_accepts_per_hour"]]
    ps_op = min(allowed or ps_sweep, key=lambda s: (s["false_reject_all"], s["false_accepts_per_hour"]))
    ps_cpu, ps_rss = pocketsphinx_cost(a.phrase, files, int(ps_op["threshold"][2:]))
    ps_cost = {"cpu_seconds": ps_cpu, "cpu_per_hour": ps_cpu / audio_hours, "peak_mb": ps_rss / 1024}

    own, other, skipped = speaker_verification(a.earshot, a.model, manifest, root, work)
    speaker = None
    th = speaker_threshold(a.earshot, a.model, work)
    if th is not None and own and other:
        eer, eer_th = calibration.equal_error_rate(own, other)
        speaker = {"threshold": th, "accept": float(np.mean(np.array(own) >= th)),
                   "reject": float(np.mean(np.array(other) < th)), "eer": eer, "eer_threshold": eer_th,
                   "own_trials": len(own), "other_trials": len(other),
                   "voices": len(manifest["voices"]) - len(skipped), "not_enrolled": skipped}

    det_plot(os.path.join(a.out, "det.png"),
             [(s["false_accepts_per_hour"], s["false_reject_all"]) for s in earshot_sweep],
             [(s["false_accepts_per_hour"], s["false_reject_all"]) for s in ps_sweep],
             (earshot_op["false_accepts_per_hour"], earshot_op["false_reject_all"]),
             (ps_op["false_accepts_per_hour"], ps_op["false_reject_all"]))
    espeak = sorted({v["voice"] for v in manifest["voices"] if v["engine"] == "espeak"})
    flite = sum(v["engine"] == "flite" for v in manifest["voices"])
    report = {
        "phrase": a.phrase, "seed": a.seed, "command": a.command,
        "date": datetime.date.today().isoformat(), "machine": machine(),
        "pocketsphinx_version": package_version("pocketsphinx"),
        "voice_summary": f"espeak-ng {', '.join(espeak)} and flite {FLITE_VOICE} with "
                         f"{flite} settings of pitch, rate and vocal tract",
        "voices": [v["name"] for v in manifest["voices"]],
        "positives": earshot_op["positives"], "negative_hours": earshot_op["negative_hours"],
        "confusables": earshot_op["confusables"], "audio_hours": audio_hours,
        "earshot": {"operating": earshot_op, "label": f"threshold {shipped:.3f} (shipped)",
                    "sweep": earshot_sweep, "cost": earshot_cost},
        "pocketsphinx": {"operating": ps_op, "label": f"kws_threshold {ps_op['threshold']}",
                         "sweep": ps_sweep, "cost": ps_cost},
        "speaker": speaker, "seconds": time.time() - t_start,
    }
    with open(os.path.join(a.out, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    write_report(a.out, report)
    print(open(os.path.join(a.out, "report.md")).read())
    return report


if __name__ == "__main__":
    main()
