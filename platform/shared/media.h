// Pieces of the media and loader interfaces that every host implements the
// same way: the audio buffers a track hands out, the attribute list of
// Configure, and the queue of body bytes a URL loader reads from.
#ifndef EARSHOT_PLATFORM_SHARED_MEDIA_H
#define EARSHOT_PLATFORM_SHARED_MEDIA_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/ppapi/ppb.h"

namespace platform_shared {

// What a track buffer holds: interleaved 16-bit frames.
struct AudioBufferData {
  std::vector<int16_t> data;
  uint32_t frames = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
};

// PPB_AudioBuffer over the host's buffers: `find` returns the buffer behind
// a resource, or null (set by the host while it lives).
void set_audio_buffer_lookup(AudioBufferData* (*find)(PP_Resource));
extern const PPB_AudioBuffer_0_1 kAudioBufferInterface;

// Reads a Configure list of (attribute, value) pairs ended by NONE into
// `buffers` (1 to 64) and `duration_ms` (1 to 10000); false, changing
// nothing, for an attribute or value the track does not take.
bool parse_track_attributes(const int32_t* attributes, uint32_t* buffers, uint32_t* duration_ms);

// Body bytes as they arrived, read out in any sizes.
class BodyQueue {
 public:
  void append(const uint8_t* bytes, size_t length);
  // Copies up to `size` bytes into `out`; returns how many.
  int32_t take(void* out, int32_t size);
  size_t size() const { return buffered_; }

 private:
  std::deque<std::vector<uint8_t>> pieces_;
  size_t front_offset_ = 0;
  size_t buffered_ = 0;
};

// A URL request as SetProperty fills it.
struct UrlRequestData {
  std::string url;
  bool has_url = false;
  std::string method = "GET";
  bool record_progress = false;
};

// SetProperty: false for an unknown property, a value of the wrong type, an
// empty method, or (with `get_only`) a method other than "GET".
bool set_request_property(UrlRequestData* request, PP_URLRequestProperty property, PP_Var value,
                          bool get_only);

// The interface tables of a host: the ones every host shares come from
// here, the others from `own`.
struct HostTables {
  const void* messaging;
  const void* media_stream_audio_track;
  const void* message_loop;
  const void* core;
  const void* url_loader;
  const void* url_request_info;
};
const void* lookup_interface(const char* name, const HostTables& own);

}  // namespace platform_shared

#endif
