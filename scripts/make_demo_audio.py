#!/usr/bin/env python3
"""Writes the demo recordings of the example model (models/example.json).

The example model's phrase is "energy in the low mel bands, then in the high
ones"; its speaker network tells a "voice" whose low part sits at 450-750 Hz
(voice A) from one at 1300-1850 Hz (voice B).

- models/example-demo.wav: half a second of silence, 0.4 s of band noise at
  200-1500 Hz followed at once by 0.4 s at 2500-7000 Hz (the phrase), a second
  of silence, and the high band alone (not the phrase).
- models/example-enroll.wav: voice A says the phrase three times.
- models/example-voices.wav: voice B says the phrase, then voice A.
The last two keep a faint hiss between the phrases, as a room would.

Standard library only; the same files every time.
"""
import math
import os
import random
import struct
import sys
import wave

RATE = 16000
VOICES = {"A": (450, 750), "B": (1300, 1850)}


def band(rng, low, high, seconds, amplitude=9000.0, parts=60):
    comps = [(low + (high - low) * rng.random(), 2 * math.pi * rng.random()) for _ in range(parts)]
    n = int(RATE * seconds)
    scale = amplitude / math.sqrt(parts)
    return [scale * sum(math.sin(2 * math.pi * f * i / RATE + p) for f, p in comps) for i in range(n)]


def silence(seconds, rng=None):
    """Digital silence, or a faint hiss (a room is never silent) with `rng`."""
    if rng is None:
        return [0.0] * int(RATE * seconds)
    return [rng.gauss(0.0, 20.0) for _ in range(int(RATE * seconds))]


def phrase(rng, voice):
    low, high = VOICES[voice]
    return band(rng, low, high, 0.4) + band(rng, 2500, 7000, 0.4)


def write(path, samples):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", max(-32768, min(32767, int(x)))) for x in samples))


def main(directory):
    rng = random.Random(1)
    write(os.path.join(directory, "example-demo.wav"),
          silence(0.5) + band(rng, 200, 1500, 0.4) + band(rng, 2500, 7000, 0.4) + silence(1.0)
          + band(rng, 2500, 7000, 0.4) + silence(0.5))
    rng = random.Random(2)
    enroll = silence(1.0, rng)
    for _ in range(3):
        enroll += phrase(rng, "A") + silence(1.5, rng)
    write(os.path.join(directory, "example-enroll.wav"), enroll)
    rng = random.Random(3)
    write(os.path.join(directory, "example-voices.wav"),
          silence(0.5, rng) + phrase(rng, "B") + silence(1.5, rng) + phrase(rng, "A") + silence(1.0, rng))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "models")
