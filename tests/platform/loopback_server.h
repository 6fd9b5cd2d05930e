// An HTTP server on a free port of 127.0.0.1, serving until destroyed; for
// the URL loader's tests and the module's downloads.
#ifndef EARSHOT_TESTS_PLATFORM_LOOPBACK_SERVER_H
#define EARSHOT_TESTS_PLATFORM_LOOPBACK_SERVER_H

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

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
