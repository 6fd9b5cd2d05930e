// Types of the page library (earshot.js).

export type EarshotErrorCode =
  | 'not-isolated' | 'load' | 'start' | 'send' | 'timeout' | 'model-download' | 'no-microphone'
  | 'no-audio-track' | 'track' | 'not-ready' | 'not-listening' | 'enrollment' | 'storage'
  | 'model-invalid' | 'audio-suspended';

export class EarshotError extends Error {
  readonly code: EarshotErrorCode;
  constructor(code: EarshotErrorCode, message: string);
}

/** The audio kept around a detection (with captureSeconds). */
export interface DetectionAudio {
  channels: number;
  sampleRate: number;
  /** 16-bit samples, channels interleaved, oldest first. */
  samples: Int16Array;
}

/** The audio dictionary as the module posts it. */
export interface AudioMessage {
  channels: number;
  bytes_per_sample: number;
  sample_rate: number;
  buffer: ArrayBuffer;
}

/** Before "hotword", from a model of several phrases only: which one fired. */
export interface PhraseMessage {
  phrase: number;
}

export type ModuleMessage =
  | 'model' | 'ms_configured' | 'model_loaded' | 'audio' | 'timeout' | 'hotword' | 'stopped'
  | 'sm_saved' | AudioMessage | PhraseMessage;

export interface CreateOptions {
  /** URL of the model; create() resolves once it is loaded. */
  model?: string;
  /** Seconds of audio to keep and hand over with each detection ("l"). */
  captureSeconds?: number;
  /** Time limit of a listening run, in seconds ("d"). */
  timeoutSeconds?: number;
  /** Where dist/earshot-wasm.js is (default: beside earshot.js). */
  wasmUrl?: string;
}

export interface ListenOptions {
  /** Listen on after each detection until stop() (default true). */
  continuous?: boolean;
  /** An AudioContext the page made and resumed in a click or key press (the page keeps it). */
  audioContext?: AudioContext;
}

export interface HostCounts {
  vars: number;
  resources: number;
  pending: number;
  queued: number;
  outbox: number;
  fetching: number;
  threads: number;
}

export interface EarshotEventMap {
  message: CustomEvent<ModuleMessage>;
  /** `phrase`: the index of the phrase that fired, in a model of several (0 otherwise). */
  hotword: CustomEvent<{ audio: DetectionAudio | null; phrase: number }>;
  model: CustomEvent<{}>;
  ms_configured: CustomEvent<{}>;
  model_loaded: CustomEvent<{}>;
  audio: CustomEvent<{}>;
  timeout: CustomEvent<{}>;
  stopped: CustomEvent<{}>;
  sm_saved: CustomEvent<{}>;
  /** Input level (RMS, 0..1) of the track being listened to. */
  level: CustomEvent<number>;
  enrollprogress: CustomEvent<{ taken: number; of: number }>;
  error: CustomEvent<EarshotError>;
}

export class Earshot extends EventTarget {
  static create(options?: CreateOptions): Promise<Earshot>;

  /** Every message the module posted, oldest first. */
  readonly messages: ModuleMessage[];
  send(command: string): void;
  /** At most 2^20 samples per call; throws EarshotError 'send' beyond, or when the module has no room. */
  postAudio(samples: Int16Array | ArrayLike<number>): void;
  setSampleRate(rate: number): void;
  waitFor(message: string | ((m: ModuleMessage) => boolean), timeoutMs?: number): Promise<ModuleMessage>;
  settled(): Promise<void>;
  counts(): HostCounts;

  loadModel(url: string): Promise<void>;
  listen(source?: MediaStream | MediaStreamTrack, options?: ListenOptions): Promise<void>;
  listen(options: ListenOptions & { source?: MediaStream | MediaStreamTrack }): Promise<void>;
  stop(): void;
  resume(): void;
  enroll(options?: { utterances?: number; onProgress?: (taken: number) => void }): Promise<void>;
  save(): Promise<void>;
  dispose(): void;

  addEventListener<K extends keyof EarshotEventMap>(
    type: K, listener: (event: EarshotEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
                   options?: boolean | AddEventListenerOptions): void;
}
