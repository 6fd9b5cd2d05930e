// For the host's tests and the module's: a directory that goes away with the
// test, and an HTTP server on a free port of 127.0.0.1, serving until
// destroyed.
#ifndef EARSHOT_TESTS_PLATFORM_FIXTURES_H
#define EARSHOT_TESTS_PLATFORM_FIXTURES_H

#include <stdlib.h>

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/earshot-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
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

#endif
