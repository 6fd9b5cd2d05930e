// URL loaders over libcurl: http, https and file URLs, and plain paths
// (taken as file URLs relative to the host's base directory).
//
// Each Open runs one transfer on a worker thread. The body is buffered as it
// arrives (up to a bound, beyond which the transfer waits for the module to
// read) and handed out by ReadResponseBody in the pieces it came in. The
// response status is not judged: an error page is a body like any other. A
// transfer that fails, or ends short of its announced length, makes the
// next read fail.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>


#include <curl/curl.h>

#include "platform/native/host_internal.h"

namespace native_host {

namespace {

const size_t kMaxBuffered = 1 << 20;

struct UrlRequest : ResourceObject, platform_shared::UrlRequestData {
  UrlRequest() : ResourceObject(kUrlRequest) {}
};

bool has_scheme(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// A plain path becomes a file URL, relative paths taken from `base`.
// Leading and trailing spaces and control characters go first, as a
// browser's URL parser drops them.
std::string resolve_url(std::string url, const std::string& base) {
  size_t a = 0, b = url.size();
  while (a < b && static_cast<unsigned char>(url[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(url[b - 1]) <= 0x20) --b;
  url = url.substr(a, b - a);
  if (has_scheme(url)) return url;
  std::string path = url;
  if (path.empty() || path[0] != '/') {
    std::string dir = base;
    if (dir.empty()) {
      char cwd[4096];
      if (getcwd(cwd, sizeof(cwd))) dir = cwd;
    }
    path = dir + "/" + path;
  }
  std::string out = "file://";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct UrlLoader : ResourceObject, std::enable_shared_from_this<UrlLoader> {
  explicit UrlLoader(Host::Impl* h) : ResourceObject(kUrlLoader), host(h) {}
  ~UrlLoader() override { stop_worker(); }

  Host::Impl* const host;
  std::shared_ptr<LoadRecord> record = std::make_shared<LoadRecord>();

  enum State { kNew, kOpening, kOpen, kFailed };
  State state = kNew;  // main thread
  bool record_progress = false;

  // Shared with the worker, under mu.
  std::mutex mu;
  std::condition_variable cv;
  platform_shared::BodyQueue body;
  int64_t received = 0;
  int64_t total = -1;
  long status = 0;        // HTTP status of the response, 0 for a file
  bool started = false;   // the response began
  bool finished = false;  // the transfer is over
  int32_t error = 0;      // negative when it failed
  std::string error_text;
  bool aborting = false;
  std::thread worker;

  // Main thread: the waiting calls.
  bool open_pending = false;
  PP_CompletionCallback open_cb{};
  bool read_pending = false;
  void* read_buffer = nullptr;
  int32_t read_size = 0;
  PP_CompletionCallback read_cb{};

  void stop_worker() {
    {
      std::lock_guard<std::mutex> lock(mu);
      aborting = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }

  void wake_main() {
    std::weak_ptr<UrlLoader> self = weak_from_this();
    host->post(
        [self] {
          if (auto l = self.lock()) l->service();
        },
        0, true);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* context) {
    auto* l = static_cast<UrlLoader*>(context);
    size_t n = size * count;
    l->begin_response();  // a body that came without a header block
    std::unique_lock<std::mutex> lock(l->mu);
    l->cv.wait(lock, [l] { return l->aborting || l->body.size() < kMaxBuffered; });
    if (l->aborting) return 0;  // makes curl stop the transfer
    l->body.append(reinterpret_cast<const uint8_t*>(data), n);
    l->received += static_cast<int64_t>(n);
    lock.unlock();
    l->wake_main();
    return n;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* context) {
    auto* l = static_cast<UrlLoader*>(context);
    size_t n = size * count;
    // The blank line ends a header block; with redirects the last block is
    // the response's own, and by then a body length is known if one was sent.
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
      long code = 0;
      curl_easy_getinfo(l->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 300 && code < 400) return n;  // a redirect that curl follows
      {
        std::lock_guard<std::mutex> lock(l->mu);
        l->status = code;
      }
      l->begin_response();
    }
    return n;
  }

  static int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* l = static_cast<UrlLoader*>(context);
    std::lock_guard<std::mutex> lock(l->mu);
    return l->aborting ? 1 : 0;
  }

  void begin_response() {
    std::lock_guard<std::mutex> lock(mu);
    if (started) return;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    total = length >= 0 ? static_cast<int64_t>(length) : -1;
    started = true;
    wake_main();
  }

  CURL* curl = nullptr;

  void run(std::string url, std::string method) {
    char message[CURL_ERROR_SIZE] = {0};
    curl = curl_easy_init();
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl) {
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
      curl_easy_setopt(curl, CURLOPT_USERAGENT, "earshot-native-host");
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &UrlLoader::on_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &UrlLoader::on_header);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &UrlLoader::on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      rc = curl_easy_perform(curl);
      // A file URL has no header block: the response began when it ended
      // well or delivered bytes.
      if (rc == CURLE_OK) begin_response();
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
      if (rc != CURLE_OK) {
        error = rc == CURLE_FILE_COULDNT_READ_FILE ? PP_ERROR_FILENOTFOUND : PP_ERROR_FAILED;
        error_text = message[0] ? message : curl_easy_strerror(rc);
      }
    }
    if (curl) curl_easy_cleanup(curl);
    curl = nullptr;
    wake_main();
  }

  // Main thread: completes a waiting Open or read when it can.
  void service() {
    std::unique_lock<std::mutex> lock(mu);
    if (open_pending && (started || finished)) {
      open_pending = false;
      int32_t result = started ? PP_OK : (error ? error : PP_ERROR_FAILED);
      state = started ? kOpen : kFailed;
      record->opened = started;
      record->total = total;
      record->status = status;
      record->error = error_text;
      PP_CompletionCallback cb = open_cb;
      lock.unlock();
      host->end_pending();
      cb.func(cb.user_data, result);
      return;
    }
    if (read_pending && (body.size() > 0 || finished)) {
      read_pending = false;
      int32_t result = body.size() > 0 ? body.take(read_buffer, read_size) : error;
      record->received = received;
      record->error = error_text;
      if (!record->reads.empty()) record->reads.back().result = result;
      PP_CompletionCallback cb = read_cb;
      lock.unlock();
      cv.notify_all();
      host->end_pending();
      cb.func(cb.user_data, result);
    }
  }

  void drop_pending(bool run) {
    if (open_pending) {
      open_pending = false;
      if (run) host->complete_later(open_cb, PP_ERROR_ABORTED);
      host->end_pending();
    }
    if (read_pending) {
      read_pending = false;
      if (run) host->complete_later(read_cb, PP_ERROR_ABORTED);
      host->end_pending();
    }
  }

  void close() override {
    stop_worker();
    drop_pending(true);
  }

  void abandon() override {
    stop_worker();
    drop_pending(false);
  }
};

std::shared_ptr<UrlLoader> find_loader(PP_Resource id) {
  return g_host->find<UrlLoader>(id, ResourceObject::kUrlLoader);
}

// --- PPB_URLRequestInfo -------------------------------------------------------

PP_Resource request_create(PP_Instance instance) {
  g_host->check_main("PPB_URLRequestInfo.Create");
  if (instance == 0 || instance != g_host->instance) return 0;
  return g_host->add_resource(std::make_shared<UrlRequest>());
}

PP_Bool request_set_property(PP_Resource r, PP_URLRequestProperty property, PP_Var value) {
  g_host->check_main("PPB_URLRequestInfo.SetProperty");
  auto req = g_host->find<UrlRequest>(r, ResourceObject::kUrlRequest);
  return req && platform_shared::set_request_property(req.get(), property, value, false) ? PP_TRUE
                                                                                       : PP_FALSE;
}

// --- PPB_URLLoader ------------------------------------------------------------------

PP_Resource loader_create(PP_Instance instance) {
  g_host->check_main("PPB_URLLoader.Create");
  if (instance == 0 || instance != g_host->instance) return 0;
  auto loader = std::make_shared<UrlLoader>(g_host);
  g_host->loads.push_back(loader->record);
  return g_host->add_resource(loader);
}

int32_t loader_open(PP_Resource r, PP_Resource request, PP_CompletionCallback cb) {
  g_host->check_main("PPB_URLLoader.Open");
  auto l = find_loader(r);
  if (!l) return PP_ERROR_BADRESOURCE;
  auto req = g_host->find<UrlRequest>(request, ResourceObject::kUrlRequest);
  if (!req) return PP_ERROR_BADRESOURCE;
  if (!cb.func) return PP_ERROR_BADARGUMENT;
  if (l->state != UrlLoader::kNew) return PP_ERROR_INPROGRESS;
  if (!req->has_url) return PP_ERROR_BADARGUMENT;
  l->record_progress = req->record_progress;
  l->record->url = req->url;
  l->record->resolved = resolve_url(req->url, g_host->options.base_dir);
  l->state = UrlLoader::kOpening;
  l->open_pending = true;
  l->open_cb = cb;
  g_host->begin_pending();
  std::string url = l->record->resolved, method = req->method;
  UrlLoader* raw = l.get();
  l->worker = std::thread([raw, url, method] { raw->run(url, method); });
  return PP_OK_COMPLETIONPENDING;
}

PP_Bool loader_progress(PP_Resource r, int64_t* received, int64_t* total) {
  g_host->check_main("PPB_URLLoader.GetDownloadProgress");
  auto l = find_loader(r);
  if (!l || l->state != UrlLoader::kOpen || !l->record_progress || !received || !total)
    return PP_FALSE;
  std::lock_guard<std::mutex> lock(l->mu);
  *received = l->received;
  *total = l->total;
  if (l->record->received_at_progress < 0) l->record->received_at_progress = l->received;
  return PP_TRUE;
}

int32_t loader_read(PP_Resource r, void* buffer, int32_t size, PP_CompletionCallback cb) {
  g_host->check_main("PPB_URLLoader.ReadResponseBody");
  auto l = find_loader(r);
  if (!l) return PP_ERROR_BADRESOURCE;
  if (l->state != UrlLoader::kOpen) return PP_ERROR_FAILED;
  if (l->read_pending) return PP_ERROR_INPROGRESS;
  if (size < 0 || (!buffer && size > 0) || !cb.func) return PP_ERROR_BADARGUMENT;
  std::unique_lock<std::mutex> lock(l->mu);
  int32_t result = PP_OK_COMPLETIONPENDING;
  if (size == 0 || l->body.size() > 0) {
    result = l->body.take(buffer, size);
  } else if (l->finished) {
    result = l->error;
  } else {
    l->read_pending = true;
    l->read_buffer = buffer;
    l->read_size = size;
    l->read_cb = cb;
    g_host->begin_pending();
  }
  l->record->reads.push_back({buffer, size, result});
  l->record->received = l->received;
  l->record->error = l->error_text;
  lock.unlock();
  l->cv.notify_all();
  return result;
}

}  // namespace

const PPB_URLLoader_1_0 kUrlLoaderInterface = {loader_create, loader_open, loader_progress,
                                               loader_read};
const PPB_URLRequestInfo_1_0 kUrlRequestInfoInterface = {request_create, request_set_property};

void url_loader_global_init() {
  static bool done = false;
  if (!done) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    done = true;
  }
}

}  // namespace native_host
