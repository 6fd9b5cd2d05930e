// The native host as a module sees it, through the interface tables: the
// file layer under the module's mount, the references behind vars and
// resources, and URL loads of paths, file URLs and a loopback HTTP server.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/native/native_host.h"
#include "platform/ppapi/nacl_io.h"
#include "tests/platform/loopback_server.h"

namespace {

// A bare module: it keeps the host's interface lookup and what it is sent.
PPB_GetInterface g_get = nullptr;
std::vector<PP_Var> g_received;
int32_t initialize(PP_Module, PPB_GetInterface get) {
  g_get = get;
  return PP_OK;
}
void shutdown() {}
PP_Bool did_create(PP_Instance, uint32_t, const char*[], const char*[]) { return PP_TRUE; }
void did_destroy(PP_Instance) {}
void did_change_view(PP_Instance, PP_Resource) {}
void did_change_focus(PP_Instance, PP_Bool) {}
PP_Bool handle_document_load(PP_Instance, PP_Resource) { return PP_FALSE; }
void handle_message(PP_Instance, PP_Var v) { g_received.push_back(v); }
const PPP_Instance_1_1 kInstance = {did_create, did_destroy, did_change_view, did_change_focus,
                                    handle_document_load};
const PPP_Messaging_1_0 kMessaging = {handle_message};
const void* get_interface(const char* name) {
  if (strcmp(name, PPP_INSTANCE_INTERFACE_1_1) == 0) return &kInstance;
  return strcmp(name, PPP_MESSAGING_INTERFACE_1_0) == 0 ? &kMessaging : nullptr;
}

template <typename T>
const T* ppb(const char* name) { return static_cast<const T*>(g_get(name)); }

struct Bare {
  explicit Bare(const std::string& storage = "", const std::string& base = "") : host(options(storage, base)) {
    g_received.clear();
    EXPECT_TRUE(host.load_module({initialize, shutdown, get_interface}));
    EXPECT_TRUE(host.create_instance());
  }
  static native_host::HostOptions options(const std::string& storage, const std::string& base) {
    native_host::HostOptions o;
    o.persistent_dir = storage;
    o.base_dir = base;
    return o;
  }
  native_host::Host host;
};

std::string temp_dir() {
  char pattern[] = "/tmp/earshot-platform-XXXXXX";
  return mkdtemp(pattern);
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs an asynchronous call to its end; its result.
int32_t complete(native_host::Host& host, const std::function<int32_t(PP_CompletionCallback)>& call) {
  struct Done { bool ran = false; int32_t result = 0; } done;
  int32_t rc = call(PP_MakeCompletionCallback(
      [](void* d, int32_t r) { *static_cast<Done*>(d) = {true, r}; }, &done));
  if (rc != PP_OK_COMPLETIONPENDING) return rc;
  host.run_until([&] { return done.ran; }, 30);
  return done.ran ? done.result : -1000;
}

TEST(PlatformNative, FileLayerKeepsTheModuleInsideItsMount) {
  std::string root = temp_dir(), storage = root + "/storage";
  {
    Bare b(storage);
    ASSERT_EQ(mount("", "/persistent", "html5fs", 0, "type=PERSISTENT"), 0);
    FILE* f = fopen("/persistent/a.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("one", f);
    fclose(f);
    EXPECT_TRUE(exists(storage + "/a.txt"));
    // ".." never climbs out of the storage, wherever it stands.
    for (const char* escape : {"/persistent/../outside.txt", "/persistent/x/../../outside.txt"}) {
      errno = 0;
      EXPECT_EQ(fopen(escape, "w"), nullptr) << escape;
      EXPECT_EQ(errno, EACCES) << escape;
    }
    EXPECT_FALSE(exists(root + "/outside.txt"));
    // A path that merely begins like the mount point is not below it.
    EXPECT_EQ(fopen("/persistenta.txt", "r"), nullptr);
    // Paths outside any mount are the machine's own.
    FILE* plain = fopen((root + "/plain.txt").c_str(), "w");
    EXPECT_NE(plain, nullptr);
    if (plain) fclose(plain);
    EXPECT_TRUE(exists(root + "/plain.txt"));

    EXPECT_EQ(rename("/persistent/a.txt", "/persistent/b.txt"), 0);
    EXPECT_TRUE(exists(storage + "/b.txt") && !exists(storage + "/a.txt"));
    errno = 0;
    EXPECT_EQ(rename("/persistent/b.txt", (root + "/b.txt").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(exists(storage + "/b.txt"));
    EXPECT_EQ(remove("/persistent/b.txt"), 0);
    EXPECT_FALSE(exists(storage + "/b.txt"));
  }
  {
    // A page without storage: the mount fails and refuses every file.
    Bare b;
    EXPECT_EQ(mount("", "/persistent", "html5fs", 0, "type=PERSISTENT"), -1);
    errno = 0;
    EXPECT_EQ(fopen("/persistent/no-such-dir/x", "w"), nullptr);
    EXPECT_EQ(errno, ENODEV);
  }
  EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST(PlatformNative, ReferencesKeepWhatIsHeldAndFreeWhatIsReleased) {
  Bare b;
  native_host::Host& host = b.host;
  auto* var = ppb<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
  auto* dict = ppb<PPB_VarDictionary_1_0>(PPB_VAR_DICTIONARY_INTERFACE_1_0);
  auto* core = ppb<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
  auto* tracks = ppb<PPB_MediaStreamAudioTrack_0_1>(PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1);
  auto* buffers = ppb<PPB_AudioBuffer_0_1>(PPB_AUDIOBUFFER_INTERFACE_0_1);
  const size_t vars = host.live_vars(), resources = host.live_resources();
  uint32_t length = 0;

  // A dictionary holds its own reference to each value, drops it when the
  // value is replaced, and drops them all when it goes.
  PP_Var d = dict->Create(), key = var->VarFromUtf8("k", 1), v = var->VarFromUtf8("first", 5),
         w = var->VarFromUtf8("second", 6);
  ASSERT_EQ(dict->Set(d, key, v), PP_TRUE);
  var->Release(v);
  EXPECT_NE(var->VarToUtf8(v, &length), nullptr);
  EXPECT_EQ(length, 5u);
  ASSERT_EQ(dict->Set(d, key, w), PP_TRUE);
  var->Release(w);
  EXPECT_EQ(var->VarToUtf8(v, &length), nullptr);
  EXPECT_EQ(host.live_vars(), vars + 3);  // the dictionary, its key and "second"
  var->Release(key);
  var->Release(d);
  EXPECT_EQ(host.live_vars(), vars);

  // A resource posted by the page: the module's VarToResource reference
  // keeps it after the page and the message let go, and its release ends it.
  PP_Resource r = host.create_opaque_resource();
  host.post_resource(r);
  host.run_until([] { return !g_received.empty(); }, 10);
  ASSERT_EQ(g_received.size(), 1u);
  PP_Resource held = var->VarToResource(g_received[0]);
  EXPECT_EQ(held, r);
  var->Release(g_received[0]);
  host.release_resource(r);
  EXPECT_EQ(host.live_resources(), resources + 1);
  core->ReleaseResource(held);
  EXPECT_EQ(host.live_resources(), resources);
  EXPECT_EQ(host.live_vars(), vars);

  // A stereo track configured for 100 ms buffers hands out 1600 frames of
  // its source, interleaved; a buffer goes back once, not twice.
  std::vector<int16_t> source(2 * 16000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int16_t>(i % 2 ? -int(i) : int(i));
  PP_Resource track = host.create_track(native_host::memory_source(source, 16000, 2),
                                        native_host::Pacing::kAsFastAsConsumed);
  const int32_t attributes[] = {PP_MEDIASTREAMAUDIOTRACK_ATTRIB_BUFFERS, 2,
                                PP_MEDIASTREAMAUDIOTRACK_ATTRIB_DURATION, 100,
                                PP_MEDIASTREAMAUDIOTRACK_ATTRIB_NONE};
  EXPECT_EQ(complete(host, [&](PP_CompletionCallback cb) { return tracks->Configure(track, attributes, cb); }),
            PP_OK);
  PP_Resource buffer = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(complete(host, [&](PP_CompletionCallback cb) { return tracks->GetBuffer(track, &buffer, cb); }),
              PP_OK);
    ASSERT_EQ(buffers->GetNumberOfSamples(buffer), 3200u);
    EXPECT_EQ(buffers->GetNumberOfChannels(buffer), 2u);
    const int16_t* s = static_cast<const int16_t*>(buffers->GetDataBuffer(buffer));
    EXPECT_TRUE(std::equal(s, s + 3200, source.begin() + 3200 * i)) << "buffer " << i;
    EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_OK);
    EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_ERROR_BADRESOURCE);
  }
  EXPECT_EQ(host.track_stats(track).buffers_recycled, 2u);
  host.release_resource(track);
  EXPECT_EQ(host.live_resources(), resources);
}

struct Loaded {
  int32_t opened = 0;
  bool progress = false;
  int64_t received = -2, total = -2;
  std::string body;
  int32_t end = 1;  // 0 at the end of the body, negative on failure
};

// One GET of `url`, read in 7-byte pieces that cross the pieces it came in.
Loaded load(Bare& b, const std::string& url, bool progress = true) {
  auto* var = ppb<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
  auto* core = ppb<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
  auto* loader_if = ppb<PPB_URLLoader_1_0>(PPB_URLLOADER_INTERFACE_1_0);
  auto* request_if = ppb<PPB_URLRequestInfo_1_0>(PPB_URLREQUESTINFO_INTERFACE_1_0);
  PP_Resource loader = loader_if->Create(b.host.instance()), request = request_if->Create(b.host.instance());
  PP_Var u = var->VarFromUtf8(url.data(), static_cast<uint32_t>(url.size()));
  EXPECT_EQ(request_if->SetProperty(request, PP_URLREQUESTPROPERTY_URL, u), PP_TRUE);
  var->Release(u);
  if (progress) request_if->SetProperty(request, PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS, PP_MakeBool(PP_TRUE));
  Loaded out;
  out.opened = complete(b.host, [&](PP_CompletionCallback cb) { return loader_if->Open(loader, request, cb); });
  char piece[7];
  while (out.end > 0) {
    out.end = complete(b.host, [&](PP_CompletionCallback cb) { return loader_if->ReadResponseBody(loader, piece, 7, cb); });
    if (out.end > 0) out.body.append(piece, static_cast<size_t>(out.end));
  }
  out.progress = loader_if->GetDownloadProgress(loader, &out.received, &out.total) == PP_TRUE;
  core->ReleaseResource(request);
  core->ReleaseResource(loader);
  return out;
}

TEST(PlatformNative, UrlLoadsResolvePathsAndReportProgress) {
  std::string dir = temp_dir();
  // Characters a URL gives a meaning to; "%41" must not become "A".
  put(dir + "/a%41 b#c?.bin", "percent");
  put(dir + "/aA b#c?.bin", "decoded");
  ASSERT_EQ(system(("mkdir '" + dir + "/sub'").c_str()), 0);
  put(dir + "/sub/rel.bin", "relative body");
  LoopbackServer server;
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  server.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  server.routes().Get("/unannounced", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 30) return sink.done(), true;
      return sink.write("0123456789", 10);
    });
  });
  Bare b("", dir);
  size_t resources = b.host.live_resources();

  Loaded plain = load(b, dir + "/a%41 b#c?.bin");
  EXPECT_EQ(plain.opened, PP_OK);
  EXPECT_EQ(plain.body, "percent");
  EXPECT_EQ(plain.end, 0);
  EXPECT_EQ(b.host.loads().back().resolved, "file://" + dir + "/a%2541%20b%23c%3F.bin");
  EXPECT_EQ(load(b, " \tsub/rel.bin \n").body, "relative body");  // trimmed, from the base directory
  EXPECT_EQ(load(b, "file://" + dir + "/sub/rel.bin").body, "relative body");
  Loaded gone = load(b, dir + "/no such file");
  EXPECT_EQ(gone.opened, PP_ERROR_FILENOTFOUND);
  EXPECT_LT(gone.end, 0);

  // The status is not judged; the announced length is the total, -1 when
  // none was announced; progress only when the request asked for it.
  Loaded missing = load(b, server.url("/missing"));
  EXPECT_EQ(missing.opened, PP_OK);
  EXPECT_EQ(missing.body, "<html>not here</html>");
  EXPECT_TRUE(missing.progress);
  EXPECT_EQ(missing.received, 21);
  EXPECT_EQ(missing.total, 21);
  Loaded empty = load(b, server.url("/empty"));
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(empty.end, 0);
  Loaded unannounced = load(b, server.url("/unannounced"));
  EXPECT_EQ(unannounced.body, "012345678901234567890123456789");
  EXPECT_EQ(unannounced.received, 30);
  EXPECT_EQ(unannounced.total, -1);
  EXPECT_FALSE(load(b, server.url("/missing"), false).progress);
  EXPECT_EQ(b.host.live_resources(), resources);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
