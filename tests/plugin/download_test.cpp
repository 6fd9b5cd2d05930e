// The model download against a real HTTP server on 127.0.0.1: bodies with
// and without a length, cut short, refused, and error pages.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "tests/plugin/page.h"

using page::Module;
using Strings = std::vector<std::string>;

namespace {

// Bytes that show where each one came from.
std::vector<uint8_t> numbered(size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return out;
}

// Serves `body` without announcing its length: a first piece of 10000
// bytes, then (after a pause long enough that the response has begun on
// the module's side) the rest in pieces of `piece` bytes.
void serve_unannounced(httplib::Server& s, const std::string& path, std::vector<uint8_t> body,
                       size_t piece) {
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(body));
  s.Get(path, [shared, piece](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [shared, piece](size_t offset, httplib::DataSink& sink) {
          if (offset >= shared->size()) return sink.done(), true;
          size_t n = std::min(offset == 0 ? 10000 : piece, shared->size() - offset);
          if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(offset == 10000 ? 300 : 2));
          return sink.write(reinterpret_cast<const char*>(shared->data() + offset), n);
        });
  });
}

// Announces `announced` bytes and sends the first `sent` bytes of `body`,
// then hangs up.
void serve_cut(httplib::Server& s, const std::string& path, std::vector<uint8_t> body,
               size_t announced, size_t sent) {
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(body));
  s.Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(announced, "application/octet-stream",
                             [=](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= sent) return false;
                               return sink.write(reinterpret_cast<const char*>(shared->data()), sent);
                             });
  });
}

// The chunk capacities the module read into: a read that does not continue
// where the previous one ended starts a new chunk, and the first read of a
// chunk asks for all of it.
std::vector<int32_t> chunk_sizes(const native_host::LoadRecord& load) {
  std::vector<int32_t> sizes;
  const uint8_t* expected = nullptr;
  for (const auto& r : load.reads) {
    const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
    if (p != expected) sizes.push_back(r.requested);
    expected = p + (r.result > 0 ? r.result : 0);
  }
  return sizes;
}

struct Outcome {
  Strings texts;
  native_host::LoadRecord load;
  std::vector<uint8_t> blob;  // the model block the module kept
};

// Downloads `url` in a fresh module with an array-buffer run ready.
Outcome download(const std::string& url) {
  Outcome out;
  TempDir dir;
  Module m(dir.path());
  m.send("h 16000");
  m.settle();
  size_t vars = m.host().live_vars(), resources = m.host().live_resources();
  m.send("m" + url);
  m.settle();
  // Loader, request and the vars made for them are all released.
  EXPECT_EQ(m.host().live_vars(), vars);
  EXPECT_EQ(m.host().live_resources(), resources);
  out.texts = m.texts();
  std::vector<native_host::LoadRecord> loads = m.host().loads();
  if (!loads.empty()) out.load = loads.back();
  const ByteBlock& b = plugin_state.model_blob;
  if (b.bytes) out.blob.assign(b.bytes, b.bytes + b.size);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bytes) % 16, 0u);  // aligned for the model reader
  // A second "m" is ignored, whatever became of the first.
  m.send("m" + url);
  m.settle();
  EXPECT_EQ(m.host().loads().size(), loads.size());
  return out;
}

TEST(PluginDownload, BodiesWithAndWithoutALengthArriveWhole) {
  LoopbackServer server;
  std::vector<uint8_t> model = page::tone_model_blob(), exact = numbered(65536),
                       shipped = page::read_bytes(EARSHOT_SOURCE_DIR "/models/hey_computer.model");
  ASSERT_GT(shipped.size(), 2 * 65536u);
  ASSERT_LT(shipped.size(), 3 * 65536u);
  server.routes().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(model.begin(), model.end()), "application/octet-stream");
  });
  serve_unannounced(server.routes(), "/large", shipped, 10000);
  serve_unannounced(server.routes(), "/exact", exact, 65536);

  // A known length: one block of exactly that size, read in place; the run
  // that follows builds its detector from it.
  Outcome known = download(server.url("/model"));
  EXPECT_EQ(known.texts, (Strings{"model", "model_loaded", "audio"}));
  EXPECT_EQ(known.load.total, static_cast<int64_t>(model.size()));
  EXPECT_EQ(known.load.status, 200);
  EXPECT_EQ(chunk_sizes(known.load), std::vector<int32_t>{static_cast<int32_t>(model.size())});
  EXPECT_TRUE(known.blob == model);

  // No length, at most 10000 bytes in when the response began: chunks of 64 KiB,
  // the last cut down to what it holds, joined in order into a model that runs.
  Outcome unknown = download(server.url("/large"));
  EXPECT_EQ(unknown.texts, (Strings{"model", "model_loaded", "audio"}));
  EXPECT_EQ(unknown.load.total, -1);
  EXPECT_LE(unknown.load.received_at_progress, 10000);
  EXPECT_EQ(chunk_sizes(unknown.load), (std::vector<int32_t>{65536, 65536, 65536}));
  EXPECT_TRUE(unknown.blob == shipped);

  // Exactly one chunk's worth: the second, empty chunk is read into and
  // dropped. These bytes are no model: nothing is kept or announced.
  Outcome full = download(server.url("/exact"));
  EXPECT_EQ(chunk_sizes(full.load), (std::vector<int32_t>{65536, 65536}));
  EXPECT_EQ(full.load.reads.back().result, 0);
  EXPECT_EQ(full.texts, Strings{"model"});
  EXPECT_TRUE(full.blob.empty());
}

TEST(PluginDownload, FailedDownloadsLeaveNoModel) {
  LoopbackServer server;
  std::vector<uint8_t> body = numbered(1000), model = page::tone_model_blob();
  serve_cut(server.routes(), "/cut", body, 1000, 500);
  serve_cut(server.routes(), "/huge", body, 5000000000, 1000);  // more than a block holds
  serve_cut(server.routes(), "/2g", body, 2147483648, 1000);    // one byte more than a block holds
  server.routes().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  // A server that answers every request with the model, even an error.
  server.routes().Get("/error-with-model", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(model.begin(), model.end()), "application/octet-stream");
  });
  // A gzip header before the model; the shipped model (which ends with its
  // checksum) with a proxy's comment after it.
  std::vector<uint8_t> gzip(10 + model.size());
  const uint8_t gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  memcpy(gzip.data(), gzip_header, 10);
  memcpy(gzip.data() + 10, model.data(), model.size());
  std::vector<uint8_t> tail = page::read_bytes(EARSHOT_SOURCE_DIR "/models/hey_computer.model");
  for (char c : std::string("\n<!-- served by a proxy -->\n")) tail.push_back(static_cast<uint8_t>(c));
  for (auto& [path, bytes] : {std::pair<std::string, std::vector<uint8_t>*>{"/gzip", &gzip}, {"/tail", &tail}}) {
    std::vector<uint8_t>* b = bytes;
    server.routes().Get(path, [b](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(b->begin(), b->end()), "application/octet-stream");
    });
  }
  std::string refused_url;
  {
    LoopbackServer gone;  // a port nobody listens on any more
    refused_url = gone.url("/m");
  }
  Outcome cut = download(server.url("/cut")), huge = download(server.url("/huge")),
          two_gib = download(server.url("/2g")), refused = download(refused_url);
  EXPECT_FALSE(cut.load.error.empty());
  EXPECT_EQ(huge.load.total, 5000000000);
  EXPECT_EQ(two_gib.load.total, 2147483648);
  EXPECT_FALSE(refused.load.opened);
  // Bodies that arrive whole but are no model: an error page, a compressed
  // body, a model with bytes after it. None is kept or announced.
  Outcome missing = download(server.url("/missing")), gzipped = download(server.url("/gzip")),
          tailed = download(server.url("/tail")), error = download(server.url("/error-with-model"));
  EXPECT_EQ(missing.load.status, 404);
  EXPECT_EQ(missing.load.received, 21);
  EXPECT_EQ(tailed.load.received, static_cast<int64_t>(tail.size()));
  const Outcome* outcomes[] = {&cut, &huge, &two_gib, &refused, &missing, &gzipped, &tailed};
  for (const Outcome* o : outcomes) {
    SCOPED_TRACE(o->load.url);
    EXPECT_EQ(o->texts, Strings{"model"});
    EXPECT_TRUE(o->blob.empty());
  }
  // The module does not judge the status: a model is a model.
  EXPECT_EQ(error.load.status, 500);
  EXPECT_EQ(error.texts, (Strings{"model", "model_loaded", "audio"}));
}

TEST(PluginDownload, ADownloadRunningAtTeardownIsCancelledAndFreed) {
  // A server that announces far more than it sends and then stalls.
  LoopbackServer server;
  std::atomic<bool> release{false};
  server.routes().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000000, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(std::string(1000, 'x').data(), 1000);
                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               return false;
                             });
  });
  TempDir dir;
  Module m(dir.path());
  m.settle();
  size_t vars = m.host().live_vars(), resources = m.host().live_resources();
  // Torn down mid-body by a reload, twice over.
  for (int round = 0; round < 2; ++round) {
    size_t earlier = m.host().loads().size();
    m.send("m" + server.url("/stalls"));
    auto reading = [&] {
      std::vector<native_host::LoadRecord> loads = m.host().loads();
      return loads.size() > earlier && !loads.back().reads.empty() && loads.back().reads.front().result > 0;
    };
    ASSERT_TRUE(m.host().run_until(reading, 30));
    EXPECT_EQ(m.host().live_resources(), resources + 2);  // the loader and the request
    m.reload();
    m.settle(1);
    // Loader and request went with the instance; a completion the host
    // still runs for them finds nothing to do; the next instance works.
    EXPECT_EQ(m.host().live_resources(), resources);
    EXPECT_EQ(m.host().live_vars(), vars);
    EXPECT_EQ(plugin_state.model_blob.bytes, nullptr);
    EXPECT_EQ(m.texts().back(), "model");
  }
  release = true;
}

}  // namespace
