"""Training data from the front end's frames, and the two training loops.

Frames of every clip (from `earshot features`) are kept in one int16 array;
a training window is a slice of it, gathered batch by batch, so the network
sees exactly the run-time windows without storing them.
"""
import numpy as np
import torch
import torch.nn.functional as F
from tqdm import tqdm

from . import front_end as fe
from . import networks
from .features import frames_path


def real_frame_labels(clip, n_frames):
    """Keyword label of every real frame: the unit whose segment holds the
    frame's centre, else 0 (filler)."""
    t = fe.frame_centre_seconds(np.arange(n_frames))
    labels = np.zeros(n_frames, np.int64)
    for t0, t1, unit in clip.get("segments", []):
        labels[(t >= t0) & (t < t1)] = unit
    return labels


class WindowSet:
    """Frames of many clips in one array, and the windows to train on."""

    def __init__(self, clips, feature_dir, speaker_ids=None, stride_filler=2, margin=0.3):
        L, T = fe.FRONT_END["left_context"], fe.window_frames()
        arrays, starts, labels, speakers, in_speech, weights = [], [], [], [], [], []
        # Per positive clip: (first window index, times of its windows, clip)
        # for the realignment of its unit labels; the same for every timed
        # sentence (a universal corpus's clips), whose phones are realigned
        # as a sequence.
        self.positives = []
        self.sentences = []
        base = 0
        count = 0
        for c in tqdm(clips, desc="windows"):
            f = np.load(frames_path(feature_dir, c))
            n_real = f.shape[0] - L
            n_win = n_real - fe.FRONT_END["right_context"]
            if n_win <= 0:
                continue
            lab = real_frame_labels(c, n_real)[:n_win]
            t = fe.frame_centre_seconds(np.arange(n_win))
            speech = np.zeros(n_win, bool)
            if "speech" in c:
                s0, s1 = c["speech"]
                speech = (t >= s0 - margin) & (t < s1 + margin)
            # Every window near speech, every `stride_filler`-th elsewhere.
            keep = speech | (np.arange(n_win) % stride_filler == 0)
            idx = np.nonzero(keep)[0]
            if c["kind"] == "positive":
                self.positives.append((count, t[idx], c))
            elif c["kind"] == "speech" and c.get("segments"):
                self.sentences.append((count, t[idx], c))
            count += len(idx)
            # Confusables teach where the phrase is *not*: they count more.
            weights.append(np.full(len(idx), 3.0 if c["kind"] == "confusable" else 1.0, np.float32))
            arrays.append(f)
            starts.append(base + idx)
            labels.append(lab[idx])
            in_speech.append(((t >= c["speech"][0]) & (t < c["speech"][1]))[idx]
                             if "speech" in c else np.zeros(len(idx), bool))
            speakers.append(np.full(len(idx), speaker_ids.get(c["speaker"], -1)
                                    if speaker_ids else -1))
            base += f.shape[0]
        self.frames = torch.from_numpy(np.concatenate(arrays)) if arrays else torch.zeros(
            (0, fe.channels()), dtype=torch.int16)
        self.starts = torch.from_numpy(np.concatenate(starts)) if starts else torch.zeros(0, dtype=torch.int64)
        self.labels = torch.from_numpy(np.concatenate(labels)) if labels else torch.zeros(0, dtype=torch.int64)
        self.speech = torch.from_numpy(np.concatenate(in_speech)) if in_speech else torch.zeros(0, dtype=torch.bool)
        self.speakers = torch.from_numpy(np.concatenate(speakers)) if speakers else torch.zeros(0, dtype=torch.int64)
        self.weights = torch.from_numpy(np.concatenate(weights)) if weights else torch.zeros(0)
        self.offsets = torch.arange(T)

    @classmethod
    def joined(cls, sets):
        """One set holding the windows of all `sets` (made with one speaker
        numbering): the speaker network learns from every corpus at once."""
        out = cls.__new__(cls)
        base = 0
        starts = []
        for s in sets:
            starts.append(s.starts + base)
            base += len(s.frames)
        out.positives = []
        out.sentences = []
        out.frames = torch.cat([s.frames for s in sets])
        out.starts = torch.cat(starts)
        for name in ("labels", "speech", "speakers", "weights"):
            setattr(out, name, torch.cat([getattr(s, name) for s in sets]))
        out.offsets = sets[0].offsets
        return out

    def windows(self, idx):
        """Raw windows [len(idx), T * C] as float."""
        rows = self.starts[idx][:, None] + self.offsets[None, :]
        return self.frames[rows].reshape(len(idx), -1).float()

    def channel_stats(self, count=20000, seed=0):
        g = torch.Generator().manual_seed(seed)
        pick = torch.randint(0, len(self.frames), (min(count, len(self.frames)),), generator=g)
        f = self.frames[pick].double()
        return f.mean(0).float(), f.std(0).clamp(min=1.0).float()


def viterbi_units(logp, units, min_frames=1):
    """Best monotonic path filler -> unit 1 -> ... -> unit K -> filler through
    per-frame log posteriors [n, K + 1], every unit held for at least
    `min_frames` frames. Returns the label of every frame."""
    n = logp.shape[0]
    # States: lead filler, min_frames chained states per unit (the last one
    # loops), trail filler.
    unit_of = np.concatenate([[0], np.repeat(np.arange(1, units + 1), min_frames), [0]])
    states = len(unit_of)
    loops = np.zeros(states, bool)
    loops[0] = loops[-1] = True
    loops[np.arange(1, units + 1) * min_frames] = True
    emit = logp[:, unit_of]
    score = np.full(states, -np.inf)
    score[0], score[1] = emit[0, 0], emit[0, 1]
    back = np.zeros((n, states), np.int8)
    for t in range(1, n):
        stay = np.where(loops, score, -np.inf)
        move = np.concatenate([[-np.inf], score[:-1]])
        back[t] = move > stay
        score = np.maximum(stay, move) + emit[t]
    state = states - 1 if score[-1] > score[-2] else states - 2
    labels = np.zeros(n, np.int64)
    for t in range(n - 1, -1, -1):
        labels[t] = unit_of[state]
        state -= back[t, state]
    return labels


def realign(net, data, units, pad=0.15, min_share=0.4, log=print):
    """Moves the positives' unit boundaries to where the network, trained on
    the first guess (units cut by syllable count), puts them: forced
    alignment of the phrase's units in order over each clip's speech, each
    unit keeping at least `min_share` of an even share of the speech."""
    net.eval()
    changed, total, on_units = 0, 0, 0
    with torch.no_grad():
        for first, times, clip in tqdm(data.positives, desc="realigning", leave=False):
            s0, s1 = clip["speech"]
            sel = np.nonzero((times >= s0 - pad) & (times < s1 + pad))[0]
            if len(sel) < units + 2:
                continue
            idx = torch.from_numpy(first + sel)
            logp = torch.log_softmax(net(data.windows(idx)), 1).numpy()
            speech_frames = int((s1 - s0) * 100)
            least = max(1, int(min_share * speech_frames / units))
            if len(sel) < units * least + 2:
                continue
            new = torch.from_numpy(viterbi_units(logp, units, least))
            changed += int((new != data.labels[idx]).sum())
            total += len(sel)
            on_units += int((new > 0).sum())
            data.labels[idx] = new
    net.train()
    log(f"realigned the positives' units: {changed} of {total} window labels changed, "
        f"{on_units / max(1, len(data.positives)) / units:.1f} frames per unit on average")


def viterbi_runs(items, band):
    """Best paths through the runs of frame labellings, each run in its
    order and held for at least one frame, no run more than `band` frames
    from where the labelling had it: frame t may only be in runs
    run_of_frame[t - band] .. run_of_frame[t + band]. `items` are (logp
    [n, classes] log posteriors, run_units: the class of each run,
    run_of_frame [n]); they are aligned side by side, padded. Returns the
    class of every frame of each."""
    count = len(items)
    n = np.array([len(it[2]) for it in items])
    runs = np.array([len(it[1]) for it in items])
    N, R = int(n.max()), int(runs.max())
    emit = np.zeros((count, N, R))
    lo = np.zeros((count, N), np.int64)
    hi = np.zeros((count, N), np.int64)
    for b, (logp, run_units, run_of_frame) in enumerate(items):
        emit[b, :n[b], :runs[b]] = logp[:, run_units]
        t = np.arange(n[b])
        lo[b, :n[b]] = run_of_frame[np.maximum(t - band, 0)]
        hi[b, :n[b]] = run_of_frame[np.minimum(t + band, n[b] - 1)]
        lo[b, n[b]:], hi[b, n[b]:] = runs[b] - 1, runs[b] - 1
    ks = np.arange(R)[None, :]
    score = np.where(ks == 0, emit[:, 0, :], -np.inf)
    back = np.zeros((count, N, R), bool)
    for t in range(1, N):
        live = (t < n)[:, None]
        move = np.concatenate([np.full((count, 1), -np.inf), score[:, :-1]], 1)
        step = live & (move > score)
        back[:, t] = step
        new = np.maximum(score, move) + emit[:, t]
        new[(ks < lo[:, t:t + 1]) | (ks > hi[:, t:t + 1])] = -np.inf
        # A clip that has ended keeps its last scores (and never moves).
        score = np.where(live, new, score)
    state = runs - 1
    path = np.zeros((count, N), np.int64)
    rows = np.arange(count)
    for t in range(N - 1, -1, -1):
        path[:, t] = state
        state = state - back[rows, t, state]
    return [np.asarray(it[1])[path[b, :n[b]]] for b, it in enumerate(items)]


def realign_sentences(net, data, units=None, band=12, batch=64, log=print):
    """Moves the phone boundaries of every timed sentence to where the
    network puts them: forced alignment of the sentence's phones and pauses,
    in order, over its speech, each boundary within `band` frames of where
    the synthesiser put it. A synthesiser's times mark where it meant a
    phone to start, the network hears it where the sound changes (and its
    window needs some of the phone before it names it): labels there are
    ones a network can agree with in every voice. `units` is unused (the
    phones are the sentence's own)."""
    net.eval()
    changed, total = 0, 0
    todo = []
    for first, times, clip in data.sentences:
        s0, s1 = clip["speech"]
        sel = np.nonzero((times >= s0 - 0.25) & (times < s1 + 0.25))[0]
        # Only a stretch of every window (speech and its margin) can be
        # aligned frame by frame.
        if len(sel) >= 4 and sel[-1] - sel[0] == len(sel) - 1:
            todo.append(torch.from_numpy(first + sel))
    with torch.no_grad():
        for i in tqdm(range(0, len(todo), batch), desc="realigning", leave=False):
            group = todo[i:i + batch]
            logp = torch.log_softmax(net(data.windows(torch.cat(group))), 1).numpy()
            items, at = [], 0
            for idx in group:
                old = data.labels[idx].numpy()
                starts = np.concatenate([[True], old[1:] != old[:-1]])
                items.append((logp[at:at + len(idx)], old[starts], np.cumsum(starts) - 1))
                at += len(idx)
            for idx, new in zip(group, viterbi_runs(items, band)):
                changed += int((new != data.labels[idx].numpy()).sum())
                total += len(idx)
                data.labels[idx] = torch.from_numpy(new)
    net.train()
    log(f"realigned the sentences' phones: {changed} of {total} window labels changed "
        f"({100.0 * changed / max(1, total):.1f} %)")


def class_weights(labels, classes, power):
    """Loss weight per class: (1 / frequency) ** power, filler = 1."""
    counts = torch.bincount(labels, minlength=classes).double().clamp(min=1)
    w = (counts.sum() / counts) ** power
    return (w / w[0]).float()


def mask_bands(x, mean, g, p=0.5, most_frames=5, most_channels=5):
    """Masks, in a random share `p` of the windows, one band of up to
    `most_frames` frames and one of up to `most_channels` channels, set to
    the channel means (zero after normalisation). A network that cannot rely
    on every frame and band must hear the phrase in what is left, which is
    what an unfamiliar voice or microphone leaves it."""
    n = x.shape[0]
    T = x.shape[1] // len(mean)
    v = x.view(n, T, len(mean))
    on = torch.rand(n, generator=g) < p
    t0 = torch.randint(0, T, (n,), generator=g)
    tw = torch.randint(1, most_frames + 1, (n,), generator=g)
    c0 = torch.randint(0, len(mean), (n,), generator=g)
    cw = torch.randint(1, most_channels + 1, (n,), generator=g)
    t = torch.arange(T)[None, :]
    c = torch.arange(len(mean))[None, :]
    tmask = on[:, None] & (t >= t0[:, None]) & (t < (t0 + tw)[:, None])
    cmask = on[:, None] & (c >= c0[:, None]) & (c < (c0 + cw)[:, None])
    mask = tmask[:, :, None] | cmask[:, None, :]
    return torch.where(mask, mean[None, None, :].expand_as(v), v).reshape(n, -1)


def random_tilt(x, std, g, most, p=0.5):
    """Tilts the spectrum of a random share `p` of the windows: adds to each
    channel a straight line across the channels, from -s to +s channel
    standard deviations low to high (s uniform in [-most, most]), the same
    in every frame of the window. A log spectrum tilts like this when a
    microphone, a room or a voice's own glottal source leans towards the
    lows or the highs; each synthesiser has its own lean, and a network
    that hears the phrase through any of them cannot lean on that one."""
    n = x.shape[0]
    C = len(std)
    v = x.view(n, -1, C)
    on = (torch.rand(n, generator=g) < p).float()
    s = (torch.rand(n, generator=g) * 2 - 1) * most * on
    ramp = torch.linspace(-1.0, 1.0, C) * std
    return (v + s[:, None, None] * ramp[None, None, :]).reshape(n, -1)


def _mel(f):
    return 2595.0 * torch.log10(1.0 + f / 700.0)


def mel_centres(channels):
    """Centre frequencies (Hz) of the front end's mel channels."""
    mel = fe.FRONT_END["mel"]
    lo, hi = _mel(torch.tensor(float(mel["low_hz"]))), _mel(torch.tensor(float(mel["high_hz"])))
    return 700.0 * (10.0 ** (torch.linspace(float(lo), float(hi), channels + 2)[1:-1] / 2595.0) - 1.0)


def warp_channels(v, factor):
    """Windows v [n, T, C] with their frequency axis scaled by factor [n]:
    channel c takes the value the window had at frequency f_c / factor,
    interpolated between the mel channels around it (the edge channels
    repeat beyond the band). What was at f is then at f x factor."""
    n, T, C = v.shape
    hz = mel_centres(C)
    centres = _mel(hz)
    step = float(centres[1] - centres[0])
    src = ((_mel(hz[None, :] / factor[:, None]) - centres[0]) / step).clamp(0, C - 1)
    i0 = src.floor().long().clamp(max=C - 2)
    w = (src - i0.float())[:, None, :]
    a = torch.gather(v, 2, i0[:, None, :].expand(n, T, C))
    b = torch.gather(v, 2, (i0 + 1)[:, None, :].expand(n, T, C))
    return a * (1 - w) + b * w


def random_warp(x, channels, g, most, p=0.5):
    """Stretches or squeezes the frequency axis of a random share `p` of the
    windows by a factor drawn in [1 - most, 1 + most], as a longer or
    shorter vocal tract moves every formant by the same factor."""
    n = x.shape[0]
    on = torch.rand(n, generator=g) < p
    factor = torch.where(on, 1.0 + (torch.rand(n, generator=g) * 2 - 1) * most, torch.ones(n))
    return warp_channels(x.view(n, -1, channels), factor).reshape(n, -1)


def train_keyword(data, units, hidden, epochs, seed, batch=1024, qat_epochs=1, epoch_windows=600_000,
                  align_epochs=(3, 6), weight_power=0.5, log=print, masking=False, start=None,
                  tilt=0.0, warp=0.0, lifter=0, phones=None, realigner=None):
    """Keyword network: filler plus the phrase's units, one label per window.
    Each epoch draws `epoch_windows` windows at random; after each epoch in
    `align_epochs` the positives are realigned; the last `qat_epochs` run
    with the integer arithmetic faked. `start`, integer hidden layers of
    another model, starts the hidden layers there (`hidden` is then theirs)
    and keeps the first, largest one as it is: it already turns sound into
    what speech is made of, and leaving it alone saves most of the
    backward pass. `tilt` > 0 tilts the spectra of half the windows by up
    to that many channel deviations (random_tilt); `warp` > 0 warps the
    frequency axis of half of them by up to that share (random_warp).
    `lifter` > 0 lets the network see only that many cepstral components of
    each frame (networks.lifter_matrix). `phones`, (WindowSet of sentences
    labelled by phone, phone count with the filler, weight), adds a second
    output layer on the last hidden one, trained to name the phone of each
    of those windows and dropped afterwards: the hidden layers must then
    carry what tells phones apart in every voice, not only what tells this
    phrase's units apart in the voices of its own corpus. `realigner`
    replaces `realign` (realign_sentences for a universal network)."""
    torch.manual_seed(seed)
    mean, std = data.channel_stats(seed=seed)
    if start:
        net = networks.mlp_from_integer(start, units + 1, mean.numpy(), std.numpy())
        net.hidden[0].requires_grad_(False)
    else:
        proj = networks.lifter_matrix(fe.channels(), lifter) if lifter else None
        net = networks.Mlp(fe.window_frames() * fe.channels(), hidden, units + 1, mean, std, proj)
    # Units are rarer than filler. Weighting them by their full inverse
    # frequency makes the network spread unit posteriors over everything it
    # is unsure of, and the chain search then finds a high value of every
    # unit somewhere; not weighting them leaves the units too timid. The
    # square root sits between.
    weights = class_weights(data.labels, units + 1, weight_power)
    params = [q for q in net.parameters() if q.requires_grad]
    if phones:
        phone_data, phone_classes, phone_weight = phones
        phone_head = torch.nn.Linear(net.out.in_features, phone_classes)
        phone_class_weights = class_weights(phone_data.labels, phone_classes, weight_power)
        params += list(phone_head.parameters())
    opt = torch.optim.Adam(params, lr=2e-3)
    n_all = len(data.starts)
    n = min(n_all, epoch_windows)
    total = epochs + qat_epochs
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=4e-3, total_steps=total * (-(-n // batch)))
    g = torch.Generator().manual_seed(seed)

    def augmented(x):
        if masking:
            x = mask_bands(x, mean, g)
        if tilt > 0:
            x = random_tilt(x, std, g, tilt)
        if warp > 0:
            x = random_warp(x, len(mean), g, warp)
        return x

    for epoch in range(total):
        if epoch == epochs:
            networks.quantise(net, data.windows(torch.randint(0, n_all, (20000,), generator=g)))
        order = torch.randperm(n_all, generator=g)[:n]
        loss_sum, correct, phone_correct = 0.0, 0, 0
        net.train()
        for i in tqdm(range(0, n, batch), desc=f"keyword epoch {epoch + 1}/{total}", leave=False):
            idx = order[i:i + batch]
            x, y = data.windows(idx), data.labels[idx]
            if not net.quant:
                x = augmented(x)
            out = net(x)
            per = F.cross_entropy(out, y, weight=weights, label_smoothing=0.02, reduction="none")
            loss = (per * data.weights[idx]).sum() / (weights[y] * data.weights[idx]).sum()
            if phones and not net.quant:
                pidx = torch.randint(0, len(phone_data.starts), (len(idx),), generator=g)
                xp = augmented(phone_data.windows(pidx))
                pout, py = phone_head(net.features(xp)), phone_data.labels[pidx]
                loss = loss + phone_weight * F.cross_entropy(
                    pout, py, weight=phone_class_weights, label_smoothing=0.02)
                phone_correct += int((pout.argmax(1) == py).sum())
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            loss_sum += float(loss) * len(idx)
            correct += int((out.argmax(1) == y).sum())
        log(f"keyword epoch {epoch + 1}/{total}{' (integer arithmetic)' if net.quant else ''}: "
            f"loss {loss_sum / n:.4f}, frame accuracy {correct / n:.4f}"
            + (f", phones named {phone_correct / n:.4f}" if phones and not net.quant else ""))
        if epoch + 1 in align_epochs and epoch + 1 < epochs:
            (realigner or realign)(net, data, units, log=log)
    # Fresh scales for the final weights.
    networks.quantise(net, data.windows(torch.randint(0, n_all, (20000,), generator=g)))
    return net


def margin_logits(emb, weight, labels, margin, scale=30.0):
    """Additive-margin softmax logits: the cosine of each pooled embedding to
    each voice's direction, the true voice's lowered by `margin`. The check
    at run time compares embeddings by their cosine, so this trains the very
    quantity it thresholds, and the margin asks every voice to stand clear of
    its neighbours instead of merely winning."""
    cos = F.normalize(emb, dim=1) @ F.normalize(weight, dim=1).T
    return scale * (cos - margin * F.one_hot(labels, weight.shape[0]).to(cos.dtype))


def train_speaker(data, speaker_count, hidden, epochs, seed, batch=256, pool=12, qat_epochs=1,
                  margin=0.0, log=print):
    """Speaker network: trained to name the training voices from the mean of
    `pool` embeddings of one utterance's speech windows, as the detector pools
    them over a detected phrase. With `margin` > 0 the naming is by cosine
    with an additive margin (margin_logits); the output layer is only a
    training head either way, never exported."""
    torch.manual_seed(seed)
    speech = torch.nonzero(data.speech & (data.speakers >= 0)).flatten()
    mean, std = data.channel_stats(seed=seed)
    net = networks.Mlp(fe.window_frames() * fe.channels(), hidden, speaker_count, mean, std)
    opt = torch.optim.Adam(net.parameters(), lr=2e-3, weight_decay=1e-5)
    # Windows of one utterance lie next to each other: group them by clip
    # through their frame starts (contiguous runs).
    starts = data.starts[speech]
    breaks = torch.nonzero(starts[1:] - starts[:-1] > 4).flatten() + 1
    groups = torch.tensor_split(speech, breaks)
    groups = [gr for gr in groups if len(gr) >= 4]
    g = torch.Generator().manual_seed(seed)
    steps = max(1, len(groups) // batch) * 4
    total = epochs + qat_epochs
    sched_opt = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=total * steps)
    for epoch in range(total):
        if epoch == epochs:
            networks.quantise(net, data.windows(speech[torch.randint(0, len(speech), (20000,), generator=g)]))
        loss_sum, correct, count = 0.0, 0, 0
        for _ in tqdm(range(steps), desc=f"speaker epoch {epoch + 1}/{total}", leave=False):
            pick = torch.randint(0, len(groups), (batch,), generator=g)
            idx, owner = [], []
            for k, gi in enumerate(pick.tolist()):
                gr = groups[gi]
                sel = gr[torch.randint(0, len(gr), (pool,), generator=g)]
                idx.append(sel)
                owner.append(k)
            idx = torch.cat(idx)
            emb = net.features(data.windows(idx)).reshape(batch, pool, -1).mean(1)
            y = data.speakers[torch.stack([groups[gi][0] for gi in pick.tolist()])]
            if margin > 0:
                out = margin_logits(emb, net.out.weight, y, margin)
            else:
                out = net.out(emb) if net.quant is None else networks.fake_quant_last(net, emb)
            loss = F.cross_entropy(out, y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched_opt.step()
            loss_sum += float(loss) * batch
            correct += int((out.argmax(1) == y).sum())
            count += batch
        log(f"speaker epoch {epoch + 1}/{total}: loss {loss_sum / count:.4f}, "
            f"utterance accuracy {correct / count:.4f}")
    networks.quantise(net, data.windows(speech[torch.randint(0, len(speech), (20000,), generator=g)]))
    return net


def save_checkpoint(path, **nets):
    torch.save({k: (v.state_dict(), v.quant) for k, v in nets.items()}, path)


def load_checkpoint(path):
    """The networks of save_checkpoint, with their integer scales."""
    nets = {}
    for name, (state, quant) in torch.load(path).items():
        sizes = [w.shape for k, w in sorted(state.items()) if k.startswith("hidden.") and k.endswith("weight")]
        hidden = [s[0] for s in sizes]
        net = networks.Mlp(sizes[0][1], hidden, state["out.weight"].shape[0], state["mean"], state["std"],
                           state.get("proj"))
        net.load_state_dict(state)
        net.quant = quant
        nets[name] = net
    return nets
