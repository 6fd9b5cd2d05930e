"""What rooms, microphones and codecs do to speech, done with SoX.

A network trained on clean synthetic speech learns each synthesiser's
spectral fingerprint along with the phrase. Users' audio has passed through
a room, a microphone with its own response and band limits, and often a
codec; drawing those at random for every training clip makes the
fingerprint an unreliable cue, so the network has to hear the phrase.

Everything here works on int16 samples at 16 kHz and keeps the length of
its input. Every draw comes from the generator passed in, so a clip is the
same from run to run.
"""
import subprocess

import numpy as np

RATE = 16000
RAW = ["-t", "raw", "-e", "signed", "-b", "16", "-c", "1"]

# Codecs SoX can write without extra packages: (name, sox type arguments, rate).
CODECS = [
    ("gsm", ["-t", "gsm"], 8000),
    ("u-law", ["-t", "raw", "-e", "u-law", "-b", "8", "-c", "1"], 8000),
    ("a-law", ["-t", "raw", "-e", "a-law", "-b", "8", "-c", "1"], 8000),
    ("ima-adpcm 8k", ["-t", "ima", "-c", "1"], 8000),
    ("ima-adpcm 16k", ["-t", "ima", "-c", "1"], 16000),
]


def sox(pcm, effects, out_type=None, out_rate=RATE, in_type=None, in_rate=RATE):
    """Runs `pcm` (int16, or bytes when `in_type` is given) through SoX
    effects; returns int16 samples (or bytes when `out_type` is given).
    No dither (-D) and SoX's repeatable random numbers (-R): a clip must be
    the same from run to run."""
    data = pcm if isinstance(pcm, bytes) else np.ascontiguousarray(pcm, "<i2").tobytes()
    cmd = (["sox", "-D", "-R", "-V1"] + (in_type or RAW) + ["-r", str(in_rate), "-"]
           + (out_type or RAW) + ["-r", str(out_rate), "-"] + [str(e) for e in effects])
    out = subprocess.run(cmd, input=data, capture_output=True, check=True).stdout
    if out_type:
        return out
    return np.frombuffer(out[:len(out) // 2 * 2], "<i2").copy()


def fit(y, n):
    """`y` cut or padded with zeros to `n` samples."""
    return y[:n] if len(y) >= n else np.concatenate([y, np.zeros(n - len(y), y.dtype)])


def room(pcm, rng):
    """Reverberation of a random room: size, liveliness and damping drawn
    over small offices to large halls; a random share of direct sound (far
    from the microphone there is little)."""
    reverberance = rng.uniform(15, 95)
    damping = rng.uniform(10, 90)
    scale = rng.uniform(10, 100)
    pre_delay = rng.uniform(0, 40)
    wet = ["-w"] if rng.random() < 0.3 else []
    y = sox(pcm, ["reverb"] + wet + [f"{reverberance:.0f}", f"{damping:.0f}", f"{scale:.0f}",
                                     "100", f"{pre_delay:.0f}"] + ["remix", "1"])
    return fit(y, len(pcm))


def microphone(rng):
    """SoX effects of a random microphone and its path: a spectral tilt,
    resonances and dips, and the band of a telephone, laptop or headset."""
    fx = ["gain", "-4"]  # headroom for the boosts below; levels are drawn anyway
    if rng.random() < 0.6:
        fx += ["bass", f"{rng.uniform(-10, 8):.1f}", f"{rng.uniform(100, 400):.0f}"]
        fx += ["treble", f"{rng.uniform(-12, 8):.1f}", f"{rng.uniform(2000, 5000):.0f}"]
    for _ in range(int(rng.integers(0, 4))):
        f = np.exp(rng.uniform(np.log(150), np.log(6500)))
        fx += ["equalizer", f"{f:.0f}", f"{rng.uniform(0.5, 3):.2f}q", f"{rng.uniform(-12, 10):.1f}"]
    band = rng.random()
    if band < 0.15:
        fx += ["sinc", "300-3400"]  # telephone
    elif band < 0.35:
        fx += ["highpass", f"{rng.uniform(100, 400):.0f}", "lowpass", f"{rng.uniform(4000, 7500):.0f}"]
    return fx


def codec(pcm, rng):
    """A round trip through one of CODECS at its rate; returns (samples, name)."""
    name, fmt, rate = CODECS[int(rng.integers(len(CODECS)))]
    coded = sox(pcm, [], out_type=fmt, out_rate=rate)
    y = sox(coded, [], in_type=fmt, in_rate=rate)
    return fit(y, len(pcm)), name


def channel(pcm, rng, codec_p=0.25):
    """A clip (speech and its noise together) as a random microphone and,
    sometimes, a codec deliver it."""
    fx = microphone(rng)
    y = sox(pcm, fx)
    y = fit(y, len(pcm))
    if rng.random() < codec_p:
        y, _ = codec(y, rng)
    return y
