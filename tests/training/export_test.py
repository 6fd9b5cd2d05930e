"""The integer export: Earshot's network evaluation must give exactly the
logits and embeddings of the training side's simulation, and the simulation
must agree with the float network it was exported from."""
import os
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))

import model as mdl  # noqa: E402
import pipeline  # noqa: E402

EARSHOT = os.environ.get("EARSHOT", os.path.join(HERE, "..", "..", "build", "tools", "earshot"))


def chirp_audio(path, seconds=3.0, seed=0):
    """A rising tone with bursts and noise: features that move in every channel."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * 16000)) / 16000
    x = 0.3 * np.sin(2 * np.pi * (200 + 1200 * t) * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))
    x += 0.02 * rng.standard_normal(len(t))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.clip(x * 32767, -32768, 32767).astype("<i2").tobytes())


class ExportTest(unittest.TestCase):
    def setUp(self):
        torch.manual_seed(3)
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.audio = os.path.join(self.dir, "chirp.wav")
        chirp_audio(self.audio)
        # Frames of the real front end, to quantise against.
        probe = os.path.join(self.dir, "probe.model")
        pipeline.build_model(EARSHOT, mdl.probe_model_json(), os.path.join(self.dir, "p.json"), probe)
        subprocess.run([EARSHOT, "features", "--model", probe, "-o", self.dir, self.audio], check=True)
        self.frames = np.load(os.path.join(self.dir, "chirp.npy"))

    def tearDown(self):
        self.tmp.cleanup()

    def windows(self, skip):
        T = mdl.window_frames()
        n = (self.frames.shape[0] - T) // skip + 1
        return self.frames[np.arange(n)[:, None] * skip + np.arange(T)[None, :]].reshape(n, -1)

    def net(self, hidden, outputs):
        f = torch.from_numpy(self.frames.astype(np.float32))
        net = mdl.Mlp(mdl.window_frames() * mdl.channels(), hidden, outputs, f.mean(0), f.std(0).clamp(min=1))
        with torch.no_grad():
            for p in net.parameters():
                p.mul_(3.0)  # livelier activations than the default initialisation
        mdl.quantise(net, torch.from_numpy(self.windows(1).astype(np.float32)))
        return net

    def test_detector_logits_equal_simulation(self):
        kw = self.net([24, 16], 5)
        spk = self.net([16, 8], 3)
        kw_layers = mdl.integer_layers(kw, kw.quant)
        spk_layers = mdl.integer_layers(spk, spk.quant)
        keyword = {"entries": [{"entry_weight": 0.5, "indices": [1, 2, 3, 4]}],
                   "steps": [{"step_duration": 3, "step_weight": 0.0}] * 5, "window_frames": 60}
        path = os.path.join(self.dir, "m.model")
        pipeline.build_model(EARSHOT, pipeline.model_json(kw_layers, spk_layers, keyword, 0.5, 0),
                             os.path.join(self.dir, "m.json"), path)
        out = os.path.join(self.dir, "check")
        subprocess.run([EARSHOT, "features", "--model", path, "--logits", "-o", out, self.audio],
                       check=True)
        w = self.windows(mdl.FRONT_END["frame_skip"])
        logits, _ = mdl.simulate(kw_layers, w)
        _, embedding = mdl.simulate(spk_layers, w)
        detector_logits = np.load(os.path.join(out, "chirp.logits.npy"))
        detector_embedding = np.load(os.path.join(out, "chirp.embedding.npy"))
        self.assertEqual(detector_logits.shape, logits.shape)
        # Not a trivial agreement: the logits vary and hidden units are active.
        self.assertGreater(len(np.unique(logits[:, 1])), 10)
        self.assertGreater(np.count_nonzero(embedding), embedding.size // 10)
        np.testing.assert_array_equal(detector_logits, logits)
        np.testing.assert_array_equal(detector_embedding, embedding)

    def test_simulation_follows_float_network(self):
        kw = self.net([24, 16], 5)
        layers = mdl.integer_layers(kw, kw.quant)
        w = self.windows(1)
        logits, _ = mdl.simulate(layers, w)
        kw.quant = None
        with torch.no_grad():
            ref = kw(torch.from_numpy(w.astype(np.float32))).double().numpy()
        scaled = logits / layers[-1][2]  # the softmax's view of the logits
        spread = ref.std()
        self.assertGreater(spread, 0.5)
        # Rounding of weights and activations costs a few percent, not more.
        self.assertLess(np.abs(scaled - ref).mean(), 0.05 * spread)
        self.assertGreater(np.corrcoef(scaled.flatten(), ref.flatten())[0, 1], 0.995)

    def test_softmax_q15_worked_numbers(self):
        # Two equal logits far above a third: 16384 each.
        p = mdl.softmax_q15(np.array([[4000, 4000, -100000]]), 100)
        np.testing.assert_array_equal(p, [[16384, 16384, 0]])
        # exp(0)/(exp(0) + exp(-1)) = 0.7310585... -> 23955 after truncation.
        p = mdl.softmax_q15(np.array([[300, 200]]), 100)
        self.assertEqual(int(p[0, 0]), 23955)


if __name__ == "__main__":
    unittest.main()
