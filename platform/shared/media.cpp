/*
 * Implements the interface pieces that hosts share: a PPB_AudioBuffer table that answers every
 * query through a buffer lookup the host installs, parsing of a track's Configure attribute list,
 * a byte queue that URL loader bodies are read from, request property setting, and lookup of
 * interface tables by name. Until set_audio_buffer_lookup installs a lookup, or for a resource the
 * lookup does not find, the buffer queries return PP_FALSE, 0, UNKNOWN or null. lookup_interface
 * merges the shared tables defined here with the host's own entries from HostTables.
 */
#include "platform/shared/media.h"

#include <string.h>

#include <algorithm>

#include "platform/shared/vars.h"

namespace platform_shared {

namespace {

// Null until set_audio_buffer_lookup runs; find checks it, so queries made before then treat every
// resource as unknown.
AudioBufferData* (*g_find_buffer)(PP_Resource) = nullptr;

AudioBufferData* find(PP_Resource r) { return g_find_buffer ? g_find_buffer(r) : nullptr; }

PP_Bool is_audio_buffer(PP_Resource r) { return find(r) ? PP_TRUE : PP_FALSE; }

uint32_t buffer_rate(PP_Resource r) {
  AudioBufferData* b = find(r);
  return b ? b->rate : 0;
}

PP_AudioBuffer_SampleSize buffer_sample_size(PP_Resource r) {
  return find(r) ? PP_AUDIOBUFFER_SAMPLESIZE_16_BITS : PP_AUDIOBUFFER_SAMPLESIZE_UNKNOWN;
}

uint32_t buffer_channels(PP_Resource r) {
  AudioBufferData* b = find(r);
  return b ? b->channels : 0;
}

uint32_t buffer_samples(PP_Resource r) {
  AudioBufferData* b = find(r);
  // Counts samples over all channels: 480 frames of stereo give 960.
  return b ? b->frames * b->channels : 0;
}

void* buffer_data(PP_Resource r) {
  AudioBufferData* b = find(r);
  return b ? b->data.data() : nullptr;
}

}  // namespace

void set_audio_buffer_lookup(AudioBufferData* (*lookup)(PP_Resource)) { g_find_buffer = lookup; }

const PPB_AudioBuffer_0_1 kAudioBufferInterface = {is_audio_buffer,  buffer_rate,
                                                   buffer_sample_size, buffer_channels,
                                                   buffer_samples,   buffer_data};

bool parse_track_attributes(const int32_t* attributes, uint32_t* buffers, uint32_t* duration_ms) {
  if (!attributes) return false;
  // Works on copies seeded with the caller's values, so a rejected list changes nothing and an
  // attribute absent from the list keeps its old value. Example: {BUFFERS, 4, NONE} sets buffers
  // to 4 and leaves duration_ms as it was.
  uint32_t b = *buffers, d = *duration_ms;
  for (int i = 0; attributes[i] != PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE; i += 2) {
    // Allows at most 16 pairs before the NONE terminator.
    if (i >= 32) return false;  // a list this long was never ended
    const int32_t value = attributes[i + 1];
    // An out-of-range value, such as BUFFERS 0, falls through to the final else and fails the
    // whole list.
    if (attributes[i] == PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS && value >= 1 && value <= 64)
      b = static_cast<uint32_t>(value);
    else if (attributes[i] == PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION && value >= 1 && value <= 10000)
      d = static_cast<uint32_t>(value);
    else
      return false;
  }
  *buffers = b;
  *duration_ms = d;
  return true;
}

void BodyQueue::append(const uint8_t* bytes, size_t length) {
  // Keeps every queued piece non-empty.
  if (length == 0) return;
  pieces_.emplace_back(bytes, bytes + length);
  buffered_ += length;
}

int32_t BodyQueue::take(void* out, int32_t size) {
  // A size of zero or less copies nothing and returns 0. front_offset_ counts the bytes already
  // taken from the front piece. Example: with pieces of 5 and 3 bytes, take(6) copies 5 bytes,
  // pops the first piece, copies 1 more, and leaves the offset at 1 and buffered_ at 2.
  size_t want = size > 0 ? static_cast<size_t>(size) : 0, done = 0;
  uint8_t* dst = static_cast<uint8_t*>(out);
  while (done < want && !pieces_.empty()) {
    std::vector<uint8_t>& p = pieces_.front();
    size_t n = std::min(want - done, p.size() - front_offset_);
    memcpy(dst + done, p.data() + front_offset_, n);
    done += n;
    front_offset_ += n;
    if (front_offset_ == p.size()) {
      pieces_.pop_front();
      front_offset_ = 0;
    }
  }
  buffered_ -= done;
  return static_cast<int32_t>(done);
}

bool set_request_property(UrlRequestData* request, PP_URLRequestProperty property, PP_Var value,
                          bool get_only) {
  switch (property) {
    case PP_URLREQUESTPROPERTY_URL:
    case PP_URLREQUESTPROPERTY_METHOD: {
      uint32_t length = 0;
      // A var that is not a string yields null here, so the call fails without touching the
      // request.
      const char* text = value.type == PP_VARTYPE_STRING ? kVarInterface.VarToUtf8(value, &length) : nullptr;
      if (!text) return false;
      std::string s(text, length);
      if (property == PP_URLREQUESTPROPERTY_URL) {
        request->url = s;
        request->has_url = true;
        return true;
      }
      // The URL is stored as given, even when empty. A method must be non-empty, and under
      // get_only must equal "GET" exactly, case included.
      if (s.empty() || (get_only && s != "GET")) return false;
      request->method = s;
      return true;
    }
    case PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS:
      if (value.type != PP_VARTYPE_BOOL) return false;
      request->record_progress = value.value.as_bool == PP_TRUE;
      return true;
    default:
      return false;
  }
}

const void* lookup_interface(const char* name, const HostTables& own) {
  const std::pair<const char*, const void*> tables[] = {
      {PPB_VAR_INTERFACE_1_2, &kVarInterface},
      {PPB_MESSAGING_INTERFACE_1_2, own.messaging},
      {PPB_VAR_DICTIONARY_INTERFACE_1_0, &kVarDictionaryInterface},
      {PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0, &kVarArrayBufferInterface},
      {PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1, own.media_stream_audio_track},
      {PPB_AUDIOBUFFER_INTERFACE_0_1, &kAudioBufferInterface},
      {PPB_MESSAGELOOP_INTERFACE_1_0, own.message_loop},
      {PPB_CORE_INTERFACE_1_0, own.core},
      {PPB_URLLOADER_INTERFACE_1_0, own.url_loader},
      {PPB_URLREQUESTINFO_INTERFACE_1_0, own.url_request_info},
  };
  // Names absent from the table, and host entries that are null, both give null.
  if (!name) return nullptr;
  for (const auto& t : tables)
    if (strcmp(t.first, name) == 0) return t.second;
  return nullptr;
}

}  // namespace platform_shared
