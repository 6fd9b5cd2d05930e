"""Training end to end through its steps (a tiny corpus, one epoch), the
calibration's arithmetic on hand-built posteriors, and the text side
(python3 -m tests.training.pipeline_test, from the repository root)."""
import hashlib
import json
import os
import tempfile
import unittest

import numpy as np

from training import calibration, corpus, front_end as fe, int8_export as ie
from training import network_training as tr, phrase_chain as pc, phrase_text as ph, steps

EARSHOT = os.environ.get("EARSHOT", "build/tools/earshot")


def load(path):
    with open(path) as f:
        return json.load(f)


class PipelineTest(unittest.TestCase):
    def test_tiny_run_through_the_steps(self):
        with tempfile.TemporaryDirectory() as work:
            # A step without its inputs names the step to run first.
            with self.assertRaisesRegex(SystemExit, "python3 -m training corpus --work"):
                steps.main(["train", "--work", work, "--earshot", EARSHOT])
            os.makedirs(os.path.join(work, "models"))
            report = steps.main(["run", "hey computer", "--out", work, "--earshot", EARSHOT, "--model",
                                 os.path.join(work, "models", "tiny.model"), "--scale", "0.02",
                                 "--epochs", "1", "--speaker-epochs", "1"])
            cfg = load(os.path.join(work, "config.json"))
            self.assertEqual((cfg["phrase"], cfg["units"], cfg["scale"], cfg["front_end"]),
                             ("hey computer", 4, 0.02, fe.DEFAULT))
            # The run's settings travel with the model.
            self.assertEqual(load(os.path.join(work, "models", "tiny.config.json")), cfg)
            obj = load(os.path.join(work, "models", "tiny.json"))
            network = load(os.path.join(work, "network.json"))
            self.assertEqual(obj["network"], network["network"])
            self.assertEqual(obj["speaker_network"], network["speaker_network"])
            cal, spk = report["keyword_calibration"], report["speaker_calibration"]
            # One smoothing step per output (the filler's unweighted), the chain
            # of the four units at the calibrated threshold.
            step = {"step_duration": cal["duration_frames"], "step_weight": cal["floor"]}
            self.assertEqual(obj["config"]["keyword"], {
                "entries": [{"entry_weight": cal["threshold"], "indices": [1, 2, 3, 4]}],
                "steps": [dict(step, step_weight=0.0)] + [step] * 4, "window_frames": cal["window_frames"]})
            self.assertEqual(obj["config"]["speaker_check"], {"speaker_params": pc.SPEAKER_PARAMS,
                             "speaker_threshold": spk["threshold"], "speaker_flag": int(spk["pooling"] == "max")})

            # The model's chain settings, scored on the dev clips with the
            # file's own network, give the calibration's threshold and misses.
            clips = load(os.path.join(work, "corpus", "manifest.json"))["clips"]
            layers = ie.layers_from_json(obj["network"])
            kw = obj["config"]["keyword"]
            skip = fe.FRONT_END["frame_skip"]

            def scores(split, kind):
                return np.array([pc.chain_scores(pc.smooth(
                    calibration.clip_posteriors(layers, os.path.join(work, "features"), c),
                    kw["steps"][1]["step_duration"] // skip, int(kw["steps"][1]["step_weight"] * 32768)),
                    [1, 2, 3, 4], kw["window_frames"] // skip).max(initial=0)
                    for c in clips if (c["split"], c["kind"]) == (split, kind)])
            pos, conf = scores("dev", "positive"), scores("dev", "confusable")
            strict = ph.strict_confusables(cfg["phrase"])
            never = np.array([s for c, s in zip([c for c in clips if (c["split"], c["kind"]) == (
                "dev", "confusable")], conf) if c["text"] in strict])
            threshold = round(cal["threshold"] * 32768)
            self.assertEqual(threshold, calibration.clearing_threshold(scores("dev", "stream"), conf, 0.1,
                                                                       never))
            self.assertEqual(cal["dev_missed"], float(np.mean(pos < threshold)))
            self.assertEqual(cal["dev_confusables_fired"], float(np.mean(conf >= threshold)))
            test = report["test"]
            count = lambda kind: sum((c["split"], c["kind"]) == ("test", kind) for c in clips)
            self.assertEqual((test["positives"], test["confusables"], test["negative_hours"]),
                             (count("positive"), count("confusable"), count("stream") / 60))

            # Another phrase definition over the exported network compiles to a
            # model without training: same network, its own chain.
            trained = os.path.getmtime(os.path.join(work, "networks.pt"))
            definition = os.path.join(work, "tail.json")
            with open(definition, "w") as f:
                json.dump({"phrase": "computer", "chain": [2, 3, 4]}, f)
            steps.main(["calibrate", "--work", work, "--earshot", EARSHOT, "--phrase-def", definition,
                        "--model", os.path.join(work, "tail.model")])
            tail = load(os.path.join(work, "tail.json"))
            self.assertEqual(tail["config"]["keyword"]["entries"][0]["indices"], [2, 3, 4])
            self.assertEqual(tail["network"], network["network"])
            self.assertEqual(os.path.getmtime(os.path.join(work, "networks.pt")), trained)

            # Fine-tuning from that model (--from): its hidden shape, not
            # --hidden; its first layer kept, so the export gives back its
            # int8 weights bit for bit; a new output layer for the phrase.
            # With phone supervision (--phones): its second output layer is
            # trained and left out of the export.
            tuned = os.path.join(work, "tuned")
            os.makedirs(tuned)
            os.symlink(os.path.join(work, "corpus"), os.path.join(tuned, "corpus"))
            os.symlink(os.path.join(work, "features"), os.path.join(tuned, "features"))
            start = os.path.join(work, "models", "tiny.model")
            settings = ["--work", tuned, "--earshot", EARSHOT, "--phrase", "hey computer",
                        "--scale", "0.02", "--epochs", "1", "--no-speaker", "--hidden", "16,8",
                        "--phones", "0.005"]
            with self.assertRaisesRegex(SystemExit, "not a model earshot can read"):
                steps.main(["corpus"] + settings + ["--from", definition])
            steps.main(["corpus"] + settings + ["--from", start])
            self.assertEqual(load(os.path.join(tuned, "config.json"))["keyword"],
                             {"hidden": [128, 64], "epochs": 1, "from": os.path.abspath(start)})
            self.assertEqual(len(load(os.path.join(tuned, "phones", "manifest.json"))["clips"]), 2 * 40)
            for name in ("features", "train", "export"):
                steps.main([name, "--work", tuned, "--earshot", EARSHOT])
            before = ie.layers_from_json(network["network"])
            after = ie.layers_from_json(load(os.path.join(tuned, "network.json"))["network"])
            np.testing.assert_array_equal(after[0][0], before[0][0])
            self.assertEqual([w.shape for w, _, _, _ in after], [w.shape for w, _, _, _ in before])

    def test_corpus_clips_depend_only_on_seed_and_index(self):
        cfg = {"phrase": "hey computer", "seed": 5, "scale": 0.02, "units": 4}
        items, _ = corpus.plan(cfg)
        # A positive and a confusable, and a clip of every family: each
        # synthesiser's path must be repeatable, Festival's too.
        pick = [i for i in items if i["kind"] in ("positive", "confusable")][:2]
        for family in sorted({i["speaker"]["family"] for i in items} - {i["speaker"]["family"] for i in pick}):
            pick.append(next(i for i in items if i["speaker"]["family"] == family and i["kind"] == "positive"))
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
                        wavs.append(hashlib.sha1(f.read()).hexdigest())  # a short message when they differ
                images.append((wavs, [e["segments"] for e in entries]))
        self.assertEqual(images[0], images[1])
        # The positive's four units tile its speech in order.
        segs = images[0][1][[e["kind"] for e in pick].index("positive")]
        self.assertEqual([s[2] for s in segs], [1, 2, 3, 4])
        self.assertTrue(all(a[1] == b[0] for a, b in zip(segs, segs[1:])))


class CalibrationTest(unittest.TestCase):
    def test_smoothing_and_chain_scores(self):
        # Moving average over 2 steps (zeros before the start), floored
        # division: [0, 9, 10, 2, 7] -> [0, 4.5, 9.5, 6, 4.5] -> [0, 4, 9, 6, 4];
        # a floor of 4 keeps the values of 4 themselves.
        post = np.array([[0, 0], [9, 0], [10, 0], [2, 0], [7, 0]])
        np.testing.assert_array_equal(pc.smooth(post, 2, 4)[:, 0], [0, 4, 9, 6, 4])
        np.testing.assert_array_equal(pc.smooth(post, 3, 5)[:, 0], [0, 0, 6, 7, 6])
        # A window of 5 steps reaches back from step 4 to step 0, not from 5.
        h = np.zeros((7, 3), np.int64)
        h[0, 1], h[4:6, 2] = 32768, 20000
        np.testing.assert_array_equal(pc.chain_scores(h, [1, 2], 5), [0, 0, 0, 0, 20000, 0, 0])
        # Three units in order: (20000 * 30000) >> 15 = 18310 (18310.5),
        # (30001 * 18310) >> 15 = 16763 (16763.9); the chain 2, 3, 1 completes
        # only at step 3: (32768 * ((30001 * 30000) >> 15)) >> 15 = 27466.
        h = np.zeros((4, 4), np.int64)
        h[0, 1], h[1, 2], h[2, 3], h[3, 1] = 20000, 30000, 30001, 32768
        np.testing.assert_array_equal(pc.chain_scores(h, [1, 2, 3], 4), [0, 0, 16763, 0])
        np.testing.assert_array_equal(pc.chain_scores(h, [2, 3, 1], 4), [0, 0, 0, 27466])

    def test_settings_search(self):
        def clip(score):
            """Unit 1 certain for 4 steps, then unit 2 at `score` for 4: the
            chain scores `score` whatever the smoothing (up to 4 steps)."""
            p = np.zeros((14, 3), np.int64)
            p[2:6, 1], p[6:10, 2] = 32768, score
            return p
        posts = {"positive": [clip(s) for s in (30000, 16833, 16832)],
                 "confusable": [clip(s) for s in (16833, 15005, 5000, 4000, 3000)],
                 "stream": [clip(10000)]}
        cal = calibration.search_settings(posts, [0.52, 0.52], [1, 2], 0.3, log=lambda m: None)
        # A share of 0.3 of 5 confusables sets aside floor(1.5) = 1 of them; the
        # next, 15005, is cleared: int(15005 * 1.1) + 328 = 16505 + 328. A
        # positive at the threshold is heard, a confusable at it fires. Every
        # setting scores the same, so the first tried wins; the window is the
        # 99th percentile of the phrases, ceil(52 / 3) = 18 steps, plus 4.
        self.assertEqual(cal, {"threshold": 16833 / 32768, "duration_frames": 3, "floor": 0.0,
                               "window_frames": 66, "dev_missed": 1 / 3, "dev_confusables_fired": 0.2,
                               "confusable_share": 0.3})
        # A confusable that must never fire ("computer" alone) is cleared
        # whatever the share: at 20000 it sets int(20000 * 1.1) + 328, and
        # only the positive at 30000 is still heard.
        posts["strict"] = [clip(20000)]
        posts["confusable"].append(clip(20000))
        cal = calibration.search_settings(posts, [0.52, 0.52], [1, 2], 0.3, log=lambda m: None)
        self.assertEqual((cal["threshold"], cal["dev_missed"]), (22328 / 32768, 2 / 3))
        # Streams decide when they score higher; the threshold stays in Q15.
        self.assertEqual(calibration.clearing_threshold([20000], [15005], 0.0), 22328)
        self.assertEqual(calibration.clearing_threshold([1000], [20000], 1.0), 1428)
        self.assertEqual(calibration.clearing_threshold([], [], 0.0), 328)
        self.assertEqual(calibration.clearing_threshold([40000], [], 0.0), 32767)

    def test_speaker_threshold(self):
        own = [0.6, 0.7, 0.75, 0.8, 0.8, 0.85, 0.9, 0.9, 0.95, 0.95]
        other = [0.1, 0.2, 0.2, 0.3, 0.3, 0.4, 0.4, 0.5, 0.5, 0.55] + [0.6] * 10
        # Half the other voices sit at 0.6: only a threshold above it rejects
        # them; at 0.605 nine in ten of the enrolled voice pass, which meets
        # both targets with the widest margin (the first such threshold).
        th = calibration.choose_speaker_threshold(own, other)
        self.assertAlmostEqual(th, 0.605)
        self.assertEqual(calibration.speaker_rates(own, other, th), (0.9, 1.0))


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


class AugmentationTest(unittest.TestCase):
    def test_window_augmentations_move_the_spectrum_as_a_voice_or_microphone_would(self):
        import torch
        C, T = fe.channels(), fe.window_frames()
        centres = tr.mel_centres(C)
        # A formant at channel 12 in every frame: warped by 1.2 its weight's
        # centre lands at 1.2 times its frequency; by 1.0 nothing moves.
        v = torch.zeros(2, T, C)
        v[:, :, 12] = 100.0
        w = tr.warp_channels(v, torch.tensor([1.0, 1.2]))
        torch.testing.assert_close(w[0], v[0], atol=1e-3, rtol=0)
        centre = float((w[1, 0] * centres).sum() / w[1, 0].sum())
        self.assertAlmostEqual(centre / (1.2 * float(centres[12])), 1.0, delta=0.01)
        # A tilt adds the same straight line (in channel deviations) to every
        # frame of a window, at most `most` deviations at the band's edges.
        g = torch.Generator().manual_seed(3)
        std = torch.linspace(50, 150, C)
        x = torch.randn(64, T * C, generator=g) * 100
        d = (tr.random_tilt(x, std, g, 0.8, p=1.0) - x).view(64, T, C) / std
        torch.testing.assert_close(d, d[:, :1, :].expand_as(d), atol=1e-4, rtol=0)
        slope = d[:, 0, 1:] - d[:, 0, :-1]
        torch.testing.assert_close(slope, slope[:, :1].expand_as(slope), atol=1e-4, rtol=0)
        self.assertLessEqual(float(d.abs().max()), 0.8 + 1e-4)
        self.assertGreater(float(d.abs().max()), 0.4)
        # The lifter keeps a frame's smooth shape and drops its fine ripple:
        # all C components give the frame back, one gives its mean in every
        # channel, and a ripple of period two (a harmonic comb) loses nearly
        # all its energy while a straight tilt passes.
        from training import networks
        torch.testing.assert_close(networks.lifter_matrix(C, C), torch.eye(C), atol=1e-5, rtol=0)
        frame = torch.linspace(0, 31, C) ** 1.5
        torch.testing.assert_close(frame @ networks.lifter_matrix(C, 1), frame.mean().expand(C))
        comb = torch.tensor([1.0, -1.0]).repeat(C // 2)
        ramp = torch.linspace(-1, 1, C)
        torch.testing.assert_close(ramp @ networks.lifter_matrix(C, 12), ramp, atol=0.02, rtol=0)
        kept = float((comb @ networks.lifter_matrix(C, 12)).norm() / comb.norm())
        self.assertLess(kept, 0.25)


if __name__ == "__main__":
    unittest.main()
