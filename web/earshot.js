// Earshot in a web page: hotword detection and speaker enrollment, running
// on WebAssembly in the page itself.
//
//   import { Earshot } from 'earshot-web';   // or './earshot.js'
//   const earshot = await Earshot.create({ model: '/models/hey_computer.model' });
//   earshot.addEventListener('hotword', (e) => console.log('heard it', e.detail.audio));
//   // e.detail.phrase: which phrase of a model of several (0 for one phrase)
//   await earshot.listen();           // the microphone; or listen(stream)
//
// The module itself stops after each detection ("hotword", "stopped") and
// listens again only when told ("r"). listen() does that for the page: it
// listens on after every detection until stop() (listen({ continuous:
// false }) for one detection only).
//
// Enrollment of one voice, kept by the browser across page loads:
//   await earshot.enroll({ onProgress: (n) => ... });   // three utterances
//   await earshot.save();
//
// The module speaks a small message protocol ("r", "s", "b", "a", "f",
// "d N", "l N", "hRATE", "mURL"; replies "model", "audio", "hotword", ...).
// This class wraps it; send(), postAudio() and the 'message' event reach it
// directly. Every reply is also dispatched as an event of its own name.
//
// The page must be cross-origin isolated (Cross-Origin-Opener-Policy:
// same-origin, Cross-Origin-Embedder-Policy: require-corp): the module's
// threads share memory.

const DEFAULT_WASM = new URL('./dist/earshot-wasm.js', import.meta.url).href;
const STORAGE_PATH = '/persistent';
// At most this many samples per postAudio() call: the module takes each
// call in one piece of its fixed memory.
const MAX_POSTED_SAMPLES = 1 << 20;
// How long the browser may take to start audio before listen() gives up.
const RESUME_TIMEOUT_MS = 3000;

export class EarshotError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'EarshotError';
    this.code = code;
  }
}

// The capture worklet: copies what the track plays into blocks of planar
// float samples with their level, and posts them to the page.
const CAPTURE_WORKLET = `
class EarshotCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.channels = options.processorOptions.channels;
    this.block = options.processorOptions.block;
    this.planes = [];
    for (let c = 0; c < this.channels; ++c) this.planes.push(new Float32Array(this.block));
    this.filled = 0;
  }
  process(inputs) {
    const input = inputs[0];
    const frames = input && input.length ? input[0].length : 128;
    for (let f = 0; f < frames; ++f) {
      for (let c = 0; c < this.channels; ++c) {
        const plane = input && input[c] ? input[c] : (input && input[0]);
        this.planes[c][this.filled] = plane ? plane[f] : 0;
      }
      if (++this.filled === this.block) this.flush();
    }
    return true;
  }
  flush() {
    let sum = 0;
    for (const v of this.planes[0]) sum += v * v;
    const planes = this.planes;
    this.port.postMessage({ planes, level: Math.sqrt(sum / this.block) }, planes.map((p) => p.buffer));
    this.planes = planes.map(() => new Float32Array(this.block));
    this.filled = 0;
  }
}
registerProcessor('earshot-capture', EarshotCapture);
`;

// Nothing queued, outstanding, undelivered or being fetched, and no thread
// of the module's running (a save or a read may still post from one).
function quiet(c) {
  return c.queued === 0 && c.pending === 0 && c.outbox === 0 && c.fetching === 0 && c.threads === 0;
}

function isAudioSource(x) {
  return (typeof MediaStream !== 'undefined' && x instanceof MediaStream) ||
         (typeof MediaStreamTrack !== 'undefined' && x instanceof MediaStreamTrack);
}

// The module's loader is an ES module of its own; it is imported from where
// it is served (not bundled), and finds its .wasm and worker beside it.
async function loadModule(url) {
  try {
    return (await import(/* webpackIgnore: true */ /* @vite-ignore */ url)).default;
  } catch (e) {
    throw new EarshotError('load', `cannot load ${url}: ${e && e.message || e}`);
  }
}

export class Earshot extends EventTarget {
  #wasm;
  #host;
  #messages = [];
  #waiters = [];
  #lastAudio = null;
  #lastPhrase = 0;
  #fetchProblem = null;
  #capture = null;
  #track = 0;
  #continuous = false;   // listen on after each detection
  #listenedContinuous = false;  // what the latest listen() asked for
  #heard = false;        // the current run reported a detection
  #fetchDone = false;    // the model's body arrived whole

  // Loads the module, prepares its storage and, with `model`, the model.
  // Options: model (URL), captureSeconds ("l"), timeoutSeconds ("d"),
  // wasmUrl (where dist/earshot-wasm.js is).
  static async create(options = {}) {
    if (!globalThis.crossOriginIsolated) {
      throw new EarshotError('not-isolated',
        'Earshot needs a cross-origin isolated page (Cross-Origin-Opener-Policy: same-origin and ' +
        'Cross-Origin-Embedder-Policy: require-corp): its threads share memory.');
    }
    const wasmUrl = new URL(options.wasmUrl ?? DEFAULT_WASM, document.baseURI).href;
    const factory = await loadModule(wasmUrl);
    const wasm = await factory({
      locateFile: (path) => new URL(path, wasmUrl).href,
      mainScriptUrlOrBlob: wasmUrl,
    });
    const earshot = new Earshot(wasm);
    await earshot.#start(options);
    return earshot;
  }

  constructor(wasm) {
    super();
    this.#wasm = wasm;
    this.#host = wasm.earshot;
    this.#host.page = {
      message: (value) => this.#onMessage(value),
      event: (kind, detail) => this.#onHostEvent(kind, detail),
    };
  }

  async #start(options) {
    const stored = await this.#host.prepareStorage(STORAGE_PATH);
    if (!stored) this.#warn('storage', 'the browser keeps no storage for this page: enrollment will not last');
    const modelPosted = this.waitFor('model');
    if (this.#wasm._earshot_web_start() !== 1) throw new EarshotError('start', 'the module did not start');
    await modelPosted;
    if (options.captureSeconds !== undefined) this.send(`l ${options.captureSeconds}`);
    if (options.timeoutSeconds !== undefined) this.send(`d ${options.timeoutSeconds}`);
    if (options.model) await this.loadModel(options.model);
  }

  // --- The raw protocol ---------------------------------------------------------------

  // Every message the module posted, oldest first.
  get messages() { return this.#messages.slice(); }

  // Sends a command string as it stands.
  send(command) {
    if (!this.#host.post(String(command))) throw new EarshotError('send', 'the module refused the message');
  }

  // Posts 16-bit mono samples (Int16Array) to score at once; the module
  // scores them at the rate of the last "h" command (see setSampleRate).
  // At most 2^20 samples (65 s at 16 kHz) per call; post longer audio in
  // pieces.
  postAudio(samples) {
    if (samples.length > MAX_POSTED_SAMPLES) {
      throw new EarshotError('send', `postAudio takes at most ${MAX_POSTED_SAMPLES} samples at once, ` +
                                     `not ${samples.length}: post the audio in pieces`);
    }
    const view = samples instanceof Int16Array ? samples : Int16Array.from(samples);
    if (!this.#host.post(new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice().buffer)) {
      throw new EarshotError('send', 'the module refused the audio (out of memory)');
    }
  }

  setSampleRate(rate) { this.send(`h${rate}`); }

  // Resolves with the next message equal to `text` (or matching a
  // predicate), rejects after `timeoutMs`.
  waitFor(text, timeoutMs = 0) {
    return new Promise((resolve, reject) => {
      const waiter = { match: typeof text === 'function' ? text : (m) => m === text, resolve, reject };
      this.#waiters.push(waiter);
      if (timeoutMs > 0) {
        setTimeout(() => {
          const i = this.#waiters.indexOf(waiter);
          if (i < 0) return;
          this.#waiters.splice(i, 1);
          reject(new EarshotError('timeout', `no "${typeof text === 'string' ? text : 'message'}" within ${timeoutMs} ms`));
        }, timeoutMs);
      }
    });
  }

  // Resolves when the module has nothing queued or outstanding and none of
  // its threads runs.
  async settled() {
    for (;;) {
      const c = this.#host.counts();
      if (quiet(c)) return;
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // The host's bookkeeping: live vars and resources, completions
  // outstanding, work queued.
  counts() { return this.#host.counts(); }

  // --- The model ---------------------------------------------------------------------

  // Downloads the model (once per module). Resolves on "model_loaded";
  // rejects when the download fails or the server answers with an error
  // ('model-download'), or when what arrived is no model ('model-invalid').
  loadModel(url) {
    const absolute = new URL(url, document.baseURI).href;
    this.#fetchProblem = null;
    this.#fetchDone = false;
    return new Promise((resolve, reject) => {
      const loaded = this.waitFor('model_loaded');
      const failed = new Promise((_, fail) => { this.#fetchProblem = fail; });
      // The module drops a body that is no model without a word: once all
      // is quiet and no "model_loaded" came, that is what happened.
      const refused = this.#runEndsWithout('model_loaded').catch(() => {
        throw this.#fetchDone
          ? new EarshotError('model-invalid', `${absolute} is not a model file (an error page, a compressed ` +
                                              'or a damaged file?)')
          : new EarshotError('model-download', `the model ${absolute} could not be downloaded`);
      });
      this.send('m' + absolute);
      Promise.race([loaded, failed, refused]).then(resolve, reject).finally(() => { this.#fetchProblem = null; });
    });
  }

  // --- Listening ---------------------------------------------------------------------

  // Listens to a MediaStream (its first audio track), a MediaStreamTrack,
  // or, with nothing given, the microphone. Resolves once the module is
  // scoring audio ("audio"). With continuous (the default) it listens on
  // after each detection until stop(); the track keeps the audio that comes
  // meanwhile, so none is lost. Also listen({ source, continuous }).
  // audioContext: one the page made (and resumed) inside a click or key
  // press, for browsers that start audio only there; the page keeps it.
  async listen(source, { continuous = true, audioContext = null } = {}) {
    if (source && !isAudioSource(source)) {
      ({ source, continuous = true, audioContext = null } = source);
    }
    this.#continuous = false;
    let track = source;
    let own = false;
    if (!source) {
      let stream;
      try {
        stream = await navigator.mediaDevices.getUserMedia({
          audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
        });
      } catch (e) {
        throw new EarshotError('no-microphone', `no microphone: ${e && e.message || e}`);
      }
      track = stream.getAudioTracks()[0];
      own = true;
    } else if (typeof MediaStream !== 'undefined' && source instanceof MediaStream) {
      track = source.getAudioTracks()[0];
      if (!track) throw new EarshotError('no-audio-track', 'the stream has no audio track');
    }
    await this.#attach(track, own, audioContext);
    const scoring = this.waitFor('audio');
    this.#heard = false;
    this.send('r');
    this.#continuous = this.#listenedContinuous = continuous;
    await Promise.race([scoring, this.#runEndsWithout('audio')]);
  }

  // Stops listening ("s"), continuous listening included.
  stop() {
    this.#continuous = false;
    this.send('s');
  }

  // Listens again after a detection, a stop or an enrollment ("r"), on
  // and on if the latest listen() was continuous.
  resume() {
    this.#heard = false;
    this.#continuous = this.#listenedContinuous && this.#track !== 0;
    this.send('r');
  }

  async #attach(track, own, given) {
    this.#detach();
    const settings = track.getSettings ? track.getSettings() : {};
    const channels = Math.min(2, Math.max(1, settings.channelCount || 1));
    const context = given ?? (settings.sampleRate
      ? new AudioContext({ sampleRate: settings.sampleRate }) : new AudioContext());
    // Some browsers keep audio suspended outside a user's gesture, and
    // resume() then never settles.
    let timer;
    const suspended = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new EarshotError('audio-suspended',
        'the browser keeps audio suspended: call listen() from a click or key press')), RESUME_TIMEOUT_MS);
    });
    try {
      await Promise.race([context.resume(), suspended]);
    } catch (e) {
      if (!given) context.close();
      if (own) track.stop();
      throw e;
    } finally {
      clearTimeout(timer);
    }
    const url = URL.createObjectURL(new Blob([CAPTURE_WORKLET], { type: 'application/javascript' }));
    await context.audioWorklet.addModule(url);
    URL.revokeObjectURL(url);
    const input = context.createMediaStreamSource(new MediaStream([track]));
    const node = new AudioWorkletNode(context, 'earshot-capture', {
      numberOfInputs: 1, numberOfOutputs: 0, channelCount: channels,
      channelCountMode: 'explicit', channelInterpretation: 'discrete',
      processorOptions: { channels, block: 1024 },
    });
    const id = this.#wasm._earshot_web_create_track(context.sampleRate, channels);
    if (!id) throw new EarshotError('track', 'the module could not make a track');
    node.port.onmessage = (e) => {
      this.#host.pushFrames(id, e.data.planes);
      this.dispatchEvent(new CustomEvent('level', { detail: e.data.level }));
    };
    input.connect(node);
    const ended = () => this.#wasm._earshot_web_track_end(id);
    track.addEventListener('ended', ended);
    this.#capture = { context, node, input, track, own, ended, ownContext: !given };
    this.#track = id;
    const configured = this.waitFor('ms_configured');
    this.#host.post({ resource: id });
    await Promise.race([configured, this.#runEndsWithout('ms_configured')]);
  }

  #detach() {
    if (!this.#capture) return;
    const c = this.#capture;
    c.track.removeEventListener('ended', c.ended);
    c.input.disconnect();
    c.node.port.onmessage = null;
    c.node.disconnect();
    if (c.ownContext) c.context.close();
    if (c.own) c.track.stop();
    this.#wasm._earshot_web_track_end(this.#track);
    this.#wasm._earshot_web_release_resource(this.#track);
    this.#capture = null;
    this.#track = 0;
  }

  // Rejects when the module has gone quiet without posting `text`.
  async #runEndsWithout(text) {
    const from = this.#messages.length;
    await new Promise((r) => setTimeout(r, 50));
    for (;;) {
      if (this.#messages.slice(from).includes(text)) return new Promise(() => {});
      const c = this.#host.counts();
      if (quiet(c)) {
        const why = text === 'audio' ? 'the module did not start listening (no model, or the model was rejected)'
                                     : `the module did not answer with "${text}"`;
        throw new EarshotError('not-ready', why);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // --- Enrollment ----------------------------------------------------------------------

  // Takes `utterances` (3) spoken utterances of the hotword from the track
  // being listened to and folds them into the speaker model. onProgress(n)
  // runs after each. Resolves when all were taken; call save() to keep them.
  // Continuous listening ends with it; resume() or listen() again after.
  async enroll({ utterances = 3, onProgress } = {}) {
    if (!this.#track) throw new EarshotError('not-listening', 'listen() to a track first');
    this.#continuous = false;
    for (let n = 0; n < utterances; ++n) {
      // Each step ends with "stopped"; "hotword" before it means the
      // utterance was taken.
      const from = this.#messages.length;
      const stopped = this.waitFor('stopped');
      this.send(n === 0 ? 'b' : 'a');
      await stopped;
      if (!this.#messages.slice(from).includes('hotword')) {
        throw new EarshotError('enrollment', 'the utterance was refused');
      }
      if (onProgress) onProgress(n + 1);
      this.dispatchEvent(new CustomEvent('enrollprogress', { detail: { taken: n + 1, of: utterances } }));
    }
  }

  // Saves the enrolled speaker ("f"); resolves on "sm_saved".
  async save() {
    const saved = this.waitFor('sm_saved');
    this.send('f');
    await Promise.race([saved, this.#runEndsWithout('sm_saved')]);
  }

  // Releases the microphone, the track and the module.
  dispose() {
    this.#continuous = false;
    this.#detach();
    this.#wasm._earshot_web_stop();
  }

  // --- Incoming -------------------------------------------------------------------------

  #onMessage(value) {
    this.#messages.push(value);
    this.dispatchEvent(new CustomEvent('message', { detail: value }));
    if (value && typeof value === 'object' && value.buffer instanceof ArrayBuffer) {
      this.#lastAudio = {
        channels: value.channels, sampleRate: value.sample_rate,
        samples: new Int16Array(value.buffer),
      };
    } else if (value && typeof value === 'object' && Number.isInteger(value.phrase)) {
      // A model of several phrases names the one that fired before "hotword".
      this.#lastPhrase = value.phrase;
    } else if (typeof value === 'string') {
      if (value === 'hotword') this.#heard = true;
      // A detection ended the run: listen on at once. Sent before the page
      // sees "stopped", so that the track's queued audio goes to the next run.
      if (value === 'stopped' && this.#heard && this.#continuous && this.#track) {
        this.#heard = false;
        this.send('r');
      }
      const detail = value === 'hotword' ? { audio: this.#lastAudio, phrase: this.#lastPhrase } : {};
      if (value === 'hotword') {
        this.#lastAudio = null;
        this.#lastPhrase = 0;
      }
      this.dispatchEvent(new CustomEvent(value, { detail }));
    }
    for (const w of this.#waiters.slice()) {
      if (w.match(value)) {
        this.#waiters.splice(this.#waiters.indexOf(w), 1);
        w.resolve(value);
      }
    }
  }

  #onHostEvent(kind, detail) {
    if (kind === 'fetch' && detail.status >= 400 && this.#fetchProblem) {
      this.#fetchProblem(new EarshotError('model-download', `the model ${detail.url} could not be downloaded: HTTP ${detail.status}`));
    } else if (kind === 'fetch-done') {
      this.#fetchDone = true;
    } else if (kind === 'fetch-error' && this.#fetchProblem) {
      this.#fetchProblem(new EarshotError('model-download', `the model ${detail.url} could not be downloaded: ${detail.error}`));
    } else if (kind === 'storage-error') {
      this.#warn('storage', `the page's storage failed: ${detail.error}`);
    }
  }

  #warn(code, message) {
    this.dispatchEvent(new CustomEvent('error', { detail: new EarshotError(code, message) }));
  }
}
