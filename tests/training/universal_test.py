"""Phone timing for the universal network: the phones each synthesiser
reports, where it reports them (python3 -m tests.training.universal_test)."""
import unittest

import numpy as np

from training import universal

RATE = 16000


def merged(segs):
    out = []
    for _, _, u in segs:
        if u and (not out or out[-1] != universal.UNITS[u]):
            out.append(universal.UNITS[u])
    return out


def onset_and_end(x, frame=160):
    """First and last 10 ms frame louder than a twentieth of the loudest, in seconds."""
    n = len(x) // frame
    e = np.sqrt(np.mean(x[:n * frame].astype(float).reshape(n, frame) ** 2, axis=1))
    loud = np.nonzero(e > 0.05 * e.max())[0]
    return loud[0] * frame / RATE, (loud[-1] + 1) * frame / RATE


class TimedSpeechTest(unittest.TestCase):
    def check_timing(self, x, segs):
        starts = [s[0] for s in segs]
        self.assertEqual(starts, sorted(starts))
        self.assertTrue(all(t0 < t1 for t0, t1, _ in segs))
        self.assertLessEqual(segs[-1][1], len(x) / RATE + 1e-6)
        # The labelled phones and the audible speech coincide: a timing
        # read at the wrong rate or from the wrong origin would not.
        speech = [s for s in segs if s[2]]
        on, off = onset_and_end(x)
        self.assertLess(abs(speech[0][0] - on), 0.08)
        self.assertLess(abs(speech[-1][1] - off), 0.12)

    def test_each_synthesiser_labels_the_phones_it_says_where_it_says_them(self):
        rng = np.random.default_rng(3)
        text = "hey computer, turn on the light"
        expected = universal.phrase_units(text)
        speakers = [
            {"engine": "espeak", "voice": "en-us+klatt5", "rate": 160, "pitch": 50, "alpha": 1.1},
            {"engine": "espeak-accent", "voice": "de+m3", "rate": 150, "pitch": 40, "alpha": 0.9},
            {"engine": "flite", "voice": "kal16", "rate": 1.2, "pitch": 110, "alpha": 1.0},
            {"engine": "flite", "voice": "slt", "rate": 0.9, "pitch": 180, "alpha": 0.95},
            # Festival's voices say the English phones through their own tables.
            {"engine": "festival", "voice": "czech_ph", "rate": 1.1, "pitch": 2.0, "alpha": 1.05},
            {"engine": "festival", "voice": "upc_ca_ona_hts", "rate": 0.9, "pitch": -1.0, "alpha": 1.0},
        ]
        import tempfile
        with tempfile.TemporaryDirectory() as cache:
            for s in speakers:
                with self.subTest(voice=s["voice"]):
                    x, segs = universal.synthesise_timed(s, text, rng, cache)
                    self.check_timing(x, segs)
                    units = merged(segs)
                    if s["engine"] == "espeak":
                        # Its events name exactly the phonemes of its transcription.
                        self.assertEqual(units, expected)
                    elif s["engine"] == "flite":
                        self.assertEqual(units[:12], "h e j k @ m p j u t @ r".split())
                    elif s["engine"] == "festival":
                        # Every phone asked for, in order, where the voice has
                        # one for it (Catalan has no h).
                        has_h = s["voice"] != "upc_ca_ona_hts"
                        self.assertEqual(units, [u for u in expected if has_h or u != "h"])
                    else:
                        # Another language's table realises the phonemes its own
                        # way; the words' consonants survive.
                        for c in "h k m p t n l".split():
                            self.assertIn(c, units)


class ForcedAlignmentTest(unittest.TestCase):
    def test_boundaries_move_to_where_the_network_hears_them_within_the_band(self):
        """Sentences realigned side by side, as training realigns a batch:
        each phone moves to where the posteriors put it, but no boundary
        further than the band from the synthesiser's, and a phone the
        network does not hear keeps one frame, in its place."""
        from training.network_training import viterbi_runs

        def item(labels, heard):
            labels = np.array(labels)
            starts = np.concatenate([[True], labels[1:] != labels[:-1]])
            logp = np.log(np.full((len(labels), 4), 0.1))
            logp[np.arange(len(labels)), heard] = np.log(0.7)
            return logp, labels[starts], np.cumsum(starts) - 1

        # Phone 1 heard two frames late, phone 2 five frames late.
        a = item([0] * 4 + [1] * 6 + [2] * 6 + [0] * 8, [0] * 6 + [1] * 9 + [2] * 6 + [0] * 3)
        # Phone 3 not heard at all.
        b = item([0, 0, 3, 3, 3, 0, 0], [0] * 7)
        free, held = viterbi_runs([a, b], 8), viterbi_runs([a, b], 3)
        self.assertEqual(free[0].tolist(), [0] * 6 + [1] * 9 + [2] * 6 + [0] * 3)
        # Within three frames, phone 2 may start no later than frame 13 and
        # must end by frame 18.
        self.assertEqual(held[0].tolist(), [0] * 6 + [1] * 7 + [2] * 6 + [0] * 5)
        for out in (free[1], held[1]):
            self.assertEqual(int((out == 3).sum()), 1)
            self.assertTrue(out[0] == 0 and out[-1] == 0)
        # Padding a shorter sentence beside a longer one changes nothing.
        self.assertEqual([x.tolist() for x in held],
                         [viterbi_runs([a], 3)[0].tolist(), viterbi_runs([b], 3)[0].tolist()])


if __name__ == "__main__":
    unittest.main()
