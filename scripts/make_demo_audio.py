#!/usr/bin/env python3
"""Writes models/example-demo.wav: the pattern the example model listens for.

The example model's phrase is "energy in the low mel bands, then in the high
ones". The file holds half a second of silence, 0.4 s of band noise at
200-1500 Hz followed at once by 0.4 s at 2500-7000 Hz (the phrase), a second
of silence, and the high band alone (not the phrase). Standard library only.
"""
import math
import random
import struct
import sys
import wave

RATE = 16000


def band(rng, low, high, seconds, amplitude=9000.0, parts=60):
    comps = [(low + (high - low) * rng.random(), 2 * math.pi * rng.random()) for _ in range(parts)]
    n = int(RATE * seconds)
    scale = amplitude / math.sqrt(parts)
    return [scale * sum(math.sin(2 * math.pi * f * i / RATE + p) for f, p in comps) for i in range(n)]


def main(path):
    rng = random.Random(1)
    samples = ([0.0] * (RATE // 2) + band(rng, 200, 1500, 0.4) + band(rng, 2500, 7000, 0.4)
               + [0.0] * RATE + band(rng, 2500, 7000, 0.4) + [0.0] * (RATE // 2))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", max(-32768, min(32767, int(x)))) for x in samples))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "models/example-demo.wav")
