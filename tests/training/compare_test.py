"""The comparison with PocketSphinx: its scoring on worked numbers, the
equal-error rate, one PocketSphinx pass standing for one run per threshold,
and evaluation files that depend only on the seed."""
import os
import subprocess
import tempfile
import unittest

import numpy as np

from training import calibration, compare, corpus


class ScoringTest(unittest.TestCase):
    def test_worked_numbers(self):
        files = [
            {"path": "p1.wav", "kind": "positive", "condition": "clean", "seconds": 20.0,
             "utterances": [[1.0, 2.0, "hey computer"], [5.0, 6.0, "hey computer"]]},
            {"path": "p2.wav", "kind": "positive", "condition": "0", "seconds": 20.0,
             "utterances": [[1.0, 2.0, "hey computer"], [5.0, 6.0, "hey computer"]]},
            {"path": "c.wav", "kind": "confusable", "condition": "10", "seconds": 20.0,
             "utterances": [[1.0, 2.0, "hex computer"], [5.0, 6.0, "the computer"]]},
            {"path": "s.wav", "kind": "speech", "condition": "clean", "seconds": 1800.0, "utterances": []},
            {"path": "n.wav", "kind": "noise", "condition": "pink", "seconds": 1800.0, "utterances": []},
            {"path": "q.wav", "kind": "silence", "condition": "floor", "seconds": 3600.0, "utterances": []},
        ]
        found = {
            # Both phrases, the second reported from 0.5 s after its speech
            # ends (inside the margin); one firing in the gap between them.
            "r/p1.wav": [(1.1, 2.1), (3.3, 3.6), (6.5, 6.7)],
            # The first phrase missed: 0.9 s after its end is beyond the margin.
            "r/p2.wav": [(2.9, 3.1), (5.2, 6.0)],
            "r/c.wav": [(1.5, 2.2), (10.0, 10.5)],
            "r/s.wav": [(100.0, 100.9), (900.0, 900.8)],
            "r/q.wav": [(10.0, 10.5)],
        }
        s = compare.score({"files": files}, "r", found)
        self.assertEqual(s["false_reject"]["clean"], 0.0)
        self.assertEqual(s["false_reject"]["0"], 0.5)
        self.assertEqual(s["false_reject_all"], 0.25)
        self.assertEqual(s["positives"], 4)
        # Two in speech, one in silence, over two hours of negatives.
        self.assertEqual(s["false_accepts_by_kind"], {"speech": 2, "noise": 0, "silence": 1})
        self.assertEqual(s["negative_hours"], 2.0)
        self.assertEqual(s["false_accepts_per_hour"], 1.5)
        self.assertEqual((s["confusables_fired"], s["confusables"]), (1, 2))
        self.assertEqual(s["confusable_texts_fired"], {"hex computer": 1})
        # (3.3, 3.6) and (2.9, 3.1) in the positives' gaps, (10.0, 10.5) after the confusables.
        self.assertEqual(s["stray"], 3)

    def test_equal_error_rate(self):
        own = [0.9, 0.8, 0.7, 0.6]
        other = [0.5, 0.65, 0.3, 0.2]
        # At 0.65 one own trial (0.6) is refused and one other (0.65) accepted.
        self.assertEqual(calibration.equal_error_rate(own, other), (0.25, 0.65))
        self.assertEqual(calibration.equal_error_rate([0.9, 0.8], [0.1, 0.2]), (0.0, 0.8))


class PocketSphinxTest(unittest.TestCase):
    def test_one_pass_spots_what_each_threshold_spots(self):
        rng = np.random.default_rng(3)
        with tempfile.TemporaryDirectory() as tmp:
            noise = corpus.NoiseBank(os.path.join(tmp, "cache"))
            parts = []
            for voice, text in (("en-us+klatt5", "hey computer"), ("en-gb+klatt5", "they computer"),
                                ("en-us+klatt5", "hey computer, please")):
                speaker = {"engine": "espeak", "voice": voice, "pitch": 50.0, "rate": 160.0, "alpha": 1.0}
                x = corpus.synthesise(speaker, text, rng, os.path.join(tmp, "tts"))
                parts += [np.zeros(16000, np.float32), x * (0.05 / corpus.rms(x))]
            x = np.concatenate(parts + [np.zeros(16000, np.float32)])
            x += noise.segment("pink", len(x), rng) * 0.001
            path = os.path.join(tmp, "a.wav")
            corpus.write_wav(path, np.round(x * 32768).astype(np.int16))
            found = compare.pocketsphinx_sweep("hey computer", [path], tmp, 1)
            counts = [len(found[e][path]) for e in compare.PS_EXPONENTS]
            # Looser thresholds spot at least as much, and the sweep is not flat.
            self.assertEqual(counts, sorted(counts, reverse=True))
            self.assertGreater(counts[0], counts[-1])
            for e in (compare.PS_EXPONENTS[0], -20, 0):
                out = subprocess.run(compare.ps_command(path, ["-keyphrase", "hey computer",
                                                               "-kws_threshold", f"1e{e}"]),
                                     capture_output=True, text=True, check=True).stdout
                alone = [(t0, t1) for _, t0, t1 in compare.ps_detections(out)]
                self.assertEqual(found[e][path], alone, e)


class EvaluationSetTest(unittest.TestCase):
    def test_files_depend_only_on_seed_and_index(self):
        voices, files, _, _ = compare.plan("hey computer", 5, scale=0.05)
        pick = [next(f for f in files if f["kind"] == "positive"),
                dict(next(f for f in files if f["kind"] == "silence"), seconds=2.0)]
        images = []
        for order in (pick, pick[::-1]):
            with tempfile.TemporaryDirectory() as tmp:
                run = {"seed": 5, "out": tmp, "cache": os.path.join(tmp, "cache")}
                compare.init_worker(run["cache"], [])
                entries = sorted((compare.make_file((run, f)) for f in order), key=lambda e: e["path"])
                wavs = []
                for e in entries:
                    with open(os.path.join(tmp, e["path"]), "rb") as f:
                        wavs.append(f.read())
                images.append((wavs, [e["utterances"] for e in entries]))
        self.assertEqual(images[0], images[1])
        positive = images[0][1][0]  # positive/... sorts before silence/...
        self.assertEqual(len(positive), 1)
        # The phrase lies inside its file, after the lead of noise floor.
        self.assertGreater(positive[0][0], 0.8)
        self.assertGreater(positive[0][1], positive[0][0] + 0.3)


if __name__ == "__main__":
    unittest.main()
