"""New corpus voices: Festival's non-English voices saying arbitrary English
through their phone maps, and espeak-ng language voices reading English
phonemes (python3 -m tests.training.voices_test)."""
import unittest

import numpy as np

from training import voices

SENTENCES = [
    "Hey computer, start the timer at 10:30! Hello there.",
    "The quick brown fox jumps over the lazy dog; she sells sea shells.",
    "Would you like a cup of tea or coffee? Our poor tour guide bought 2019 books.",
    "Joy, choice, measure, azure, thinking, this, hot, hat, hut, hurt, heart, here, hair, hire, "
    "hour, cure, boy, pure, rhythm, prism, hidden, mountain, little kitten, didn't.",
    "e-mail bob@example.com #tag & 100% sure; 3.14 is pi -- (really)?",
]


def speech_seconds(x, frame=160):
    """Seconds of 10 ms frames louder than a hundredth of the loudest."""
    n = len(x) // frame
    e = np.sqrt(np.mean(x[:n * frame].astype(float).reshape(n, frame) ** 2, axis=1))
    return float(np.sum(e > 0.01 * e.max())) * frame / voices.RATE


class VoicesTest(unittest.TestCase):
    def test_every_english_phone_maps_into_every_voice_phone_set(self):
        sets = {}
        for v in voices.FESTIVAL_VOICES:
            sets.setdefault(voices.phone_set(v["voice"]), voices.voice_phones(v["voice"]))
        self.assertEqual(len(sets), 6)
        seen = set()
        for text in SENTENCES:
            for word in voices.english_phones(text):
                if word is None:
                    continue
                for p, _ in word:
                    seen.add(p)
                    self.assertIn(p, voices.BROAD)
                for pset, known in sets.items():
                    syls = voices.map_word(word, voices.PHONESETS[pset])
                    self.assertTrue(syls, (pset, word))
                    for phones, _ in syls:
                        self.assertLessEqual(set(phones), known, (pset, word))
        # The sentences reach most of English: every vowel and consonant class.
        self.assertGreater(len(seen), 45)
        voices.close_all()

    def test_phrase_and_sentence_through_two_phone_sets_and_an_accent(self):
        short, long = "hey computer", SENTENCES[0]
        for voice in ("czech_dita", "lp_diphone", "msu_ru_nsh_clunits"):
            a = voices.festival_english(voice, short, 1.0, 0.0)
            b = voices.festival_english(voice, long, 1.0, 2.0)
            slow = voices.festival_english(voice, short, 1.4, 0.0)
            for x in (a, b, slow):
                self.assertEqual(x.dtype, np.int16)
                self.assertGreater(np.abs(x.astype(float)).max(), 1000, voice)
            # The sentence has about four times the phones of the phrase.
            self.assertGreater(speech_seconds(b), 2.0 * speech_seconds(a), voice)
            self.assertGreater(speech_seconds(slow), 1.15 * speech_seconds(a), voice)
        for lang in voices.ESPEAK_ACCENTS[:2]:
            a = voices.espeak_accented(lang, short)
            b = voices.espeak_accented(lang, long)
            self.assertGreater(np.abs(a.astype(float)).max(), 1000, lang)
            self.assertGreater(speech_seconds(b), 2.0 * speech_seconds(a), lang)
        voices.close_all()


if __name__ == "__main__":
    unittest.main()
