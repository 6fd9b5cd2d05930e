// Messages from the page: commands, audio to score at once, and the hand-over
// of a media-stream audio track.
#include <ctype.h>
#include <string.h>

#include "plugin/plugin.h"

namespace {

// The track keeps 4 buffers of 100 ms; rate, sample size and channels come
// with every buffer.
const int32_t kTrackAttributes[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 4,
                                    PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 100,
                                    PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE};

void on_track_configured(void*, int32_t result) {
  if (result == PP_OK) post_status("ms_configured");
}

void score_array_buffer(PP_Var message) {
  PluginState& s = plugin_state;
  const PPB_VarArrayBuffer_1_0* ab = s.ifs.var_array_buffer;
  uint32_t length = 0;
  if (!ab || ab->ByteLength(message, &length) != PP_TRUE) return;
  // Audio before "audio" or after the run ended has no detector to go to.
  if (!s.detector) return;
  const void* bytes = ab->Map(message);
  if (!bytes) return;
  uint32_t consumed = 0;
  DetectionResult result;
  memset(&result, 0, sizeof(result));
  // 16-bit little-endian samples; an odd trailing byte is not a sample.
  detector_process(s.detector, static_cast<const int16_t*>(bytes), length >> 1, &consumed, &result);
  ab->Unmap(message);
  if (result.fired) {
    post_phrase_dictionary(result);
    post_status("hotword");
    stop_listening();
  }
}

void hand_over_track(PP_Var message) {
  PluginState& s = plugin_state;
  const PPB_MediaStreamAudioTrack_0_1* tracks = s.ifs.media_stream_audio_track;
  if (!tracks) return;
  PP_Resource track = s.ifs.var->VarToResource(message);
  // The new track replaces the old one, whose reference we no longer need.
  if (s.track != 0 && s.track != track) release_resource(s.track);
  else if (s.track != 0) release_resource(track);  // same track: keep one reference
  s.track = track;
  if (tracks->IsMediaStreamAudioTrack(track) != PP_TRUE) return;
  int32_t rc = tracks->Configure(track, kTrackAttributes,
                                 PP_MakeCompletionCallback(on_track_configured, nullptr));
  if (rc != PP_OK_COMPLETIONPENDING) on_track_configured(nullptr, rc);
}

// "d" and "l": the number starts at the third byte, after one separator,
// and only when the argument has at least two bytes ("d5" is ignored).
bool read_separated_number(const char* text, uint32_t length, uint32_t* out) {
  if (length - 1 < 2) return false;
  *out = static_cast<uint32_t>(parse_command_number(text + 2, length - 2));
  return true;
}

void handle_command(const char* text, uint32_t length) {
  PluginState& s = plugin_state;
  const char* argument = text + 1;
  uint32_t argument_length = length - 1;
  switch (text[0]) {
    case 'a':
      start_listening(enroll_next);
      break;
    case 'b':
      start_listening(enroll_first);
      break;
    case 'r':
      start_listening(detect);
      break;
    case 's':
      stop_listening();
      break;
    case 'd':
      read_separated_number(text, length, &s.timeout_seconds);
      break;
    case 'l':
      read_separated_number(text, length, &s.capture_seconds);
      break;
    case 'h':
      // At most six bytes of argument take part ("h1600000" is ignored).
      if (argument_length <= 6) s.sample_rate_hz = parse_command_number(argument, argument_length);
      break;
    case 'f':
      stop_listening();
      if (s.have_speaker_model) save_enrollment();
      break;
    case 'm':
      if (!s.download_requested) {
        s.download_requested = true;
        url_fetch(s.instance, argument, argument_length, on_model_downloaded, 16, &s.model_blob);
      }
      break;
    default:
      break;  // unassigned letters and other bytes
  }
}

}  // namespace

int32_t parse_command_number(const char* text, uint32_t length) {
  uint32_t i = 0;
  while (i < length && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Saturate like strtol on a 64-bit long, then keep the low 32 bits, as
  // atoi does on the hosts we run on; values that fit are read exactly.
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  uint64_t value = negative ? ~magnitude + 1 : magnitude;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void plugin_handle_message(PP_Instance instance, PP_Var message) {
  PluginState& s = plugin_state;
  if (instance == s.instance && instance != 0) {
    if (message.type == PP_VARTYPE_ARRAY_BUFFER) {
      score_array_buffer(message);
    } else if (message.type == PP_VARTYPE_STRING) {
      uint32_t length = 0;
      const char* text = s.ifs.var->VarToUtf8(message, &length);
      if (text && length > 0) handle_command(text, length);
    } else if (message.type == PP_VARTYPE_RESOURCE) {
      hand_over_track(message);
    }
  }
  // The message's reference is ours, whatever it held.
  if (s.ifs.var) s.ifs.var->Release(message);
}

void start_listening(ListenMode mode) {
  PluginState& s = plugin_state;
  s.mode = mode;
  s.stopped = false;
  s.start_time = monotonic_seconds();
  // A tail left by a run that was stopped belongs to that run.
  s.trailing = false;
  s.trailing_samples = 0;
  if (!s.model_blob.bytes) return;
  if (s.track == 0) {
    if (s.sample_rate_hz >= 1 && s.sample_rate_hz <= 100000) {
      release_detector();  // a second start replaces the old pair
      if (load_detector(0)) post_status("audio");
    }
    return;
  }
  // A detector kept after a time limit goes on only in the same kind of
  // run; a new enrollment, or another kind of run, builds its own.
  if (s.detector && (mode == enroll_first || mode != s.detector_mode)) release_detector();
  request_next_buffer();
}
