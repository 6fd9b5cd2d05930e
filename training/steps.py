"""The steps of a training run, each reading and writing one work directory
(workdir.py lists its files).

Train an acoustic network:
    corpus     synthesise the corpus; writes config.json from the settings
    features   `earshot features` over every clip
    train      the keyword and speaker networks (float, then integer-aware)
    export     the int8 networks (network.json, checked bit for bit against
               `earshot`) and the phrase definition they were trained for
Compile a phrase over an exported network:
    calibrate  chain settings, threshold and speaker check on the development
               voices -> the model file, with the run's config beside it
    evaluate   figures of the model on the test voices (report.json)

    python3 -m training STEP --work DIR [...]   # one step
    python3 -m training run PHRASE [...]         # all of them (scripts/train)
"""
import argparse
import json
import os
import shutil
import time

from . import calibration
from . import corpus
from . import earshot_cli
from . import front_end as fe
from . import int8_export
from . import phrase_chain
from . import phrase_text
from .features import compute_features, frames_path
from .workdir import Work

STEPS = ("corpus", "features", "train", "export", "calibrate", "evaluate")


def slug_of(phrase):
    return "_".join(phrase_text.words_of(phrase))


def settings(a):
    """config.json: everything that decides what a run makes."""
    phrase = " ".join(phrase_text.words_of(a.phrase))
    channels = fe.DEFAULT["mel"]["channel_count"]
    if a.warp < 0 or a.tilt < 0:
        raise SystemExit("--tilt and --warp: 0 (never) or a positive amount")
    if not 0 <= a.lifter <= channels:
        raise SystemExit(f"--lifter {a.lifter}: between 1 and the {channels} channels, or 0 for none")
    return {"phrase": phrase, "units": phrase_text.unit_count(phrase), "seed": a.seed,
            "scale": a.scale, "threads": a.threads, "front_end": front_end_of(a),
            "keyword": keyword_settings(a),
            "speaker": None if a.no_speaker else {
                "hidden": [int(v) for v in a.speaker_hidden.split(",")], "epochs": a.speaker_epochs,
                "margin": a.speaker_margin, "sentences": speaker_sentences(a)},
            "confusable_share": a.confusable_share,
            "test_family": a.test_family, "dev_family": a.dev_family,
            "masking": not a.no_masking, "channel": not a.no_channel, "tilt": a.tilt,
            "warp": a.warp, "lifter": a.lifter, "test_scale": a.test_scale,
            "phones": phones_settings(a)}


def speaker_sentences(a):
    if a.speaker_sentences and not a.phones:
        raise SystemExit("--speaker-sentences: the sentences are the phone corpus's; give --phones")
    return bool(a.speaker_sentences)


def phones_settings(a):
    """Phone supervision: sentences said by the training voices, each frame
    labelled with its phone, which the keyword network must also name
    through a second output layer used in training only."""
    if not a.phones:
        return None
    if a.phones < 0 or not 0 <= a.phones_weight <= 10:
        raise SystemExit(f"--phones {a.phones} --phones-weight {a.phones_weight}: a positive "
                         "corpus scale and a weight in [0, 10]")
    return {"scale": a.phones, "weight": a.phones_weight}


def front_end_of(a):
    """The default front end, with the window's context from --context."""
    front_end = dict(fe.DEFAULT)
    if a.context:
        try:
            left, right = (int(v) for v in a.context.split(","))
        except ValueError:
            raise SystemExit(f"--context {a.context}: expected two frame counts, LEFT,RIGHT")
        if not (0 <= left <= 64 and 0 <= right <= 32):
            raise SystemExit(f"--context {a.context}: at most 64 frames of history and 32 ahead")
        front_end.update(left_context=left, right_context=right)
    return front_end


def _agrees(settings, dumped):
    """Every value `settings` gives is the one `dumped` (a model's front end,
    with its defaults filled in) has."""
    if isinstance(settings, dict):
        return isinstance(dumped, dict) and all(k in dumped and _agrees(v, dumped[k])
                                                for k, v in settings.items())
    return settings == dumped


def keyword_settings(a):
    """The keyword network's shape and epochs; from another model (--from),
    its hidden layers' shape and fewer epochs."""
    kw = {"hidden": [int(v) for v in a.hidden.split(",")],
          "epochs": a.epochs if a.epochs is not None else (4 if a.start_from else 16)}
    if a.start_from:
        if a.lifter:
            raise SystemExit("--lifter with --from: the starting network's first layer is kept "
                             "as it was trained, on whole spectra")
        front_end, layers = earshot_cli.model_network(a.earshot, a.start_from)
        if not _agrees(front_end_of(a), front_end):
            raise SystemExit(f"{a.start_from}: its front end is not the one training uses; "
                             "a network cannot be fine-tuned on other features")
        kw["hidden"] = [int(w.shape[0]) for w, _, _, _ in layers[:-1]]
        kw["from"] = os.path.abspath(a.start_from)
    return kw


def corpus_clips(work):
    """The corpus's clips (babble sources left out)."""
    manifest = work.load(os.path.join("corpus", "manifest.json"), "corpus")
    return [c for c in manifest["clips"] if c["kind"] != "babble"]


def step_corpus(work, a):
    """Writes config.json from the settings, then makes (or reuses) the corpus."""
    cfg = settings(a)
    work.save("config.json", cfg)
    fe.use(cfg["front_end"])
    work.log(f"phrase '{cfg['phrase']}': {cfg['units']} units, seed {cfg['seed']}, scale {cfg['scale']}")
    manifest = corpus.build(cfg["phrase"], work("corpus"), seed=cfg["seed"], scale=cfg["scale"],
                            jobs=a.jobs, cache=a.cache, units=cfg["units"], test_family=cfg["test_family"],
                            dev_family=cfg["dev_family"], channel=cfg["channel"],
                            test_scale=cfg.get("test_scale"))
    work.log(f"corpus: {sum(c['kind'] != 'babble' for c in manifest['clips'])} clips")
    if cfg.get("phones"):
        clips = build_phone_corpus(work, cfg, a)
        work.log(f"phone corpus: {len(clips)} clips")


def build_phone_corpus(work, cfg, a):
    """The phone corpus: its speakers are drawn from the very voices the
    phrase corpus trains on, so that no development or test voice is heard."""
    from . import universal
    voices = corpus.split_voices(cfg["test_family"], cfg["dev_family"])["train"]
    festival = any(f in universal.FESTIVAL_FAMILIES for f in voices)
    return universal.build_corpus(work("phones"), a.cache or os.path.join(work("corpus"), "cache"),
                                  cfg["seed"], cfg["phones"]["scale"], a.jobs, set(), festival,
                                  log=work.log, voices=voices)


def phone_clips(work):
    return work.load(os.path.join("phones", "manifest.json"), "corpus")["clips"]


def step_features(work, a):
    """Frames of every clip from the configured front end, through `earshot features`."""
    fe.use(work.config()["front_end"])
    clips = corpus_clips(work)
    probe = work("front_end.model")
    earshot_cli.build_model(a.earshot, int8_export.probe_model_json(), work("front_end.json"), probe)
    compute_features(a.earshot, probe, work("corpus"), clips, work("features"))
    if work.config().get("phones"):
        compute_features(a.earshot, probe, work("phones"), phone_clips(work), work("phones", "features"))
    work.log("features done")


def require_features(work, clips):
    """Stops, naming the features step, if a clip has no frames."""
    require_features_in(work("features"), clips, work)


def require_features_in(feature_dir, clips, work):
    missing = [c for c in clips if not os.path.exists(frames_path(feature_dir, c))]
    if missing:
        work.require(os.path.join(os.path.relpath(feature_dir, work("")),
                                  os.path.basename(frames_path("", missing[0]))),
                     "features")


def step_train(work, a):
    """The float networks, quantisation-aware at the end, into networks.pt."""
    import torch
    from . import network_training as nt
    cfg = work.config()
    fe.use(cfg["front_end"])
    torch.set_num_threads(cfg["threads"])
    clips = [c for c in corpus_clips(work) if c["split"] == "train"]
    require_features(work, clips)
    spk_cfg = cfg["speaker"] or {}
    pclips = phone_clips(work) if cfg.get("phones") else []
    # The sentence corpus's speakers are the phrase corpus's first ones
    # (the same draw), under the same names, and more of them.
    speakers = sorted({c["speaker"] for c in clips + (pclips if spk_cfg.get("sentences") else [])})
    ids = {s: i for i, s in enumerate(speakers)}
    data = nt.WindowSet(clips, work("features"), ids)
    work.log(f"training windows: {len(data.starts)} ({int((data.labels > 0).sum())} on units), "
             f"{len(speakers)} training voices")
    saved = nt.load_checkpoint(work.require("networks.pt", "train")) if a.keep_keyword else {}
    start = None
    phones = sentences = None
    if pclips and (cfg["phones"]["weight"] > 0 or spk_cfg.get("sentences")):
        from .universal import UNITS
        require_features_in(work("phones", "features"), pclips, work)
        sentences = nt.WindowSet(pclips, work("phones", "features"), ids)
        work.log(f"phone corpus windows: {len(sentences.starts)}")
        if cfg["phones"]["weight"] > 0:
            phones = (sentences, len(UNITS), cfg["phones"]["weight"])
    if not saved and cfg["keyword"].get("from"):
        _, layers = earshot_cli.model_network(a.earshot, cfg["keyword"]["from"])
        start = layers[:-1]
        work.log(f"hidden layers from {cfg['keyword']['from']}, the first one kept as it is")
    kw = saved.get("keyword") or nt.train_keyword(data, cfg["units"], cfg["keyword"]["hidden"],
                                                  cfg["keyword"]["epochs"], cfg["seed"], log=work.log,
                                                  masking=cfg.get("masking", False), start=start,
                                                  tilt=cfg.get("tilt", 0.0), warp=cfg.get("warp", 0.0),
                                                  lifter=cfg.get("lifter", 0), phones=phones)
    nets = {"keyword": kw}
    if cfg["speaker"]:
        spk_data = nt.WindowSet.joined([data, sentences]) if spk_cfg.get("sentences") else data
        nets["speaker"] = nt.train_speaker(spk_data, len(speakers), cfg["speaker"]["hidden"],
                                           cfg["speaker"]["epochs"], cfg["seed"],
                                           margin=cfg["speaker"].get("margin", 0.0), log=work.log)
    nt.save_checkpoint(work("networks.pt"), **nets)
    work.log("networks trained")


def step_export(work, a):
    """networks.pt -> network.json (int8, checked against `earshot`) and phrase.json."""
    from . import network_training as nt
    cfg = work.config()
    fe.use(cfg["front_end"])
    nets = nt.load_checkpoint(work.require("networks.pt", "train"))
    kw = int8_export.integer_layers(nets["keyword"], nets["keyword"].quant)
    spk = None
    if cfg["speaker"]:
        spk = int8_export.embedding_layers(
            int8_export.integer_layers(nets["speaker"], nets["speaker"].quant))
    for layers in filter(None, (kw, spk)):
        int8_export.assert_int32(layers, int8_export.input_bound())
    network = {"front_end": cfg["front_end"], "outputs": int(kw[-1][0].shape[0]),
               "network": int8_export.network_json(kw)}
    if spk:
        network["speaker_network"] = int8_export.network_json(spk)
    # The export check: the detector on a few development clips must give the
    # simulation's logits and embeddings exactly.
    dev = [c for c in corpus_clips(work) if c["split"] == "dev"][:5]
    stand_in = {"entries": [{"entry_weight": 1.0, "indices": [1]}],
                "steps": [{"step_duration": 1, "step_weight": 0.0}] * network["outputs"],
                "window_frames": 1}
    check = work("export_check.model")
    earshot_cli.build_model(a.earshot, phrase_chain.model_json(network, stand_in),
                            work("export_check.json"), check)
    differs = earshot_cli.check_export(a.earshot, check, kw, spk,
                                       [work("corpus", c["path"]) for c in dev], work("check"))
    if differs:
        raise SystemExit(f"export check failed: the detector's outputs differ from the "
                         f"simulation's on {differs}")
    work.save("network.json", network)
    work.save("phrase.json", {"phrase": cfg["phrase"], "chain": list(range(1, cfg["units"] + 1))})
    work.log(f"networks exported; outputs identical to the simulation on {len(dev)} clips")


def step_calibrate(work, a):
    """Compiles a phrase definition over an exported network into a model:
    no training, only the development clips' features."""
    cfg = work.config()
    network_path = a.network or work.require("network.json", "export")
    with open(network_path) as f:
        network = json.load(f)
    with open(a.phrase_def or work.require("phrase.json", "export")) as f:
        definition = json.load(f)
    fe.use(network["front_end"])
    chain = definition["chain"]
    dev = [c for c in corpus_clips(work) if c["split"] == "dev"]
    require_features(work, dev)
    layers = int8_export.layers_from_json(network["network"])
    cal = calibration.calibrate_keyword(layers, work("features"), dev, chain, log=work.log,
                                        confusable_share=cfg["confusable_share"],
                                        strict_texts=phrase_text.strict_confusables(definition["phrase"]))
    keyword = phrase_chain.keyword_json(chain, network["outputs"], cal)
    model_path = a.model or work(slug_of(definition["phrase"]) + ".model")
    stem = os.path.splitext(model_path)[0]
    result = {"model": os.path.abspath(model_path), "network": os.path.abspath(network_path),
              "phrase": definition["phrase"], "units": len(chain), "keyword_calibration": cal}
    threshold, pooling = 0.0, 0
    if network.get("speaker_network"):
        trials = {}
        for mode in (0, 1):
            earshot_cli.build_model(a.earshot, phrase_chain.model_json(network, keyword, 0.0, mode),
                                    stem + ".json", model_path)
            trials[mode] = earshot_cli.speaker_trials(a.earshot, model_path, work("corpus"), dev,
                                                      "positive", f" (dev, pooling {mode})")
        scored = {}
        for m, (own, other) in trials.items():
            th = calibration.choose_speaker_threshold(own, other)
            acc, rej = calibration.speaker_rates(own, other, th)
            scored[m] = (min(acc - 0.9, rej - 0.95), th, acc, rej)
            work.log(f"speaker pooling {'max' if m else 'mean'}: threshold {th:.3f}, dev accept "
                     f"{acc:.3f}, dev reject {rej:.3f} ({len(own)} own, {len(other)} other trials)")
        pooling = max(scored, key=lambda m: scored[m][0])
        threshold = scored[pooling][1]
        result["speaker_calibration"] = {"pooling": "max" if pooling else "mean",
                                         "threshold": threshold, "dev_accept": scored[pooling][2],
                                         "dev_reject": scored[pooling][3]}
    earshot_cli.build_model(a.earshot, phrase_chain.model_json(network, keyword, threshold, pooling),
                            stem + ".json", model_path)
    # The run's settings go with the model, so that it can be traced to them.
    shutil.copyfile(work("config.json"), stem + ".config.json")
    work.save("calibration.json", result)
    work.log(f"model written: {model_path} ({os.path.getsize(model_path)} bytes)")


def step_evaluate(work, a):
    """Figures of the calibrated model on the test voices, through `earshot scan`."""
    cal = work.load("calibration.json", "calibrate")
    model = cal["model"]
    if not os.path.exists(model):
        raise SystemExit(f"{model} is missing: run `python3 -m training calibrate --work "
                         f"{work.path}` first")
    fe.use(work.config()["front_end"])
    clips = corpus_clips(work)
    test = earshot_cli.evaluate_test(a.earshot, model, work("corpus"), clips)
    if "speaker_calibration" in cal:
        own, other = earshot_cli.speaker_trials(a.earshot, model, work("corpus"),
                                                [c for c in clips if c["split"] == "test"],
                                                "enroll", " (test)")
        acc, rej = calibration.speaker_rates(own, other, cal["speaker_calibration"]["threshold"])
        test.update({"speaker_accept": acc, "speaker_reject": rej,
                     "speaker_eer": calibration.equal_error_rate(own, other)[0] if own and other else None,
                     "speaker_own_trials": len(own), "speaker_other_trials": len(other)})
    report = {k: cal[k] for k in ("phrase", "units", "keyword_calibration", "speaker_calibration")
              if k in cal}
    report["test"] = test
    work.log("test voices: " + json.dumps(test))
    return report


def run_step(name, work, a):
    """Runs one step and records its time; evaluate writes report.json."""
    t0 = time.time()
    out = globals()["step_" + name](work, a)
    total = work.timed(name, time.time() - t0)
    if name == "evaluate":
        out["seconds"] = total
        work.save("report.json", out)
        work.log(f"done in {total / 60:.1f} minutes of steps")
    return out


def add_settings(p):
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--scale", type=float, default=1.0, help="corpus size factor")
    p.add_argument("--epochs", type=int, default=None,
                   help="keyword network epochs (default 16, or 4 with --from)")
    p.add_argument("--from", dest="start_from", metavar="MODEL",
                   help="fine-tune from this model's network (models/universal.model) "
                   "instead of starting from nothing")
    p.add_argument("--speaker-epochs", type=int, default=40)
    p.add_argument("--hidden", default="128,64", help="keyword network hidden widths")
    p.add_argument("--context", default=None, metavar="LEFT,RIGHT",
                   help="frames of history and of look-ahead in a network's window "
                   "(default 15,8: 240 ms)")
    p.add_argument("--speaker-hidden", default="48,32", help="speaker network widths (last = embedding)")
    p.add_argument("--speaker-margin", type=float, default=0.2,
                   help="additive cosine margin of the speaker network's training (0: plain softmax)")
    p.add_argument("--no-speaker", action="store_true")
    p.add_argument("--threads", type=int, default=2, help="torch threads")
    p.add_argument("--confusable-share", type=float, default=0.1,
                   help="share of the dev confusables the threshold may let fire")
    p.add_argument("--test-scale", type=float, default=None,
                   help="size factor of the test split alone (default: --scale); a larger test "
                   "split measures a reduced-scale run more finely without changing its training")
    p.add_argument("--jobs", type=int, default=1, help="synthesis worker processes")
    p.add_argument("--test-family", help="voice family the test split holds alone (default: "
                   "held-out voices of every family)")
    p.add_argument("--dev-family", default=None,
                   help="voice family the development split (calibration) holds alone")
    p.add_argument("--cache", help="synthesis cache directory (default: in the corpus)")
    p.add_argument("--no-channel", action="store_true",
                   help="no random rooms, microphones and codecs on the training clips")
    p.add_argument("--no-masking", action="store_true",
                   help="train without masking bands of time and frequency")
    p.add_argument("--tilt", type=float, default=1.0,
                   help="tilt the spectra of half the training windows by up to this many "
                   "channel deviations, low to high (default 1.0; 0: never, as the shipped "
                   "model was trained)")
    p.add_argument("--warp", type=float, default=0.0,
                   help="stretch or squeeze the frequency axis of half the training windows by "
                   "up to this share, as vocal tracts differ (0: never)")
    p.add_argument("--lifter", type=int, default=0, metavar="K",
                   help="the keyword network sees each frame's spectrum smoothed to its first K "
                   "cepstral components (0: the whole spectrum)")
    p.add_argument("--phones", type=float, default=0.0, metavar="SCALE",
                   help="train the keyword network to name the phones of sentences said by its "
                   "training voices as well (a corpus of this scale; 1.0: 400 speakers of 40 "
                   "sentences); 0: never")
    p.add_argument("--phones-weight", type=float, default=0.5,
                   help="weight of the phone naming in the keyword network's loss (0: the "
                   "keyword network does not use the phone corpus)")
    p.add_argument("--speaker-sentences", action="store_true",
                   help="the speaker network learns from the phone corpus's sentences too: more "
                   "voices, and more speech of each")


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m training", description=__doc__.split("\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="\n".join(__doc__.split("\n")[2:]))
    sub = p.add_subparsers(dest="step", required=True)
    for name in STEPS:
        s = sub.add_parser(name, help=f"the {name} step")
        s.add_argument("--work", required=True, help="work directory")
        s.add_argument("--earshot", default="build/tools/earshot")
        if name == "corpus":
            s.add_argument("--phrase", required=True)
            add_settings(s)
        if name == "train":
            s.add_argument("--keep-keyword", action="store_true",
                           help="keep networks.pt's keyword network, train the speaker network again")
        if name == "calibrate":
            s.add_argument("--network", help="exported network (default WORK/network.json)")
            s.add_argument("--phrase-def", help="phrase definition (default WORK/phrase.json)")
            s.add_argument("--model", help="model file to write (default WORK/<phrase>.model)")
    r = sub.add_parser("run", help="every step: train a hotword model from nothing")
    r.add_argument("phrase")
    r.add_argument("--out", help="work directory (default out/<phrase>)")
    r.add_argument("--model", help="model file to write (default: in the work directory)")
    r.add_argument("--earshot", default="build/tools/earshot")
    add_settings(r)
    r.add_argument("--retrain-speaker", action="store_true",
                   help="with --reuse-networks: keep the keyword network, train the speaker network again")
    r.add_argument("--reuse-networks", action="store_true",
                   help="take the networks of the work directory's networks.pt (calibration only)")
    a = p.parse_args(argv)
    if a.step != "run":
        return run_step(a.step, Work(a.work), a)
    return run(a)


def run(a):
    """Every step in order (scripts/train): --reuse-networks skips training,
    with --retrain-speaker it trains the speaker network again only."""
    work = Work(a.out or os.path.join("out", slug_of(a.phrase)))
    if os.path.exists(work("timings.json")):
        os.remove(work("timings.json"))
    a.network = a.phrase_def = None
    a.keep_keyword = a.reuse_networks and a.retrain_speaker
    for name in STEPS:
        if name == "train" and a.reuse_networks and not a.retrain_speaker:
            work.require("networks.pt", "train")
            continue
        report = run_step(name, work, a)
    return report
