// The native host as a module sees it, through the interface tables: the
// file layer under the module's mount, the references behind vars and
// resources, and URL loads of paths, file URLs and a loopback HTTP server.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/native/native_host.h"
#include "platform/ppapi/nacl_io.h"
#include "tests/platform/fixtures.h"

namespace {

// A bare module: it keeps the host's interface lookup and what it is sent.
PPB_GetInterface g_get = nullptr;
std::vector<PP_Var> g_received;
const PPP_Instance_1_1 kInstance = {
    [](PP_Instance, uint32_t, const char*[], const char*[]) { return PP_TRUE; }, [](PP_Instance) {},
    [](PP_Instance, PP_Resource) {}, [](PP_Instance, PP_Bool) {},
    [](PP_Instance, PP_Resource) { return PP_FALSE; }};
const PPP_Messaging_1_0 kMessaging = {[](PP_Instance, PP_Var v) { g_received.push_back(v); }};
const PP_StartFunctions kBareModule = {
    [](PP_Module, PPB_GetInterface get) { g_get = get; return static_cast<int32_t>(PP_OK); }, [] {},
    [](const char* name) -> const void* {
      if (strcmp(name, PPP_INSTANCE_INTERFACE_1_1) == 0) return &kInstance;
      return strcmp(name, PPP_MESSAGING_INTERFACE_1_0) == 0 ? &kMessaging : nullptr;
    }};

template <typename T>
const T* ppb(const char* name) { return static_cast<const T*>(g_get(name)); }

struct Bare {
  explicit Bare(const std::string& storage = "", const std::string& base = "")
      : host({storage, base, {}}) {
    g_received.clear();
    EXPECT_TRUE(host.load_module(kBareModule));
    EXPECT_TRUE(host.create_instance());
  }
  native_host::Host host;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
bool opens(const std::string& path, const char* mode) {
  FILE* f = fopen(path.c_str(), mode);
  return f && fclose(f) == 0;
}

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
  TempDir dir;
  std::string root = dir.path(), storage = root + "/storage";
  {
    Bare b(storage);
    ASSERT_EQ(mount("", "/persistent", "html5fs", 0, "type=PERSISTENT"), 0);
    EXPECT_TRUE(opens("/persistent/a.txt", "w") && exists(storage + "/a.txt"));
    // ".." never climbs out of the storage, wherever it stands.
    for (const char* escape : {"/persistent/../outside.txt", "/persistent/x/../../outside.txt"})
      EXPECT_FALSE(opens(escape, "w") || errno != EACCES) << escape;
    EXPECT_FALSE(exists(root + "/outside.txt"));
    // A path that merely begins like the mount point is not below it.
    EXPECT_FALSE(opens("/persistenta.txt", "r"));
    // Paths outside any mount are the machine's own.
    EXPECT_TRUE(opens(root + "/plain.txt", "w") && exists(root + "/plain.txt"));

    EXPECT_EQ(rename("/persistent/a.txt", "/persistent/b.txt"), 0);
    EXPECT_TRUE(exists(storage + "/b.txt") && !exists(storage + "/a.txt"));
    EXPECT_TRUE(rename("/persistent/b.txt", (root + "/b.txt").c_str()) == -1 && errno == EXDEV);
    EXPECT_TRUE(exists(storage + "/b.txt"));
    EXPECT_TRUE(remove("/persistent/b.txt") == 0 && !exists(storage + "/b.txt"));

    // Links planted in the storage are never followed: not as the file
    // opened (for reading or writing), not as a directory on the way, not
    // by rename or remove. The files they point at stay as they were.
    put(root + "/victim.txt", "kept");
    ASSERT_EQ(mkdir((root + "/victim-dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root + "/victim.txt").c_str(), (storage + "/link").c_str()), 0);
    ASSERT_EQ(symlink((root + "/victim-dir").c_str(), (storage + "/dir-link").c_str()), 0);
    for (const char* mode : {"w", "a", "r", "r+", "wx"})
      EXPECT_FALSE(opens("/persistent/link", mode) || (errno != ELOOP && errno != EEXIST)) << mode;
    EXPECT_FALSE(opens("/persistent/dir-link/new.txt", "w") || errno != ELOOP);
    EXPECT_FALSE(exists(root + "/victim-dir/new.txt"));
    EXPECT_EQ(rename("/persistent/dir-link/x", "/persistent/y"), -1);
    EXPECT_TRUE(opens("/persistent/fresh.txt", "wx"));
    EXPECT_FALSE(opens("/persistent/fresh.txt", "wx") || errno != EEXIST);  // exclusive creation
    EXPECT_EQ(rename("/persistent/fresh.txt", "/persistent/link"), 0);  // replaces the link itself
    EXPECT_EQ(remove("/persistent/dir-link"), 0);
    struct stat st;
    EXPECT_TRUE(lstat((storage + "/link").c_str(), &st) == 0 && S_ISREG(st.st_mode));
    EXPECT_TRUE(exists(root + "/victim-dir") && !exists(storage + "/dir-link"));
    std::ifstream victim(root + "/victim.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "kept");
  }
  {
    // A page without storage: the mount fails and refuses every file.
    Bare b;
    EXPECT_EQ(mount("", "/persistent", "html5fs", 0, "type=PERSISTENT"), -1);
    EXPECT_FALSE(opens("/persistent/no-such-dir/x", "w") || errno != ENODEV);
  }
}

TEST(PlatformNative, ReferencesKeepWhatIsHeldAndFreeWhatIsReleased) {
  Bare b;
  native_host::Host& host = b.host;
  auto* var = ppb<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
  auto* dict = ppb<PPB_VarDictionary_1_0>(PPB_VAR_DICTIONARY_INTERFACE_1_0);
  auto* core = ppb<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
  const size_t vars = host.live_vars(), resources = host.live_resources();
  uint32_t length = 0;

  // A dictionary holds its own reference to each value, drops it when the
  // value is replaced, and drops them all when it goes.
  PP_Var d = dict->Create(), key = var->VarFromUtf8("k", 1), v = var->VarFromUtf8("first", 5),
         w = var->VarFromUtf8("second", 6);
  ASSERT_EQ(dict->Set(d, key, v), PP_TRUE);
  var->Release(v);
  EXPECT_TRUE(var->VarToUtf8(v, &length) && length == 5u);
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

  // A track's buffer goes back once, not twice.
  auto* tracks = ppb<PPB_MediaStreamAudioTrack_0_1>(PPB_MEDIASTREAMAUDIOTRACK_INTERFACE_0_1);
  PP_Resource track = host.create_track(native_host::memory_source(std::vector<int16_t>(1600), 16000, 1),
                                        native_host::Pacing::kAsFastAsConsumed), buffer = 0;
  ASSERT_EQ(complete(host, [&](PP_CompletionCallback cb) { return tracks->GetBuffer(track, &buffer, cb); }), PP_OK);
  EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_OK);
  EXPECT_EQ(tracks->RecycleBuffer(track, buffer), PP_ERROR_BADRESOURCE);
  host.release_resource(track);
}

// One GET of `url`, read in 7-byte pieces that cross the pieces it came in:
// "<Open result> <received>/<total> <last read>: <body>", the progress as
// GetDownloadProgress gives it at the end ("-" when it gives none).
std::string load(Bare& b, const std::string& url, bool progress = true) {
  auto* var = ppb<PPB_Var_1_2>(PPB_VAR_INTERFACE_1_2);
  auto* core = ppb<PPB_Core_1_0>(PPB_CORE_INTERFACE_1_0);
  auto* loader_if = ppb<PPB_URLLoader_1_0>(PPB_URLLOADER_INTERFACE_1_0);
  auto* request_if = ppb<PPB_URLRequestInfo_1_0>(PPB_URLREQUESTINFO_INTERFACE_1_0);
  PP_Resource loader = loader_if->Create(b.host.instance()), request = request_if->Create(b.host.instance());
  PP_Var u = var->VarFromUtf8(url.data(), static_cast<uint32_t>(url.size()));
  EXPECT_EQ(request_if->SetProperty(request, PP_URLREQUESTPROPERTY_URL, u), PP_TRUE);
  var->Release(u);
  if (progress) request_if->SetProperty(request, PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS, PP_MakeBool(PP_TRUE));
  std::string out = std::to_string(
      complete(b.host, [&](PP_CompletionCallback cb) { return loader_if->Open(loader, request, cb); }));
  std::string body;
  char piece[7];
  int32_t n = 1;
  while (n > 0) {
    n = complete(b.host, [&](PP_CompletionCallback cb) { return loader_if->ReadResponseBody(loader, piece, 7, cb); });
    if (n > 0) body.append(piece, static_cast<size_t>(n));
  }
  int64_t received = 0, total = 0;
  if (loader_if->GetDownloadProgress(loader, &received, &total) == PP_TRUE)
    out += " " + std::to_string(received) + "/" + std::to_string(total);
  else
    out += " -";
  core->ReleaseResource(request);
  core->ReleaseResource(loader);
  return out + " " + std::to_string(n) + ": " + body;
}

TEST(PlatformNative, UrlLoadsResolvePathsAndReportProgress) {
  TempDir temp;
  const std::string& dir = temp.path();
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

  EXPECT_EQ(load(b, dir + "/a%41 b#c?.bin"), "0 7/7 0: percent");
  EXPECT_EQ(b.host.loads().back().resolved, "file://" + dir + "/a%2541%20b%23c%3F.bin");
  EXPECT_EQ(load(b, " \tsub/rel.bin \n"), "0 13/13 0: relative body");  // trimmed, from the base
  EXPECT_EQ(load(b, "file://" + dir + "/sub/rel.bin"), "0 13/13 0: relative body");
  EXPECT_EQ(load(b, dir + "/no such file"), "-20 - -2: ");  // not found; reads fail

  // The status is not judged; the total is the announced length, -1 when
  // none was announced; progress only when the request asked for it.
  EXPECT_EQ(load(b, server.url("/missing")), "0 21/21 0: <html>not here</html>");
  EXPECT_EQ(load(b, server.url("/empty")), "0 0/0 0: ");
  EXPECT_EQ(load(b, server.url("/unannounced")), "0 30/-1 0: 012345678901234567890123456789");
  EXPECT_EQ(load(b, server.url("/missing"), false), "0 - 0: <html>not here</html>");
  EXPECT_EQ(b.host.live_resources(), resources);
}

}  // namespace
