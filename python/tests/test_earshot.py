"""The installed earshot package against the `earshot` tool, on the shipped
model and recordings. The tool is $EARSHOT, or build/tools/earshot."""
import json
import os
import subprocess
import threading
import wave

import numpy as np
import pytest

import earshot

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODEL = os.path.join(ROOT, "models", "hey_computer.model")
RECORDINGS = [os.path.join(ROOT, "models", f"hey-computer-{n}.wav")
              for n in ("demo", "enroll", "voices")]
TOOL = os.environ.get("EARSHOT", os.path.join(ROOT, "build", "tools", "earshot"))


def tool(*args):
    run = subprocess.run([TOOL, *args], capture_output=True, text=True, check=True)
    return run.stdout


def tool_scan(path):
    return [json.loads(line) for line in tool("scan", "--json", "--model", MODEL, path).splitlines()]


def samples_of(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(samples.astype("<i2").tobytes())


@pytest.fixture(scope="module")
def model():
    return earshot.Model(MODEL)


def test_model_and_the_demo_recording(model):
    assert model.phrases == ["hey computer"]
    assert model.sample_rate == 16000 and model.has_speaker_network
    assert 10_000 < model.memory < 100_000
    (found,) = earshot.scan(RECORDINGS[0], model)
    assert found.phrase == 0 and found.score > 0.9
    assert 1.0 < found.start < found.end < 2.2


@pytest.mark.parametrize("path", RECORDINGS)
def test_scan_reports_what_the_tool_reports(path, model):
    ours = [(d.phrase, d.score, round(d.start * 1000), round(d.end * 1000))
            for d in earshot.scan(path, model)]
    theirs = [(t["phrase"], t["score"], t["start_ms"], t["end_ms"]) for t in tool_scan(path)]
    assert ours == theirs and ours


@pytest.mark.parametrize("path", RECORDINGS)
def test_bytes_and_arrays_give_the_same_detections(path, model):
    pcm = samples_of(path)
    forms = {
        "bytes": lambda block: block.tobytes(),
        "int16": lambda block: block,
        "float32": lambda block: block.astype(np.float32) / 32768.0,
        "strided int16": lambda block: np.repeat(block, 2)[::2],
    }
    results = {}
    for name, convert in forms.items():
        detector = model.detector()
        found = []
        # Blocks of awkward lengths, down to single samples.
        bounds = [0, 1, 2, 333, 4800, 4801, 20000, len(pcm)]
        for a, b in zip(bounds, bounds[1:]):
            found += detector.process(convert(pcm[a:b]))
        found += detector.flush()
        results[name] = found
    assert all(r == results["int16"] for r in results.values()), results
    # One report per saying, at its first firing: inside the tool's span.
    theirs = tool_scan(path)
    assert len(results["int16"]) == len(theirs)
    for d, t in zip(results["int16"], theirs):
        assert round(d.start * 1000) == t["start_ms"]
        assert t["start_ms"] < round(d.end * 1000) <= t["end_ms"]


def test_enrollment_round_trip(model, tmp_path):
    pcm = samples_of(RECORDINGS[1])
    cuts = [(t["start_ms"] - 500) * 16 for t in tool_scan(RECORDINGS[1])] + [len(pcm)]
    utterances = [pcm[max(a, 0):b] for a, b in zip(cuts, cuts[1:])]
    assert len(utterances) == 3
    speaker = earshot.enroll(model, utterances)
    assert speaker.utterances == 3 and not speaker.ready

    # The same bytes as `earshot enroll` makes from the same utterances.
    files = []
    for k, u in enumerate(utterances):
        files.append(str(tmp_path / f"u{k}.wav"))
        write_wav(files[-1], u)
    tool("enroll", "--model", MODEL, "-o", str(tmp_path / "tool.speaker"), *files)
    assert (tmp_path / "tool.speaker").read_bytes() == speaker.data

    speaker.save(tmp_path / "me.speaker")
    loaded = earshot.SpeakerModel.load(tmp_path / "me.speaker")
    assert loaded.data == speaker.data and loaded.utterances == 3
    # The enrolled voice is matched in slot 0 when it says the phrase again.
    detector = model.detector(speakers=[loaded])
    found = detector.process(pcm)
    assert len(found) == 3
    assert all(d.similarity is not None for d in found)
    assert [d.speaker for d in found].count(0) >= 1
    # reset() starts a new stream: the same detections again, voice kept.
    detector.reset()
    assert detector.process(pcm) == found

    with pytest.raises(ValueError, match="no utterance"):
        earshot.enroll(model, [np.zeros(16000, dtype=np.int16)])


def test_bad_input_raises_clear_errors(model):
    blob = open(MODEL, "rb").read()
    with pytest.raises(earshot.ModelError, match="magic 0x7261"):
        earshot.Model(b"garbage")
    with pytest.raises(earshot.ModelError, match="byte"):
        earshot.Model(blob[: len(blob) // 2])
    with pytest.raises(earshot.ModelError):
        earshot.Model(MODEL, sample_rate=0)
    with pytest.raises(OSError):
        earshot.Model(os.path.join(ROOT, "no such.model"))

    detector = model.detector(speaker_slots=1)
    for bad, why in [(np.zeros(10, dtype=np.int32), "int16 or float32"),
                     (np.zeros((10, 2), dtype=np.int16), "one-dimensional"),
                     (b"\0\0\0", "even length"),
                     ([0, 0], "NumPy array or bytes")]:
        with pytest.raises(ValueError, match=why):
            detector.process(bad)
    with pytest.raises(ValueError, match="not made for this model"):
        detector.set_speaker(0, earshot.SpeakerModel(b"\7\0\0"))
    with pytest.raises(ValueError, match="no speaker slot 3"):
        detector.set_speaker(3, earshot.SpeakerModel(b""))
    # Big-endian samples are heard as the same audio.
    pcm = samples_of(RECORDINGS[0])
    assert model.detector().process(pcm.astype(">i2")) == model.detector().process(pcm)


def test_detectors_in_threads_hear_what_one_hears(model):
    pcm = np.concatenate([samples_of(p) for p in RECORDINGS] * 4)

    def listen():
        d = model.detector()
        return [x for i in range(0, len(pcm), 1600) for x in d.process(pcm[i:i + 1600])]

    alone = listen()
    assert len(alone) == 24
    results = [None] * 8

    def work(k):
        results[k] = listen()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [alone] * 8

