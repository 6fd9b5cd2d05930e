"""Voice families and the channel augmentation: a held-out family never
leaks into training or calibration, and what a microphone or codec does to
a clip leaves its labels where the speech is
(python3 -m tests.training.families_test, from the repository root)."""
import unittest

import numpy as np

from training import augment, corpus, universal


def voice_of(speaker):
    """What makes a voice: espeak-ng's variant (its language voice is an
    accent), or the synthesiser's voice."""
    return speaker["voice"].split("+")[-1]


class FamiliesTest(unittest.TestCase):
    def plan(self, test_family=None, dev_family=None, test_scale=None):
        cfg = {"phrase": "hey computer", "seed": 3, "scale": 0.1, "units": 4,
               "test_family": test_family, "dev_family": dev_family, "test_scale": test_scale}
        items, _ = corpus.plan(cfg)
        return items

    def test_a_larger_test_split_leaves_training_and_development_alone(self):
        small = self.plan("festival-unit", "flite-kal")
        large = self.plan("festival-unit", "flite-kal", test_scale=0.4)
        split = lambda items, s: [i for i in items if i["split"] == s]
        for s in ("train", "dev"):
            self.assertEqual(split(small, s), split(large, s))
        positives = lambda items: sum(i["kind"] == "positive" for i in split(items, "test"))
        streams = lambda items: sum(i["kind"] == "stream" for i in split(items, "test"))
        # 32 test speakers x 3 per noise level x 5 levels, 60 minutes of
        # streams, at 0.1 and at 0.4.
        self.assertEqual((positives(small), streams(small)), (3 * 3 * 5, 6))
        self.assertEqual((positives(large), streams(large)), (13 * 3 * 5, 24))

    def test_held_out_family_speaks_only_in_its_split(self):
        for test_family, dev_family in (("festival-unit", "flite-kal"), ("espeak", "festival-unit")):
            items = self.plan(test_family, dev_family)
            families = {s: {i["speaker"]["family"] for i in items if i["split"] == s}
                        for s in corpus.SPLITS}
            self.assertEqual(families["test"], {test_family})
            self.assertEqual(families["dev"], {dev_family})
            self.assertFalse(families["train"] & {test_family, dev_family})
            self.assertGreaterEqual(len(families["train"]), 2)
            self.assert_phones_hear_training_voices(items, test_family, dev_family)

    def assert_phones_hear_training_voices(self, items, test_family, dev_family):
        """The run's phone corpus (--phones) speaks through its training
        voices only: no development or test voice, of any family."""
        phones = universal.plan(3, {"train": 150}, 1, set(), True, None,
                                corpus.split_voices(test_family, dev_family)["train"])
        held = {voice_of(i["speaker"]) for i in items if i["split"] != "train"}
        heard = {voice_of(i["speaker"]) for i in phones}
        self.assertEqual({i["split"] for i in phones}, {"train"})
        self.assertFalse(heard & held)
        self.assertGreaterEqual(len({i["speaker"]["family"] for i in phones}), 3)

    def test_no_voice_in_two_splits(self):
        items = self.plan()
        splits = {}
        for i in items:
            splits.setdefault(voice_of(i["speaker"]), set()).add(i["split"])
        shared = {v: s for v, s in splits.items() if len(s) > 1}
        self.assertEqual(shared, {})
        self.assertEqual({i["split"] for i in items}, set(corpus.SPLITS))
        self.assert_phones_hear_training_voices(items, None, None)
        # Festival voices speak their own language in some negatives.
        self.assertTrue(any(i.get("native") for i in items if i["kind"] == "negative"))


class ChannelTest(unittest.TestCase):
    """Labels are times in the clip: nothing may move the speech."""

    @staticmethod
    def bursts(seconds=1.5):
        # Voiced bursts (a 140 Hz buzz with its harmonics), which speech codecs
        # are made to carry.
        x = np.zeros(int(seconds * 16000))
        t = np.arange(1600) / 16000
        buzz = sum(np.sin(2 * np.pi * 140 * k * t) / k for k in range(1, 20))
        for start in (0.2, 0.7, 1.1):
            s = int(start * 16000)
            x[s:s + 1600] = 0.5 * buzz * np.hanning(1600)
        return np.round(x * 8000).astype(np.int16)

    @staticmethod
    def envelope(x):
        return np.convolve(np.abs(x.astype(float)), np.ones(80), "same")

    def lag(self, x, y):
        """The shift of `y` against `x` in samples (envelope cross-correlation)."""
        c = np.correlate(self.envelope(y), self.envelope(x), "full")
        return int(np.argmax(c)) - (len(x) - 1)

    def test_codecs_and_microphones_keep_length_and_timing(self):
        x = self.bursts()
        for name, fmt, rate in augment.CODECS:
            with self.subTest(codec=name):
                coded = augment.sox(x, [], out_type=fmt, out_rate=rate)
                y = augment.fit(augment.sox(coded, [], in_type=fmt, in_rate=rate), len(x))
                self.assertEqual(len(y), len(x))
                self.assertLessEqual(abs(self.lag(x, y)), 80)  # 5 ms: half a feature frame
                self.assertGreater(np.corrcoef(self.envelope(x), self.envelope(y))[0, 1], 0.9)
        rng = np.random.default_rng(5)
        for _ in range(16):
            y = augment.channel(x, rng, codec_p=0.5)
            self.assertEqual(len(y), len(x))
            self.assertLessEqual(abs(self.lag(x, y)), 80)
        # A room smears the speech but keeps where it starts.
        y = augment.room(x, np.random.default_rng(2))
        self.assertEqual(len(y), len(x))
        first = lambda v: int(np.argmax(np.abs(v) > 0.05 * np.abs(v).max()))
        self.assertLess(abs(first(y) - first(x)), 16 * 45)  # the largest pre-delay drawn is 40 ms


if __name__ == "__main__":
    unittest.main()
