// The model download against a real HTTP server on 127.0.0.1: bodies with
// and without a length, cut short, refused, and error pages.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/tools/model_writer.h"
#include "plugin/plugin.h"
#include "tests/platform/loopback_server.h"
#include "tests/plugin/page.h"
#include "tests/support/model_builders.h"

using page::Module;
using page::TempDir;
using Strings = std::vector<std::string>;

namespace {

// A loadable, checksummed model of exactly `size` bytes: a wide first layer
// for bulk, free trailer bytes for the rest. The checksum proves every byte
// arrived, in order.
std::vector<uint8_t> model_of_size(size_t size) {
  TestModelSpec spec;
  spec.channel_count = 8;
  // About 65 bytes a hidden unit over a small front end's window.
  spec.network.layer_outputs = {static_cast<uint32_t>(size > 1600 ? (size - 1500) / 70 : 1), 3};
  RecordStore store;
  ModelFile file = make_test_model_file(spec, &store);
  std::vector<uint8_t> padding(65535, 0x5a);
  file.trailer = padding.data();
  ModelWriteOptions options;
  options.checksum = true;
  std::vector<uint8_t> blob;
  std::string error;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!model_write(file, options, &blob, &error)) break;
    if (blob.size() == size) return blob;
    int64_t length = static_cast<int64_t>(file.trailer_length) + static_cast<int64_t>(size) -
                     static_cast<int64_t>(blob.size());
    if (length < 0 || length > 65535) break;
    file.trailer_length = static_cast<uint16_t>(length);
  }
  ADD_FAILURE() << "no model of " << size << " bytes: " << error << " (got " << blob.size() << ")";
  return {};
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
  bool taken = false;  // the run after the download posted "audio"
  Strings texts;
  native_host::LoadRecord load;
  bool blob_held = false;
  uint32_t blob_size = 0;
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
  out.blob_held = plugin_state.model_blob.bytes != nullptr;
  out.blob_size = plugin_state.model_blob.size;
  out.taken = std::find(out.texts.begin(), out.texts.end(), "audio") != out.texts.end();
  // A second "m" is ignored, whatever became of the first.
  m.send("m" + url);
  m.settle();
  EXPECT_EQ(m.host().loads().size(), loads.size());
  return out;
}

TEST(PluginDownload, BodiesWithAndWithoutALengthArriveWhole) {
  LoopbackServer server;
  std::vector<uint8_t> small = model_of_size(1000), large = model_of_size(150000),
                       exact = model_of_size(65536);
  ASSERT_EQ(small.size(), 1000u);
  ASSERT_EQ(large.size(), 150000u);
  ASSERT_EQ(exact.size(), 65536u);
  server.routes().Get("/small", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(small.begin(), small.end()), "application/octet-stream");
  });
  serve_unannounced(server.routes(), "/large", large, 10000);
  serve_unannounced(server.routes(), "/exact", exact, 65536);

  // A known length: one block of exactly that size, read in place.
  Outcome small_run = download(server.url("/small"));
  EXPECT_TRUE(small_run.taken);
  EXPECT_EQ(small_run.texts, (Strings{"model", "model_loaded", "audio"}));
  EXPECT_EQ(small_run.load.total, 1000);
  EXPECT_EQ(small_run.blob_size, 1000u);
  EXPECT_EQ(chunk_sizes(small_run.load), std::vector<int32_t>{1000});

  // No length, 10000 bytes in when the response began: chunks of 64 KiB,
  // the last cut from 65536 to 18928 bytes, joined in order (the checksum
  // would fail otherwise).
  Outcome large_run = download(server.url("/large"));
  EXPECT_TRUE(large_run.taken);
  EXPECT_EQ(large_run.load.total, -1);
  EXPECT_EQ(large_run.blob_size, 150000u);
  EXPECT_EQ(large_run.load.received_at_progress, 10000);
  EXPECT_EQ(chunk_sizes(large_run.load), (std::vector<int32_t>{65536, 65536, 65536}));
  EXPECT_EQ(large_run.load.reads.back().result, 0);

  // Exactly one chunk's worth: the second, empty chunk is dropped.
  Outcome exact_run = download(server.url("/exact"));
  EXPECT_TRUE(exact_run.taken);
  EXPECT_EQ(exact_run.blob_size, 65536u);
  EXPECT_EQ(chunk_sizes(exact_run.load), (std::vector<int32_t>{65536, 65536}));
  EXPECT_EQ(exact_run.load.reads.back().result, 0);
}

TEST(PluginDownload, FailedDownloadsLeaveNoModel) {
  LoopbackServer server;
  std::vector<uint8_t> model = model_of_size(1000);
  serve_cut(server.routes(), "/cut", model, 1000, 500);
  serve_cut(server.routes(), "/huge", model, 5000000000, 1000);  // more than a block holds
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  std::string refused_url;
  {
    LoopbackServer gone;  // a port nobody listens on any more
    refused_url = gone.url("/m");
  }

  Outcome cut = download(server.url("/cut"));
  EXPECT_EQ(cut.texts, Strings{"model"});
  EXPECT_FALSE(cut.blob_held);
  EXPECT_FALSE(cut.load.error.empty());

  Outcome huge = download(server.url("/huge"));
  EXPECT_EQ(huge.texts, Strings{"model"});
  EXPECT_FALSE(huge.blob_held);
  EXPECT_EQ(huge.load.total, 5000000000);

  Outcome refused = download(refused_url);
  EXPECT_EQ(refused.texts, Strings{"model"});
  EXPECT_FALSE(refused.blob_held);
  EXPECT_FALSE(refused.load.opened);

  // An error page is a body like any other: taken, then refused by the
  // model loader, so the run never starts.
  Outcome missing = download(server.url("/missing"));
  EXPECT_EQ(missing.texts, (Strings{"model", "model_loaded"}));
  EXPECT_EQ(missing.blob_size, 21u);
}

}  // namespace
