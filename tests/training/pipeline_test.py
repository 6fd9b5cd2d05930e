"""A small end-to-end training run: a tiny corpus, a few steps, the exact
export, calibration and the figures, all through the real tools."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))

import corpus  # noqa: E402
import phrase as ph  # noqa: E402
import pipeline  # noqa: E402
import train as tr  # noqa: E402

EARSHOT = os.environ.get("EARSHOT", os.path.join(HERE, "..", "..", "build", "tools", "earshot"))


class PipelineTest(unittest.TestCase):
    def test_tiny_run_builds_a_model_that_loads(self):
        with tempfile.TemporaryDirectory() as tmp:
            model = os.path.join(tmp, "tiny.model")
            report = pipeline.main(["hey computer", "--out", tmp, "--model", model,
                                    "--earshot", EARSHOT, "--scale", "0.02", "--epochs", "1",
                                    "--speaker-epochs", "1"])
            # main() stops with an error if the detector's logits differ from
            # the simulation; here the model must also load and carry both
            # networks and the calibrated chain.
            out = subprocess.run([EARSHOT, "model", "inspect", model], capture_output=True,
                                 text=True, check=True).stdout
            self.assertIn("speaker", out)
            with open(os.path.join(tmp, "tiny.json")) as f:
                obj = json.load(f)
            self.assertEqual(obj["config"]["keyword"]["entries"][0]["indices"], [1, 2, 3, 4])
            self.assertEqual(len(obj["network"]["layers"][-1]["biases"]), 5)
            cal = report["keyword_calibration"]
            self.assertGreater(cal["threshold"], 0.0)
            self.assertLessEqual(cal["threshold"], 1.0)
            for key in ("false_reject", "false_accepts_per_hour", "confusables_fired"):
                self.assertIn(key, report["test"])

    def test_corpus_clips_depend_only_on_seed_and_index(self):
        cfg = {"phrase": "hey computer", "seed": 5, "scale": 0.02, "units": 4}
        items, _ = corpus.plan(cfg)
        pick = [i for i in items if i["kind"] in ("positive", "confusable")][:2]
        images = []
        for _ in range(2):
            with tempfile.TemporaryDirectory() as tmp:
                run = dict(cfg, out=tmp, cache=os.path.join(tmp, "cache"))
                for split in corpus.SPLITS:
                    for kind in corpus.KINDS:
                        os.makedirs(os.path.join(tmp, split, kind))
                # Reversed order: nothing may depend on what ran before.
                entries = corpus.run_items(run, pick if not images else pick[::-1], [], 1, "clips")
                entries.sort(key=lambda e: e["path"])
                wavs = []
                for e in entries:
                    with open(os.path.join(tmp, e["path"]), "rb") as f:
                        wavs.append(f.read())
                images.append((wavs, [e["segments"] for e in entries]))
        self.assertEqual(images[0], images[1])
        # The positive's four units tile its speech in order.
        segs = images[0][1][[e["kind"] for e in pick].index("positive")]
        self.assertEqual([s[2] for s in segs], [1, 2, 3, 4])
        self.assertTrue(all(a[1] == b[0] for a, b in zip(segs, segs[1:])))


class CalibrationTest(unittest.TestCase):
    def test_threshold_clears_streams_and_all_but_the_allowed_confusables(self):
        import calibrate
        streams = [1000, 8000]
        conf = [20000, 3000, 15000, 9000]
        # No confusable may fire: 20000 * 1.1 + 328.
        self.assertEqual(calibrate.clearing_threshold(streams, conf, 0.0), 22328)
        # A quarter may: the top one is set aside, the next (15000) cleared.
        self.assertEqual(calibrate.clearing_threshold(streams, conf, 0.25), 16828)
        # Half: 9000 is the highest left; still above the streams' 8000.
        self.assertEqual(calibrate.clearing_threshold(streams, conf, 0.5), 10228)
        # All of them: the streams decide.
        self.assertEqual(calibrate.clearing_threshold(streams, conf, 1.0), 9128)
        self.assertEqual(calibrate.clearing_threshold([], [], 0.0), 328)
        self.assertEqual(calibrate.clearing_threshold([40000], [], 0.0), 32767)


class PhraseTest(unittest.TestCase):
    def test_units_and_labels(self):
        self.assertEqual(ph.unit_count("hey computer"), 4)
        self.assertEqual(ph.unit_count("ok"), 2)
        self.assertEqual(ph.unit_count("hello there my computer"), 4)
        # "computer hey": the words keep their own units, in spoken order.
        segs = ph.unit_segments("computer hey", "hey computer", 1.0, 1.8)
        self.assertEqual([s[2] for s in segs], [2, 3, 4, 1])
        np.testing.assert_allclose([s[0] for s in segs], [1.0, 1.2, 1.4, 1.6])
        # Words that are not the phrase's are filler.
        self.assertEqual(ph.unit_segments("they compute her", "hey computer", 0.0, 1.0), [])
        # Unless labels say what each syllable sounds like: "com", "pu" and
        # "ter" of the phrase, after a "they" that is not its "hey".
        self.assertEqual(ph.unit_segments("they compute her", "hey computer", 0.0, 1.0, 4, [0, 2, 3, 4]),
                         [(0.25, 0.5, 2), (0.5, 0.75, 3), (0.75, 1.0, 4)])
        with self.assertRaises(ValueError):
            ph.unit_segments("hey compute", "hey computer", 0.0, 1.0, 4, [1, 2, 3, 4])
        # The shipped list labels its sound-alikes syllable by syllable.
        labels = ph.confusable_labels("hey computer")
        self.assertEqual(labels["hey commuter"], [1, 2, 0, 4])
        self.assertIsNone(labels["computer hey"])
        for text, units in labels.items():
            if units is not None:
                self.assertEqual(len(units), ph.word_spans(text)[-1][2], text)

    def test_forced_alignment_keeps_order_and_minimum_length(self):
        # Frame posteriors of filler, unit 1, unit 2; the best free path is
        # filler, 1, 1, 2, filler, filler.
        p = np.array([[.9, .05, .05], [.2, .7, .1], [.1, .8, .1], [.1, .2, .7], [.8, .1, .1],
                      [.8, .1, .1]])
        np.testing.assert_array_equal(tr.viterbi_units(np.log(p), 2), [0, 1, 1, 2, 0, 0])
        # Two frames per unit at least: unit 2 takes a filler frame.
        np.testing.assert_array_equal(tr.viterbi_units(np.log(p), 2, 2), [0, 1, 1, 2, 2, 0])
        # Units in order even where the posteriors say otherwise.
        q = np.array([[.1, .1, .8], [.1, .8, .1], [.9, .05, .05]])
        np.testing.assert_array_equal(tr.viterbi_units(np.log(q), 2), [1, 2, 0])

    def test_confusables_come_from_the_phrase(self):
        conf = ph.confusables("hey computer", ["commuter", "computed", "hay", "table"])
        for text in ("hey", "computer", "computer hey", "hey commuter", "hey computed", "hay computer"):
            self.assertIn(text, conf)
        self.assertNotIn("hey computer", conf)
        self.assertFalse(any("table" in c for c in conf))


if __name__ == "__main__":
    unittest.main()
