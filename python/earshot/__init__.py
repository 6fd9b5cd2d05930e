"""Earshot wake-word engine: hears a trigger phrase in 16-bit audio.

    >>> import earshot, numpy as np
    >>> model = earshot.Model("models/hey_computer.model")
    >>> detector = model.detector()
    >>> for d in detector.process(np.zeros(16000, dtype=np.int16)):
    ...     print(d.phrase, d.score, d.start, d.end)

Audio is mono, at the model's sample rate (16 kHz unless asked otherwise),
as int16 or float32 (full scale 1.0) NumPy arrays, or bytes of little-endian
16-bit samples, in blocks of any length. A detector hears one stream; the
GIL is released while it listens, so detectors in threads run in parallel.
"""
from __future__ import annotations

import os
import wave
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence, Union

import numpy as np

from . import _earshot
from ._earshot import ModelError

__all__ = ["Model", "Detector", "Detection", "SpeakerModel", "ModelError", "enroll", "scan",
           "__version__"]
__version__: str = _earshot.version

Samples = Union[np.ndarray, bytes, bytearray, memoryview]
PathOrBytes = Union[str, "os.PathLike[str]", bytes, bytearray]


@dataclass(frozen=True)
class Detection:
    """One saying of the phrase.

    `start` and `end` are seconds since the detector's stream began,
    `score` is 0..1, `phrase` indexes the model's phrases, and `speaker` is
    the matched speaker slot (None when no enrolled speaker matched, or no
    speaker was enrolled) with its cosine `similarity` (None when no
    comparison ran)."""

    phrase: int
    score: float
    start: float
    end: float
    speaker: Optional[int] = None
    similarity: Optional[float] = None

    @classmethod
    def _of(cls, firing: _earshot.Firing) -> "Detection":
        similarity = firing.similarity
        return cls(phrase=firing.phrase, score=firing.score_q15 / 32768.0,
                   start=firing.start_ms / 1000.0, end=firing.end_ms / 1000.0,
                   speaker=firing.speaker_slot if firing.speaker_slot >= 0 else None,
                   similarity=None if similarity != similarity else float(similarity))


def _as_samples(samples: Samples) -> Samples:
    """The samples as the extension takes them; ValueError for what no
    detector hears."""
    if isinstance(samples, (bytes, bytearray, memoryview)):
        return samples
    if not isinstance(samples, np.ndarray):
        raise ValueError(f"samples must be a NumPy array or bytes, not {type(samples).__name__}")
    if samples.ndim != 1:
        raise ValueError(f"samples must be a one-dimensional (mono) array, not shape {samples.shape}")
    native = samples.dtype.newbyteorder("=")
    if native not in (np.int16, np.float32):
        raise ValueError(f"samples must be int16 or float32, not {samples.dtype}")
    if not samples.dtype.isnative:
        samples = samples.astype(native)
    return np.ascontiguousarray(samples)  # no copy when it already is


class SpeakerModel:
    """An enrolled voice: the library's speaker-model bytes.

    Made by `enroll`, saved with `save` and read back with `SpeakerModel.load`;
    give it to `Model.detector(speakers=[...])` to hear who spoke."""

    def __init__(self, data: bytes, utterances: Optional[int] = None) -> None:
        self.data = bytes(data)
        if utterances is None and len(self.data) >= 20:
            utterances = int.from_bytes(self.data[16:20], "little")
        self.utterances: int = utterances or 0

    @property
    def ready(self) -> bool:
        """True once enough utterances (5) are folded in for reliable matching."""
        return self.utterances > 4

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        with open(path, "wb") as f:
            f.write(self.data)

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "SpeakerModel":
        with open(path, "rb") as f:
            return cls(f.read())

    def __repr__(self) -> str:
        return f"SpeakerModel({len(self.data)} bytes, {self.utterances} utterances)"


class Model:
    """A wake-word model, opened for audio at `sample_rate` Hz.

    `path_or_bytes` is a model file's path or its bytes. Raises ModelError
    (with the library's reason) when the model is refused."""

    def __init__(self, path_or_bytes: PathOrBytes, sample_rate: int = 16000) -> None:
        if isinstance(path_or_bytes, (bytes, bytearray)):
            data = bytes(path_or_bytes)
            self.name = "model"
        else:
            with open(path_or_bytes, "rb") as f:
                data = f.read()
            base = os.path.basename(os.fspath(path_or_bytes))
            self.name = os.path.splitext(base)[0] or base
        self._model = _earshot.Model(data, int(sample_rate))

    @property
    def sample_rate(self) -> int:
        """The rate the model was opened at: audio must come at this rate."""
        return self._model.sample_rate

    @property
    def phrase_count(self) -> int:
        """Number of phrases the model scores (Detection.phrase indexes them)."""
        return self._model.phrase_count

    @property
    def phrases(self) -> List[str]:
        """Names of the phrases: the file name's words for a one-phrase model."""
        if self.phrase_count == 1:
            return [self.name.replace("_", " ").replace("-", " ")]
        return [f"{self.name} {k}" for k in range(self.phrase_count)]

    @property
    def has_speaker_network(self) -> bool:
        """True when detectors of this model can enroll and match speakers."""
        return self._model.speaker_model_size > 0

    @property
    def memory(self) -> int:
        """Bytes one detector (without speaker slots) of this model holds."""
        return self._model.detector_memory

    def detector(self, speaker_slots: int = 0,
                 speakers: Sequence[SpeakerModel] = ()) -> "Detector":
        """A detector hearing one stream; `speakers` fill its first slots
        (there are at least as many slots as speakers)."""
        return Detector(self, max(int(speaker_slots), len(speakers)), speakers)

    def __repr__(self) -> str:
        return f"Model({self.name!r}, sample_rate={self.sample_rate})"


class Detector:
    """Hears one stream of audio and reports each saying of the phrase once,
    as soon as it is heard."""

    def __init__(self, model: Model, speaker_slots: int = 0,
                 speakers: Sequence[SpeakerModel] = ()) -> None:
        if speaker_slots < 0:
            raise ValueError("speaker_slots must not be negative")
        self.model = model
        self._detector = _earshot.Detector(model._model, speaker_slots)
        self._utterance_end = -1  # ms: firings up to here are the one already reported
        for slot, speaker in enumerate(speakers):
            self.set_speaker(slot, speaker)

    def process(self, samples: Samples) -> List[Detection]:
        """Feeds the next block of the stream; returns the detections in it.

        A saying is reported at its first firing; the firings that follow
        while it is still being scored are the same saying and stay quiet."""
        firings = self._detector.process(_as_samples(samples))
        return self._report(firings)

    def flush(self) -> List[Detection]:
        """At the end of a stream: scores the audio the detector still holds."""
        return self._report(self._detector.flush())

    def reset(self) -> None:
        """Starts a new stream (times from 0); enrolled speakers stay."""
        self._detector.reset()
        self._utterance_end = -1

    def set_speaker(self, slot: int, speaker: SpeakerModel) -> None:
        """Loads an enrolled voice into a slot. ValueError when the slot does
        not exist or the voice was made for another model."""
        status = self._detector.set_speaker(slot, speaker.data)
        if status == 1:
            raise ValueError(f"no speaker slot {slot} (the detector has {self.speaker_slots})")
        if status == 5:
            raise ValueError("the model has no speaker network")
        if status != 0:
            raise ValueError("speaker model rejected: it was not made for this model")

    @property
    def speaker_slots(self) -> int:
        return self._detector.slots

    @property
    def memory(self) -> int:
        """Bytes this detector holds."""
        return self._detector.memory

    def _report(self, firings: Iterable[_earshot.Firing]) -> List[Detection]:
        detections = []
        for f in firings:
            if f.start_ms <= self._utterance_end:
                self._utterance_end = max(self._utterance_end, f.end_ms)
                continue
            self._utterance_end = f.end_ms
            detections.append(Detection._of(f))
        return detections


def enroll(model: Model, utterances: Iterable[Samples]) -> SpeakerModel:
    """Learns a voice from recordings of the phrase, one saying each (audio
    at the model's rate). Recordings without a detection are left out;
    ValueError when none has one. Five or more make a `ready` model."""
    if not model.has_speaker_network:
        raise ValueError("the model has no speaker network")
    voice: Optional[bytes] = None
    count = 0
    for samples in utterances:
        detector = model.detector(speaker_slots=1)
        if voice is not None:
            detector._detector.set_speaker(0, voice)
        raw = detector._detector
        if not raw.process(_as_samples(samples), True) and not raw.flush():
            continue
        raw.adapt_speaker(0)
        voice = raw.speaker(0)
        count += 1
    if voice is None:
        raise ValueError("no utterance was detected: nothing to enroll")
    return SpeakerModel(voice, count)


def _read_wav(path: Union[str, "os.PathLike[str]"]) -> "tuple[int, np.ndarray]":
    with wave.open(os.fspath(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: only 16-bit PCM WAV files are read "
                             f"(this one has {8 * w.getsampwidth()}-bit samples)")
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        channels = w.getnchannels()
        rate = w.getframerate()
    if channels > 1:
        # Mixed as the library mixes: sum / channels, truncated toward zero.
        frames = frames.reshape(-1, channels).astype(np.int32)
        frames = np.trunc(frames.sum(axis=1) / channels).astype(np.int16)
    return rate, frames.astype(np.int16)


def scan(path: Union[str, "os.PathLike[str]"], model: Union[Model, PathOrBytes],
         speakers: Sequence[SpeakerModel] = (), block: float = 0.1) -> List[Detection]:
    """The detections in a 16-bit WAV file, streamed through a fresh detector
    in blocks of `block` seconds, as `earshot scan` reports them: each
    saying once, spanning all of its firings, with its best score (and the
    speaker figures of its last firing). The model is opened at the file's
    rate when it is given as a path or bytes."""
    rate, samples = _read_wav(path)
    if not isinstance(model, Model):
        model = Model(model, rate)
    elif model.sample_rate != rate:
        raise ValueError(f"{path} is at {rate} Hz, the model was opened at {model.sample_rate} Hz")
    raw = model.detector(len(speakers), speakers)._detector
    step = max(1, int(rate * block))
    firings = []
    for i in range(0, len(samples), step):
        firings += raw.process(samples[i:i + step])
    firings += raw.flush()
    merged: List[Detection] = []
    for f in firings:
        d = Detection._of(f)
        if merged and d.start <= merged[-1].end:
            last = merged[-1]
            better = d.score > last.score
            merged[-1] = Detection(phrase=d.phrase if better else last.phrase,
                                   score=max(d.score, last.score),
                                   start=min(last.start, d.start), end=max(last.end, d.end),
                                   speaker=d.speaker, similarity=d.similarity)
        else:
            merged.append(d)
    return merged
