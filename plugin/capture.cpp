// The capture pump: one outstanding buffer request on the track; each buffer
// is scored, kept in the ring, handed back, and the next one asked for,
// until a detection, a stop, a time limit or a failure ends the run.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/plugin.h"

namespace {

void recycle(PP_Resource buffer) {
  plugin_state.ifs.media_stream_audio_track->RecycleBuffer(plugin_state.buffer_track, buffer);
}

// Builds model, detector and ring for a run from its first buffer. False
// ends the run with nothing left built.
bool set_up_run(uint32_t sample_size, uint32_t rate, uint32_t channels, uint32_t frames) {
  PluginState& s = plugin_state;
  if (sample_size != PP_AUDIOBUFFER_SAMPLESIZE_16_BITS || channels == 0) return false;
  s.sample_rate_hz = static_cast<int32_t>(rate);
  uint32_t slots = (s.have_speaker_model || s.mode == enroll_first) ? 1 : 0;
  if (!load_detector(slots)) return false;
  s.detector_mode = s.mode;
  s.run_channels = channels;
  if (s.mode == enroll_first) {
    if (detector_reset_speaker(s.detector, 0) != EARSHOT_OK) {
      release_detector();
      return false;
    }
  } else if (s.have_speaker_model) {
    // A stored model that this detector refuses (made for another model)
    // cannot tell voices apart: the run then reports every detection.
    s.speaker_filter = detector_set_speaker_model(s.detector, 0, s.speaker_blob.bytes,
                                                  s.speaker_blob.size) == EARSHOT_OK;
  }
  // Enrollment keeps the format even without "l", so that its recordings
  // say what they would have held.
  bool enrolling = s.mode != detect;
  if ((s.capture_seconds != 0 || enrolling) &&
      !ring_init(&s.ring, channels, 2, rate, static_cast<double>(s.capture_seconds))) {
    release_detector();
    return false;
  }
  if (channels > 1) {
    // The detector hears one channel: the mix of all of them, made in a
    // buffer sized once here (a longer buffer is mixed in pieces).
    uint32_t mono_frames = frames > rate / 10 ? frames : rate / 10;
    if (mono_frames == 0) mono_frames = 1;
    s.mono = static_cast<int16_t*>(malloc(static_cast<size_t>(mono_frames) * sizeof(int16_t)));
    if (!s.mono) {
      release_detector();
      return false;
    }
    s.mono_frames = mono_frames;
  }
  post_status("audio");
  return true;
}

// Feeds `frames` frames to the detector, stopping at a detection; returns
// how many it took before it, counted in samples of all channels.
uint32_t feed_detector(const int16_t* samples, uint32_t frames, uint32_t channels,
                       DetectionResult* result) {
  PluginState& s = plugin_state;
  if (channels == 1) return detector_stream(s.detector, samples, frames, result, nullptr, nullptr);
  uint32_t done = 0;
  while (done < frames) {
    uint32_t piece = frames - done < s.mono_frames ? frames - done : s.mono_frames;
    earshot_mix_to_mono(samples + static_cast<size_t>(done) * channels, piece, channels, s.mono);
    done += detector_stream(s.detector, s.mono, piece, result, nullptr, nullptr);
    if (result->fired) break;
  }
  return done * channels;
}

void set_int(PP_Var dict, const char* key, int32_t value) {
  const PluginInterfaces& i = plugin_state.ifs;
  PP_Var k = make_string_var(key);
  i.var_dictionary->Set(dict, k, PP_MakeInt32(value));
  i.var->Release(k);  // the dictionary holds its own reference
}

// The newest `capture_seconds` of the ring, oldest sample first, as a
// dictionary for the page.
void post_audio_dictionary() {
  PluginState& s = plugin_state;
  const PluginInterfaces& i = s.ifs;
  if (!i.var || !i.var_dictionary || !i.var_array_buffer || !i.messaging) return;
  const SampleRing& ring = s.ring;
  uint32_t frame_bytes = ring.channels * ring.bytes_per_sample;
  uint64_t wanted = static_cast<uint64_t>(s.capture_seconds) * ring.sample_rate;
  uint32_t frames = wanted < ring.count ? static_cast<uint32_t>(wanted) : ring.count;

  PP_Var dict = i.var_dictionary->Create();
  set_int(dict, "channels", static_cast<int32_t>(ring.channels));
  set_int(dict, "bytes_per_sample", static_cast<int32_t>(ring.bytes_per_sample));
  set_int(dict, "sample_rate", static_cast<int32_t>(ring.sample_rate));
  PP_Var buffer = i.var_array_buffer->Create(frames * frame_bytes);
  uint8_t* bytes = static_cast<uint8_t*>(i.var_array_buffer->Map(buffer));
  if (bytes) {
    ring_read(&ring, bytes, &frames);
    i.var_array_buffer->Unmap(buffer);
    PP_Var key = make_string_var("buffer");
    i.var_dictionary->Set(dict, key, buffer);
    i.var->Release(key);
    i.messaging->PostMessage(s.instance, dict);
  }
  i.var->Release(dict);
  i.var->Release(buffer);
}

// An enrollment detection: fold it into the speaker model and keep the
// model's bytes. False when the utterance was refused or the run failed;
// the run has then ended.
bool take_enrollment_utterance() {
  PluginState& s = plugin_state;
  uint32_t index = s.mode == enroll_first ? 0 : s.utterance_index + 1;
  if (index >= kUtteranceSlots) {
    // Three recordings are all an enrollment keeps: a fourth utterance
    // before "f" changes nothing and ends the run.
    stop_listening();
    return false;
  }
  s.utterance_index = index;
  float progress = 0.0f;
  detector_adapt_speaker(s.detector, 0, &progress);
  free(s.speaker_blob.bytes);
  s.speaker_blob.size = detector_speaker_model_size(s.model);
  s.speaker_blob.bytes = static_cast<uint8_t*>(malloc(s.speaker_blob.size ? s.speaker_blob.size : 1));
  if (!s.speaker_blob.bytes ||
      detector_get_speaker_model(s.detector, 0, s.speaker_blob.bytes, s.speaker_blob.size) !=
          EARSHOT_OK) {
    clear_speaker_data();
    return false;
  }
  s.have_speaker_model = true;
  return true;
}

}  // namespace

void request_next_buffer() {
  PluginState& s = plugin_state;
  // The completion carries the track asked, so that its buffer goes back
  // to it even when another track has taken its place meanwhile.
  void* track = reinterpret_cast<void*>(static_cast<uintptr_t>(s.track));
  int32_t rc = s.ifs.media_stream_audio_track->GetBuffer(
      s.track, &s.audio_buffer, PP_MakeCompletionCallback(on_audio_buffer, track));
  if (rc != PP_OK_COMPLETIONPENDING) on_audio_buffer(track, rc);
}

void on_audio_buffer(void* user_data, int32_t result) {
  PluginState& s = plugin_state;
  const PPB_AudioBuffer_0_1* ab = s.ifs.audio_buffer_if;
  if (result != PP_OK) return;
  PP_Resource buffer = s.audio_buffer;
  if (!ab || ab->IsAudioBuffer(buffer) != PP_TRUE) return;
  s.buffer_track = static_cast<PP_Resource>(reinterpret_cast<uintptr_t>(user_data));
  if (s.buffer_track != s.track) {
    // From a track the page has replaced: back to it, and the run goes on
    // with the new one.
    recycle(buffer);
    if (!s.stopped && s.track != 0) request_next_buffer();
    return;
  }
  if (s.stopped) {
    recycle(buffer);
    return;
  }
  if (s.timeout_seconds != 0 &&
      monotonic_seconds() - s.start_time > static_cast<double>(s.timeout_seconds)) {
    recycle(buffer);
    post_status("timeout");
    return;
  }

  uint32_t sample_size = ab->GetSampleSize(buffer);
  uint32_t rate = ab->GetSampleRate(buffer);
  uint32_t channels = ab->GetNumberOfChannels(buffer);
  uint32_t n = ab->GetNumberOfSamples(buffer);
  const int16_t* samples = static_cast<const int16_t*>(ab->GetDataBuffer(buffer));
  if (!s.detector) {
    if (!set_up_run(sample_size, rate, channels, channels ? n / channels : 0)) {
      recycle(buffer);
      return;
    }
  } else if (sample_size != PP_AUDIOBUFFER_SAMPLESIZE_16_BITS || channels != s.run_channels ||
             static_cast<int32_t>(rate) != s.sample_rate_hz) {
    // The detector and the ring were built for another format.
    recycle(buffer);
    return;
  }
  if (!samples) n = 0;
  uint32_t frames = n / channels;

  DetectionResult r;
  memset(&r, 0, sizeof(r));
  uint32_t consumed = 0;
  if (!s.trailing) consumed = feed_detector(samples, frames, channels, &r);

  if (s.capture_seconds != 0 && ring_is_set_up(&s.ring)) {
    uint32_t keep = frames;
    if (s.trailing && n > s.trailing_samples) keep = s.trailing_samples / channels;
    ring_write(&s.ring, reinterpret_cast<const uint8_t*>(samples), keep);
  }
  recycle(buffer);

  if (!r.fired && !s.trailing) {
    request_next_buffer();
    return;
  }

  if (s.mode == enroll_first || s.mode == enroll_next) {
    if (!s.trailing) {
      if (!take_enrollment_utterance()) return;
      // Half a second of audio past the detection point completes the
      // utterance (counted in samples of all channels).
      uint32_t tail_needed = rate / 2 * channels;
      uint32_t after = frames * channels - consumed;
      if (after < tail_needed) {
        s.trailing_samples = tail_needed - after;
        s.trailing = true;
        request_next_buffer();
        return;
      }
      s.trailing_samples = 0;
      capture_utterance();
    } else if (n >= s.trailing_samples) {
      s.trailing_samples = 0;
      s.trailing = false;
      capture_utterance();
    } else {
      s.trailing_samples -= n;
      request_next_buffer();
      return;
    }
  } else if (s.speaker_filter && r.speaker_slot == -1) {
    // Heard, but not the enrolled voice: keep listening. The rest of this
    // buffer is not offered again.
    request_next_buffer();
    return;
  }

  if (s.capture_seconds != 0 && ring_is_set_up(&s.ring)) post_audio_dictionary();
  post_phrase_dictionary(r);
  post_status("hotword");
  stop_listening();
}

bool capture_utterance() {
  PluginState& s = plugin_state;
  if (s.utterance_index >= kUtteranceSlots) return false;
  UtteranceSet& u = s.utterance_set;
  const SampleRing& ring = s.ring;
  if (s.utterance_index == 0) {
    free_utterance_set(&u);  // a new enrollment drops an unsaved earlier one
    u.channels = ring.channels;
    u.bytes_per_sample = ring.bytes_per_sample;
    u.sample_rate = ring.sample_rate;
    u.buffers = static_cast<uint8_t**>(calloc(kUtteranceSlots, sizeof(uint8_t*)));
    u.sizes = static_cast<uint32_t*>(calloc(kUtteranceSlots, sizeof(uint32_t)));
  }
  if (!u.buffers || !u.sizes) return false;
  uint8_t* block = static_cast<uint8_t*>(malloc(ring.capacity_bytes ? ring.capacity_bytes : 1));
  if (!block) return false;
  uint32_t frames = ring.capacity;
  ring_read(&ring, block, &frames);
  free(u.buffers[s.utterance_index]);
  u.buffers[s.utterance_index] = block;
  u.sizes[s.utterance_index] = frames * ring.channels * ring.bytes_per_sample;
  return true;
}

void post_phrase_dictionary(const DetectionResult& result) {
  const PluginInterfaces& i = plugin_state.ifs;
  if (!i.var || !i.var_dictionary || !i.messaging) return;
  if (result.phrase_count < 2 || !result.phrases) return;
  int32_t fired = -1;
  for (int32_t k = 0; k < result.phrase_count && fired < 0; ++k) {
    if (result.phrases[k].fired) fired = k;
  }
  if (fired < 0) return;
  PP_Var dict = i.var_dictionary->Create();
  set_int(dict, "phrase", fired);
  i.messaging->PostMessage(plugin_state.instance, dict);
  i.var->Release(dict);
}
