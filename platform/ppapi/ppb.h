/* Browser interfaces: the tables a host hands to the module by name through
 * its PPB_GetInterface function. Each table holds the operations the module
 * calls, nothing more.
 *
 * Threads: every operation is for the main thread (the one that runs the
 * module's callbacks), except PPB_MessageLoop's GetForMainThread and
 * PostWork, which any thread may call.
 *
 * References: a call that returns a string, dictionary or array-buffer var,
 * or a resource, hands one reference to the caller, who drops it with
 * PPB_Var Release (vars) or PPB_Core ReleaseResource (resources). A var given
 * to a call is only borrowed by it. A var that the host passes to
 * PPP_Messaging HandleMessage carries one reference that the module owns.
 */
#ifndef EARSHOT_PLATFORM_PPAPI_PPB_H
#define EARSHOT_PLATFORM_PPAPI_PPB_H

#include "platform/ppapi/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPB_VAR_INTERFACE_1_2 "PPB_Var;1.2"
#define PPB_MESSAGING_INTERFACE_1_2 "PPB_Messaging;1.2"
#define PPB_VAR_DICTIONARY_INTERFACE_1_0 "PPB_VarDictionary;1.0"
#define PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0 "PPB_VarArrayBuffer;1.0"
#define PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1 "PPB_MediaStreamAudioTrack;0.1"
#define PPB_AUDIOBUFFER_INTERFACE_0_1 "PPB_AudioBuffer;0.1"
#define PPB_MESSAGELOOP_INTERFACE_1_0 "PPB_MessageLoop;1.0"
#define PPB_CORE_INTERFACE_1_0 "PPB_Core;1.0"
#define PPB_URLLOADER_INTERFACE_1_0 "PPB_URLLoader;1.0"
#define PPB_URLREQUESTINFO_INTERFACE_1_0 "PPB_URLRequestInfo;1.0"

/* "PPB_Var;1.2": strings and references. */
typedef struct PPB_Var_1_2 {
  /* Drops one reference; the var's object goes when the last one does.
   * Vars without an object (undefined, bool, int32...) are ignored. */
  void (*Release)(struct PP_Var var);
  /* A new string var holding `len` bytes of UTF-8 (not terminated). */
  struct PP_Var (*VarFromUtf8)(const char* data, uint32_t len);
  /* The bytes of a string var and their count; null for any other var. The
   * text is not terminated and lives as long as the var. */
  const char* (*VarToUtf8)(struct PP_Var var, uint32_t* len);
  /* The resource of a resource var, with a new reference for the caller;
   * 0 for any other var. */
  PP_Resource (*VarToResource)(struct PP_Var var);
} PPB_Var_1_2;

/* "PPB_Messaging;1.2": messages to the page. */
typedef struct PPB_Messaging_1_2 {
  /* Delivers a copy of `message` to the page; messages arrive in the order
   * they were posted. The caller keeps its reference. */
  void (*PostMessage)(PP_Instance instance, struct PP_Var message);
} PPB_Messaging_1_2;

/* "PPB_VarDictionary;1.0". */
typedef struct PPB_VarDictionary_1_0 {
  struct PP_Var (*Create)(void);
  /* Sets key (a string var) to value; the dictionary takes its own
   * references. PP_FALSE when `dict` is not a dictionary or `key` not a
   * string. */
  PP_Bool (*Set)(struct PP_Var dict, struct PP_Var key, struct PP_Var value);
} PPB_VarDictionary_1_0;

/* "PPB_VarArrayBuffer;1.0". */
typedef struct PPB_VarArrayBuffer_1_0 {
  /* A zero-filled buffer of `size_in_bytes` bytes (undefined on failure). */
  struct PP_Var (*Create)(uint32_t size_in_bytes);
  /* PP_TRUE and the length, when `array` is an array buffer. */
  PP_Bool (*ByteLength)(struct PP_Var array, uint32_t* byte_length);
  /* The buffer's bytes, valid while the var lives; null when not a buffer. */
  void* (*Map)(struct PP_Var array);
  void (*Unmap)(struct PP_Var array);
} PPB_VarArrayBuffer_1_0;

/* Attributes of a media-stream audio track, for Configure: a list of
 * (attribute, value) pairs ended by PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE. */
typedef enum {
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE = 0,
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS = 1,  /* buffers the track keeps */
  PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION = 5  /* milliseconds per buffer */
} PP_MediaStreamAudioTrack_Attrib;

/* "PPB_MediaStreamAudioTrack;0.1": audio that the page hands over. */
typedef struct PPB_MediaStreamAudioTrack_0_1 {
  PP_Bool (*IsMediaStreamAudioTrack)(PP_Resource resource);
  /* Applies the attribute list; completes with PP_OK, or
   * PP_ERROR_BADARGUMENT for an attribute or value the track refuses. */
  int32_t (*Configure)(PP_Resource track, const int32_t attrib_list[],
                       struct PP_CompletionCallback callback);
  /* Completes with PP_OK once the next buffer is in *buffer. At most one
   * request may be pending (PP_ERROR_INPROGRESS otherwise); a track whose
   * source has ended completes with PP_ERROR_ABORTED. */
  int32_t (*GetBuffer)(PP_Resource track, PP_Resource* buffer,
                       struct PP_CompletionCallback callback);
  /* Hands a buffer from GetBuffer back to the track. */
  int32_t (*RecycleBuffer)(PP_Resource track, PP_Resource buffer);
} PPB_MediaStreamAudioTrack_0_1;

/* Sample size codes of PPB_AudioBuffer GetSampleSize. */
typedef enum {
  PP_AUDIOBUFFER_SAMPLESIZE_UNKNOWN = 0,
  PP_AUDIOBUFFER_SAMPLESIZE_16_BITS = 2
} PP_AudioBuffer_SampleSize;

/* "PPB_AudioBuffer;0.1": one buffer of a track, interleaved samples. */
typedef struct PPB_AudioBuffer_0_1 {
  PP_Bool (*IsAudioBuffer)(PP_Resource resource);
  uint32_t (*GetSampleRate)(PP_Resource buffer);       /* frames per second */
  PP_AudioBuffer_SampleSize (*GetSampleSize)(PP_Resource buffer);
  uint32_t (*GetNumberOfChannels)(PP_Resource buffer);
  uint32_t (*GetNumberOfSamples)(PP_Resource buffer);  /* all channels together */
  void* (*GetDataBuffer)(PP_Resource buffer);
} PPB_AudioBuffer_0_1;

/* "PPB_MessageLoop;1.0": handing work to the main thread. */
typedef struct PPB_MessageLoop_1_0 {
  /* The main thread's loop (borrowed: no reference is handed out). */
  PP_Resource (*GetForMainThread)(void);
  /* Runs callback(user_data, PP_OK) on the loop's thread after `delay_ms`.
   * Returns PP_OK when queued; otherwise the callback will not run. */
  int32_t (*PostWork)(PP_Resource message_loop, struct PP_CompletionCallback callback,
                      int64_t delay_ms);
} PPB_MessageLoop_1_0;

/* "PPB_Core;1.0". */
typedef struct PPB_Core_1_0 {
  void (*ReleaseResource)(PP_Resource resource);
} PPB_Core_1_0;

/* "PPB_URLLoader;1.0": one request per loader. */
typedef struct PPB_URLLoader_1_0 {
  PP_Resource (*Create)(PP_Instance instance);
  /* Starts the request; completes when the response has begun (PP_OK) or
   * failed (a negative code). The response status is not judged: an error
   * page is a response like any other. */
  int32_t (*Open)(PP_Resource loader, PP_Resource request_info,
                  struct PP_CompletionCallback callback);
  /* Bytes received so far and the body length the response announced (-1
   * when it announced none). PP_FALSE unless the request asked for progress
   * and the response has begun. */
  PP_Bool (*GetDownloadProgress)(PP_Resource loader, int64_t* bytes_received,
                                 int64_t* total_bytes_to_be_received);
  /* Reads up to `bytes_to_read` body bytes: a positive count, 0 at the end
   * of the body, or a negative code when the transfer failed. Returns the
   * count at once when bytes are waiting, else PP_OK_COMPLETIONPENDING. */
  int32_t (*ReadResponseBody)(PP_Resource loader, void* buffer, int32_t bytes_to_read,
                              struct PP_CompletionCallback callback);
} PPB_URLLoader_1_0;

typedef enum {
  PP_URLREQUESTPROPERTY_URL = 0,                    /* string var */
  PP_URLREQUESTPROPERTY_METHOD = 1,                 /* string var */
  PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS = 5  /* bool var */
} PP_URLRequestProperty;

/* "PPB_URLRequestInfo;1.0". */
typedef struct PPB_URLRequestInfo_1_0 {
  PP_Resource (*Create)(PP_Instance instance);
  /* PP_FALSE for an unknown property or a value of the wrong type. */
  PP_Bool (*SetProperty)(PP_Resource request, PP_URLRequestProperty property,
                         struct PP_Var value);
} PPB_URLRequestInfo_1_0;

#ifdef __cplusplus
}
#endif

#endif
