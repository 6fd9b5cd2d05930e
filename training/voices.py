"""More speakers for the corpus: Festival's non-English voices speaking English
through a phone mapping, the same voices speaking their own languages, and
espeak-ng's language voices reading English phonemes (accents).

Every function returns int16 samples at 16 kHz, mono."""

import functools
import gettext
import glob
import os
import re
import subprocess
import tempfile
import unicodedata
import zlib

import numpy as np

RATE = 16000

# "festival-diphone": residual-excited LPC diphone concatenation, one recorded
# token per phone pair, so every voice of this family shares its buzzy joins.
# "festival-unit": the Catalan HTS voice (a statistical vocoder) and the Russian
# unit-selection voice (whole recorded stretches) are built in very different
# ways from each other but neither sounds like the diphone voices; together
# they make one family large enough to hold out.
FESTIVAL_VOICES = [
    {"voice": "upc_ca_ona_hts", "language": "ca", "family": "festival-unit", "female": True},
    {"voice": "msu_ru_nsh_clunits", "language": "ru", "family": "festival-unit", "female": False},
    {"voice": "czech_dita", "language": "cs", "family": "festival-diphone", "female": True},
    {"voice": "czech_krb", "language": "cs", "family": "festival-diphone", "female": False},
    {"voice": "czech_machac", "language": "cs", "family": "festival-diphone", "female": False},
    {"voice": "czech_ph", "language": "cs", "family": "festival-diphone", "female": False},
    {"voice": "hy_fi_mv_diphone", "language": "fi", "family": "festival-diphone", "female": False},
    {"voice": "suo_fi_lj_diphone", "language": "fi", "family": "festival-diphone", "female": True},
    {"voice": "lp_diphone", "language": "it", "family": "festival-diphone", "female": True},
    {"voice": "pc_diphone", "language": "it", "family": "festival-diphone", "female": False},
    {"voice": "hindi_NSK_diphone", "language": "hi", "family": "festival-diphone", "female": False},
]
# The Marathi and Telugu voices load the very diphones of the Hindi voice
# (their English comes out byte for byte the same), and none of the three reads
# text here, so they would add no speaker: listed apart.
SAME_SPEAKER_VOICES = [
    {"voice": "marathi_NSK_diphone", "language": "mr", "family": "festival-diphone", "female": False},
    {"voice": "telugu_NSK_diphone", "language": "te", "family": "festival-diphone", "female": False},
]
_BY_VOICE = {v["voice"]: v for v in FESTIVAL_VOICES + SAME_SPEAKER_VOICES}


# --- English phones ---------------------------------------------------------------

@functools.lru_cache(maxsize=4096)
def _espeak_x(text):
    out = subprocess.run(["espeak-ng", "-v", "en-us", "-q", "-x", "--sep=_", text],
                         capture_output=True, text=True, check=True).stdout
    return out


@functools.lru_cache(maxsize=4096)
def english_phones(text):
    """Words of `text` as espeak-ng's en-us reads it, each a tuple of
    (phone, stressed) in espeak-ng's phoneme mnemonics; a None entry marks a
    clause break (comma, full stop, new line)."""
    words = []
    for line in _espeak_x(text).splitlines():
        line_words = []
        for tok in line.split():
            word = []
            for p in tok.split("_"):
                stressed = p.startswith(("'", ","))
                p = p.lstrip("',")
                if p:
                    word.append((p, stressed))
            if word:
                line_words.append(tuple(word))
        if line_words:
            if words:
                words.append(None)
            words.extend(line_words)
    return tuple(words)


# espeak-ng's English phonemes in a broad notation shared by all target tables:
# diphthongs become two targets (a rising one ends in the glide j, as "hej"
# is spelt in several of the target languages), r-coloured vowels a vowel and r, syllabic
# consonants a schwa and the consonant. Length marks, the palatal marker and
# glottal stops have no counterpart and are dropped.
BROAD = {
    "p": "p", "b": "b", "t": "t", "d": "d", "k": "k", "g": "g", "f": "f", "v": "v",
    "T": "T", "D": "D", "s": "s", "z": "z", "S": "S", "Z": "Z", "h": "h", "tS": "tS",
    "dZ": "dZ", "m": "m", "n": "n", "N": "N", "l": "l", "r": "r", "r-": "r", "w": "w",
    "j": "j", "x": "h", "C": "h", "t#": "d", "?": "", ":": "", ";": "", "|": "", "||": "",
    "n-": "@ n", "l-": "@ l", "m-": "@ m", "@L": "@ l", "@-": "@",
    "a": "ae", "a#": "@", "aa": "a", "A:": "a", "A": "a", "A@": "a r", "0": "a",
    "O:": "O", "O": "O", "O2": "O", "O@": "O r", "o@": "o r", "o": "o", "oU": "o u",
    "OI": "O j", "aI": "a j", "aI@": "a j @", "aI3": "a j @ r", "aU": "a u", "aU@": "a u @",
    "eI": "e j", "e": "e", "E": "E", "e@": "E r", "3:": "@ r", "3": "@ r", "@": "@",
    "@2": "@", "@5": "@", "i": "i", "i:": "i", "I": "I", "I2": "I", "I#": "I", "i@": "i @",
    "i@3": "i @ r", "u:": "u", "u": "u", "U": "U", "U@": "U r", "V": "V", "y": "i",
    "t2": "t", "d2": "d", "z2": "z", "n2": "n", "l/": "l", "r/": "r",
}


def broad(p):
    """Broad phones of one espeak-ng phoneme; allophone marks (digits, #, /)
    fall back to the base phoneme, and anything unknown is dropped."""
    if p in BROAD:
        return BROAD[p].split()
    base = p.rstrip("0123456789#/-")
    return BROAD[base].split() if base in BROAD else []
VOWELS = {"a", "ae", "e", "E", "i", "I", "o", "O", "u", "U", "@", "V"}

# Broad phone -> phones of each voice's set. Stressed vowels take the set's
# stressed form where it has one (Italian and Catalan mark stress on the vowel,
# Russian has separate stressed vowels; the key "'x" gives it).
_COMMON = {c: c for c in "p b t d k g f v s z m n l r j".split()}
PHONESETS = {
    # Czech has no schwa, no dental fricatives and no w: speakers use e, t/d
    # and u (a lip glide, nearer than Czech v); English tense i, u and the
    # open a are long.
    "czech": dict(_COMMON, **{
        "T": "t", "D": "d", "S": "s~", "Z": "z~", "h": "h", "tS": "c~", "dZ": "dz~",
        "N": "n* g", "w": "u", "a": "a:", "ae": "e", "e": "e", "E": "e", "i": "i:", "I": "i",
        "o": "o", "O": "o", "u": "u:", "U": "u", "@": "e", "V": "a"}),
    # Finnish: @ is the open front vowel (nearest English ae). The set lists a
    # schwa (&), a velar nasal (N) and z but the voices have no timing for
    # them; Finnish speakers say s for z.
    "finnish": dict(_COMMON, **{
        "z": "s", "T": "t", "D": "d", "S": "s", "Z": "s", "h": "h", "tS": "t s", "dZ": "d s",
        "N": "n k", "w": "v", "a": "a:", "ae": "@", "e": "e", "E": "e", "i": "i:", "I": "i",
        "o": "o", "O": "o", "u": "u:", "U": "u", "@": "e", "V": "a"}),
    # Italian drops h as its speakers do; no schwa (e); ng is the velar nasal.
    "italian": dict(_COMMON, **{
        "T": "t", "D": "d", "S": "S", "Z": "Z", "h": "", "tS": "tS", "dZ": "dZ",
        "N": "ng g", "w": "w", "a": "a", "ae": "E", "e": "e", "E": "E", "i": "i", "I": "i",
        "o": "o", "O": "O", "u": "u", "U": "u", "@": "e", "V": "a",
        "'a": "a1", "'ae": "E1", "'e": "e1", "'E": "E1", "'i": "i1", "'I": "i1", "'o": "o1",
        "'O": "O1", "'u": "u1", "'U": "u1", "'@": "e1", "'V": "a1"}),
    # Catalan has a schwa (ax) but no h; no affricate symbols, so two phones;
    # central Catalan says v as b.
    "upc_catalan-central": dict(_COMMON, **{"v": "b",
        "T": "t", "D": "d", "S": "S", "Z": "Z", "h": "", "tS": "t S", "dZ": "d Z",
        "N": "n g", "w": "w", "a": "a", "ae": "E", "e": "e", "E": "E", "i": "i", "I": "i",
        "o": "o", "O": "O", "u": "u", "U": "u", "@": "ax", "V": "a",
        "'a": "a1", "'ae": "E1", "'e": "e1", "'E": "E1", "'i": "i1", "'I": "i1", "'o": "o1",
        "'O": "O1", "'u": "u1", "'U": "u1", "'@": "E1", "'V": "a1"}),
    # Russian: stressed vowels are double letters; unstressed o reduces to a,
    # as Russian does; th-sounds become s/z, the usual Russian substitution.
    "msu_ru": dict(_COMMON, **{
        "T": "s", "D": "z", "S": "sh", "Z": "zh", "h": "h", "tS": "ch", "dZ": "d zh",
        "N": "n g", "w": "u", "a": "a", "ae": "e", "e": "e", "E": "e", "i": "i", "I": "i",
        "o": "a", "O": "a", "u": "u", "U": "u", "@": "a", "V": "a",
        "'a": "aa", "'ae": "ee", "'e": "ee", "'E": "ee", "'i": "ii", "'I": "ii", "'o": "oo",
        "'O": "oo", "'u": "uu", "'U": "uu", "'@": "aa", "'V": "aa"}),
    # Hindi/Marathi/Telugu (one set): Indian English says t, d retroflex (T, D),
    # th-sounds as dental stops (th, dh), w as v; a is the short schwa-like
    # vowel, aa the long open one. The set has no z; its speakers often say
    # the j of "jar" for it.
    "hindi": dict(_COMMON, **{
        "z": "j", "t": "T", "d": "D", "T": "th", "D": "dh", "S": "sh", "Z": "zh", "h": "h", "tS": "ch",
        "dZ": "j", "N": "n g", "w": "v", "j": "y", "a": "aa", "ae": "eh", "e": "ee", "E": "eh",
        "i": "iy", "I": "ih", "o": "oo", "O": "aw", "u": "uw", "U": "uh", "@": "a", "V": "a"}),
}
for _lang in ("marathi", "telugu"):
    PHONESETS[_lang] = PHONESETS["hindi"]
_VOICE_SET = {"upc_ca_ona_hts": "upc_catalan-central", "msu_ru_nsh_clunits": "msu_ru",
              "hy_fi_mv_diphone": "finnish", "suo_fi_lj_diphone": "finnish",
              "lp_diphone": "italian", "pc_diphone": "italian", "hindi_NSK_diphone": "hindi",
              "marathi_NSK_diphone": "marathi", "telugu_NSK_diphone": "telugu"}
# The Indian voices' text pipeline has no intonation method set and crashes
# when one is supplied, so they speak phone strings with fixed prosody.
_PHONES_ONLY = {"hindi", "marathi", "telugu"}
_PAUSE = {"upc_catalan-central": "pau", "msu_ru": "pau", "hindi": "pau", "marathi": "pau",
          "telugu": "pau"}


def phone_set(voice):
    return _VOICE_SET.get(voice, "czech")


def voice_phones(voice):
    """The phones of the voice's phone set, as Festival lists them."""
    out = _festival(voice).command(
        "(print (mapcar car (cadr (assoc 'phones (PhoneSet.description)))))")
    line = [l for l in out if l.rstrip().endswith(")")][-1]
    return set(line[line.index("(") + 1:line.rindex(")")].split())


def _broad_seq(word):
    """One English word -> [(broad phone, stressed)]."""
    seq = []
    for p, stressed in word:
        first = True
        for b in broad(p):
            # Stress goes on a diphthong's first part only.
            seq.append((b, stressed and first and b in VOWELS))
            first = first and b not in VOWELS
    return seq


def _target(b, stressed, table):
    """The target set's phones for one broad phone (none, one or two)."""
    return (table.get("'" + b) if stressed and "'" + b in table else table[b]).split()


def phone_origins(word, table):
    """The broad phone behind each target phone of map_word(word, table), in
    order: syllabification moves phones between syllables but keeps them in
    order, so the flat lists line up."""
    return [b for b, st in _broad_seq(word) for _ in _target(b, st, table)]


def map_word(word, table):
    """One English word -> syllables [(phones, stressed)] in the target set."""
    seq = _broad_seq(word)
    syls, onset = [], []
    for b, stressed in seq:
        if b in VOWELS:
            syls.append(([*onset, (b, stressed)], stressed))
            onset = []
        else:
            onset.append((b, False))
    if onset:
        if syls:
            syls[-1][0].extend(onset)
        else:
            syls.append((onset, False))
    # Maximal onset of one consonant: a coda consonant of a syllable followed
    # by a vowel-initial syllable moves over.
    for i in range(1, len(syls)):
        prev, cur = syls[i - 1][0], syls[i][0]
        if cur[0][0] in VOWELS and len(prev) > 1 and prev[-1][0] not in VOWELS:
            cur.insert(0, prev.pop())
    out = []
    for phones, stressed in syls:
        target = []
        for b, st in phones:
            target.extend(_target(b, st, table))
        if target:
            out.append((target, stressed))
    return out


# --- Festival processes -----------------------------------------------------------

class _Festival:
    """One long-lived festival process with one voice selected: its start-up
    costs far more than an utterance."""

    def __init__(self, voice):
        self.voice = voice
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["festival", "--interactive"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, encoding="utf-8", bufsize=1)
        setup = f"(voice_{self.voice})"
        setup += "\n(set! earshot_stretch (Parameter.get 'Duration_Stretch))"
        # Some voices draw random numbers while they speak, and the first
        # utterance of a process sets things up that later ones find ready.
        # One throwaway utterance here, and a seed before each utterance
        # (_run_utterance), make an utterance the same whatever the process
        # said before it.
        setup += ("\n(utt.synth (Utterance Phones (pau a pau)))" if phone_set(self.voice) in _PHONES_ONLY
                  else '\n(utt.synth (Utterance Text "a"))')
        self.command(setup)

    def command(self, text):
        if self.proc is None:
            self.start()
        self.proc.stdin.write(text + '\n(print "@@DONE")\n')
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.proc.wait()
                self.proc.stdin.close(), self.proc.stdout.close()
                self.proc = None
                raise RuntimeError(f"festival {self.voice} died: {''.join(lines[-5:])}")
            if '"@@DONE"' in line:
                return lines
            lines.append(line)

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc = None


_PROCS = {}


def _festival(voice):
    if voice not in _PROCS:
        _PROCS[voice] = _Festival(voice)
    return _PROCS[voice]


def close_all():
    for p in _PROCS.values():
        p.close()
    _PROCS.clear()


def _scheme_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _run_utterance(voice, utt_expr, stretch, f0_shift, pre="", segments=False):
    """Synthesises an utterance expression, resamples to 16 kHz with a pitch
    shift of f0_shift semitones. With `segments`, returns (samples, [(phone,
    end in seconds of the output)]) from the utterance's Segment relation."""
    proc = _festival(voice)
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        out = os.path.join(tmp, "out.wav")
        if stretch is None:
            stretch = 1.0
        # The unit voices take their durations from their units or their own
        # models and ignore Duration_Stretch; sox stretches their output.
        tempo = _BY_VOICE[voice]["family"] == "festival-unit" and abs(stretch - 1) > 1e-3
        seed = zlib.crc32(f"{utt_expr} {stretch:.4f} {pre}".encode()) & 0x7FFFFFFF
        script = (f"(srand {seed})\n{pre}\n(Parameter.set 'Duration_Stretch (* {1.0 if tempo else stretch:.4f} "
                  f"(if earshot_stretch earshot_stretch 1.0)))\n"
                  f"(set! earshot_utt (utt.synth {utt_expr}))\n"
                  f"(utt.save.wave earshot_utt {_scheme_string(raw)} 'riff)")
        if segments:
            script += ("\n(mapcar (lambda (s) (format t \"@@SEG %s %f\\n\" (item.name s) "
                       "(item.feat s \"end\"))) (utt.relation.items earshot_utt 'Segment))")
        lines = proc.command(script)
        if not os.path.exists(raw):
            raise RuntimeError(f"festival {voice} made no audio")
        effects = ["rate", "-h", str(RATE)]
        if tempo:
            effects = ["tempo", "-s", f"{1 / stretch:.4f}"] + effects
        if f0_shift:
            effects = ["pitch", f"{100 * f0_shift:.0f}"] + effects
        # No dither and SoX's repeatable random numbers, as everywhere in the
        # corpus: the same voice and text must give the same samples next time.
        subprocess.run(["sox", "-q", "-D", "-R", raw, "-c", "1", "-b", "16", out] + effects, check=True)
        with open(out, "rb") as f:
            data = f.read()
    pcm = _wav_pcm(data)[0]
    if not segments:
        return pcm
    ends = [(f[1], float(f[2])) for f in (line.split() for line in lines)
            if len(f) == 3 and f[0] == "@@SEG"]
    # Tempo and resampling change the length a little differently from the
    # segment times: they are scaled onto the audio.
    scale = len(pcm) / RATE / ends[-1][1] if ends and ends[-1][1] > 0 else 1.0
    return pcm, [(name, end * scale) for name, end in ends]


def _wav_pcm(data):
    """(int16 samples, rate) of a 16-bit mono WAV image (the corpus's reader)."""
    from .corpus import wav_samples
    x, rate = wav_samples(data)
    return np.round(x * 32768).astype(np.int16), rate


def _word_name(i):
    """Lower-case letter-only names no tokenizer splits or spells out."""
    cons, vows = "bdfklmnprstv", "aeiou"
    s = ""
    i += 1
    while i:
        s += cons[i % len(cons)] + vows[(i // len(cons)) % len(vows)]
        i //= len(cons) * len(vows)
    return "zq" + s


def festival_english(voice, text, stretch=1.0, f0_shift=0.0, timed=False):
    """`voice` speaking English `text`: each word becomes a lexicon entry in
    the voice's own phones, with syllables and stress, so the voice's own
    duration and intonation models shape it. stretch scales durations,
    f0_shift moves the pitch in semitones. With `timed`, returns (samples,
    [(start s, end s, broad phone)]): see _timed_broad."""
    pset = phone_set(voice)
    table = PHONESETS[pset]
    spoken = english_phones(text)
    words = [None if w is None else map_word(w, table) for w in spoken]
    if timed:
        origins = [b for w in spoken if w is not None for b in phone_origins(w, table)]
        pcm, segs = _festival_english(voice, pset, words, stretch, f0_shift, True)
        timed = _timed_broad(segs, origins, _PAUSE.get(pset, "#"))
        # Without a leading pause segment the first phone starts at 0 in the
        # utterance, silence and all: the phones are held to where the audio
        # has speech (10 ms frames within 30 dB of the loudest).
        from .corpus import speech_span
        s0, s1 = speech_span(pcm.astype(np.float64) / 32768.0, below=30)
        if timed and s0 < timed[0][1]:
            timed[0] = (max(timed[0][0], s0), timed[0][1], timed[0][2])
        if timed and s1 > timed[-1][0]:
            timed[-1] = (timed[-1][0], min(timed[-1][1], s1), timed[-1][2])
        return pcm, timed
    return _festival_english(voice, pset, words, stretch, f0_shift, False)


def _timed_broad(segs, origins, pause):
    """Festival's segments [(phone, end)] as [(start, end, broad phone)]: the
    voice says the target phones in order, so the k-th segment that is not a
    pause is the k-th target phone, spoken for the broad phone origins[k]
    (a broad phone the table spells with two phones gets two spans). A voice whose
    rules merged, split or dropped a phone cannot be lined up this way: that
    is an error, and the utterance is not used for timing."""
    spoken = []
    t0 = 0.0
    for name, end in segs:
        if name not in (pause, "#", "pau", "_", "sil") and end > t0:
            spoken.append((t0, end))
        t0 = max(t0, end)
    if len(spoken) != len(origins):
        raise RuntimeError(f"festival said {len(spoken)} phones for {len(origins)} targets")
    return [(a, b, unit) for (a, b), unit in zip(spoken, origins)]


def _festival_english(voice, pset, words, stretch, f0_shift, segments):
    if pset in _PHONES_ONLY:
        phones = ["pau"]
        for w in words:
            if w is None:
                phones.append("pau")
            else:
                phones.extend(p for syl, _ in w for p in syl)
        phones.append("pau")
        return _run_utterance(voice, f"(Utterance Phones ({' '.join(phones)}))", stretch, f0_shift,
                              segments=segments)
    entries, tokens = [], []
    for w in words:
        if w is None:
            if tokens and tokens[-1] != ",":
                tokens.append(",")
            continue
        if not w:
            continue
        name = _word_name(len(entries))
        syls = " ".join(f"(({' '.join(p)}) {int(s)})" for p, s in w)
        entries.append(f'(lex.add.entry \'("{name}" nil ({syls})))')
        tokens.append(name)
    while tokens and tokens[-1] == ",":
        tokens.pop()
    if not tokens:
        silence = np.zeros(RATE // 4, np.int16)
        return (silence, []) if segments else silence
    sentence = " ".join(tokens).replace(" ,", ",") + "."
    if pset == "msu_ru":
        # The Russian lexicon rebuilds every entry from its spelling; ours
        # carry their own phones.
        entries = ["(lex.set.pre_hooks nil)", "(lex.set.post_hooks nil)"] + entries
    return _run_utterance(voice, f"(Utterance Text {_scheme_string(sentence)})", stretch, f0_shift,
                          pre="\n".join(entries), segments=segments)


# --- own-language speech ------------------------------------------------------------

_SENTENCE_OK = re.compile(r"^[^\W\d_][^%$&{}<>\[\]\\/|@#=_*0-9\t]*[.!?]?$")


@functools.lru_cache(maxsize=None)
def _translations(language):
    """Translated messages of the Debian packages installed here (gettext
    catalogues under /usr/share/locale): real sentences in the language,
    filtered to plain words of 3 to 16 words."""
    out = set()
    for path in sorted(glob.glob(f"/usr/share/locale/{language}/LC_MESSAGES/*.mo")):
        try:
            with open(path, "rb") as f:
                cat = gettext.GNUTranslations(f)._catalog
        except Exception:
            continue
        for key, msg in cat.items():
            if not key or not isinstance(msg, str):
                continue
            for line in msg.split("\n"):
                line = line.strip().replace("_", "").replace("~", "")
                # Acronyms and identifiers (two capitals running) are not speech.
                if re.search(r"[A-Z]{2}|[a-z][A-Z]", line):
                    continue
                if 3 <= len(line.split()) <= 16 and _SENTENCE_OK.match(line) and \
                        not re.search(r"[A-Za-z]", line if language in ("ru", "hi", "mr", "te")
                                      else ""):
                    out.add(line)
    return sorted(out)


def native_sentences(language, count, rng):
    pool = _translations(language)
    if not pool:
        return []
    idx = rng.choice(len(pool), size=min(count, len(pool)), replace=False)
    return [pool[i] for i in idx]


def festival_native(voice, text, rng, stretch=1.0, f0_shift=0.0, fallback=True):
    """`voice` speaking its own language: `text`, or a sentence of the
    installed translations when None. The Indian voices cannot read text
    here, so they say strings of random syllables of their phone set."""
    info = _BY_VOICE[voice]
    pset = phone_set(voice)
    if pset in _PHONES_ONLY:
        cons = "k g ch T D th dh n p b m y r l v s sh j h kh gh bh".split()
        vows = "a aa ih iy uh uw eh ee oo aw".split()
        phones = ["pau"]
        for _ in range(int(rng.integers(3, 7))):
            for _ in range(int(rng.integers(1, 4))):
                phones += [cons[int(rng.integers(len(cons)))], vows[int(rng.integers(len(vows)))]]
            phones.append("pau" if rng.random() < 0.2 else cons[int(rng.integers(len(cons)))])
        phones.append("pau")
        try:
            return _run_utterance(voice, f"(Utterance Phones ({' '.join(phones)}))", stretch,
                                  f0_shift)
        except RuntimeError:
            # A phone pair the voice never recorded can crash it; new
            # syllables stand in.
            return festival_native(voice, None, rng, stretch, f0_shift)
    if text is None:
        # A few catalogue lines trip a voice's text front end; another line
        # then stands in.
        for attempt in range(4):
            try:
                return festival_native(voice, native_sentences(info["language"], 1, rng)[0], rng,
                                       stretch, f0_shift, fallback=False)
            except RuntimeError:
                if attempt == 3:
                    raise
    if info["language"] == "it":
        # The Italian front end reads Latin-1 spellings; accents off is safe
        # (stress then comes from its own rules).
        text = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode()
    pre = ("(lex.set.pre_hooks 'msu_ru_pre_hook_function)\n"
           "(lex.set.post_hooks 'msu_ru_post_hook_function)") if pset == "msu_ru" else ""
    try:
        return _run_utterance(voice, f"(Utterance Text {_scheme_string(text)})", stretch,
                              f0_shift, pre=pre)
    except RuntimeError:
        if not fallback:
            raise
        # The corpus picks its lines ahead of synthesis: one the voice cannot
        # read gives way to another, drawn from the clip's own generator.
        return festival_native(voice, None, rng, stretch, f0_shift)


# --- espeak-ng accents --------------------------------------------------------------

# Language voices whose reading of English phonemes stays whole: over four
# phrases ("hey computer" to a nine-word question) their speech lasts 0.6 to
# 1.3 times en-us's reading of the same phonemes and is never near-silent
# (`survey_accents`). Voices failing that (am bg eo et fa fi gn hak haw he hu
# hy ja ka ko lb lv mt my om pl qu sw yue, ...) drop sounds their tables lack
# or stretch them; kl and chr fail outright. Left out as well: voices that
# share another's phoneme table (fr-be, fr-ch, ru-lv, bpy, fa-latn, ...) and
# invented or historical languages.
ESPEAK_ACCENTS = (
    "af an ar as az ba be bn bs ca cmn cs cv cy da de el es es-419 eu fr-fr ga gd gu hi hr ht "
    "id is it kk kn kok ku ky la lt mi mk ml mr ms nb nci ne nl nog or pa pap pt pt-br ro ru "
    "sd si sk sl smj sq sr sv ta te th tk tn tr tt ug uk ur uz vi").split()


def espeak_accented(language_voice, text, rate=160, pitch=50):
    """A language voice of espeak-ng reading the English phonemes of `text`:
    its own phoneme table realises them (the phoneme names are shared, and
    a name its table lacks falls back to the nearest base phoneme)."""
    x = _espeak_x(text)
    clauses = [line.replace("_", "") for line in x.splitlines() if line.strip()]
    phon = "[[" + " ".join(clauses) + "]]"
    data = subprocess.run(["espeak-ng", "-v", language_voice, "-s", str(int(rate)),
                           "-p", str(int(pitch)), "--stdout", phon],
                          capture_output=True, check=True).stdout
    # espeak-ng streams with unknown sizes: the reader takes the data to the end.
    from .augment import sox
    pcm, rate_in = _wav_pcm(data)
    return sox(pcm, ["rate", "-h", str(RATE)], in_rate=rate_in)


# --- sanity checks (not unit tests) ------------------------------------------------

def _speech_seconds(x, frame=160):
    n = len(x) // frame
    e = np.sqrt(np.mean(x[:n * frame].astype(float).reshape(n, frame) ** 2, axis=1))
    return float(np.sum(e > 0.01 * e.max())) * frame / RATE


def survey_accents(phrases=("hey computer", "start the timer", "hello there",
                            "what is the weather like tomorrow morning")):
    """Per espeak-ng language voice: the shortest and longest ratio of its
    speech to en-us's over the phrases, and its peak; ESPEAK_ACCENTS is
    chosen from this."""
    out = subprocess.run(["espeak-ng", "--voices"], capture_output=True, text=True).stdout
    langs = [l.split()[1] for l in out.splitlines()[1:] if l.split()]
    ref = {p: _speech_seconds(espeak_accented("en-us", p)) for p in phrases}
    for lang in langs:
        if lang.startswith("en"):
            continue
        try:
            xs = [espeak_accented(lang, p) for p in phrases]
        except subprocess.CalledProcessError:
            print(f"{lang:10s} fails", flush=True)
            continue
        r = [_speech_seconds(x) / ref[p] for x, p in zip(xs, phrases)]
        peak = max(int(np.abs(x.astype(int)).max()) for x in xs)
        print(f"{lang:10s} {min(r):.2f} {max(r):.2f} {peak}", flush=True)


def _spotted(pcm, phrase, tmp, threshold):
    """Whether PocketSphinx's keyphrase search finds `phrase` in the clip."""
    from .compare import PS_MODEL
    import wave
    path = os.path.join(tmp, "c.wav")
    pad = np.zeros(RATE // 2, np.int16)
    with wave.open(path, "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(RATE)
        w.writeframes(np.concatenate([pad, pcm, pad]).tobytes())
    out = subprocess.run(["pocketsphinx_continuous", "-hmm", os.path.join(PS_MODEL, "en-us"),
                          "-infile", path, "-keyphrase", phrase, "-kws_threshold", threshold,
                          "-logfn", "/dev/null"], capture_output=True, text=True).stdout
    return phrase in out


def check(n=8, phrase="hey computer", examples=None):
    """Per voice: the share of phrase clips PocketSphinx spots (at 1e-20 and
    at a lenient 1e-40), synthesis time per clip once the voice runs, and the
    start-up of a Festival voice."""
    import time
    import wave
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        def measure(label, make, startup=0.0):
            hits, loose, secs, dur = 0, 0, 0.0, 0.0
            for i in range(n):
                t0 = time.time()
                x = make(i)
                secs += time.time() - t0
                dur += len(x) / RATE
                hits += _spotted(x, phrase, tmp, "1e-20")
                loose += _spotted(x, phrase, tmp, "1e-40")
                if examples and i == 0:
                    with wave.open(os.path.join(examples, label.replace(" ", "_") + ".wav"),
                                   "wb") as w:
                        w.setnchannels(1), w.setsampwidth(2), w.setframerate(RATE)
                        w.writeframes(x.tobytes())
            print(f"{label:22s} spotted {hits}/{n} (lenient {loose}/{n})  "
                  f"{1000 * secs / n:5.0f} ms/clip  {dur / n:.2f} s/clip"
                  + (f"  start-up {1000 * startup:.0f} ms" if startup else ""), flush=True)

        def flite(i):
            with tempfile.TemporaryDirectory() as t2:
                out = os.path.join(t2, "o.wav")
                subprocess.run(["flite", "-voice", "rms", "--setf",
                                f"duration_stretch={0.9 + 0.05 * i:.2f}", "-t", phrase, "-o", out],
                               check=True)
                subprocess.run(["sox", "-q", "-D", "-R", out, "-b", "16", out + ".16k.wav",
                                "rate", "16000"],
                               check=True)
                with open(out + ".16k.wav", "rb") as f:
                    d = f.read()
            return np.frombuffer(d[d.find(b"data") + 8:], "<i2")
        measure("flite rms", flite)
        for ref in ("en-us", "en-us+klatt5"):
            measure("espeak " + ref, lambda i, ref=ref: espeak_accented(
                ref, phrase, int(rng.uniform(135, 185)), int(rng.uniform(25, 75))))
        for v in FESTIVAL_VOICES:
            t0 = time.time()
            _festival(v["voice"]).command("")
            measure(v["voice"], lambda i, v=v: festival_english(
                v["voice"], phrase, float(rng.uniform(0.85, 1.2)), float(rng.uniform(-3, 3))),
                startup=time.time() - t0)
        for lang in ESPEAK_ACCENTS:
            measure("espeak " + lang, lambda i, lang=lang: espeak_accented(
                lang, phrase, int(rng.uniform(135, 185)), int(rng.uniform(25, 75))))
    close_all()


if __name__ == "__main__":
    import sys
    if sys.argv[1:2] == ["accents"]:
        survey_accents()
    else:
        check(examples=sys.argv[1] if len(sys.argv) > 1 else None)
