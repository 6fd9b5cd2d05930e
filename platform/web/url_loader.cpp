// URL loaders over the page's fetch(): web_host.js runs the fetch and reports
// its start, body pieces and end through the earshot_web_loader_* calls.
#include <memory>

#include "platform/web/host_internal.h"

namespace web_host {

namespace {

struct UrlRequest : Resource, platform_shared::UrlRequestData {
  UrlRequest() : Resource(kUrlRequest) {}
};

// state goes from kNew to kOpening at Open, and service then sets kOpen or kFailed. The page's
// calls write started, finished, error, total and received, and each pending flag with its
// callback stands for one outstanding Open or read.
struct UrlLoader : Resource, std::enable_shared_from_this<UrlLoader> {
  UrlLoader() : Resource(kUrlLoader) {}
  enum State { kNew, kOpening, kOpen, kFailed };
  State state = kNew;
  bool record_progress = false;
  bool started = false;
  bool finished = false;
  int32_t error = 0;
  // Stays -1 until the response gives a length.
  int64_t total = -1;
  int64_t received = 0;
  platform_shared::BodyQueue body;
  bool open_pending = false;
  PP_CompletionCallback open_cb{};
  bool read_pending = false;
  void* read_buffer = nullptr;
  int32_t read_size = 0;
  PP_CompletionCallback read_cb{};

  void service() {
    // A started response opens the loader even if it has also finished. Finished without a start
    // fails with its error, or with PP_ERROR_FAILED when that error is 0.
    if (open_pending && (started || finished)) {
      open_pending = false;
      state = started ? kOpen : kFailed;
      --g->pending;
      open_cb.func(open_cb.user_data, started ? PP_OK : (error ? error : PP_ERROR_FAILED));
      return;
    }
    // Buffered bytes are served before the end is reported. Once the queue is empty and the fetch
    // has finished, the read completes with error, which is 0 for a normal end.
    if (read_pending && (body.size() > 0 || finished)) {
      read_pending = false;
      int32_t result = body.size() > 0 ? body.take(read_buffer, read_size) : error;
      --g->pending;
      read_cb.func(read_cb.user_data, result);
    }
  }

  // Always posts, and service decides whether anything can complete; a freed loader makes the
  // queued work do nothing.
  void wake() {
    std::weak_ptr<UrlLoader> self = shared_from_this();
    g->post([self] {
      if (auto l = self.lock()) l->service();
    });
  }

  void close() override {
    // The fetch is aborted only while it can still be running: while opening, or while open with
    // the body unfinished.
    if (state == kOpening || (state == kOpen && !finished)) earshot_js_abort_fetch(id);
    // This runs inside release_resource, so outstanding completions go through the queue with
    // PP_ERROR_ABORTED.
    if (open_pending) {
      open_pending = false;
      --g->pending;
      g->complete_later(open_cb, PP_ERROR_ABORTED);
    }
    if (read_pending) {
      read_pending = false;
      --g->pending;
      g->complete_later(read_cb, PP_ERROR_ABORTED);
    }
  }
};

std::shared_ptr<UrlLoader> find_loader(PP_Resource id) {
  return g->find<UrlLoader>(id, Resource::kUrlLoader);
}

PP_Resource request_create(PP_Instance instance) {
  g->check_main("PPB_URLRequestInfo.Create");
  if (instance == 0 || instance != g->instance) return 0;
  return g->add(std::make_shared<UrlRequest>());
}

PP_Bool request_set_property(PP_Resource r, PP_URLRequestProperty property, PP_Var value) {
  g->check_main("PPB_URLRequestInfo.SetProperty");
  auto req = g->find<UrlRequest>(r, Resource::kUrlRequest);
  // fetch() here always GETs: another method is refused rather than ignored.
  return req && platform_shared::set_request_property(req.get(), property, value, true) ? PP_TRUE
                                                                                      : PP_FALSE;
}

PP_Resource loader_create(PP_Instance instance) {
  g->check_main("PPB_URLLoader.Create");
  if (instance == 0 || instance != g->instance) return 0;
  return g->add(std::make_shared<UrlLoader>());
}

int32_t loader_open(PP_Resource r, PP_Resource request, PP_CompletionCallback cb) {
  g->check_main("PPB_URLLoader.Open");
  auto l = find_loader(r);
  auto req = g->find<UrlRequest>(request, Resource::kUrlRequest);
  if (!l || !req) return PP_ERROR_BADRESOURCE;
  if (!cb.func || !req->has_url) return PP_ERROR_BADARGUMENT;
  // A loader opens only once; any state past kNew is refused.
  if (l->state != UrlLoader::kNew) return PP_ERROR_INPROGRESS;
  // Copied now, so later changes to the request do not affect this loader.
  l->record_progress = req->record_progress;
  l->state = UrlLoader::kOpening;
  l->open_pending = true;
  l->open_cb = cb;
  ++g->pending;
  // The loader's resource id is the handle the page reports back through the earshot_web_loader_*
  // calls.
  earshot_js_fetch(l->id, req->url.data(), static_cast<uint32_t>(req->url.size()));
  return PP_OK_COMPLETIONPENDING;
}

PP_Bool loader_progress(PP_Resource r, int64_t* received, int64_t* total) {
  auto l = find_loader(r);
  // Works only for an open loader whose request asked to record progress; total is -1 when the
  // length is unknown.
  if (!l || l->state != UrlLoader::kOpen || !l->record_progress || !received || !total)
    return PP_FALSE;
  *received = l->received;
  *total = l->total;
  return PP_TRUE;
}

int32_t loader_read(PP_Resource r, void* buffer, int32_t size, PP_CompletionCallback cb) {
  g->check_main("PPB_URLLoader.ReadResponseBody");
  auto l = find_loader(r);
  if (!l) return PP_ERROR_BADRESOURCE;
  if (l->state != UrlLoader::kOpen) return PP_ERROR_FAILED;
  if (l->read_pending) return PP_ERROR_INPROGRESS;
  if (size < 0 || (!buffer && size > 0) || !cb.func) return PP_ERROR_BADARGUMENT;
  // Completes at once when bytes are buffered or size is 0, returning what the body queue's take
  // gives.
  if (size == 0 || l->body.size() > 0) return l->body.take(buffer, size);
  // Finished with nothing buffered gives 0 at a normal end, or the fetch's error otherwise.
  if (l->finished) return l->error;
  // buffer must stay valid until read_cb runs, because service writes into it.
  l->read_pending = true;
  l->read_buffer = buffer;
  l->read_size = size;
  l->read_cb = cb;
  ++g->pending;
  return PP_OK_COMPLETIONPENDING;
}

}  // namespace

const PPB_URLLoader_1_0 kUrlLoaderInterface = {loader_create, loader_open, loader_progress,
                                               loader_read};
const PPB_URLRequestInfo_1_0 kUrlRequestInfoInterface = {request_create, request_set_property};

// --- What the page calls --------------------------------------------------------------

extern "C" {

// The fetch behind a loader: the response began (total: its length, -1
// when unknown), body bytes arrived (copied), or it ended (error: 0, or a
// negative result code).
EMSCRIPTEN_KEEPALIVE void earshot_web_loader_opened(PP_Resource loader, double total) {
  auto l = g ? find_loader(loader) : nullptr;
  if (!l) return;
  l->started = true;
  // A negative total from the page means the length is unknown.
  l->total = total >= 0 ? static_cast<int64_t>(total) : -1;
  l->wake();
}

EMSCRIPTEN_KEEPALIVE void earshot_web_loader_data(PP_Resource loader, const uint8_t* bytes,
                                                  uint32_t length) {
  auto l = g ? find_loader(loader) : nullptr;
  if (!l || length == 0) return;
  l->body.append(bytes, length);
  // received counts every byte delivered, whether or not it has been read yet.
  l->received += length;
  l->wake();
}

EMSCRIPTEN_KEEPALIVE void earshot_web_loader_done(PP_Resource loader, int32_t error) {
  auto l = g ? find_loader(loader) : nullptr;
  if (!l) return;
  l->finished = true;
  // Only negative codes count as errors; any other value marks a normal end.
  l->error = error < 0 ? error : 0;
  l->wake();
}

}  // extern "C"

}  // namespace web_host
