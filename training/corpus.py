"""Synthetic speech corpus for a hotword, from Debian's speech synthesisers.

Speakers are espeak-ng voices with its variants and flite voices, each with a
fixed pitch, speaking rate and vocal-tract-length factor; clips get gain,
reverberation, generated noise or babble at a drawn SNR, and low-level noise
instead of digital silence. Voices are split three ways: training voices,
development voices (the calibration's held-out data) and test voices (the
figures we report), so no variant and no flite voice of one split speaks in
another.

Everything is drawn from generators seeded by (seed, split, kind, index), so
the corpus is the same from run to run whatever the number of workers. Clean
synthesis is cached by its arguments; the finished corpus is reused when its
settings have not changed.
"""
import hashlib
import json
import os
import subprocess
import tempfile
import wave
from multiprocessing import Pool

import numpy as np
from tqdm import tqdm

from . import augment
from . import phrase_text as ph

RATE = 16000
ESPEAK_VOICES = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp",
                 "en-gb-x-gbcwmd", "en-029", "en-us-nyc"]
FLITE_VOICES = {"train": ["kal16", "awb", "slt"], "dev": [], "test": ["rms"]}
FLITE_FEMALE = {"slt"}
SPLITS = ("train", "dev", "test")
KINDS = ("positive", "confusable", "negative", "babble", "stream", "enroll")

# Corpus sizes at scale 1 (the shipped model); --scale shrinks them for
# quick runs.
SIZES = {
    "train": {"speakers": 160, "positive": 24, "confusable": 8, "negative": 16, "babble": 300},
    "dev": {"speakers": 24, "positive": 8, "confusable": 10, "stream_minutes": 60},
    "test": {"speakers": 32, "positive_per_snr": 3, "confusable": 21, "stream_minutes": 60,
             "enroll": 3},
}
# None: clean (only the faint floor every clip has).
TEST_SNRS = (None, 20, 10, 5, 0)
# Share of Festival speakers' negatives and stream sentences in their own
# language (the rest is English through their phones).
NATIVE_SHARE = 0.5
# Share of training clips passed through a random microphone and codec.
CHANNEL_P = 0.6


# --- voices -------------------------------------------------------------------------

def espeak_variants():
    out = subprocess.run(["espeak-ng", "--voices=variant"], capture_output=True, text=True,
                         check=True).stdout
    names = []
    for line in out.splitlines()[1:]:
        cols = line.split()
        if len(cols) >= 5 and cols[4].startswith("!v/"):
            name = cols[4][3:]
            # Whispered and heavily robotic variants carry no voicing or
            # prosody to learn from.
            if "whisper" in name.lower() or "robo" in name.lower():
                continue
            names.append(name)
    return sorted(set(names))


def variant_split(variants):
    """Every seventh variant (from the fourth) for test, every seventh (from
    the sixth) for development, the rest for training."""
    split = {"train": [], "dev": [], "test": []}
    for i, v in enumerate(variants):
        split["test" if i % 7 == 3 else "dev" if i % 7 == 5 else "train"].append(v)
    return split


# Voices are grouped into families by how they are made: a model is judged on
# a family it never heard, because voices of one synthesiser share a
# fingerprint (its vocoder, its prosody rules) that a network learns along
# with the phrase, and a held-out voice of a known family hides that.
FAMILIES = ("espeak", "flite-kal", "flite-cg", "festival-diphone", "festival-unit")
FLITE_FAMILY = {"kal16": "flite-kal", "awb": "flite-cg", "slt": "flite-cg", "rms": "flite-cg"}
# Each family's voices have a home split, used when the family is neither the
# held-out test family nor the development family of a run.
FESTIVAL_HOME = {"czech_krb": "test", "lp_diphone": "test", "pc_diphone": "dev"}
# How often each family speaks in a split, relative to the others present.
FAMILY_SHARE = {"espeak": 0.35, "flite-kal": 0.1, "flite-cg": 0.2, "festival-diphone": 0.25,
                "festival-unit": 0.1}


def family_voices():
    """{family: [(voice, home split)]}: every voice the corpus may use. espeak-ng's
    voices are its variants (the vocal character); they speak through its
    English voices and, for accents, through other languages' voices."""
    from . import voices
    out = {f: [] for f in FAMILIES}
    for split, names in variant_split(espeak_variants()).items():
        out["espeak"] += [(v, split) for v in names]
    for split, names in FLITE_VOICES.items():
        for v in names:
            out[FLITE_FAMILY[v]].append((v, split))
    for v in voices.FESTIVAL_VOICES:
        out[v["family"]].append((v["voice"], FESTIVAL_HOME.get(v["voice"], "train")))
    return out


def split_voices(test_family=None, dev_family=None):
    """{split: {family: [voice]}}. The test family (when given) speaks only in
    test and the development family only in dev; in a run that holds a
    family out, the other families' test (or dev) voices train instead."""
    out = {s: {} for s in SPLITS}
    for family, members in family_voices().items():
        for voice, home in members:
            if family == test_family:
                split = "test"
            elif family == dev_family:
                split = "dev"
            elif (home == "test" and test_family) or (home == "dev" and dev_family):
                split = "train"
            else:
                split = home
            out[split].setdefault(family, []).append(voice)
    return out


def make_speakers(split, count, variants, seed, families=None):
    """`count` speakers of a split, each a voice with its own pitch, rate and
    vocal tract. Without `families` ({family: [voice]}, from split_voices)
    they are espeak-ng's English voices with the split's `variants` and the
    split's flite voices, as the evaluation tools draw them."""
    rng = np.random.default_rng([seed, SPLITS.index(split), 99])
    if families is None:
        families = {"espeak": list(variants)} if variants else {}
        for v in FLITE_VOICES[split]:
            families.setdefault(FLITE_FAMILY[v], []).append(v)
        legacy = True
    else:
        legacy = False
    names = [f for f in FAMILIES if families.get(f)]
    share = np.array([FAMILY_SHARE[f] for f in names])
    speakers = []
    for i in range(count):
        # Vocal-tract factors: a wider range in training corpora than the
        # evaluation tools have always drawn.
        alpha = float(rng.uniform(0.9, 1.1) if legacy else rng.uniform(0.86, 1.16))
        if legacy:
            # Three espeak-ng speakers to one flite speaker.
            flite = [v for f in names if f != "espeak" for v in families[f]]
            family = "flite" if flite and (i % 4 == 3 or "espeak" not in names) else "espeak"
        else:
            family = names[int(rng.choice(len(names), p=share / share.sum()))]
        if family.startswith("flite"):
            pool = flite if legacy else families[family]
            voice = pool[int(rng.integers(len(pool)))]
            f0 = rng.uniform(150, 230) if voice in FLITE_FEMALE else rng.uniform(85, 140)
            speakers.append({"name": f"{split}{i:03d}-{voice}", "engine": "flite", "voice": voice,
                             "family": FLITE_FAMILY[voice], "pitch": float(f0),
                             "rate": float(rng.uniform(0.85, 1.2)), "alpha": alpha})
        elif family == "espeak":
            from . import voices
            accents = [] if legacy else voices.ESPEAK_ACCENTS
            bases = ESPEAK_VOICES + accents
            base = bases[int(rng.integers(len(bases)))]
            variant = families["espeak"][int(rng.integers(len(families["espeak"])))]
            speakers.append({"name": f"{split}{i:03d}-{base}+{variant}",
                             "engine": "espeak-accent" if base in accents else "espeak",
                             "voice": f"{base}+{variant}", "family": "espeak",
                             "pitch": float(rng.uniform(25, 75)),
                             "rate": float(rng.uniform(135, 185)), "alpha": alpha})
        else:
            from . import voices
            voice = families[family][int(rng.integers(len(families[family])))]
            info = next(v for v in voices.FESTIVAL_VOICES if v["voice"] == voice)
            speakers.append({"name": f"{split}{i:03d}-{voice}", "engine": "festival",
                             "voice": voice, "family": family, "language": info["language"],
                             "pitch": float(rng.uniform(-3, 4)),  # semitones
                             "rate": float(rng.uniform(0.85, 1.2)), "alpha": alpha})
    return speakers


# --- synthesis ----------------------------------------------------------------------------

def wav_samples(data):
    """Samples of a 16-bit mono WAV image as float in [-1, 1) and its rate.
    espeak-ng writes sizes of 0x7FFFFFFF when it streams, so the data chunk
    is taken to run to the end."""
    rate = int.from_bytes(data[24:28], "little")
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if cid == b"data":
            body = data[pos + 8:]
            body = body[:len(body) // 2 * 2]
            return np.frombuffer(body, "<i2").astype(np.float32) / 32768.0, rate
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def synthesise(speaker, text, rng, cache_dir, native=False):
    """Clean speech of `text` at 16 kHz with the speaker's vocal tract and a
    little variation of rate and pitch per utterance. `native`: a Festival
    voice speaks `text` in its own language rather than English."""
    engine = speaker["engine"]
    if engine in ("espeak", "espeak-accent"):
        args = [engine, speaker["voice"], int(speaker["rate"] * rng.uniform(0.88, 1.12)),
                int(np.clip(speaker["pitch"] + rng.uniform(-6, 6), 0, 99)), text]
        if engine == "espeak":
            args = ["espeak-ng", "-v", args[1], "-s", str(args[2]), "-p", str(args[3]),
                    "--stdout", text]
    elif engine == "festival":
        args = [engine, speaker["voice"], round(speaker["rate"] * rng.uniform(0.9, 1.1), 3),
                round(speaker["pitch"] + rng.uniform(-0.7, 0.7), 2), text, bool(native)]
    else:
        args = ["flite", "-voice", speaker["voice"],
                "--setf", f"duration_stretch={speaker['rate'] * rng.uniform(0.9, 1.1):.3f}",
                "--setf", f"int_f0_target_mean={speaker['pitch'] * rng.uniform(0.93, 1.07):.1f}",
                "-t", text, "-o", "@OUT@"]
    key = hashlib.sha1(json.dumps([args, speaker["alpha"]]).encode()).hexdigest()
    path = os.path.join(cache_dir, key[:2], key + ".npy")
    if os.path.exists(path):
        return np.load(path).astype(np.float32) / 32768.0
    if engine == "espeak":
        data = subprocess.run(args, capture_output=True, check=True).stdout
        x, rate = wav_samples(data)
    elif engine in ("espeak-accent", "festival"):
        from . import voices
        if engine == "espeak-accent":
            pcm = voices.espeak_accented(args[1], text, args[2], args[3])
        elif native:
            pcm = voices.festival_native(args[1], text, rng, args[2], args[3])
        else:
            pcm = voices.festival_english(args[1], text, args[2], args[3])
        x, rate = np.asarray(pcm, np.float32) / 32768.0, RATE
    else:
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.wav")
            subprocess.run([out if a == "@OUT@" else a for a in args], capture_output=True,
                           check=True)
            with open(out, "rb") as f:
                data = f.read()
        x, rate = wav_samples(data)
    y = warp(x, rate, speaker["alpha"])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pcm = np.clip(np.round(y * 32768), -32768, 32767).astype(np.int16)
    # Into place by a rename: a run stopped mid-write, or another run sharing
    # the cache, never leaves a truncated clip behind for the next to load.
    part = f"{path}.{os.getpid()}.part"
    with open(part, "wb") as f:
        np.save(f, pcm)
    os.replace(part, path)
    return pcm.astype(np.float32) / 32768.0


def lowpass(x, cutoff, rate, taps=63):
    n = np.arange(taps) - (taps - 1) / 2
    h = np.sinc(2 * cutoff / rate * n) * np.hamming(taps)
    return np.convolve(x, h / h.sum(), mode="same")


def warp(x, rate, alpha):
    """Resamples to 16 kHz with every frequency scaled by alpha (a shorter or
    longer vocal tract; pitch and duration follow, as in a speed change)."""
    cutoff = min(0.45 * rate, 7600.0 / alpha)
    x = lowpass(x, cutoff, rate)
    step = rate / RATE * alpha
    pos = np.arange(0, len(x) - 1, step)
    return np.interp(pos, np.arange(len(x)), x).astype(np.float32)


def speech_span(x, below=40):
    """First and last 10 ms frame within `below` dB of the loudest one, in seconds."""
    n = len(x) // 160
    if n == 0:
        return 0.0, len(x) / RATE
    e = 10 * np.log10(np.mean(x[:n * 160].reshape(n, 160) ** 2, axis=1) + 1e-12)
    on = np.nonzero(e > e.max() - below)[0]
    return on[0] * 0.01, (on[-1] + 1) * 0.01


# --- noise and augmentation ----------------------------------------------------------------

def sox_noise(kind, seconds, cache_dir):
    path = os.path.join(cache_dir, f"{kind}.wav")
    if not os.path.exists(path):
        os.makedirs(cache_dir, exist_ok=True)
        # -R: SoX's repeatable random numbers, so the noise is the same file
        # on every machine. Synthesis workers start together and may all find
        # the file missing: each writes its own and renames it into place, so
        # none reads another's half-written file.
        part = f"{path}.{os.getpid()}.wav"
        subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-b", "16", "-c", "1", part,
                        "synth", str(seconds), kind + "noise", "vol", "0.5"], check=True)
        os.replace(part, path)
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0


class NoiseBank:
    def __init__(self, cache_dir, babble=None):
        self.kinds = {k: sox_noise(k, 120, cache_dir) for k in ("white", "pink", "brown")}
        self.babble_clips = babble or []

    def segment(self, kind, n, rng):
        if kind == "babble" and self.babble_clips:
            out = np.zeros(n, np.float32)
            for _ in range(int(rng.integers(3, 7))):
                c = self.babble_clips[int(rng.integers(len(self.babble_clips)))]
                c = np.tile(c, int(np.ceil(n / len(c))) + 1)
                s = int(rng.integers(len(c) - n))
                out += c[s:s + n] * rng.uniform(0.5, 1.0)
            return out
        src = self.kinds["pink" if kind == "babble" else kind]
        if n >= len(src):
            # A file longer than the bank (a long stream of speech) gets the
            # bank over again rather than no noise at all.
            src = np.tile(src, n // len(src) + 2)
        s = int(rng.integers(len(src) - n))
        return src[s:s + n].copy()


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2) + 1e-12))


def reverberate(x, rng):
    rt60 = rng.uniform(0.15, 0.6)
    n = int(rt60 * RATE)
    t = np.arange(n) / RATE
    ir = rng.standard_normal(n) * np.exp(-6.9 * t / rt60) * rng.uniform(0.1, 0.4)
    ir[0] = 1.0
    size = 1 << int(np.ceil(np.log2(len(x) + n)))
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(ir, size), size)[:len(x)]
    return (y * rms(x) / rms(y)).astype(np.float32)


def mix(speech, rng, noise, snr, noise_kind=None, reverb_p=0.25, pad=(0.2, 0.8, 0.35, 0.8),
        room_p=0.0):
    """Places clean speech in a clip: padding before and after, reverberation
    sometimes (a decaying noise tail, or with `room_p` one of SoX's rooms),
    a level, the noise at `snr` dB under the speech (None: only
    the low-level floor), and a floor of faint noise everywhere. Returns the
    int16 clip and the offset of the speech in seconds."""
    pre = int(rng.uniform(pad[0], pad[1]) * RATE)
    post = int(rng.uniform(pad[2], pad[3]) * RATE)
    x = np.concatenate([np.zeros(pre, np.float32), speech, np.zeros(post, np.float32)])
    if rng.random() < reverb_p:
        x = reverberate(x, rng)
    elif room_p and rng.random() < room_p:
        x = augment.room(np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16),
                         rng).astype(np.float32) / 32768.0
    level = 10 ** (rng.uniform(-36, -14) / 20)
    x *= level / rms(speech)
    speech_rms = level
    kind = noise_kind or ["white", "pink", "brown", "babble"][int(rng.integers(4))]
    if snr is not None:
        n = noise.segment(kind, len(x), rng)
        x += n * (speech_rms / 10 ** (snr / 20) / rms(n))
    floor = noise.segment("pink" if rng.random() < 0.5 else "white", len(x), rng)
    x += floor * (10 ** (rng.uniform(-78, -58) / 20) / rms(floor))
    pcm = np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16)
    return pcm, pre / RATE


def write_wav(path, pcm):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


# --- items ----------------------------------------------------------------------------------

def train_snr(rng):
    """Training SNRs: mostly 0 to 20 dB, some cleaner, a few without noise."""
    r = rng.random()
    if r < 0.1:
        return None
    if r < 0.25:
        return float(rng.uniform(20, 35))
    return float(rng.uniform(0, 20))


def plan(cfg):
    """Every clip to make, as small dicts; nothing is synthesised here."""
    phrase, seed, scale = cfg["phrase"], cfg["seed"], cfg["scale"]
    voices_by_split = split_voices(cfg.get("test_family"), cfg.get("dev_family"))
    sentences = ph.english_text()
    vocabulary = sorted({w for ws in sentences for w in ws})
    negatives = ph.negative_text(phrase, sentences)
    labelled = ph.confusable_labels(phrase)
    conf = ph.confusables(phrase, vocabulary, list(labelled))
    n = lambda v: max(1, int(round(v * scale)))
    # The test split may be larger than the rest (test_scale): a fold's
    # figures rest on its test phrases, and at a small scale too few of them
    # tell two recipes apart. Training and development clips do not change.
    test_scale = cfg.get("test_scale") or scale
    n_test = lambda v: max(1, int(round(v * test_scale)))
    items, counts = [], {}

    native_pool = {}

    def other_speech(speaker, rng):
        """A sentence of other speech for `speaker`: English, or for a Festival
        voice sometimes its own language (flagged `native`)."""
        if speaker["engine"] == "festival" and rng.random() < NATIVE_SHARE:
            from . import voices
            lang = speaker["language"]
            if lang not in native_pool:
                native_pool[lang] = voices.native_sentences(
                    lang, 400, np.random.default_rng([seed, 17, FAMILIES.index(speaker["family"])]))
            pool = native_pool[lang]
            return pool[int(rng.integers(len(pool)))], True
        return negatives[int(rng.integers(len(negatives)))], False

    def add(split, kind, speaker, text, **extra):
        index = counts.get((split, kind), 0)
        counts[(split, kind)] = index + 1
        if kind == "confusable" and labelled.get(text):
            extra["labels"] = labelled[text]
        items.append(dict(split=split, kind=kind, speaker=speaker, text=text, index=index, **extra))

    speakers = {}
    for split in SPLITS:
        size = SIZES[split]
        count = n_test if split == "test" else n
        speakers[split] = make_speakers(split, count(size["speakers"]), None, seed,
                                        families=voices_by_split[split])
        if not speakers[split] and split != "dev":
            raise SystemExit(f"no voices for the {split} split")
        rng = np.random.default_rng([seed, SPLITS.index(split), 7])
        for s in speakers[split]:
            if split == "train":
                for _ in range(size["positive"]):
                    add(split, "positive", s, phrase)
                for t in rng.choice(conf, size=min(len(conf), size["confusable"]), replace=False):
                    add(split, "confusable", s, str(t))
                for _ in range(size["negative"]):
                    text, native = other_speech(s, rng)
                    add(split, "negative", s, text, native=native)
            elif split == "dev":
                for _ in range(size["positive"]):
                    add(split, "positive", s, phrase)
                for t in rng.choice(conf, size=min(len(conf), size["confusable"]), replace=False):
                    add(split, "confusable", s, str(t))
            else:
                for snr in TEST_SNRS:
                    for _ in range(size["positive_per_snr"]):
                        add(split, "positive", s, phrase, snr=snr)
                for t in conf[:size["confusable"]]:
                    add(split, "confusable", s, t, snr=float(rng.choice([10, 20])))
                for _ in range(size["enroll"]):
                    add(split, "enroll", s, phrase, snr=30.0)
        if split == "train":
            for _ in range(n(size["babble"])):
                s = speakers[split][int(rng.integers(len(speakers[split])))]
                text, native = other_speech(s, rng)
                add(split, "babble", s, text, native=native)
        else:
            # Streams: a minute of sentences each, from one speaker, in noise.
            for _ in range(count(size["stream_minutes"])):
                s = speakers[split][int(rng.integers(len(speakers[split])))]
                said = [other_speech(s, rng) for _ in range(24)]
                add(split, "stream", s, [t for t, _ in said], native=[m for _, m in said])
    return items, conf


def item_rng(cfg, item):
    return np.random.default_rng([cfg["seed"], SPLITS.index(item["split"]),
                                  KINDS.index(item["kind"]), item["index"]])


def make_item(args):
    """Synthesises and writes one clip; returns its manifest entry."""
    cfg, item = args
    rng = item_rng(cfg, item)
    cache = os.path.join(cfg["cache"], "tts")
    # File stems are unique across the corpus: features are kept by stem.
    name = f"{item['split']}/{item['kind']}/{item['split']}-{item['kind']}-{item['index']:05d}"
    entry = {"path": name + ".wav", "split": item["split"], "kind": item["kind"],
             "speaker": item["speaker"]["name"], "family": item["speaker"].get("family"),
             "text": item["text"]}
    noise = NOISE
    if item["kind"] == "babble":
        x = synthesise(item["speaker"], item["text"], rng, cache, item.get("native", False))
        np.save(os.path.join(cfg["out"], name + ".npy"), x)
        entry["path"] = name + ".npy"
        return entry
    if item["kind"] == "stream":
        parts, t = [], 0.0
        while t < 60.0:
            k = (len(parts) // 2) % len(item["text"])
            x = synthesise(item["speaker"], item["text"][k], rng, cache, item["native"][k])
            gap = np.zeros(int(rng.uniform(0.2, 1.2) * RATE), np.float32)
            parts += [x * rng.uniform(0.5, 1.0), gap]
            t += (len(x) + len(gap)) / RATE
        speech = np.concatenate(parts)[:60 * RATE]
        snr = float(rng.uniform(5, 20))
        pcm, _ = mix(speech, rng, noise, snr, pad=(0.2, 0.2, 0.2, 0.2))
        entry["snr"] = snr
        entry["text"] = " / ".join(item["text"])
        write_wav(os.path.join(cfg["out"], entry["path"]), pcm)
        return entry
    text = item["text"]
    if item["kind"] == "positive" and rng.random() < 0.3:
        # Punctuation changes espeak-ng's and flite's prosody.
        text = text.capitalize() + ["!", "?", ",", "."][int(rng.integers(4))]
    x = synthesise(item["speaker"], text, rng, cache, item.get("native", False))
    s0, s1 = speech_span(x)
    snr = item.get("snr", None) if item["split"] == "test" else train_snr(rng)
    if item["kind"] == "enroll":
        snr = 30.0
    train = item["split"] == "train"
    channel = train and cfg.get("channel", True)
    pcm, offset = mix(x, rng, noise, snr, reverb_p=0.0 if item["kind"] == "enroll" else 0.25,
                      room_p=0.3 if channel else 0.0)
    if channel and rng.random() < CHANNEL_P:
        pcm = augment.channel(pcm, rng)
    entry["snr"] = snr
    entry["speech"] = [offset + s0, offset + s1]
    entry["segments"] = ph.unit_segments(item["text"], cfg["phrase"], offset + s0, offset + s1,
                                         cfg["units"], item.get("labels"))
    write_wav(os.path.join(cfg["out"], entry["path"]), pcm)
    return entry


NOISE = None


def init_worker(cache_dir, babble):
    global NOISE
    NOISE = NoiseBank(cache_dir, babble)


def run_items(cfg, items, babble, jobs, label):
    work = [(cfg, it) for it in items]
    if jobs > 1:
        with Pool(jobs, initializer=init_worker, initargs=(cfg["cache"], babble)) as pool:
            return list(tqdm(pool.imap(make_item, work, chunksize=8), total=len(work), desc=label))
    init_worker(cfg["cache"], babble)
    return [make_item(w) for w in tqdm(work, desc=label)]


def cached_manifest(path, cfg):
    """The manifest at `path` if it was made with exactly `cfg`, else None."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        manifest = json.load(f)
    return manifest if manifest.get("config") == cfg else None


def build(phrase, out, seed=1, scale=1.0, jobs=1, cache=None, units=None, test_family=None,
          dev_family=None, channel=True, test_scale=None):
    """Makes (or reuses) the corpus in `out`; returns its manifest. With
    `test_family` the test split is that family alone and no other split
    hears it; with `dev_family` the same for the development split.
    `test_scale` sizes the test split apart from the rest (default: scale)."""
    for f in (test_family, dev_family):
        if f and f not in FAMILIES:
            raise SystemExit(f"unknown voice family '{f}' (families: {', '.join(FAMILIES)})")
    cfg = {"phrase": " ".join(ph.words_of(phrase)), "seed": seed, "scale": scale,
           "units": units or ph.unit_count(phrase), "test_family": test_family,
           "dev_family": dev_family, "channel": channel, "version": 5}
    if test_scale:
        # Only when given, so that corpora made before the option still match.
        cfg["test_scale"] = test_scale
    manifest_path = os.path.join(out, "manifest.json")
    manifest = cached_manifest(manifest_path, cfg)
    if manifest:
        return manifest
    cfg_run = dict(cfg, out=out, cache=cache or os.path.join(out, "cache"))
    items, conf = plan(cfg)
    babble_items = [i for i in items if i["kind"] == "babble"]
    rest = [i for i in items if i["kind"] != "babble"]
    for split in SPLITS:
        for kind in KINDS:
            os.makedirs(os.path.join(out, split, kind), exist_ok=True)
    entries = run_items(cfg_run, babble_items, None, jobs, "babble sources")
    babble = [np.load(os.path.join(out, e["path"])) for e in entries]
    entries += run_items(cfg_run, rest, babble, jobs, "clips")
    manifest = {"config": cfg, "confusables": conf, "clips": entries}
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=0)
    return manifest
