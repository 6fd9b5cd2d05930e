// Module entry points, the instance interface and the operations every other
// part of the module shares.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/ppapi/nacl_io.h"
#include "plugin/plugin.h"

PluginState plugin_state;

namespace {

PP_Bool did_create(PP_Instance instance, uint32_t, const char*[], const char*[]) {
  PluginState& s = plugin_state;
  if (s.instance != 0) return PP_FALSE;  // one instance per module
  s.instance = instance;
  nacl_io_init_ppapi(instance, s.ifs.get_browser_interface);
  // A missing file system is noticed later, when a file cannot be opened.
  mount("", "/persistent", "html5fs", 0, "type=PERSISTENT,expected_size=1048576");
  post_status("model");
  return PP_TRUE;
}

void did_destroy(PP_Instance instance) {
  if (instance != plugin_state.instance) return;
  release_instance();
  plugin_state.instance = 0;
}

void did_change_view(PP_Instance, PP_Resource) {}
void did_change_focus(PP_Instance, PP_Bool) {}
PP_Bool handle_document_load(PP_Instance, PP_Resource) { return PP_FALSE; }

const PPP_Instance_1_1 kInstanceInterface = {did_create, did_destroy, did_change_view,
                                             did_change_focus, handle_document_load};
const PPP_Messaging_1_0 kMessagingInterface = {plugin_handle_message};

template <typename T>
const T* fetch(PPB_GetInterface get, const char* name) {
  return static_cast<const T*>(get ? get(name) : nullptr);
}

void reset_state() {
  memset(&plugin_state, 0, sizeof(plugin_state));
  plugin_state.mode = detect;
  plugin_state.detector_mode = detect;
}

}  // namespace

extern "C" int32_t PPP_InitializeModule(PP_Module, PPB_GetInterface get_browser_interface) {
  // A loader starts every module with fresh state; doing it here as well
  // lets a host load the module again after shutting it down.
  reset_state();
  PluginInterfaces& i = plugin_state.ifs;
  i.get_browser_interface = get_browser_interface;
  i.var = fetch<PPB_Var_1_2>(get_browser_interface, PPB_VAR_INTERFACE_1_2);
  i.media_stream_audio_track = fetch<PPB_MediaStreamAudioTrack_0_1>(
      get_browser_interface, PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1);
  i.audio_buffer_if = fetch<PPB_AudioBuffer_0_1>(get_browser_interface, PPB_AUDIOBUFFER_INTERFACE_0_1);
  i.messaging = fetch<PPB_Messaging_1_2>(get_browser_interface, PPB_MESSAGING_INTERFACE_1_2);
  i.var_array_buffer =
      fetch<PPB_VarArrayBuffer_1_0>(get_browser_interface, PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0);
  i.message_loop = fetch<PPB_MessageLoop_1_0>(get_browser_interface, PPB_MESSAGELOOP_INTERFACE_1_0);
  i.var_dictionary =
      fetch<PPB_VarDictionary_1_0>(get_browser_interface, PPB_VAR_DICTIONARY_INTERFACE_1_0);
  url_fetch_init(get_browser_interface);
  return PP_OK;
}

extern "C" void PPP_ShutdownModule() { release_instance(); }

extern "C" const void* PPP_GetInterface(const char* interface_name) {
  if (!interface_name) return nullptr;
  if (strcmp(interface_name, PPP_INSTANCE_INTERFACE_1_1) == 0) return &kInstanceInterface;
  if (strcmp(interface_name, PPP_MESSAGING_INTERFACE_1_0) == 0) return &kMessagingInterface;
  return nullptr;
}

PP_Var make_string_var(const char* text) {
  if (!plugin_state.ifs.var) return PP_MakeUndefined();
  return plugin_state.ifs.var->VarFromUtf8(text, static_cast<uint32_t>(strlen(text)));
}

void post_status(const char* text) {
  const PluginInterfaces& i = plugin_state.ifs;
  if (!i.messaging) return;
  PP_Var v = make_string_var(text);
  i.messaging->PostMessage(plugin_state.instance, v);
  if (i.var) i.var->Release(v);
}

void stop_listening() {
  plugin_state.stopped = true;
  release_detector();
  post_status("stopped");
}

void release_detector() {
  PluginState& s = plugin_state;
  detector_destroy(s.detector);
  s.detector = nullptr;
  model_close(s.model);
  s.model = nullptr;
  ring_free(&s.ring);
  free(s.mono);
  s.mono = nullptr;
  s.mono_frames = 0;
  s.run_channels = 0;
  s.speaker_filter = false;
}

void clear_speaker_data() {
  PluginState& s = plugin_state;
  // The block goes even when no model is marked held: a failed enrollment
  // step leaves a fresh block behind before it marks anything.
  free(s.speaker_blob.bytes);
  s.speaker_blob.bytes = nullptr;
  s.speaker_blob.size = 0;
  s.have_speaker_model = false;
  free_utterance_set(&s.utterance_set);
  memset(&s.utterance_set, 0, sizeof(s.utterance_set));
}

void release_instance() {
  PluginState& s = plugin_state;
  // A buffer still on its way finds the run stopped and goes back to the
  // track.
  s.stopped = true;
  // A download still running would otherwise outlive the instance, holding
  // the host's loader and everything it has received.
  url_fetch_cancel_all();
  release_detector();
  clear_speaker_data();
  free(s.model_blob.bytes);
  s.model_blob.bytes = nullptr;
  s.model_blob.size = 0;
  if (s.track != 0) {
    release_resource(s.track);
    s.track = 0;
  }
  drop_queued_saves();
}

bool load_detector(uint32_t slots) {
  PluginState& s = plugin_state;
  s.model = model_open(s.model_blob.bytes, s.model_blob.size, s.sample_rate_hz, nullptr, nullptr);
  if (s.model) s.detector = detector_create(s.model, slots);
  if (s.model && s.detector) return true;
  release_detector();
  return false;
}

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
