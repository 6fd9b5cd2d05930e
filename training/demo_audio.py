"""The shipped demo recordings: the phrase spoken by voices held out from
training (test voices), in faint noise.

    python3 -m training.demo_audio PHRASE OUT_PREFIX   # e.g. "hey computer" models/hey-computer

writes OUT_PREFIX-demo.wav (the phrase once), -enroll.wav (one voice, three
times, ~1.5 s apart) and -voices.wav (another voice, then the enrolled one).
"""
import sys
import tempfile

import numpy as np

from . import corpus

SEED = 2024


def held_out_voices(seed=SEED):
    """One espeak-ng and one flite voice of the test split."""
    variants = corpus.variant_split(corpus.espeak_variants())["test"]
    speakers = corpus.make_speakers("test", 8, variants, seed)
    first = next(s for s in speakers if s["engine"] == "espeak")
    other = next(s for s in speakers if s["engine"] == "flite")
    return first, other


def faint(n, rng, noise):
    floor = noise.segment("pink", n, rng)
    return floor * (10 ** (-62 / 20) / corpus.rms(floor))


def sequence(parts, rng, noise, cache):
    """Utterances (speaker, text, gap before) at one speech level, over a
    faint noise floor, with 0.8 s after the last."""
    chunks = []
    for speaker, text, gap in parts:
        x = corpus.synthesise(speaker, text, rng, cache)
        chunks += [np.zeros(int(gap * corpus.RATE), np.float32), x * (0.1 / corpus.rms(x))]
    chunks.append(np.zeros(int(0.8 * corpus.RATE), np.float32))
    x = np.concatenate(chunks)
    x += faint(len(x), rng, noise)
    return np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16)


def main(phrase, prefix, seed=SEED):
    rng = np.random.default_rng(seed)
    a, b = held_out_voices(seed)
    with tempfile.TemporaryDirectory() as cache:
        noise = corpus.NoiseBank(cache)
        corpus.write_wav(prefix + "-demo.wav", sequence([(a, phrase, 1.0)], rng, noise, cache))
        corpus.write_wav(prefix + "-enroll.wav",
                         sequence([(a, phrase, 0.7), (a, phrase, 1.5), (a, phrase, 1.5)], rng, noise, cache))
        corpus.write_wav(prefix + "-voices.wav",
                         sequence([(b, phrase, 0.7), (a, phrase, 1.5)], rng, noise, cache))
    return a, b


if __name__ == "__main__":
    a, b = main(sys.argv[1], sys.argv[2])
    print(f"voices: {a['name']} (demo, enroll, second in voices), {b['name']} (first in voices)")
