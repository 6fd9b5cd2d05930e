// The model download against a real HTTP server on 127.0.0.1: bodies with
// and without a length, cut short, refused, and error pages.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/model_io/model_writer.h"
#include "plugin/plugin.h"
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

// An HTTP server on a free port of 127.0.0.1, serving until destroyed.
class Server {
 public:
  Server() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& routes() { return server_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP socket bound to a free port of 127.0.0.1, not yet listening.
int bound_loopback_socket(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Answers one request with the headers `head` and the bytes of `body`, then
// hangs up: bodies that are not what their length says.
class RawServer {
 public:
  RawServer(std::string head, std::vector<uint8_t> body) : head_(std::move(head)), body_(std::move(body)) {
    listener_ = bound_loopback_socket(&port_);
    listen(listener_, 1);
    thread_ = std::thread([this] {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char request[4096];
      ssize_t got = recv(c, request, sizeof(request), 0);
      (void)got;
      std::string head = "HTTP/1.1 200 OK\r\n" + head_ + "Connection: close\r\n\r\n";
      ssize_t sent = send(c, head.data(), head.size(), MSG_NOSIGNAL);
      sent = send(c, body_.data(), body_.size(), MSG_NOSIGNAL);
      (void)sent;
      close(c);
    });
  }
  ~RawServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }

 private:
  std::string head_;
  std::vector<uint8_t> body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Serves `body` in pieces of `piece` bytes, without announcing its length.
void serve_unannounced(httplib::Server& s, const std::string& path, std::vector<uint8_t> body,
                       size_t piece) {
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(body));
  s.Get(path, [shared, piece](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [shared, piece](size_t offset, httplib::DataSink& sink) {
          if (offset >= shared->size()) {
            sink.done();
            return true;
          }
          size_t n = std::min(piece, shared->size() - offset);
          // Pieces trickle in, as from a network, mostly after the response began.
          if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          sink.write(reinterpret_cast<const char*>(shared->data() + offset), n);
          return true;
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

// The chunks a body of `size` bytes without a length goes into: all as
// large as the first, which is 64 KiB or what had arrived at the start, and
// one more (left empty, then dropped) when the body fills them exactly.
std::vector<int32_t> expected_chunks(const native_host::LoadRecord& load, int32_t size) {
  int32_t first = static_cast<int32_t>(std::max<int64_t>(65536, load.received_at_progress));
  return std::vector<int32_t>(static_cast<size_t>(size / first + 1), first);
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
  m.send("m" + url);
  m.settle();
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
  Server server;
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

  // No length: chunks of 64 KiB (or of what had already arrived when the
  // response began, if more: a busy machine may have it all), each as large
  // as the first, the last cut to what it holds, joined in order (the
  // checksum would fail otherwise).
  Outcome large_run = download(server.url("/large"));
  EXPECT_TRUE(large_run.taken);
  EXPECT_EQ(large_run.load.total, -1);
  EXPECT_EQ(large_run.blob_size, 150000u);
  EXPECT_EQ(chunk_sizes(large_run.load), expected_chunks(large_run.load, 150000));

  // Exactly one chunk's worth: the second, empty chunk is dropped.
  Outcome exact_run = download(server.url("/exact"));
  EXPECT_TRUE(exact_run.taken);
  EXPECT_EQ(exact_run.blob_size, 65536u);
  EXPECT_EQ(chunk_sizes(exact_run.load), expected_chunks(exact_run.load, 65536));
  EXPECT_EQ(exact_run.load.reads.back().result, 0);
}

TEST(PluginDownload, FailedDownloadsLeaveNoModel) {
  Server server;
  std::vector<uint8_t> model = model_of_size(1000);
  // Announces 1000 bytes, sends 500.
  RawServer cut_server("Content-Length: 1000\r\n", std::vector<uint8_t>(model.begin(), model.begin() + 500));
  // Announces more than a model block can hold.
  RawServer huge_server("Content-Length: 5000000000\r\n", model);
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  // A port nobody listens on.
  int closed_port = 0;
  close(bound_loopback_socket(&closed_port));  // bound, never listening: refused

  Outcome cut = download(cut_server.url());
  EXPECT_EQ(cut.texts, Strings{"model"});
  EXPECT_FALSE(cut.blob_held);
  EXPECT_FALSE(cut.load.error.empty());

  Outcome huge = download(huge_server.url());
  EXPECT_EQ(huge.texts, Strings{"model"});
  EXPECT_FALSE(huge.blob_held);
  EXPECT_EQ(huge.load.total, 5000000000);

  Outcome refused = download("http://127.0.0.1:" + std::to_string(closed_port) + "/m");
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
