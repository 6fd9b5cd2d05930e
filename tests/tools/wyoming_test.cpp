// `earshot wyoming` as a voice assistant meets it: the built program serving
// the shipped model, and clients in the test speaking the protocol over real
// sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string source_dir() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/"));
}

std::vector<int16_t> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  std::vector<int16_t> samples(static_cast<size_t>(info.frames * info.channels));
  sf_readf_short(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

// The server as a child process; its log (standard error) is read line by
// line.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      std::vector<char*> argv;
      std::string program = EARSHOT_PROGRAM, command = "wyoming";
      argv.push_back(program.data());
      argv.push_back(command.data());
      std::vector<std::string> copies = args;
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    log_fd_ = fds[0];
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (log_fd_ >= 0) close(log_fd_);
  }

  // The next log line holding `text` (lines before it are kept in log()),
  // or "" after 20 s.
  std::string wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const size_t found = pending_.find(text);
      if (found != std::string::npos) {
        const size_t start = pending_.rfind('\n', found) == std::string::npos ? 0 : pending_.rfind('\n', found) + 1;
        const size_t end = pending_.find('\n', found);
        if (end != std::string::npos) {
          std::string line = pending_.substr(start, end - start);
          log_ += pending_.substr(0, end + 1);
          pending_.erase(0, end + 1);
          return line;
        }
      }
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()).count());
      pollfd p = {log_fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return "";
      char buffer[4096];
      const ssize_t n = read(log_fd_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Stops the server as a service manager would; its exit status.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    char buffer[4096];
    ssize_t n;
    while ((n = read(log_fd_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<size_t>(n));
    log_ += pending_;
    pending_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int log_fd_ = -1;
  std::string pending_, log_;
};

struct Event {
  std::string type;
  json data;
};

// A Wyoming client over a blocking socket with a 20 s receive limit.
class Client {
 public:
  static Client tcp(int port) {
    Client c;
    c.fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    c.set_timeout();
    return c;
  }
  static Client unix_socket(const std::string& path) {
    Client c;
    c.fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    c.set_timeout();
    return c;
  }
  Client() = default;
  Client(Client&& other) noexcept : fd_(other.fd_), in_(std::move(other.in_)) { other.fd_ = -1; }
  ~Client() { close_now(); }

  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void raw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed: what it said is still to be read
      sent += static_cast<size_t>(n);
    }
  }

  // Data inline in the header, or as extra data the way the protocol's own
  // writer sends it: a server must take both.
  void send(const std::string& type, const json& data = json::object(),
            const std::string& payload = "", bool as_extra_data = false) {
    json header = {{"type", type}};
    std::string extra;
    if (!data.empty()) {
      if (as_extra_data) {
        extra = data.dump();
        header["data_length"] = extra.size();
      } else {
        header["data"] = data;
      }
    }
    if (!payload.empty()) header["payload_length"] = payload.size();
    raw(header.dump() + "\n" + extra + payload);
  }

  // Plays samples (interleaved `channels`) as one stream in chunks of
  // `frames_per_chunk`; audio-stop unless `stop` is false.
  void play(const std::vector<int16_t>& samples, int rate, int channels, bool stop = true,
            size_t frames_per_chunk = 1024, int64_t timestamp = 0) {
    const json format = {{"rate", rate}, {"width", 2}, {"channels", channels}};
    json start = format;
    start["timestamp"] = timestamp;
    send("audio-start", start, "", true);
    const size_t step = frames_per_chunk * static_cast<size_t>(channels);
    for (size_t i = 0; i < samples.size(); i += step) {
      const size_t n = std::min(step, samples.size() - i);
      send("audio-chunk", format,
           std::string(reinterpret_cast<const char*>(samples.data() + i), n * 2));
    }
    if (stop) send("audio-stop");
  }

  // The next event; type "" when the server closed the connection,
  // "<timeout>" when nothing came for 20 s.
  Event next() {
    std::string line;
    if (!read_until_newline(&line)) return {closed_ ? "" : "<timeout>", {}};
    json header = json::parse(line, nullptr, false);
    if (header.is_discarded()) return {"<bad header: " + line + ">", {}};
    Event e{header.value("type", ""), header.value("data", json::object())};
    const size_t extra = header.value("data_length", size_t{0});
    std::string bytes;
    if (extra && read_exactly(extra, &bytes)) e.data.update(json::parse(bytes));
    const size_t payload = header.value("payload_length", size_t{0});
    if (payload) read_exactly(payload, &bytes);
    return e;
  }

  // Events up to and including the first of type `last`.
  std::vector<Event> until(const std::string& last) {
    std::vector<Event> events;
    for (;;) {
      events.push_back(next());
      if (events.back().type == last || events.back().type.empty() ||
          events.back().type == "<timeout>")
        return events;
    }
  }

 private:
  void set_timeout() {
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool fill() {
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    closed_ = n == 0 || (n < 0 && errno == ECONNRESET);
    if (n <= 0) return false;
    in_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  bool read_until_newline(std::string* line) {
    for (;;) {
      const size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        *line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool read_exactly(size_t n, std::string* out) {
    while (in_.size() < n)
      if (!fill()) return false;
    *out = in_.substr(0, n);
    in_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
};

class WyomingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    demo_ = read_wav(source_dir() + "/models/hey-computer-demo.wav");
    ASSERT_GT(demo_.size(), 40000u);
  }

  // Starts a server with the shipped model, by default on a free TCP port.
  void start(const std::string& uri = "tcp://127.0.0.1:0", const std::string& refractory_ms = "1000") {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--uri", uri, "--model", source_dir() + "/models/hey_computer.model", "--refractory-ms",
        refractory_ms});
    const std::string line = server_->wait_for("listening on " + uri.substr(0, uri.size() - 1));
    ASSERT_NE(line, "") << "the server did not start";
    if (uri.rfind("tcp://", 0) == 0) port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }

  static std::vector<Event> of_type(const std::vector<Event>& events, const std::string& type) {
    std::vector<Event> found;
    for (const Event& e : events)
      if (e.type == type) found.push_back(e);
    return found;
  }

  std::vector<int16_t> demo_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

TEST_F(WyomingServer, DescribesItselfAndDetectsTheDemoPhraseOnce) {
  // No refractory period: one utterance still gives one detection.
  start("tcp://127.0.0.1:0", "0");
  Client c = Client::tcp(port_);
  c.send("describe");
  Event info = c.next();
  ASSERT_EQ(info.type, "info");
  const json& program = info.data["wake"].at(0);
  EXPECT_EQ(program["name"], "earshot");
  EXPECT_EQ(program["version"], "1.1.0");
  ASSERT_EQ(program["models"].size(), 1u);
  const json& model = program["models"][0];
  EXPECT_EQ(model["name"], "hey_computer");
  EXPECT_EQ(model["phrase"], "hey computer");
  EXPECT_EQ(model["languages"], json::array({"en"}));
  EXPECT_EQ(model["installed"], true);
  EXPECT_TRUE(model["attribution"].contains("name") && model["attribution"].contains("url"));
  EXPECT_EQ(model["version"].get<std::string>().size(), 16u);

  // The phrase is said once (between 1.11 and 2.10 s as `earshot scan`
  // reports it): one detection, on the client's clock, and no not-detected.
  c.send("detect", {{"names", {"hey_computer"}}});
  c.play(demo_, 16000, 1, true, 1024, 5000);
  c.send("ping");
  std::vector<Event> events = c.until("pong");
  ASSERT_EQ(events.size(), 2u) << events[0].type;
  EXPECT_EQ(events[0].type, "detection");
  EXPECT_EQ(events[0].data["name"], "hey_computer");
  const int64_t first = events[0].data["timestamp"].get<int64_t>() - 5000;
  EXPECT_GE(first, 1110);
  EXPECT_LE(first, 2100);
  EXPECT_FALSE(events[0].data.contains("speaker"));

  // The recording twice in one stream: listening goes on after a detection,
  // and each saying gives one detection, the second one recording later.
  std::vector<int16_t> twice = demo_;
  twice.insert(twice.end(), demo_.begin(), demo_.end());
  c.play(twice, 16000, 1);
  c.send("ping");
  events = c.until("pong");
  std::vector<Event> detections = of_type(events, "detection");
  ASSERT_EQ(detections.size(), 2u);
  EXPECT_EQ(of_type(events, "not-detected").size(), 0u);
  EXPECT_EQ(detections[0].data["timestamp"].get<int64_t>(), first);
  // 3118 ms later, give or take one 30 ms step of the detector.
  const int64_t gap = detections[1].data["timestamp"].get<int64_t>() - first;
  EXPECT_NEAR(static_cast<double>(gap), demo_.size() * 1000.0 / 16000, 30.0);

  // Silence, then a wake word this server does not have: not-detected both
  // times, the second after an error naming what is there.
  c.play(std::vector<int16_t>(16000, 0), 16000, 1);
  EXPECT_EQ(c.next().type, "not-detected");
  c.send("detect", {{"names", {"hey_toaster"}}});
  Event e = c.next();
  EXPECT_EQ(e.type, "error");
  EXPECT_NE(e.data["text"].get<std::string>().find("hey_computer"), std::string::npos);
  c.play(demo_, 16000, 1);
  EXPECT_EQ(c.next().type, "not-detected");

  c.close_now();
  EXPECT_NE(server_->wait_for("closed after"), "");
  EXPECT_EQ(server_->stop(), 0);
  // One log line per detection.
  size_t lines = 0;
  for (size_t at = 0; (at = server_->log().find(": detection hey_computer", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 3u) << server_->log();
}

TEST_F(WyomingServer, ServesClientsAtOnceEachWithItsOwnStream) {
  // Over a unix socket; the stereo client's channels are mixed down.
  const std::string socket_path = "/tmp/earshot-wyoming-test-" + std::to_string(getpid());
  start("unix://" + socket_path, "5000");
  std::vector<int16_t> stereo;
  for (int16_t s : demo_) stereo.insert(stereo.end(), {s, s});
  Client a = Client::unix_socket(socket_path);
  Client b = Client::unix_socket(socket_path);
  Client quitter = Client::unix_socket(socket_path);
  // The quitter vanishes in the middle of its stream: the others do not notice.
  quitter.play(std::vector<int16_t>(demo_.begin(), demo_.begin() + 20000), 16000, 1, false);
  quitter.close_now();
  // Chunks interleaved: each client's detector hears only its own stream.
  a.send("audio-start", {{"rate", 16000}, {"width", 2}, {"channels", 1}});
  b.send("audio-start", {{"rate", 16000}, {"width", 2}, {"channels", 2}});
  for (size_t i = 0; i < demo_.size(); i += 512) {
    const size_t n = std::min<size_t>(512, demo_.size() - i);
    a.send("audio-chunk", {{"rate", 16000}, {"width", 2}, {"channels", 1}},
           std::string(reinterpret_cast<const char*>(demo_.data() + i), n * 2));
    if (i < demo_.size() / 2)  // b stops half way: before the phrase ends
      b.send("audio-chunk", {{"rate", 16000}, {"width", 2}, {"channels", 2}},
             std::string(reinterpret_cast<const char*>(stereo.data() + 2 * i), n * 4));
  }
  b.send("audio-stop");
  EXPECT_EQ(b.next().type, "not-detected");
  a.send("audio-stop");
  Event detection = a.next();
  EXPECT_EQ(detection.type, "detection");
  // b's whole recording twice, in stereo: the second saying comes 3.1 s
  // after the first, within the 5 s refractory period, and is not reported.
  std::vector<int16_t> twice = stereo;
  twice.insert(twice.end(), stereo.begin(), stereo.end());
  b.play(twice, 16000, 2);
  b.send("ping");
  std::vector<Event> events = b.until("pong");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "detection");
  EXPECT_NE(server_->wait_for("disconnected in the middle of a stream"), "");
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

TEST_F(WyomingServer, MalformedInputGetsAnErrorAndNeverHurtsOthers) {
  start();
  // Input after which the stream cannot be followed: an error, then the
  // connection is closed.
  const struct {
    std::string bytes, code;
  } fatal[] = {
      {"not json\n", "bad-header"},
      {"[1, 2]\n", "bad-header"},
      {"{\"data\": {}}\n", "bad-header"},
      {"{\"type\": \"describe\", \"data\": 5}\n", "bad-header"},
      {"{\"type\": \"describe\", \"data_length\": -5}\n", "bad-header"},
      {"{\"type\": \"describe\", \"data_length\": 2.5}\n", "bad-header"},
      {"{\"type\": \"describe\", \"data_length\": 3}\nabc", "bad-data"},
      {"{\"type\": \"audio-chunk\", \"payload_length\": 1099511627776}\n", "too-long"},
      {"{\"type\": \"describe\", \"data_length\": 10000000}\n", "too-long"},
      {std::string(20000, 'x'), "header-too-long"},
  };
  for (const auto& f : fatal) {
    Client c = Client::tcp(port_);
    c.raw(f.bytes);
    Event e = c.next();
    EXPECT_EQ(e.type, "error") << f.bytes.substr(0, 80);
    EXPECT_EQ(e.data.value("code", ""), f.code) << f.bytes.substr(0, 80);
    EXPECT_FALSE(e.data.value("text", "").empty());
    EXPECT_EQ(c.next().type, "") << "still open after " << f.bytes.substr(0, 80);
  }

  // Mistakes within a well-formed event: an error, and the connection goes on.
  Client c = Client::tcp(port_);
  c.send("transcribe", {{"language", "en"}});
  Event e = c.next();
  EXPECT_EQ(e.type, "error");
  EXPECT_EQ(e.data["code"], "unknown-event");
  const json mono = {{"rate", 16000}, {"width", 2}, {"channels", 1}};
  const json refused[] = {{{"rate", 16000}, {"width", 4}, {"channels", 1}},
                          {{"rate", 16000}, {"width", 2}, {"channels", 0}},
                          {{"rate", 0}, {"width", 2}, {"channels", 1}},
                          {{"rate", "fast"}, {"width", 2}, {"channels", 1}}};
  for (const json& format : refused) {
    c.send("audio-start", format);
    e = c.next();
    EXPECT_EQ(e.type, "error") << format;
    EXPECT_EQ(e.data["code"], "bad-audio") << format;
    // The refused stream's chunks are dropped without an error each.
    c.send("audio-chunk", format, std::string(64, '\0'));
    c.send("audio-stop");
    EXPECT_EQ(c.next().type, "not-detected") << format;
  }
  c.send("audio-start", mono);
  c.send("audio-chunk", mono, std::string(3, '\0'));  // half a sample
  e = c.next();
  EXPECT_EQ(e.type, "error");
  EXPECT_NE(e.data["text"].get<std::string>().find("whole number"), std::string::npos);
  c.send("audio-chunk", {{"rate", 8000}, {"width", 2}, {"channels", 1}}, std::string(64, '\0'));
  EXPECT_EQ(c.next().type, "error");
  // The stream itself is still heard.
  for (size_t i = 0; i < demo_.size(); i += 1600)
    c.send("audio-chunk", mono, std::string(reinterpret_cast<const char*>(demo_.data() + i),
                                            std::min<size_t>(1600, demo_.size() - i) * 2));
  c.send("audio-stop");
  EXPECT_EQ(c.next().type, "detection");
  c.send("describe");
  EXPECT_EQ(c.next().type, "info");
  c.close_now();

  // A client that sends but never reads is dropped once its answers pile up;
  // meanwhile another is served as usual.
  Client deaf = Client::tcp(port_);
  std::string describes;
  for (int i = 0; i < 2000; ++i) describes += "{\"type\": \"describe\"}\n";
  for (int i = 0; i < 20; ++i) deaf.raw(describes);
  EXPECT_NE(server_->wait_for("does not read its answers"), "");
  Client good = Client::tcp(port_);
  good.play(demo_, 16000, 1);
  EXPECT_EQ(good.next().type, "detection");
  EXPECT_EQ(server_->stop(), 0);
}

}  // namespace
