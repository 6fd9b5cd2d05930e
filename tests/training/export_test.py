"""The integer export: its scales, divisors and roundings on worked numbers,
the quantisation-aware forward pass, and Earshot's network evaluation giving
exactly the simulation's logits and embeddings (python3 -m tests.training.export_test)."""
import copy
import os
import subprocess
import tempfile
import unittest

import numpy as np
import torch

from training import corpus, earshot_cli, front_end as fe, int8_export as ie, networks, phrase_chain

EARSHOT = os.environ.get("EARSHOT", "build/tools/earshot")


def chirp_audio(path, seconds=3.0, seed=0):
    """A rising tone with bursts and noise: features that move in every channel."""
    t = np.arange(int(seconds * 16000)) / 16000
    x = 0.3 * np.sin(2 * np.pi * (200 + 1200 * t) * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))
    x += 0.02 * np.random.default_rng(seed).standard_normal(len(t))
    corpus.write_wav(path, np.clip(x * 32767, -32768, 32767).astype(np.int16))


class WorkedExportTest(unittest.TestCase):
    """A 2 -> 2 -> 2 network over a one-frame, two-channel window, small
    enough to follow by hand. Every quantity is chosen so that rounding to
    nearest, flooring and truncating give different integers."""

    def setUp(self):
        small = copy.deepcopy(fe.DEFAULT)
        small.update(left_context=0, right_context=0)
        small["mel"]["channel_count"] = 2
        fe.use(small)
        self.addCleanup(fe.use, fe.DEFAULT)
        self.net = networks.Mlp(2, [2], 2, [10.0, 20.0], [2.0, 4.0])
        with torch.no_grad():
            self.net.hidden[0].weight[:] = torch.tensor([[1.0, -2.0], [0.62, 0.31]])
            self.net.hidden[0].bias[:] = torch.tensor([0.302, -0.099])
            self.net.out.weight[:] = torch.tensor([[0.8, -0.3], [-0.45, 0.65]])
            self.net.out.bias[:] = torch.tensor([0.2, -0.1])
        # The window [30, 4] twice, so the top activation is its own quantile.
        self.sample = torch.tensor([[30.0, 4.0], [30.0, 4.0], [12.0, 28.0], [0.0, 0.0]])

    def test_scales_divisors_and_integer_layers(self):
        # Folding (x - mean) / std into layer 0: W' = W / std = [[0.5, -0.5],
        # [0.31, 0.0775]], b' = b - W'.mean = [5.302, -4.749].
        (w0, b0), _ = networks.float_layers(self.net)
        np.testing.assert_allclose(w0.numpy(), [[0.5, -0.5], [0.31, 0.0775]], rtol=1e-6)
        np.testing.assert_allclose(b0.numpy(), [5.302, -4.749], rtol=1e-6)
        q = networks.quantise(self.net, self.sample)
        # Largest weight -> 127: one step is 0.5 / 127, and so is an accumulator
        # step (raw features are integers). The top activation 18.302 is 36.6
        # accumulator steps of 127: d = 37 (not 36), and an int8 output step is
        # 37 accumulator steps. Last layer: step 0.8 / 127, an accumulator step
        # step * out = 1 / 1089.8: d = 1090.
        np.testing.assert_allclose([q[0]["step"], q[0]["unit"], q[0]["out"], q[1]["step"]],
                                   [0.5 / 127, 0.5 / 127, 37 * 0.5 / 127, 0.8 / 127], rtol=1e-6)
        self.assertEqual((q[0]["d"], q[1]["d"]), (37, 1090))
        (wq0, bq0, d0, last0), (wq1, bq1, d1, last1) = ie.integer_layers(self.net, q)
        # W' / step = [[127, -127], [78.74, 19.685]].
        np.testing.assert_array_equal(wq0, [[127, -127], [79, 20]])
        # b' / unit = [1346.7, -1206.25], rounded, plus d // 2 = 18 so that
        # the run time's truncating division rounds to nearest.
        np.testing.assert_array_equal(bq0, [1347 + 18, -1206 + 18])
        self.assertEqual((d0, last0), (37, False))
        # [[0.8, -0.3], [-0.45, 0.65]] / step = [[127, -47.6], [-71.4, 103.2]];
        # biases / unit = [217.96, -108.98], no offset on the last layer.
        np.testing.assert_array_equal(wq1, [[127, -48], [-71, 103]])
        np.testing.assert_array_equal(bq1, [218, -109])
        self.assertEqual((d1, last1), (1090, True))

        # The simulation: acc = 1365 + 127 * 30 - 127 * 4 = 4667 -> 4667 // 37
        # = 126; -1188 + 79 * 30 + 20 * 4 = 1262 -> 34. For [12, 28] the first
        # unit is negative -> 0; the second 948 + 560 - 1188 = 320 -> 8.
        layers = ie.integer_layers(self.net, q)
        logits, hidden = ie.simulate(layers, np.array([[30, 4], [12, 28]]))
        np.testing.assert_array_equal(hidden, [[126, 34], [0, 8]])
        np.testing.assert_array_equal(logits, [[218 + 127 * 126 - 48 * 34, -109 - 71 * 126 + 103 * 34],
                                               [218 - 48 * 8, -109 + 103 * 8]])
        # The fake-quantised forward pass computes the same in real units:
        # rounded weights and activations, biases left in floating point.
        with torch.no_grad():
            fake = self.net(torch.tensor([[30.0, 4.0], [12.0, 28.0]])).double().numpy()
        real = hidden * q[0]["out"] @ (wq1 * q[1]["step"]).T + [0.2, -0.1]
        np.testing.assert_allclose(fake, real, atol=1e-4)

    def test_softmax_q15_truncates(self):
        # Two equal logits far above a third: 16384 each.
        np.testing.assert_array_equal(ie.softmax_q15(np.array([[4000, 4000, -100000]]), 100),
                                      [[16384, 16384, 0]])
        # 1 / (1 + exp(-0.5)) = 0.622459 -> 20396.75 and 12371.25 of 32768.
        np.testing.assert_array_equal(ie.softmax_q15(np.array([[300, 250]]), 100), [[20396, 12371]])


class DetectorAgreementTest(unittest.TestCase):
    def setUp(self):
        torch.manual_seed(3)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.audio = os.path.join(self.dir, "chirp.wav")
        chirp_audio(self.audio)
        # Frames of the real front end, to quantise against.
        probe = os.path.join(self.dir, "probe.model")
        earshot_cli.build_model(EARSHOT, ie.probe_model_json(), os.path.join(self.dir, "p.json"), probe)
        subprocess.run([EARSHOT, "features", "--model", probe, "-o", self.dir, self.audio], check=True)
        self.frames = np.load(os.path.join(self.dir, "chirp.npy"))

    def net(self, hidden, outputs, proj=None):
        f = torch.from_numpy(self.frames.astype(np.float32))
        net = networks.Mlp(fe.window_inputs(), hidden, outputs, f.mean(0), f.std(0).clamp(min=1), proj)
        with torch.no_grad():
            for p in net.parameters():
                p.mul_(3.0)  # livelier activations than the default initialisation
        networks.quantise(net, torch.from_numpy(fe.detector_windows(self.frames, 1).astype(np.float32)))
        return net

    def test_detector_logits_equal_simulation(self):
        # Widths that are not multiples of 8 exercise the rows' padding. The
        # keyword network sees each frame smoothed to 10 cepstral components:
        # that projection must vanish into the exported first layer.
        kw = self.net([20, 12], 5, networks.lifter_matrix(fe.channels(), 10))
        spk = self.net([14, 6], 3)
        windows = torch.from_numpy(fe.detector_windows(self.frames).astype(np.float32))
        quant, kw.quant = kw.quant, None
        h = windows.double()
        for w, b in networks.float_layers(kw)[:-1]:
            h = torch.relu(h @ w.T + b)
        w, b = networks.float_layers(kw)[-1]
        np.testing.assert_allclose((h @ w.T + b).numpy(), kw(windows).detach().double().numpy(),
                                   rtol=1e-4, atol=1e-3)
        kw.quant = quant
        kw_layers = ie.integer_layers(kw, kw.quant)
        spk_layers = ie.embedding_layers(ie.integer_layers(spk, spk.quant))
        network = {"front_end": fe.FRONT_END, "outputs": 5, "network": ie.network_json(kw_layers),
                   "speaker_network": ie.network_json(spk_layers)}
        keyword = phrase_chain.keyword_json([1, 2, 3, 4], 5, {
            "threshold": 0.5, "duration_frames": 3, "floor": 0.0, "window_frames": 60})
        path = os.path.join(self.dir, "m.model")
        earshot_cli.build_model(EARSHOT, phrase_chain.model_json(network, keyword, 0.5, 0),
                                os.path.join(self.dir, "m.json"), path)
        # The model file's network is the exported one, exactly.
        for a, b in zip(ie.layers_from_json(network["network"]) + ie.layers_from_json(
                network["speaker_network"]), kw_layers + spk_layers):
            self.assertTrue(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]) and a[2:] == b[2:])
        out = os.path.join(self.dir, "check")
        self.assertIsNone(earshot_cli.check_export(EARSHOT, path, kw_layers, spk_layers, [self.audio], out))
        logits, _ = ie.simulate(kw_layers, fe.detector_windows(self.frames))
        _, embedding = ie.simulate(spk_layers, fe.detector_windows(self.frames))
        # Not a trivial agreement: the logits vary and hidden units are active.
        self.assertGreater(len(np.unique(logits[:, 1])), 10)
        self.assertGreater(np.count_nonzero(embedding), embedding.size // 10)
        # The comparison sees a change of one logit step.
        kw_layers[-1][1][0] += 1
        self.assertIsNotNone(earshot_cli.check_export(EARSHOT, path, kw_layers, spk_layers,
                                                      [self.audio], out))


if __name__ == "__main__":
    unittest.main()
