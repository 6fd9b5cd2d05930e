"""The shipped "hey computer" model, through `earshot scan`, on audio newly
synthesised with voices held out from its training: it hears the phrase and
stays silent on other speech and on confusable phrases."""
import json
import os
import subprocess
import tempfile
import unittest

import numpy as np

from training import corpus, phrase_text as ph

EARSHOT = os.environ.get("EARSHOT", "build/tools/earshot")
MODEL = os.path.join("models", "hey_computer.model")
UNIVERSAL = os.path.join("models", "universal.model")
PHRASE = "hey computer"
# Not the seed of the training run's own test set: new utterances, new noise.
SEED = 77
# The shipped threshold lets about a tenth of the closest sound-alikes through
# (see the README's figures); of these 15 confusables one or two fire.
CONFUSABLES_FIRED_AT_MOST = 4


def scan(files):
    out = subprocess.run([EARSHOT, "scan", "--model", MODEL, "--json"] + files,
                         capture_output=True, text=True, check=True).stdout
    found = {f: [] for f in files}
    for line in out.splitlines():
        d = json.loads(line)
        found[d["file"]].append(d)
    return found


class ShippedModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cache = os.path.join(d, "cache")
        variants = corpus.variant_split(corpus.espeak_variants())["test"]
        cls.speakers = corpus.make_speakers("test", 12, variants, SEED)
        noise = corpus.NoiseBank(cache)
        rng = np.random.default_rng(SEED)

        def clip(name, speaker, text, snr):
            pcm, _ = corpus.mix(corpus.synthesise(speaker, text, rng, cache), rng, noise, snr)
            path = os.path.join(d, name + ".wav")
            corpus.write_wav(path, pcm)
            return path

        cls.positives = [clip(f"pos{i}-{snr}", s, PHRASE, snr)
                         for i, s in enumerate(cls.speakers) for snr in (10, 20)]
        texts = ph.confusables(PHRASE, [], ph.extra_confusables(PHRASE))
        cls.confusables = {clip(f"conf{i}", cls.speakers[i % len(cls.speakers)], t, 20): t
                           for i, t in enumerate(texts)}
        sentences = ph.negative_text(PHRASE, ph.english_text())
        cls.negatives = [clip(f"neg{i}", cls.speakers[i % len(cls.speakers)],
                              sentences[int(rng.integers(len(sentences)))], 15) for i in range(24)]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_hears_the_phrase(self):
        found = scan(self.positives)
        heard = [f for f in self.positives if found[f]]
        # Of these 24 (10 and 20 dB SNR) the shipped model hears 10: these
        # espeak-ng and flite voices are a small part of what it trained on,
        # and its threshold is set against sound-alikes in many voices. A
        # broken export, front end or scorer hears none or one or two.
        self.assertGreaterEqual(len(heard), 7, heard)
        for f in self.positives:
            for d in found[f]:
                self.assertEqual(d["phrase"], 0)
                self.assertGreaterEqual(d["score"], 0.0)

    def test_order_and_wholeness_of_the_phrase(self):
        found = scan(list(self.confusables))
        fired = [self.confusables[f] for f, ds in found.items() if ds]
        # Its words alone, reversed or cut short can never complete the chain
        # of units in order: none of these may fire.
        for text in ("hey", "computer", "computer hey", "a hey", "the hey", "hey company",
                     "hey compiler"):
            if text in self.confusables.values():
                self.assertNotIn(text, fired)
        # Sound-alikes that differ from the phrase by one consonant are
        # allowed through at the shipped threshold now and then, as the
        # calibration lets a few of them fire; not most.
        self.assertLessEqual(len(fired), CONFUSABLES_FIRED_AT_MOST, fired)

    def test_silent_on_other_speech(self):
        found = scan(self.negatives)
        self.assertEqual(sum(len(v) for v in found.values()), 0)


class ShippedUniversalModelTest(unittest.TestCase):
    """models/universal.model against the training code that made it: its
    channels are the code's units, and `earshot model phrase` finds it by
    default and spells a phrase the way the code does."""

    def test_phrase_over_the_shipped_universal_model(self):
        from training import universal
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "two.model")
            r = subprocess.run([EARSHOT, "model", "phrase", "hey computer", "--phrase", "start the timer",
                                "-o", out, "--json"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            printed = json.loads(r.stdout)
            dumped = json.loads(subprocess.run([EARSHOT, "model", "dump", out], capture_output=True,
                                               text=True, check=True).stdout)
            # With a rule that raises the phrases' units (here of every length
            # and by another amount than the shipped rule's), the phrase model's
            # logits are the universal network's with exactly the raise that
            # the rule's calibration (training/universal.py) applies.
            shipped = json.loads(subprocess.run([EARSHOT, "model", "dump", UNIVERSAL],
                                                capture_output=True, text=True, check=True).stdout)
            meta = json.loads(bytes(shipped["trailer"]["bytes"]).decode())
            meta["rule"].update(prior=1.75, prior_from=1, raised_thresholds=meta["rule"]["thresholds"])
            shipped["trailer"]["bytes"] = list(json.dumps(meta).encode())
            raised = os.path.join(d, "raised-universal")
            with open(raised + ".json", "w") as f:
                json.dump(shipped, f)
            subprocess.run([EARSHOT, "model", "build", raised + ".json", "-o", raised + ".model",
                            "--checksum"], check=True, capture_output=True)
            texts = ("hey computer", "start the timer")
            subprocess.run([EARSHOT, "model", "phrase", texts[0], "--phrase", texts[1], "--universal",
                            raised + ".model", "-o", os.path.join(d, "raised.model")],
                           check=True, capture_output=True)
            wav = os.path.join(d, "noise.wav")
            corpus.write_wav(wav, np.random.default_rng(SEED).normal(0, 3000, 16000).astype(np.int16))
            logits = {}
            for name, model in (("universal", UNIVERSAL), ("phrase", os.path.join(d, "raised.model"))):
                subprocess.run([EARSHOT, "features", "--model", model, "--logits", "-o",
                                os.path.join(d, name), wav], check=True, capture_output=True)
                logits[name] = np.load(os.path.join(d, name, "noise.logits.npy"))
            units = [universal.UNIT_INDEX[u] for t in texts for u in universal.phrase_units(t)]
            divisor = int(shipped["network"]["layers"][-1]["divisor"])
            expected = universal.raised_logits(logits["universal"], units, 1.75, divisor)
            self.assertFalse(np.array_equal(expected, logits["universal"]))
            np.testing.assert_array_equal(logits["phrase"], expected)
        meta = json.loads(bytes(dumped["trailer"]["bytes"]).decode())
        self.assertEqual(meta["units"], universal.UNITS)
        for i, text in enumerate(("hey computer", "start the timer")):
            units = universal.phrase_units(text)
            self.assertEqual(printed["phrases"][i]["units"], units)
            self.assertEqual(dumped["config"]["keyword"]["entries"][i]["indices"],
                             [universal.UNIT_INDEX[u] for u in units])

    def test_a_model_from_text_hears_its_phrases_and_no_other(self):
        """Typed text to detections: one model of five phrases, scanned over
        each phrase said by twelve test voices (espeak-ng variants and flite's
        rms that the universal network never trained on) at 20 dB SNR."""
        texts = ["wake up", "hello lamp", "hey computer", "ok earshot", "start the timer"]
        variants = corpus.variant_split(corpus.espeak_variants())["test"]
        speakers = corpus.make_speakers("test", 12, variants, SEED)
        rng = np.random.default_rng(SEED)
        said = {}
        with tempfile.TemporaryDirectory() as d:
            noise = corpus.NoiseBank(os.path.join(d, "cache"))
            for i, s in enumerate(speakers):
                for k, text in enumerate(texts):
                    pcm, _ = corpus.mix(corpus.synthesise(s, text, rng, os.path.join(d, "cache")),
                                        rng, noise, 20)
                    path = os.path.join(d, f"s{i}-p{k}.wav")
                    corpus.write_wav(path, pcm)
                    said[path] = k
            model = os.path.join(d, "five.model")
            args = [texts[0]] + [a for t in texts[1:] for a in ("--phrase", t)]
            subprocess.run([EARSHOT, "model", "phrase"] + args + ["-o", model], check=True,
                           capture_output=True)
            out = subprocess.run([EARSHOT, "scan", "--model", model, "--json"] + list(said),
                                 capture_output=True, text=True, check=True).stdout
        fired = np.zeros((len(texts), len(texts)), int)  # [said, fired]
        for line in out.splitlines():
            found = json.loads(line)
            fired[said[found["file"]], found["phrase"]] += 1
        # Today's network hears the short phrases in about half these voices
        # (7 and 5 of 12) and the long ones in one or two: a chain of twelve
        # phones multiplies twelve posteriors. A wrong spelling, channel
        # order or threshold rule hears none.
        self.assertGreaterEqual(fired[0, 0], 4, fired)
        self.assertGreaterEqual(fired[1, 1], 3, fired)
        # No phrase may fire on another phrase's audio.
        self.assertEqual(int(fired.sum() - np.trace(fired)), 0, fired)


if __name__ == "__main__":
    unittest.main()
