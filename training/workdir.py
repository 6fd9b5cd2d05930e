"""A run's work directory: its config, its files, its log.

    WORK/config.json       the phrase, the front end and every setting (corpus step)
    WORK/corpus/           clips and manifest.json (corpus)
    WORK/features/         frames of every clip (features)
    WORK/phones/           with --phones: the phone corpus, its clips, manifest.json and
                           features/ (corpus, features)
    WORK/networks.pt       the float networks with their integer scales (train)
    WORK/network.json      the int8 networks and their front end (export)
    WORK/phrase.json       the phrase definition: its chain of network outputs (export)
    WORK/calibration.json  the compiled model's path and settings (calibrate)
    WORK/report.json       figures on the test voices (evaluate)
    WORK/train.log, WORK/timings.json
"""
import json
import os
import time

CONFIG = "config.json"


class MissingInput(SystemExit):
    """A step's input is missing; the message names the step that makes it."""


class Work:
    def __init__(self, path, start=None):
        self.path = path
        self.start = start if start is not None else time.time()
        os.makedirs(path, exist_ok=True)

    def __call__(self, *parts):
        return os.path.join(self.path, *parts)

    def require(self, name, step):
        """The path of an input of this work directory; stops, naming the step
        that makes it, when it is missing."""
        path = self(name)
        if not os.path.exists(path):
            raise MissingInput(f"{path} is missing: run `python3 -m training {step} --work "
                               f"{self.path}` first")
        return path

    def load(self, name, step):
        with open(self.require(name, step)) as f:
            return json.load(f)

    def save(self, name, obj):
        with open(self(name), "w") as f:
            json.dump(obj, f, indent=1)

    def config(self):
        return self.load(CONFIG, "corpus")

    def log(self, msg):
        line = f"[{time.time() - self.start:7.1f} s] {msg}"
        print(line, flush=True)
        with open(self("train.log"), "a") as f:
            f.write(line + "\n")

    def timed(self, step, seconds):
        """Records a step's time; returns the total of the run's steps."""
        path = self("timings.json")
        timings = {}
        if os.path.exists(path):
            with open(path) as f:
                timings = json.load(f)
        timings[step] = seconds
        self.save("timings.json", timings)
        return sum(timings.values())
