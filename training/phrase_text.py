"""Text side of a hotword: its sub-units, confusable phrases and negative text.

A phrase is cut into sub-units by syllables (spelling-based counting is good
enough here: the unit boundaries only steer the labels, and the phrase
scorer searches the best time-ordered chain anyway). Clips are labelled by
spreading a clip's speech over its words in proportion to their syllables.
"""
import ast
import glob
import os
import re

VOWELS = "aeiouy"


def words_of(text):
    return re.findall(r"[a-z']+", text.lower())


def syllables(word):
    """Vowel groups, less a silent final e; at least one."""
    w = word.lower().strip("'")
    groups = len(re.findall(r"[aeiouy]+", w))
    if w.endswith("e") and not w.endswith(("le", "ee", "ye")) and groups > 1:
        groups -= 1
    return max(1, groups)


def unit_count(phrase, most=4):
    """Sub-units the keyword network learns: one per syllable, at most `most`,
    at least two so that a chain always has an order to check."""
    return max(2, min(most, sum(syllables(w) for w in words_of(phrase))))


def word_spans(text):
    """(word, first syllable, end syllable) along the text's syllable line."""
    spans, at = [], 0
    for w in words_of(text):
        n = syllables(w)
        spans.append((w, at, at + n))
        at += n
    return spans


def unit_segments(text, phrase, start, end, units=None, labels=None):
    """Labelled time segments (t0, t1, unit) of a clip whose speech runs from
    `start` to `end` seconds. Units are 1-based; words of the text that are
    words of the phrase carry the phrase units of their syllables, every other
    word is filler (left out). For the phrase itself this cuts the speech into
    the units in order. `labels`, when given, names the unit of every syllable
    of the text instead (0: filler)."""
    units = units or unit_count(phrase)
    if labels is not None:
        spans = word_spans(text)
        total = spans[-1][2] if spans else 1
        if len(labels) != total:
            raise ValueError(f"'{text}': {len(labels)} labels for {total} syllables")
        per = (end - start) / total
        return [(start + i * per, start + (i + 1) * per, u) for i, u in enumerate(labels) if u]
    phrase_spans = {w: (a, b) for w, a, b in word_spans(phrase)}
    total_phrase = sum(syllables(w) for w in words_of(phrase))
    spans = word_spans(text)
    total = spans[-1][2] if spans else 1
    seconds_per_syllable = (end - start) / total
    segments = []
    for w, a, b in spans:
        if w not in phrase_spans:
            continue
        pa, pb = phrase_spans[w]
        # Map the word's syllables onto the phrase's unit line.
        for u in range(units):
            ua = u * total_phrase / units
            ub = (u + 1) * total_phrase / units
            lo, hi = max(ua, pa), min(ub, pb)
            if hi <= lo:
                continue
            t0 = start + (a + (lo - pa)) * seconds_per_syllable
            t1 = start + (a + (hi - pa)) * seconds_per_syllable
            segments.append((t0, t1, u + 1))
    return segments


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def near_words(word, vocabulary, limit=4):
    """Vocabulary words that look like `word`: a small edit distance with the
    same first letter or the same ending, closest first."""
    found = []
    for v in vocabulary:
        if v == word or abs(len(v) - len(word)) > 2:
            continue
        d = edit_distance(v, word)
        if d <= max(1, len(word) // 3) and (v[0] == word[0] or v[-2:] == word[-2:]):
            found.append((d, v))
    found.sort()
    return [v for _, v in found[:limit]]


def confusables(phrase, vocabulary, extra=()):
    """Phrases that share sounds or words with the hotword but must not fire:
    its words alone, in reverse order, behind an article, each word swapped
    for a near neighbour, plus any extra texts given for the phrase."""
    ws = words_of(phrase)
    out = []
    for w in ws:
        out += [w, "a " + w, "the " + w]
    if len(ws) > 1:
        out.append(" ".join(reversed(ws)))
        out.append(" ".join(ws[:-1]))
        out.append(" ".join(ws[1:]))
    for i, w in enumerate(ws):
        for v in near_words(w, vocabulary):
            out.append(" ".join(ws[:i] + [v] + ws[i + 1:]))
    out += list(extra)
    seen, result = set(), []
    for t in out:
        t = " ".join(words_of(t))
        if t and t != " ".join(ws) and t not in seen:
            seen.add(t)
            result.append(t)
    return result


def strict_confusables(phrase):
    """The confusables that must never fire, whatever share of sound-alikes
    calibration lets through: the phrase's words alone, in reverse order, and
    the phrase without its last or its first word. None of them says the
    whole phrase, so firing on one is a plain fault, not a near miss."""
    ws = words_of(phrase)
    out = set(ws)
    if len(ws) > 1:
        out |= {" ".join(reversed(ws)), " ".join(ws[:-1]), " ".join(ws[1:])}
    out.discard(" ".join(ws))
    return out


def confusable_labels(phrase):
    """Hand-listed confusables for a phrase: training/confusables/<slug>.txt,
    one per line (sound-alikes that spelling cannot find, e.g. word splits),
    each optionally followed by "=" and the phrase unit that every syllable
    sounds like (0: none). Returns {text: labels or None}."""
    slug = "_".join(words_of(phrase))
    path = os.path.join(os.path.dirname(__file__), "confusables", slug + ".txt")
    if not os.path.exists(path):
        return {}
    out = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            text, _, labels = line.partition("=")
            out[" ".join(words_of(text))] = [int(v) for v in labels.split()] if labels.strip() else None
    return out


def extra_confusables(phrase):
    """The texts of the hand-listed confusables."""
    return list(confusable_labels(phrase))


def english_text():
    """Sentences of plain English from the docstrings of Python's standard
    library (present wherever the pipeline runs, and the same for one Python
    version), as lists of words."""
    sentences = []
    for path in sorted(glob.glob("/usr/lib/python3*/*.py")):
        try:
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read())
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Module, ast.FunctionDef, ast.ClassDef)):
                continue
            doc = ast.get_docstring(node)
            if not doc:
                continue
            for s in re.split(r"[.!?;:]\s+|\n\s*\n", doc):
                if re.search(r"[_=(){}\[\]<>/\\*#@`|0-9]", s):
                    continue
                ws = words_of(s)
                if 4 <= len(ws) <= 14 and all(len(w) < 14 for w in ws):
                    sentences.append(ws)
    return sentences


def negative_text(phrase, sentences):
    """Sentences without any word of the phrase (nor a word containing one of
    them), so that negatives never say the hotword's own words."""
    pws = [w for w in words_of(phrase) if len(w) > 2]
    keep = []
    for ws in sentences:
        if any(p in w for w in ws for p in pws):
            continue
        keep.append(" ".join(ws))
    return keep
