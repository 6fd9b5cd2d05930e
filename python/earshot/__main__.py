"""python -m earshot scan FILE... | listen: the package from the command line."""
from __future__ import annotations

import argparse
import json
import os
import sys
from typing import List, Optional

import earshot

DEFAULT_MODEL = os.environ.get("EARSHOT_MODEL", "models/hey_computer.model")


def _scan(args: argparse.Namespace) -> int:
    speakers = [earshot.SpeakerModel.load(p) for p in args.speaker]
    failed = 0
    for path in args.files:
        try:
            detections = earshot.scan(path, args.model, speakers)
        except (OSError, ValueError, EOFError, earshot.ModelError) as e:
            print(f"earshot: {path}: {e}", file=sys.stderr)
            failed += 1
            continue
        for d in detections:
            if args.json:
                line = {"file": path, "start": d.start, "end": d.end, "phrase": d.phrase,
                        "score": d.score}
                if speakers:
                    line.update(speaker=d.speaker, similarity=d.similarity)
                print(json.dumps(line))
            else:
                who = ""
                if speakers:
                    who = (f", speaker slot {d.speaker}" if d.speaker is not None
                           else ", no enrolled speaker")
                print(f"{path}: {d.start:.3f}-{d.end:.3f} s, phrase {d.phrase}, "
                      f"score {d.score:.4f}{who}")
    return 1 if failed else 0


def _listen(args: argparse.Namespace) -> int:
    try:
        import pyaudio  # Debian: python3-pyaudio
    except ImportError:
        print("earshot: listening needs PyAudio (Debian package python3-pyaudio)", file=sys.stderr)
        return 2
    model = earshot.Model(args.model, args.rate)
    speakers = [earshot.SpeakerModel.load(p) for p in args.speaker]
    detector = model.detector(speakers=speakers)
    # PortAudio reports every ALSA device it probes on stderr; quiet it.
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        audio = pyaudio.PyAudio()
    finally:
        os.dup2(saved, 2)
        os.close(devnull)
        os.close(saved)
    try:
        try:
            audio.get_default_input_device_info()
            stream = audio.open(format=pyaudio.paInt16, channels=1, rate=args.rate, input=True,
                                frames_per_buffer=args.rate // 10)
        except (IOError, OSError) as e:
            print(f"earshot: no microphone to listen to ({e})", file=sys.stderr)
            return 2
        print(f"listening for {model.phrases[0]!r} at {args.rate} Hz (Ctrl-C stops)", flush=True)
        try:
            while True:
                block = stream.read(args.rate // 10, exception_on_overflow=False)
                for d in detector.process(block):
                    who = f", speaker slot {d.speaker}" if d.speaker is not None else ""
                    print(f"heard {model.phrases[d.phrase]!r} at {d.end:.2f} s "
                          f"(score {d.score:.3f}{who})", flush=True)
        except KeyboardInterrupt:
            pass
        stream.close()
    finally:
        audio.terminate()
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m earshot",
                                     description="Earshot wake-word engine")
    commands = parser.add_subparsers(dest="command", required=True)
    scan = commands.add_parser("scan", help="report the detections in 16-bit WAV files")
    scan.add_argument("files", nargs="+", metavar="FILE")
    scan.add_argument("--json", action="store_true", help="one JSON object per detection")
    listen = commands.add_parser("listen", help="report detections heard by the microphone")
    listen.add_argument("--rate", type=int, default=16000, help="microphone sample rate")
    for command in (scan, listen):
        command.add_argument("--model", default=DEFAULT_MODEL,
                             help=f"model file (default {DEFAULT_MODEL}, or $EARSHOT_MODEL)")
        command.add_argument("--speaker", action="append", default=[],
                             help="speaker model: report the matched slot (repeatable)")
    args = parser.parse_args(argv)
    try:
        return _scan(args) if args.command == "scan" else _listen(args)
    except (OSError, earshot.ModelError, ValueError) as e:
        print(f"earshot: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
