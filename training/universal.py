"""The universal network: filler plus English broad phones, trained once on
many sentences from every voice family whose synthesiser says when each
phone was spoken, so that a model for any typed phrase is a chain of its
phones over this one network.

Phone timing comes from the synthesisers themselves: libespeak-ng reports a
phoneme event at the sample where each phoneme starts, and flite prints the
end time of every segment. A phone's label covers its segment; a diphthong's
segment is shared between its two broad phones.

    python3 -m training.universal      # models/universal.model and .json, about 45 minutes here
"""
import argparse
import ctypes
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from multiprocessing import Pool

import numpy as np
from tqdm import tqdm

from . import augment, corpus, earshot_cli, int8_export, phrase_chain
from .corpus import RATE
from . import front_end as fe
from . import phrase_text as ph
from . import voices
from .features import compute_features, frames_path
from .workdir import Work

# Output channels of the universal network, in order; channel 0 is the filler
# (silence, noise and anything unlabelled). The phones are the broad notation
# every other table of the training code maps to.
UNITS = ["_", "p", "b", "t", "d", "k", "g", "f", "v", "T", "D", "s", "z", "S", "Z", "h",
         "tS", "dZ", "m", "n", "N", "l", "r", "w", "j", "ae", "@", "a", "O", "o", "u", "e",
         "E", "i", "I", "U", "V"]
UNIT_INDEX = {u: i for i, u in enumerate(UNITS)}

# flite's (CMU) phones in the broad notation.
FLITE_BROAD = {
    "aa": "a", "ae": "ae", "ah": "V", "ao": "O", "aw": "a u", "ax": "@", "axr": "@ r",
    "ay": "a j", "b": "b", "ch": "tS", "d": "d", "dh": "D", "dx": "d", "eh": "E", "el": "@ l",
    "em": "@ m", "en": "@ n", "er": "@ r", "ey": "e j", "f": "f", "g": "g", "hh": "h", "hv": "h",
    "ih": "I", "ix": "I", "iy": "i", "jh": "dZ", "k": "k", "l": "l", "m": "m", "n": "n",
    "ng": "N", "nx": "n", "ow": "o u", "oy": "O j", "p": "p", "r": "r", "s": "s", "sh": "S",
    "t": "t", "th": "T", "uh": "U", "uw": "u", "v": "v", "w": "w", "y": "j", "z": "z",
    "zh": "Z", "pau": "", "h#": "", "brth": "",
}
# Families whose synthesiser reports phone times as it speaks (the default
# training families).
TIMED_FAMILIES = ("espeak", "flite-kal", "flite-cg")
# Festival's voices speak English through a table of their own phones; the
# segments of each utterance give the times (--festival).
FESTIVAL_FAMILIES = ("festival-diphone", "festival-unit")


def phrase_units(text):
    """Broad units of `text` as espeak-ng's en-us reads it, a unit said twice
    in a row kept once (`earshot model phrase` spells phrases the same way)."""
    units = []
    for word in voices.english_phones(text):
        for p, _ in word or ():
            for b in voices.broad(p):
                if not units or units[-1] != b:
                    units.append(b)
    return units


def split_broad(t0, t1, phones):
    """Shares one segment among its broad phones: a diphthong's first part
    takes a little more than half."""
    if not phones:
        return [(t0, t1, 0)]
    if len(phones) == 1:
        return [(t0, t1, UNIT_INDEX[phones[0]])]
    shares = [0.55, 0.45] if len(phones) == 2 else [1.0 / len(phones)] * len(phones)
    out, t = [], t0
    for p, s in zip(phones, shares):
        out.append((t, t + (t1 - t0) * s, UNIT_INDEX[p]))
        t += (t1 - t0) * s
    return out


# --- espeak-ng through its library, for phoneme events ----------------------------------

class _EventId(ctypes.Union):
    _fields_ = [("number", ctypes.c_int), ("name", ctypes.c_char_p), ("string", ctypes.c_char * 8)]


class _Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint),
                ("text_position", ctypes.c_int), ("length", ctypes.c_int),
                ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", _EventId)]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                             ctypes.POINTER(_Event))
_ESPEAK = {}
_PHONEME_EVENT, _SYNCHRONOUS, _PHONEME_EVENTS_OPTION, _PHONEME_INPUT = 7, 2, 1, 0x100
_RATE_PARAMETER, _PITCH_PARAMETER = 1, 3


def _espeak():
    """libespeak-ng, initialised once per process with phoneme events on."""
    if not _ESPEAK:
        lib = ctypes.CDLL("libespeak-ng.so.1")
        rate = lib.espeak_Initialize(_SYNCHRONOUS, 0, None, _PHONEME_EVENTS_OPTION)
        if rate <= 0:
            raise RuntimeError("libespeak-ng did not initialise")
        state = {"chunks": [], "events": []}

        def collect(wav, n, events):
            if n > 0:
                state["chunks"].append(np.ctypeslib.as_array(wav, shape=(n,)).copy())
            i = 0
            while events[i].type != 0:
                if events[i].type == _PHONEME_EVENT:
                    state["events"].append((events[i].id.string.decode("latin-1"), events[i].sample))
                i += 1
            return 0
        cb = _CALLBACK(collect)
        lib.espeak_SetSynthCallback(cb)
        _ESPEAK.update(lib=lib, rate=rate, state=state, cb=cb)
    return _ESPEAK


_FILES = {}


def _voice_files():
    """{language code: voice file} of espeak-ng's voices."""
    if not _FILES:
        out = subprocess.run(["espeak-ng", "--voices"], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines()[1:]:
            cols = line.split()
            if len(cols) >= 5:
                _FILES.setdefault(cols[1], cols[4])
    return _FILES


def espeak_timed(voice, text, rate, pitch, phonemes=False):
    """(samples at espeak-ng's rate as float, rate, [(start s, end s, unit)])."""
    e = _espeak()
    lib, state = e["lib"], e["state"]
    if lib.espeak_SetVoiceByName(voice.encode()) != 0:
        # The library finds voices by name or file, not by the language
        # code the command line also takes ("fr-fr" is the file "roa/fr").
        base, plus, variant = voice.partition("+")
        alias = _voice_files().get(base)
        if not alias or lib.espeak_SetVoiceByName((alias + plus + variant).encode()) != 0:
            raise RuntimeError(f"espeak-ng has no voice {voice}")
    lib.espeak_SetParameter(_RATE_PARAMETER, int(rate), 0)
    lib.espeak_SetParameter(_PITCH_PARAMETER, int(pitch), 0)
    state["chunks"].clear()
    state["events"].clear()
    data = text.encode("utf-8")
    flags = _PHONEME_INPUT if phonemes else 0
    if lib.espeak_Synth(data, len(data) + 1, 0, 0, 0, flags, None, None) != 0:
        raise RuntimeError(f"espeak-ng failed on {text!r}")
    x = (np.concatenate(state["chunks"]) if state["chunks"] else np.zeros(0, np.int16))
    x = x.astype(np.float32) / 32768.0
    sr = e["rate"]
    events = sorted(state["events"], key=lambda ev: ev[1])
    segs = []
    for k, (name, sample) in enumerate(events):
        end = events[k + 1][1] if k + 1 < len(events) else len(x)
        if end <= sample:
            continue
        phones = [] if name.startswith("_") else voices.broad(name.lstrip("'\","))
        segs += split_broad(sample / sr, end / sr, phones)
    return x, sr, segs


def flite_timed(voice, text, stretch, f0):
    """(samples as float, rate, [(start s, end s, unit)]) from flite, whose
    printed segment ends are scaled onto the audio's length (its duration
    stretch moves the printed times and the audio slightly differently)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.wav")
        r = subprocess.run(["flite", "-voice", voice, "--setf", f"duration_stretch={stretch:.3f}",
                            "--setf", f"int_f0_target_mean={f0:.1f}", "-psdur", "-t", text,
                            "-o", out], capture_output=True, text=True, check=True)
        with open(out, "rb") as f:
            x, sr = corpus.wav_samples(f.read())
    ends = []
    for tok in r.stdout.split():
        name, _, end = tok.rpartition(":")
        ends.append((name, float(end)))
    if not ends:
        raise RuntimeError(f"flite printed no segments for {text!r}")
    scale = (len(x) / sr) / ends[-1][1] if ends[-1][1] > 0 else 1.0
    segs, t0 = [], 0.0
    for name, end in ends:
        t1 = end * scale
        if t1 > t0:
            segs += split_broad(t0, t1, FLITE_BROAD.get(name, "").split())
        t0 = t1
    return x, sr, segs


def synthesise_timed(speaker, text, rng, cache_dir):
    """Clean speech at 16 kHz with the speaker's vocal tract, and its phone
    segments; cached by everything that shapes it."""
    engine = speaker["engine"]
    if engine in ("espeak", "espeak-accent"):
        args = [engine, speaker["voice"], int(speaker["rate"] * rng.uniform(0.88, 1.12)),
                int(np.clip(speaker["pitch"] + rng.uniform(-6, 6), 0, 99)), text]
    elif engine == "flite":
        args = [engine, speaker["voice"], round(speaker["rate"] * rng.uniform(0.9, 1.1), 3),
                round(speaker["pitch"] * rng.uniform(0.93, 1.07), 1), text]
    elif engine == "festival":
        args = [engine, speaker["voice"], round(speaker["rate"] * rng.uniform(0.9, 1.1), 3),
                round(speaker["pitch"] + rng.uniform(-0.7, 0.7), 2), text]
    else:
        raise ValueError(f"no phone timing from {engine}")
    key = hashlib.sha1(json.dumps(["timed", args, speaker["alpha"]]).encode()).hexdigest()
    path = os.path.join(cache_dir, key[:2], key + ".npz")
    if os.path.exists(path):
        z = np.load(path)
        return z["pcm"].astype(np.float32) / 32768.0, [tuple(s) for s in z["segs"].tolist()]
    if engine == "espeak":
        x, sr, segs = espeak_timed(args[1], text, args[2], args[3])
    elif engine == "espeak-accent":
        # A language voice reading the English phonemes: its events name
        # its own realisation of them.
        clauses = [line.replace("_", "") for line in voices._espeak_x(text).splitlines()
                   if line.strip()]
        x, sr, segs = espeak_timed(args[1], "[[" + " ".join(clauses) + "]]", args[2], args[3],
                                   phonemes=True)
    elif engine == "festival":
        pcm, timed = voices.festival_english(args[1], text, args[2], args[3], timed=True)
        x, sr = pcm.astype(np.float32) / 32768.0, RATE
        segs = [(t0, t1, UNIT_INDEX[b]) for t0, t1, b in timed]
    else:
        x, sr, segs = flite_timed(args[1], text, args[2], args[3])
    y = corpus.warp(x, sr, speaker["alpha"])
    # The warp resamples with every frequency scaled by alpha, so durations
    # shrink by the same factor.
    end = len(y) / RATE
    segs = [(t0 / speaker["alpha"], min(end, t1 / speaker["alpha"]), u) for t0, t1, u in segs]
    segs = [s for s in segs if s[1] > s[0]]
    pcm = np.clip(np.round(y * 32768), -32768, 32767).astype(np.int16)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + f".tmp{os.getpid()}.npz"
    np.savez(tmp, pcm=pcm, segs=np.array(segs, np.float64).reshape(-1, 3))
    os.replace(tmp, path)
    return pcm.astype(np.float32) / 32768.0, segs


# --- the corpus ---------------------------------------------------------------------------

def trained_families(held_out, festival):
    return [f for f in TIMED_FAMILIES + (FESTIVAL_FAMILIES if festival else ())
            if f not in held_out]


def plan(seed, speakers_per_split, sentences_per_speaker, held_out, festival=False,
         dev_family=None, voices=None):
    """Clips to make: every speaker says whole sentences and short snippets of
    two to four words (a wake phrase is short and stands alone). With
    `dev_family` (which must be held out) the development speakers, on
    which the rule is calibrated, are all of that family. `voices`
    ({family: [voice]}) gives the training voices outright, for a corpus
    that must hear exactly the voices another corpus trains on."""
    trained = trained_families(held_out, festival)
    by_split = corpus.split_voices(None, None)
    families = {f: v for f, v in by_split["train"].items() if f in trained}
    dev_voices = {}
    if voices is not None:
        families = {f: list(v) for f, v in voices.items() if f in trained and v}
        by_split = {}
    if dev_family:
        if dev_family in trained:
            raise SystemExit(f"the development family {dev_family} must be held out of training")
        for split in by_split.values():
            dev_voices.setdefault(dev_family, []).extend(split.get(dev_family, []))
        if not dev_voices[dev_family]:
            raise SystemExit(f"no voices of the family {dev_family}")
    # The training families' development and test voices join training: the
    # measure of this network is a family it never heard.
    for split in ("dev", "test"):
        for f, v in by_split.get(split, {}).items():
            if f in families:
                families[f] = families[f] + v
    sentences = ph.english_text()
    rng = np.random.default_rng([seed, 31])
    items = []
    for split, count in speakers_per_split.items():
        speakers = corpus.make_speakers(split, count, None, seed,
                                        families=dev_voices if split == "dev" and dev_voices
                                        else families)
        for s in speakers:
            for k in range(sentences_per_speaker):
                ws = sentences[int(rng.integers(len(sentences)))]
                if rng.random() < 0.5:
                    n = int(rng.integers(2, 5))
                    i = int(rng.integers(max(1, len(ws) - n + 1)))
                    ws = ws[i:i + n]
                items.append({"split": split, "speaker": s, "text": " ".join(ws),
                              "index": len(items)})
    return items


NOISE = None


def _init(cache_dir):
    global NOISE
    NOISE = corpus.NoiseBank(cache_dir)


def make_clip(args):
    out, cache, seed, item = args
    rng = np.random.default_rng([seed, item["index"], 5])
    try:
        x, segs = synthesise_timed(item["speaker"], item["text"], rng, os.path.join(cache, "tts"))
    except RuntimeError:
        # A Festival voice that cannot say a sentence, or whose phones do not
        # line up with what it was asked to say: the clip is left out.
        if item["speaker"]["engine"] != "festival":
            raise
        return None
    train = item["split"] == "train"
    snr = corpus.train_snr(rng) if train else float(rng.choice([None, 20.0, 10.0]) or 40.0)
    pcm, offset = corpus.mix(x, rng, NOISE, snr, room_p=0.3 if train else 0.0)
    if train and rng.random() < corpus.CHANNEL_P:
        pcm = augment.channel(pcm, rng)
    name = f"{item['split']}/u-{item['index']:06d}.wav"
    corpus.write_wav(os.path.join(out, name), pcm)
    speech = [s for s in segs if s[2] != 0]
    span = [offset + speech[0][0], offset + speech[-1][1]] if speech else [offset, offset]
    return {"path": name, "split": item["split"], "kind": "speech",
            "speaker": item["speaker"]["name"], "family": item["speaker"]["family"],
            "text": item["text"], "snr": snr, "speech": span,
            "segments": [[offset + t0, offset + t1, int(u)] for t0, t1, u in segs if u]}


def build_corpus(out, cache, seed, scale, jobs, held_out, festival=False, log=print,
                 dev_family=None, voices=None):
    """The corpus's clips, made once and then read back while the settings
    stay the same. With `voices` only training speakers of those voices are
    made (no development split)."""
    path = os.path.join(out, "manifest.json")
    cfg = {"seed": seed, "scale": scale, "held_out": sorted(held_out), "units": UNITS}
    if festival:
        cfg["festival"] = True
    if dev_family:
        cfg["dev_family"] = dev_family
    if voices is not None:
        cfg["voices"] = {f: sorted(v) for f, v in sorted(voices.items())}
    if os.path.exists(path):
        with open(path) as f:
            m = json.load(f)
        if m.get("config") == cfg:
            return m["clips"]
    n = lambda v: max(2, int(round(v * scale)))
    splits = {"train": n(400)} if voices is not None else {"train": n(400), "dev": n(24)}
    items = plan(seed, splits, 40, held_out, festival, dev_family, voices)
    work = [(out, cache, seed, it) for it in items]
    os.makedirs(out, exist_ok=True)
    with Pool(jobs, initializer=_init, initargs=(cache,)) as pool:
        clips = [c for c in tqdm(pool.imap(make_clip, work, chunksize=16), total=len(work),
                                 desc="universal corpus") if c is not None]
    if len(clips) < len(work):
        log(f"{len(work) - len(clips)} of {len(work)} clips left out: Festival could not say "
            "or line up their sentences")
    with open(path, "w") as f:
        json.dump({"config": cfg, "clips": clips}, f)
    return clips


# --- training for the chain search: CTC ----------------------------------------------------

class ClipSteps:
    """Every clip's frames in one array, and its units in order: a clip is
    read as the detector reads it, one window every frame-skip frames,
    starting at a chosen phase."""

    def __init__(self, clips, feature_dir):
        import torch
        from .features import frames_path
        arrays, self.bases, self.counts, self.targets = [], [], [], []
        base = 0
        T = fe.window_frames()
        for c in tqdm(clips, desc="clips"):
            f = np.load(frames_path(feature_dir, c))
            n = f.shape[0] - T + 1
            units = _runs([s for s in c["segments"] if s[2]])
            if n < 3 * (len(units) + 1) or not units:
                continue
            arrays.append(f)
            self.bases.append(base)
            self.counts.append(n)
            self.targets.append(units)
            base += f.shape[0]
        self.frames = torch.from_numpy(np.concatenate(arrays))
        self.offsets = torch.arange(T)

    def __len__(self):
        return len(self.bases)

    def batch(self, ids, g):
        """Windows [steps, len(ids), inputs] padded with repeats of a clip's
        last window, step counts, targets and their lengths."""
        import torch
        skip = fe.FRONT_END["frame_skip"]
        phase = torch.randint(0, skip, (len(ids),), generator=g)
        steps = [(self.counts[i] - int(p) + skip - 1) // skip for i, p in zip(ids, phase)]
        longest = max(steps)
        rows = torch.zeros((longest, len(ids)), dtype=torch.int64)
        for j, (i, p) in enumerate(zip(ids, phase)):
            k = torch.arange(longest).clamp(max=steps[j] - 1)
            rows[:, j] = self.bases[i] + int(p) + k * skip
        x = self.frames[rows[..., None] + self.offsets].reshape(longest, len(ids), -1).float()
        targets = [torch.tensor(self.targets[i]) for i in ids]
        return (x, torch.tensor(steps), torch.cat(targets),
                torch.tensor([len(t) for t in targets]))


def train_ctc(data, net, epochs, seed, batch=32, qat_epochs=1, log=print, masking=True):
    """Fine-tunes `net` with CTC over each clip's units, the filler as the
    blank: each unit then peaks close to 1 once where it is said and the
    filler takes the rest, which is what a product over a chain of units
    needs (a unit that is only fairly likely at every step of its stretch
    multiplies a long chain down to nothing)."""
    import torch
    import torch.nn.functional as F
    from . import networks
    from .network_training import mask_bands
    g = torch.Generator().manual_seed(seed)
    opt = torch.optim.Adam(net.parameters(), lr=1e-3)
    total = epochs + qat_epochs
    per_epoch = -(-len(data) // batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=1e-3, total_steps=total * per_epoch)
    mean = net.mean
    for epoch in range(total):
        if epoch == epochs:
            order = torch.randperm(len(data), generator=g)[:64].tolist()
            x, *_ = data.batch(order, g)
            networks.quantise(net, x.reshape(-1, x.shape[-1])[:20000])
        net.train()
        # Batches of clips of about one length (little padding), in random order.
        shuffled = torch.randperm(len(data), generator=g).tolist()
        by_length = sorted(shuffled, key=lambda i: data.counts[i])
        batches = [by_length[i:i + batch] for i in range(0, len(by_length), batch)]
        loss_sum, count = 0.0, 0
        for b in tqdm(torch.randperm(len(batches), generator=g).tolist(),
                      desc=f"ctc epoch {epoch + 1}/{total}", leave=False):
            ids = batches[b]
            x, steps, targets, lengths = data.batch(ids, g)
            flat = x.reshape(-1, x.shape[-1])
            if masking and not net.quant:
                flat = mask_bands(flat, mean, g)
            logp = F.log_softmax(net(flat), dim=-1).reshape(x.shape[0], x.shape[1], -1)
            loss = F.ctc_loss(logp, targets, steps, lengths, blank=0, zero_infinity=True)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            loss_sum += float(loss) * len(ids)
            count += len(ids)
        log(f"ctc epoch {epoch + 1}/{total}{' (integer arithmetic)' if net.quant else ''}: "
            f"loss {loss_sum / count:.4f}")
    order = torch.randperm(len(data), generator=g)[:64].tolist()
    x, *_ = data.batch(order, g)
    networks.quantise(net, x.reshape(-1, x.shape[-1])[:20000])
    return net


# --- the phrase rule ----------------------------------------------------------------------

def _runs(segs):
    """Unit sequence of a clip with repeats of one unit merged (one chain
    position covers a unit however long it is held)."""
    seq = []
    for _, _, u in segs:
        if not seq or seq[-1] != u:
            seq.append(int(u))
    return seq


# Logit raise of a long phrase's units in models from text (see calibrate_rule).
PRIOR = 2.0


def raised_logits(logits, units, prior, divisor):
    """The last layer's logits with `units` raised by `prior` softmax units,
    as `earshot model phrase` raises the biases of a phrase's units."""
    if not prior:
        return logits
    out = logits.astype(np.int64).copy()
    out[:, sorted(set(units))] += int(np.floor(prior * divisor + 0.5))
    return out


def calibrate_rule(layers, feature_dir, clips, seed, log=print, lengths=range(3, 15),
                   trials=120, negatives=12, prior=0.0):
    """Thresholds by chain length: for each length n, chains of n units cut
    from development clips are scored on their own clip (a phrase said) and
    on other clips that do not hold the chain (other speech); the threshold
    clears the highest score on other speech by 10 %, as a dedicated
    model's calibration does. Smoothing and window are fixed by the rule.

    With `prior`, the same chains are scored again with their own units'
    logits raised by it, as a model built from text raises them, for a
    second table. A long chain multiplies so many posteriors that on a
    voice it never heard its product falls to zero in Q15, and the raise
    keeps it above; a short chain's other speech rises more than its own
    phrase. So the raise holds from the shortest length (`prior_from`) at
    and above which the raised table finds more development chains at every
    length; the rule has no prior when no such length exists."""
    from .int8_export import simulate, softmax_q15
    rule = {"smoothing_frames": 3, "floor": 0.0, "frames_per_unit": 12, "window_min_frames": 60,
            "window_max_frames": 300, "min_units": 4, "warn_units": 6, "thresholds": {}}
    skip = fe.FRONT_END["frame_skip"]
    d = max(1, rule["smoothing_frames"] // skip)
    divisor = layers[-1][2]

    def clip_logits(c):
        w = fe.detector_windows(np.load(frames_path(feature_dir, c)))
        if len(w) == 0:
            return np.zeros((0, layers[-1][0].shape[0]), np.int64)
        return simulate(layers, w)[0].astype(np.int64)

    logits = [clip_logits(c) for c in tqdm(clips, desc="dev logits")]
    raises = [0.0, prior] if prior else [0.0]

    def scores(i, chain, window):
        out = []
        for b in raises:
            post = softmax_q15(raised_logits(logits[i], chain, b, divisor), divisor)
            out.append(int(phrase_chain.chain_scores(phrase_chain.smooth(post, d, 0), chain,
                                                     window).max(initial=0)))
        return out

    seqs = [_runs([s for s in c["segments"]]) for c in clips]
    rng = np.random.default_rng([seed, 77])
    report, raised = {}, {}
    for n in lengths:
        window = max(rule["window_min_frames"], min(rule["window_max_frames"],
                                                      n * rule["frames_per_unit"])) // skip
        pos, neg = [], []
        long_enough = [i for i, s in enumerate(seqs) if len(s) >= n]
        if not long_enough:
            continue
        for _ in range(trials):
            i = long_enough[int(rng.integers(len(long_enough)))]
            k = int(rng.integers(len(seqs[i]) - n + 1))
            chain = seqs[i][k:k + n]
            pos.append(scores(i, chain, window))
            key = " ".join(map(str, chain))
            for j in rng.choice(len(clips), size=negatives, replace=False):
                if key in " ".join(map(str, seqs[j])):
                    continue
                neg.append(scores(j, chain, window))
        pos, neg = np.array(pos).reshape(-1, len(raises)), np.array(neg).reshape(-1, len(raises))
        found = []
        for r in range(len(raises)):
            threshold = min(32767, int(neg[:, r].max(initial=0) * 1.1) + 1)
            found.append(float(np.mean(pos[:, r] >= threshold)))
            if r == 0:
                rule["thresholds"][str(n)] = round(threshold / 32768, 6)
            else:
                raised[n] = (round(threshold / 32768, 6), found[-1])
        report[n] = {"threshold": rule["thresholds"][str(n)], "dev_detected": found[0],
                     "trials": len(pos), "other_speech": len(neg)}
        line = (f"  {n} units: threshold {rule['thresholds'][str(n)]:.4f}, dev chains detected "
                f"{found[0]:.3f}")
        if prior:
            report[n].update(raised_threshold=raised[n][0], raised_dev_detected=raised[n][1])
            line += f"; raised by {prior:g}: {raised[n][0]:.4f}, {raised[n][1]:.3f}"
        log(line + f" ({len(pos)} chains, {len(neg)} other clips)")
    start = None
    for n in sorted(raised, reverse=True):
        if raised[n][1] <= report[n]["dev_detected"]:
            break
        start = n
    if start is not None:
        rule.update(prior=prior, prior_from=start,
                    raised_thresholds={str(n): raised[n][0] for n in sorted(raised) if n >= start})
        log(f"  phrases of {start} units or more are raised by {prior:g}")
    elif prior:
        log(f"  no chain length gains from a raise of {prior:g}: the rule has none")
    return rule, report


# --- the run --------------------------------------------------------------------------------

def model_meta(earshot, model):
    """The metadata object in a model's trailer ({} when it has none)."""
    out = subprocess.run([earshot, "model", "dump", model], capture_output=True, text=True,
                         check=True)
    trailer = json.loads(out.stdout).get("trailer") or {}
    try:
        return json.loads(bytes(trailer.get("bytes", [])).decode())
    except ValueError:
        return {}


def train_network(a, train, features, log):
    """The frame-labelled network (and, with --ctc-epochs, its CTC fine-tuning)
    in integer layers; a run's checkpoint is read back when present."""
    import torch
    from . import network_training as nt
    ckpt = os.path.join(a.out, "networks.pt")
    hidden = [int(v) for v in a.hidden.split(",")]
    if os.path.exists(ckpt):
        net = nt.load_checkpoint(ckpt)["keyword"]
    else:
        data = nt.WindowSet(train, features)
        log(f"training windows: {len(data.starts)} ({int((data.labels > 0).sum())} on phones)")
        t1 = time.time()
        net = nt.train_keyword(data, len(UNITS) - 1, hidden, a.epochs, a.seed,
                               align_epochs=a.realign, realigner=nt.realign_sentences,
                               log=log, masking=True, epoch_windows=a.epoch_windows,
                               tilt=a.tilt)
        nt.save_checkpoint(ckpt, keyword=net)
        log(f"network trained ({time.time() - t1:.0f} s)")
    if a.ctc_epochs:
        ctc_ckpt = os.path.join(a.out, "networks-ctc.pt")
        if os.path.exists(ctc_ckpt):
            net = nt.load_checkpoint(ctc_ckpt)["keyword"]
        else:
            net.quant = None
            t1 = time.time()
            net = train_ctc(ClipSteps(train, features), net, a.ctc_epochs, a.seed, log=log)
            nt.save_checkpoint(ctc_ckpt, keyword=net)
            log(f"CTC training done ({time.time() - t1:.0f} s)")
    layers = int8_export.integer_layers(net, net.quant)
    int8_export.assert_int32(layers, int8_export.input_bound())
    return layers


def epoch_list(text):
    """'2,4' -> (2, 4): epochs after which something happens."""
    try:
        out = tuple(int(v) for v in text.split(",") if v.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: expected epoch numbers such as 2,4")
    if any(v < 1 for v in out):
        raise argparse.ArgumentTypeError(f"{text!r}: epochs count from 1")
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--earshot", default="build/tools/earshot")
    p.add_argument("--out", default="out/universal", help="work directory")
    p.add_argument("--cache", default=None, help="synthesis cache (default: OUT/cache)")
    p.add_argument("--model", default="models/universal.model",
                   help="model to write, its JSON beside it (default: the shipped one)")
    p.add_argument("--scale", type=float, default=0.5,
                   help="corpus size factor (0.5: 200 speakers, 4 hours of speech)")
    p.add_argument("--epochs", type=int, default=6)
    p.add_argument("--hidden", default="256,128")
    p.add_argument("--epoch-windows", type=int, default=400_000,
                   help="windows drawn at random for each epoch")
    p.add_argument("--realign", type=epoch_list, default=(),
                   help="after these epochs (comma-separated), move every training sentence's "
                   "phone boundaries to where the network hears them, within 12 frames of the "
                   "synthesiser's (default none)")
    p.add_argument("--ctc-epochs", type=int, default=0,
                   help="epochs of CTC after the frame-labelled training (default none: "
                   "two did not help the chains)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--hold-out", action="append", default=[],
                   help="a voice family kept out of training (repeatable)")
    p.add_argument("--dev-family", default=None,
                   help="the development voices, on which the rule is calibrated, all of this "
                   "held-out family, so that thresholds reflect voices the network never heard")
    p.add_argument("--tilt", type=float, default=0.0,
                   help="tilt the spectra of half the training windows by up to this many "
                   "channel deviations, as a phrase's training does (default 0: as the "
                   "shipped network was trained)")
    p.add_argument("--prior", type=float, default=PRIOR,
                   help=f"raise of a phrase's units' logits, in softmax units, that models from "
                   f"text of long phrases apply, from the chain length at which it finds more "
                   f"development chains (default {PRIOR}; 0: none)")
    p.add_argument("--rule-only", action="store_true",
                   help="keep the network of the model at --model and calibrate its rule again "
                   "on this run's development voices (no training)")
    p.add_argument("--festival", action="store_true",
                   help="Festival's voice families speak in training too, timed by their "
                   "utterances' segments (hold one out to measure)")
    a = p.parse_args(argv)
    if any(e >= a.epochs for e in a.realign):
        p.error(f"--realign: epochs {a.realign} must come before the last of --epochs {a.epochs}")
    if not 0.0 <= a.prior <= 8.0:
        p.error(f"--prior {a.prior}: expected 0 to 8 softmax units")
    import torch
    work = Work(a.out)
    log = work.log
    cache = a.cache or os.path.join(a.out, "cache")
    fe.use(fe.DEFAULT)
    kept = {}
    if a.rule_only:
        if not os.path.exists(a.model):
            raise SystemExit(f"--rule-only: no model at {a.model} to keep the network of")
        kept = model_meta(a.earshot, a.model)
        if (kept.get("held_out", []), kept.get("dev_family")) != (sorted(a.hold_out), a.dev_family):
            raise SystemExit(f"{a.model} was made with --hold-out {kept.get('held_out')} and "
                             f"--dev-family {kept.get('dev_family')}: give the same to calibrate "
                             "its rule again")
    t0 = time.time()
    clips = build_corpus(os.path.join(a.out, "corpus"), cache, a.seed, a.scale, a.jobs,
                         set(a.hold_out), a.festival, log=log, dev_family=a.dev_family)
    log(f"corpus: {len(clips)} clips ({time.time() - t0:.0f} s)")
    probe = os.path.join(a.out, "front_end.model")
    earshot_cli.build_model(a.earshot, int8_export.probe_model_json(),
                            os.path.join(a.out, "front_end.json"), probe)
    features = os.path.join(a.out, "features")
    compute_features(a.earshot, probe, os.path.join(a.out, "corpus"), clips, features)
    train = [c for c in clips if c["split"] == "train"]
    dev = [c for c in clips if c["split"] == "dev"]
    torch.set_num_threads(a.threads)
    if a.rule_only:
        from .steps import _agrees
        front_end, layers = earshot_cli.model_network(a.earshot, a.model)
        if not _agrees(fe.DEFAULT, front_end):
            raise SystemExit(f"{a.model}: its front end is not the one training uses")
        log(f"network kept from {a.model}")
    else:
        layers = train_network(a, train, features, log)
    network = {"front_end": fe.DEFAULT, "outputs": len(UNITS),
               "network": int8_export.network_json(layers)}
    rule, report = calibrate_rule(layers, features, dev, a.seed, log=log, prior=a.prior)
    # The universal model itself detects nothing useful: its one stand-in
    # phrase is the first unit, never reachable (threshold above 1).
    stand_in = {"entries": [{"entry_weight": 1.0, "indices": [1]}],
                "steps": [{"step_duration": rule["smoothing_frames"], "step_weight": rule["floor"]}]
                * len(UNITS), "window_frames": rule["window_max_frames"]}
    obj = phrase_chain.model_json(network, stand_in)
    meta = {"units": UNITS, "rule": rule,
            "held_out": sorted(a.hold_out), "dev_family": a.dev_family,
            "trained_families": kept.get("trained_families")
            or trained_families(a.hold_out, a.festival)}
    obj["trailer"] = {"checksum": True, "bytes": list(json.dumps(meta, separators=(",", ":")).encode())}
    model = a.model
    earshot_cli.build_model(a.earshot, obj, os.path.splitext(model)[0] + ".json", model)
    # The export check: the detector's outputs equal the simulation's.
    differs = earshot_cli.check_export(a.earshot, model, layers, None,
                                       [os.path.join(a.out, "corpus", c["path"]) for c in dev[:5]],
                                       os.path.join(a.out, "check"))
    if differs:
        raise SystemExit(f"export check failed on {differs}")
    work.save("rule.json", {"rule": rule, "report": {str(k): v for k, v in report.items()}})
    log(f"model written: {model} ({os.path.getsize(model)} bytes), "
        f"{time.time() - t0:.0f} s in all")


if __name__ == "__main__":
    sys.exit(main())
