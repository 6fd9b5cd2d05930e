// The demo page: listens to the microphone, shows the level and every
// detection with its time, and enrolls the user's voice.
import { Earshot } from '../earshot.js';

const $ = (id) => document.getElementById(id);
let earshot = null;
let started = 0;

function status(text, error = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', error);
}

// Plays a detection's kept audio.
function play(audio) {
  const context = new AudioContext({ sampleRate: audio.sampleRate });
  const frames = audio.samples.length / audio.channels;
  const buffer = context.createBuffer(audio.channels, frames, audio.sampleRate);
  for (let c = 0; c < audio.channels; ++c) {
    const plane = buffer.getChannelData(c);
    for (let f = 0; f < frames; ++f) plane[f] = audio.samples[f * audio.channels + c] / 32768;
  }
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(context.destination);
  source.onended = () => context.close();
  source.start();
}

let audioContext = null;

async function start() {
  $('start').disabled = true;
  // Made and resumed inside the click: some browsers start audio only there.
  if (!audioContext) audioContext = new AudioContext();
  audioContext.resume();
  try {
    if (!earshot) {
      status('Loading the model...');
      earshot = await Earshot.create({ model: $('model').value, captureSeconds: 2 });
      earshot.addEventListener('level', (e) => {
        $('level').style.width = `${Math.min(100, Math.round(e.detail * 400))}%`;
      });
      earshot.addEventListener('hotword', (e) => {
        const li = document.createElement('li');
        const at = ((performance.now() - started) / 1000).toFixed(1);
        const audio = e.detail.audio;
        li.textContent = `Heard it at ${at} s` +
          (audio ? ` (${(audio.samples.length / audio.channels / audio.sampleRate).toFixed(1)} s of audio kept) ` : '');
        if (audio) {
          const button = document.createElement('button');
          button.textContent = 'Play';
          button.addEventListener('click', () => play(audio));
          li.append(button);
        }
        $('detections').prepend(li);  // newest first; the list counts down
      });
      earshot.addEventListener('error', (e) => status(e.detail.message, true));
    }
    status('Allow the microphone...');
    await earshot.listen({ audioContext });
    listening = true;
    started = performance.now();
    status('Listening. Say the phrase.');
    $('stop').disabled = false;
    $('enroll').disabled = false;
  } catch (e) {
    status(e.message, true);
    $('start').disabled = false;
  }
}

let listening = false;

function stop() {
  listening = false;
  earshot.stop();
  status('Stopped.');
  $('stop').disabled = true;
  $('start').disabled = false;
  $('enroll').disabled = true;
}

async function enroll() {
  $('enroll').disabled = true;
  listening = false;
  $('progress').value = 0;
  status('Say the phrase three times, pausing after each.');
  try {
    await earshot.enroll({ onProgress: (n) => { $('progress').value = n; } });
    await earshot.save();
    $('enrolled').textContent = 'Enrolled and saved: only your voice is reported now, also after a reload.';
    listening = true;
    earshot.resume();  // and on after each detection, as listen() did
    status('Listening for your voice.');
  } catch (e) {
    status(`Enrollment failed: ${e.message}`, true);
  }
  $('enroll').disabled = false;
}

$('start').addEventListener('click', start);
$('stop').addEventListener('click', stop);
$('enroll').addEventListener('click', enroll);
if (!globalThis.crossOriginIsolated) {
  status('This page must be served cross-origin isolated: run scripts/serve and open it from there.', true);
  $('start').disabled = true;
}
