// `earshot wyoming`: a wake-word service speaking the Wyoming protocol, the
// way home voice assistants (and their satellites) talk to wake-word engines.
//
// Wire format: one JSON header per line ({"type", "data", "data_length",
// "payload_length"}), then data_length bytes of JSON merged into "data", then
// payload_length bytes of payload (PCM for audio-chunk).
//
// One thread, one poll loop, one record per connection. Every length read
// from the wire is checked against a cap before anything is buffered, so a
// client can make the server hold at most one capped event plus one read
// block; a client that stops reading its answers is dropped once they pile
// up. Each audio stream (audio-start .. audio-stop) gets fresh detectors, one
// per selected model, so stream times start at 0; models are opened once per
// sample rate and shared by every stream at that rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "detector/earshot.h"
#include "model/model.h"
#include "tools/model_io/model_meta.h"
#include "tools/tool_common.h"

// Passed to posix_spawnp in start_zeroconf, so the announcing child gets this process's
// environment, including the PATH it is searched on.
extern char** environ;

namespace {

using nlohmann::json;

// --- limits -------------------------------------------------------------------------

// A header line longer than this is not a Wyoming header.
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Extra data is a small JSON object in every event we understand.
constexpr uint64_t kMaxDataBytes = 64 * 1024;
// Audio chunks are tens of milliseconds; 1 MiB is over five seconds of 48 kHz
// stereo.
constexpr uint64_t kMaxPayloadBytes = 1024 * 1024;
// Bytes read from one client per turn of the loop: a flooding client gets no
// more of the loop than any other.
constexpr size_t kReadBlock = 64 * 1024;
// Answers waiting for a client that does not read them; past this it goes.
constexpr size_t kMaxPendingOutput = 256 * 1024;
// start_stream accepts channel counts from 1 up to this. With 2-byte samples, a frame is then at
// most 128 bytes.
constexpr int64_t kMaxChannels = 64;

// --- options -------------------------------------------------------------------------

struct WyomingOptions {
  // The default listens on every IPv4 interface. The port part may be 0, in which case listen_tcp
  // reads back the port the system chose.
  std::string uri = "tcp://0.0.0.0:10400";
  // Each path becomes one WakeModel, named by its file stem. The Server constructor throws when
  // two stems are equal.
  std::vector<std::string> models;
  // The index of a path here is its speaker slot in every detector. Its stem is the name sent in a
  // detection's "speaker" field.
  std::vector<std::string> speakers;
  std::string language = "en";
  // Quiet time, in stream milliseconds, after a reported detection's end. on_firing drops later
  // utterances that end inside it.
  int refractory_ms = 1000;
  // Checked in accept_clients against the number of open connections. It is also used to raise the
  // descriptor limit before serving.
  int max_clients = 512;
  bool require_speaker = false;
  bool zeroconf = false;
  std::string zeroconf_name = "earshot";
  bool debug = false;
};

// File name without directory or last extension. For example, "models/hey_there.v2.bin" gives
// "hey_there.v2". A leading dot, as in ".hidden", is kept, because dot must be past 0. A path
// without '/' works too: npos + 1 wraps to 0.
std::string stem_of(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Flushed at once, so log lines appear in order even when stderr is buffered.
void log_line(const std::string& text) {
  std::fprintf(stderr, "earshot wyoming: %s\n", text.c_str());
  std::fflush(stderr);
}

// --- models --------------------------------------------------------------------------

// One --model file: its bytes, and the model opened at each rate a stream
// has asked for (or why it could not be).
class WakeModel {
 public:
  // read_file_aligned throws ToolError for an unreadable or oversized file, so a bad --model stops
  // startup here. The phrase starts as the stem with '_' and '-' turned into spaces; for example,
  // "hey_earshot-v2" gives "hey earshot v2".
  explicit WakeModel(const std::string& path)
      : path_(path), name_(stem_of(path)), blob_(read_file_aligned(path)) {
    phrase_ = name_;
    std::replace(phrase_.begin(), phrase_.end(), '_', ' ');
    std::replace(phrase_.begin(), phrase_.end(), '-', ' ');
    // A model that names its phrases (model metadata) is announced by them.
    std::string why;
    // Opened at 16 kHz only to read the trailer's phrase texts, then closed. A failure here is not
    // an error: the stem-based phrase stays, and the Server constructor rejects the model later.
    if (ModelHandle* handle = open_model_diagnosed(blob_.data(), blob_.size(), 16000, &why)) {
      std::string texts;
      // Non-empty texts are joined with " / ". For example, {"hey there", "", "hello"} gives "hey
      // there / hello".
      for (const std::string& t : model_meta_phrase_texts(handle->trailer, handle->trailer_length))
        if (!t.empty()) texts += (texts.empty() ? "" : " / ") + t;
      if (!texts.empty()) phrase_ = texts;
      model_close(handle);
    }
    // FNV-1a of the file: a version that changes whenever the model does.
    uint64_t hash = 14695981039346656037ull;
    // Every byte is folded in, so any one-byte change gives a different value in practice.
    for (size_t i = 0; i < blob_.size(); ++i) hash = (hash ^ blob_.data()[i]) * 1099511628211ull;
    // Zero-padded to 16 hex digits. This string is what describe reports as the model's version.
    version_ = format("%016" PRIx64, hash);
  }
  ~WakeModel() {
    // Only successfully opened handles are owned here; refused_ holds just the reasons. This body
    // runs before blob_ is destroyed, and the handles read from that blob in place.
    for (auto& entry : handles_) model_close(entry.second);
  }
  WakeModel(const WakeModel&) = delete;
  WakeModel& operator=(const WakeModel&) = delete;

  // The model at `rate`, or null with *why set.
  const ModelHandle* at(int32_t rate, std::string* why) {
    // Both outcomes are cached per rate. Each stream at a known rate reuses one handle, and a rate
    // once refused is answered from refused_ without reopening the blob.
    auto found = handles_.find(rate);
    if (found != handles_.end()) return found->second;
    auto refused = refused_.find(rate);
    if (refused != refused_.end()) {
      *why = refused->second;
      return nullptr;
    }
    // The handle reads blob_ in place, so blob_ must live as long as every handle in handles_. It
    // does, as a member of the same object.
    ModelHandle* handle = open_model_diagnosed(blob_.data(), blob_.size(), rate, why);
    if (!handle) {
      refused_[rate] = *why;
      return nullptr;
    }
    handles_[rate] = handle;
    return handle;
  }

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  const std::string& phrase() const { return phrase_; }
  const std::string& version() const { return version_; }

 private:
  // name_ is what clients select and what detections report; phrase_ and version_ feed describe's
  // model list.
  std::string path_, name_, phrase_, version_;
  AlignedBytes blob_;
  // Handles by sample rate. They are shared, const, by every stream's detectors at that rate, and
  // closed only in the destructor.
  std::map<int32_t, ModelHandle*> handles_;
  // Reasons a rate was refused, replayed to later streams at the same rate.
  std::map<int32_t, std::string> refused_;
};

// A speaker model copied out of its aligned buffer. Its bytes are handed to every detector that
// start_stream builds.
struct Speaker {
  std::string name;
  std::vector<uint8_t> bytes;
};

using DetectorPtr = std::unique_ptr<HotwordDetector, void (*)(HotwordDetector*)>;

// --- connections ---------------------------------------------------------------------

// One selected model's detector in a stream, and what it has reported.
struct Listener {
  // Borrowed from Server::models_, which outlives every stream.
  WakeModel* model = nullptr;
  DetectorPtr detector{nullptr, detector_destroy};
  bool in_utterance = false;     // a firing has been seen; utterance_end_ms is its end
  int64_t utterance_end_ms = 0;
  // Set once the current utterance has produced a detection event. It is cleared when a firing
  // starts a new utterance.
  bool utterance_reported = false;
  // reported_any and reported_end_ms anchor the refractory window, in stream milliseconds, from
  // the last detection actually sent.
  bool reported_any = false;
  int64_t reported_end_ms = 0;
};

// Built by start_stream and discarded by stop_stream, or replaced by the next start. Its
// listeners' detectors therefore start from stream time 0.
struct Stream {
  int32_t rate = 0;
  int32_t channels = 0;
  int64_t timestamp_ms = 0;  // audio-start's timestamp: detections are on the client's clock
  // Mono frames fed so far. It is used only for the duration in the debug log when the stream
  // stops.
  int64_t samples = 0;
  // Detection events sent during this stream. Zero at audio-stop makes the server answer
  // not-detected.
  int detections = 0;
  std::vector<Listener> listeners;
  // Scratch reused across chunks. It holds the interleaved copy of a chunk, which
  // earshot_mix_to_mono then overwrites in place with mono samples.
  std::vector<int16_t> mono;
};

// One per connection, owned by Server::clients_ under its descriptor. It is removed only by drop.
struct Client {
  int fd = -1;
  std::string peer;
  // Received bytes. Those before in_start are already handled; read_from moves the rest to the
  // front before each recv.
  std::vector<uint8_t> in;
  size_t in_start = 0;  // bytes of `in` already handled
  // Encoded events not yet written. send appends, flush drains, and passing kMaxPendingOutput
  // drops the client.
  std::string out;
  bool closing = false;      // close once `out` is sent
  bool closing_now = false;  // gone, or past help: close without sending more
  bool refused = false;      // the stream's format was refused: its chunks are dropped
  std::string close_reason;
  std::vector<std::string> names;  // from the last detect: the models to run (empty: all)
  // Null between streams. handle treats an audio-chunk without a stream as the start of one.
  std::unique_ptr<Stream> stream;
  int streams = 0;
  int detections = 0;
  // Connection time, used for the duration in drop's closing log line.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// Self-pipe. The signal handler writes its read end's partner, and run polls the read end first,
// so SIGINT or SIGTERM ends the loop.
int self_pipe[2] = {-1, -1};

// Only a write is done here, since it is async-signal-safe. run makes the pipe non-blocking, so a
// full pipe cannot block the handler; the byte is just lost.
void on_signal(int) {
  const char byte = 1;
  ssize_t ignored = write(self_pipe[1], &byte, 1);
  (void)ignored;
}

// Adds O_NONBLOCK to the existing flags rather than replacing them. It returns false if either
// fcntl call fails.
bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Gives "host:port" for IPv4 and "[host]:port" for IPv6, and "local" for anything else, such as a
// Unix socket. listen_tcp also relies on the port following the last ':' here.
std::string peer_name(const sockaddr_storage& addr, socklen_t) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return format("%s:%u", host, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return format("[%s]:%u", host, ntohs(in6->sin6_port));
  }
  return "local";
}

// An event as the protocol writes it: the header line, its data as extra
// data, no payload.
std::string encode_event(const std::string& type, const json& data) {
  // For example, type "pong" with data {"text":"hi"} gives the line
  // {"data_length":13,"type":"pong"}, a newline, then the 13 bytes {"text":"hi"}. Keys come out
  // sorted, because nlohmann's object is ordered. The replace handler turns invalid UTF-8 into
  // replacement characters instead of throwing.
  json header = {{"type", type}};
  std::string extra;
  // Null or empty data adds no data_length and no extra bytes. The event is then the header line
  // alone.
  if (!data.is_null() && !data.empty()) {
    extra = data.dump(-1, ' ', false, json::error_handler_t::replace);
    header["data_length"] = extra.size();
  }
  return header.dump() + "\n" + extra;
}

// Reads a non-negative integer field of a header, capped; false when the
// field is there but is not such a number.
bool length_field(const json& header, const char* key, uint64_t* value) {
  *value = 0;
  // An absent or null field counts as 0 and is accepted.
  auto it = header.find(key);
  if (it == header.end() || it->is_null()) return true;
  // nlohmann stores non-negative integer literals as unsigned. So -1 (a signed integer) and 5.0 (a
  // float) both fall through to false.
  if (it->is_number_unsigned()) {
    *value = it->get<uint64_t>();
    return true;
  }
  return false;  // negative, fractional or not a number
}

// An optional integer field of event data; `fallback` when absent.
bool int_field(const json& data, const char* key, int64_t fallback, int64_t* value) {
  // Accepts signed or unsigned integers. A float such as 16000.0 makes it return false, and the
  // caller reports bad-audio.
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) {
    *value = fallback;
    return true;
  }
  if (!it->is_number_integer()) return false;
  *value = it->get<int64_t>();
  return true;
}

// Owns the models, speakers, listening socket and clients. run turns one poll loop over all of
// them, and every handler runs on that single thread.
class Server {
 public:
  // Any failure throws ToolError before the server listens. Duplicate names are refused because a
  // name is both what detect selects and what a detection reports.
  explicit Server(const WyomingOptions& options) : options_(options) {
    for (const std::string& path : options.models) {
      auto model = std::make_unique<WakeModel>(path);
      for (const auto& other : models_)
        if (other->name() == model->name())
          throw ToolError(format("%s and %s: two models named %s", other->path().c_str(),
                                 path.c_str(), model->name().c_str()));
      models_.push_back(std::move(model));
    }
    for (const std::string& path : options.speakers) {
      AlignedBytes bytes = read_file_aligned(path);
      speakers_.push_back({stem_of(path), std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size())});
    }
    // Every speaker model must suit every model: found out now, not when a
    // stream starts.
    for (auto& model : models_) {
      std::string why;
      // This also caches the 16 kHz handle, so streams at that rate reuse it.
      const ModelHandle* handle = model->at(16000, &why);
      if (!handle) throw ToolError(model->path() + ": model rejected: " + why);
      for (size_t i = 0; i < speakers_.size(); ++i) {
        // A throwaway detector with one slot. Each speaker is tried in slot 0, so every speaker is
        // checked against every model.
        DetectorPtr d(detector_create(handle, 1), detector_destroy);
        if (!d) throw ToolError(model->path() + ": cannot build a detector");
        const int32_t status = detector_set_speaker_model(
            d.get(), 0, speakers_[i].bytes.data(), static_cast<uint32_t>(speakers_[i].bytes.size()));
        // A model without a speaker network and a speaker model that does not fit are told apart,
        // so the message names the right file.
        if (status == EARSHOT_NO_SPEAKER_NETWORK)
          throw ToolError(model->path() + ": the model has no speaker network (--speaker " +
                          options.speakers[i] + ")");
        if (status != EARSHOT_OK)
          throw ToolError(options.speakers[i] + ": speaker model rejected: it was not made for " +
                          model->path());
      }
    }
  }

  // Closes every client and the listener, removes a Unix socket file this server created, and
  // stops the announcing child.
  ~Server() {
    for (auto& entry : clients_) close(entry.first);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (!unix_path_.empty()) unlink(unix_path_.c_str());
    stop_zeroconf();
  }

  void listen_on(const std::string& uri) {
    if (uri.rfind("unix://", 0) == 0) {
      listen_unix(uri.substr(7));
    } else if (uri.rfind("tcp://", 0) == 0) {
      listen_tcp(uri.substr(6));
    } else {
      throw ToolError("--uri " + uri + ": expected tcp://HOST:PORT or unix://PATH");
    }
    // The listener must not block, because accept_clients loops until accept4 fails with nothing
    // left to accept.
    if (!set_nonblocking(listen_fd_)) throw ToolError("cannot set up the listening socket");
  }

  // Returns only when a signal arrives; errors other than EINTR from poll throw. Cleanup is left
  // to the destructor.
  void run() {
    if (pipe(self_pipe) != 0) throw ToolError("cannot create a pipe");
    set_nonblocking(self_pipe[0]);
    set_nonblocking(self_pipe[1]);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // SIGPIPE is ignored as well as sending with MSG_NOSIGNAL. A client gone mid-write then shows
    // up as an error from send instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    // Started after listen_on, because the announcement needs port_.
    if (options_.zeroconf) start_zeroconf();

    // Rebuilt each turn. fds[0] is the pipe, fds[1] the listener, and fds[i + 2] belongs to the
    // client whose descriptor is order[i].
    std::vector<pollfd> fds;
    std::vector<int> order;
    for (;;) {
      fds.clear();
      order.clear();
      fds.push_back({self_pipe[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (auto& entry : clients_) {
        Client& c = *entry.second;
        // A closing client is not read any more, but it stays polled for output while answers
        // remain.
        short events = c.closing ? 0 : POLLIN;
        if (!c.out.empty()) events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        order.push_back(c.fd);
      }
      // No timeout: the loop wakes only for socket activity or a signal's byte on the pipe.
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw ToolError(std::string("poll: ") + std::strerror(errno));
      }
      // Any event on the pipe stops the server, even with clients mid-stream.
      if (fds[0].revents) {
        log_line("stopping");
        return;
      }
      // Clients accepted here are not in this turn's order. They are first polled on the next
      // turn.
      if (fds[1].revents & POLLIN) accept_clients();
      for (size_t i = 0; i < order.size(); ++i) {
        // Each client is found again by descriptor before use.
        auto it = clients_.find(order[i]);
        if (it == clients_.end()) continue;
        Client& c = *it->second;
        const short revents = fds[i + 2].revents;
        // Hang-ups and errors also go through read_from. There recv returns 0 or fails, and the
        // client is marked closing_now.
        if (revents & (POLLIN | POLLHUP | POLLERR)) read_from(c);
        if (!c.out.empty() && !c.closing_now) flush(c);
        // A closing client's last error event is small and has gone into
        // the socket's buffer: it need not be waited for.
        if (c.closing_now || c.closing) drop(c);
      }
    }
  }

 private:
  // Splits at the last ':', so IPv6 forms such as "[::1]:10400" keep their inner colons; the
  // brackets are then stripped. An empty host goes to getaddrinfo as null, which with AI_PASSIVE
  // means the wildcard address.
  void listen_tcp(const std::string& where) {
    std::string host, port;
    const size_t colon = where.find_last_of(':');
    if (colon == std::string::npos) throw ToolError("--uri tcp://" + where + ": no port");
    host = where.substr(0, colon);
    port = where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) throw ToolError("--uri tcp://" + where + ": " + gai_strerror(rc));
    // Frees the address list on every exit, the throw at the end included.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
    std::string last_error = "no address";
    // Each resolved address is tried in order. The first that both binds and listens becomes the
    // listener.
    for (addrinfo* a = found; a; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      const int one = 1;
      // Lets a restarted server bind the port again while old connections still linger in the
      // kernel.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 64) == 0) {
        listen_fd_ = fd;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        // Asks which address was actually bound, so a requested port 0 yields the real one. For
        // example, "[::]:41234" gives port_ 41234.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        const std::string name = peer_name(bound, length);
        port_ = static_cast<int>(std::stoi(name.substr(name.find_last_of(':') + 1)));
        listening_ = "tcp://" + name;
        return;
      }
      // Keeps the latest errno text for the final message if no address works.
      last_error = std::strerror(errno);
      close(fd);
    }
    throw ToolError("--uri tcp://" + where + ": cannot listen: " + last_error);
  }

  // sun_path needs room for the terminating NUL, hence the >= test. The memcpy copies size + 1
  // bytes to include it.
  void listen_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
      throw ToolError("--uri unix://" + path + ": path empty or too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // A socket left by an earlier run is replaced; any other file is not ours.
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) throw ToolError("--uri unix://" + path + ": exists and is not a socket");
      unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ToolError(std::string("socket: ") + std::strerror(errno));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
      const std::string why = std::strerror(errno);
      close(fd);
      throw ToolError("--uri unix://" + path + ": cannot listen: " + why);
    }
    listen_fd_ = fd;
    // Remembered so the destructor unlinks the socket file.
    unix_path_ = path;
    listening_ = "unix://" + path;
  }

 public:
  // For the startup log line in serve.
  const std::string& listening() const { return listening_; }

 private:
  // Takes every pending connection in one call. The new sockets are non-blocking, and
  // close-on-exec keeps them out of the spawned announcer.
  void accept_clients() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t length = sizeof addr;
      const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection already gone
      const std::string peer = peer_name(addr, length);
      // A connection over the limit is accepted and closed at once rather than left waiting in the
      // backlog.
      if (clients_.size() >= static_cast<size_t>(options_.max_clients)) {
        log_line(peer + ": refused: " + std::to_string(options_.max_clients) +
                 " clients already connected");
        close(fd);
        continue;
      }
      // TCP_NODELAY applies only to IP sockets, so Unix connections skip it.
      if (addr.ss_family != AF_UNIX) {
        const int one = 1;  // detections go out at once, not after Nagle's delay
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      auto client = std::make_unique<Client>();
      client->fd = fd;
      client->peer = peer;
      if (options_.debug) log_line(peer + ": connected");
      clients_[fd] = std::move(client);
    }
  }

  // At most one recv of kReadBlock bytes per turn, then every complete event in the buffer is
  // handled in order.
  void read_from(Client& c) {
    if (c.closing) return;
    // Keep the buffer from creeping: move what is left to the front.
    if (c.in_start > 0) {
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.in_start));
      c.in_start = 0;
    }
    const ssize_t n = recv(c.fd, read_buffer_.data(), read_buffer_.size(), 0);
    // n == 0 is an orderly close. Any error other than EAGAIN or EINTR also ends the client, and a
    // reason already set by fail is kept.
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      c.closing_now = true;
      if (c.close_reason.empty())
        c.close_reason = c.stream ? "disconnected in the middle of a stream" : "disconnected";
      return;
    }
    c.in.insert(c.in.end(), read_buffer_.begin(), read_buffer_.begin() + n);
    // Stops when no complete event remains or a handler has marked the client for closing. Bytes
    // after a failing event are never handled.
    while (!c.closing && !c.closing_now && next_event(c)) {
    }
    // A payload near 1 MiB leaves a large capacity behind. Once capacity passes 256 KiB (4 ×
    // kReadBlock) and under 64 KiB remains unhandled, the rest moves to the front and the memory
    // is released.
    if (c.in.capacity() > 4 * kReadBlock && c.in.size() - c.in_start < kReadBlock) {
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.in_start));
      c.in_start = 0;
      c.in.shrink_to_fit();
    }
  }

  // Handles the next complete event in the client's buffer; false when none
  // is complete yet (or the connection is being closed).
  bool next_event(Client& c) {
    // Returns false after fail as well, so the caller's loop ends. fail sets closing, which the
    // loop also checks.
    const uint8_t* begin = c.in.data() + c.in_start;
    const size_t available = c.in.size() - c.in_start;
    const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(begin, '\n', available));
    if (!newline) {
      // With no newline yet, more than kMaxHeaderBytes waiting can no longer be a valid header, so
      // the client is failed instead of buffering on.
      if (available > kMaxHeaderBytes)
        fail(c, "header-too-long", format("header line longer than %zu bytes", kMaxHeaderBytes));
      return false;
    }
    const size_t header_length = static_cast<size_t>(newline - begin);
    if (header_length > kMaxHeaderBytes) {
      fail(c, "header-too-long", format("header line longer than %zu bytes", kMaxHeaderBytes));
      return false;
    }
    // Non-throwing parse: a parse error yields a discarded value instead of an exception.
    json header = json::parse(begin, newline, nullptr, false);
    if (header.is_discarded() || !header.is_object()) {
      fail(c, "bad-header", "header is not a JSON object");
      return false;
    }
    auto type = header.find("type");
    if (type == header.end() || !type->is_string()) {
      fail(c, "bad-header", "header has no \"type\" string");
      return false;
    }
    uint64_t data_length = 0, payload_length = 0;
    if (!length_field(header, "data_length", &data_length) ||
        !length_field(header, "payload_length", &payload_length)) {
      fail(c, "bad-header", "data_length and payload_length must be non-negative integers");
      return false;
    }
    // The caps are checked before waiting for the bytes. A client therefore never makes the buffer
    // hold more than a header, 64 KiB of data and 1 MiB of payload, plus one read block.
    if (data_length > kMaxDataBytes) {
      fail(c, "too-long", format("data_length %" PRIu64 " is over the limit of %" PRIu64 " bytes",
                                 data_length, kMaxDataBytes));
      return false;
    }
    if (payload_length > kMaxPayloadBytes) {
      fail(c, "too-long", format("payload_length %" PRIu64 " is over the limit of %" PRIu64
                                 " bytes", payload_length, kMaxPayloadBytes));
      return false;
    }
    // For example, a 60-byte header line, 13 bytes of data and a 3200-byte payload give 60 + 1 +
    // 13 + 3200 = 3274 bytes.
    const size_t total = header_length + 1 + data_length + payload_length;
    if (available < total) return false;

    // Inline "data" comes first. Extra data is then merged over it with update, and the extra
    // data's keys win.
    json data = json::object();
    auto inline_data = header.find("data");
    if (inline_data != header.end() && !inline_data->is_null()) {
      if (!inline_data->is_object()) {
        fail(c, "bad-header", "\"data\" is not a JSON object");
        return false;
      }
      data = *inline_data;
    }
    if (data_length > 0) {
      const uint8_t* extra = newline + 1;
      json more = json::parse(extra, extra + data_length, nullptr, false);
      if (more.is_discarded() || !more.is_object()) {
        fail(c, "bad-data", "extra data is not a JSON object");
        return false;
      }
      data.update(more);
    }
    // Points into c.in. It stays valid through handle, because nothing appends to c.in until the
    // next recv.
    const uint8_t* payload = newline + 1 + data_length;
    const std::string event = type->get<std::string>();
    c.in_start += total;
    if (options_.debug)
      log_line(format("%s: %s%s", c.peer.c_str(), event.c_str(),
                      payload_length ? format(" (%" PRIu64 " bytes)", payload_length).c_str() : ""));
    handle(c, event, data, payload, static_cast<size_t>(payload_length));
    return true;
  }

  // Each event is answered, if at all, through send or error. Only fail, called from next_event,
  // closes the connection.
  void handle(Client& c, const std::string& event, const json& data, const uint8_t* payload,
              size_t payload_length) {
    if (event == "describe") {
      send(c, "info", info());
    } else if (event == "ping") {
      // Only "text" is echoed back; pong otherwise carries no data.
      send(c, "pong", data.contains("text") ? json{{"text", data["text"]}} : json::object());
    } else if (event == "detect") {
      // Sets the models for the next stream only. A stream already open keeps its listeners.
      select_models(c, data);
    } else if (event == "audio-start") {
      // A refused audio-start makes the chunks that follow be dropped silently, up to audio-stop.
      c.refused = !start_stream(c, data);
    } else if (event == "audio-chunk") {
      // A chunk without audio-start opens the stream at its own format.
      if (c.refused || (!c.stream && !(c.refused = !start_stream(c, data)))) return;
      // Reached only with an open, accepted stream. A chunk that opened the stream itself used its
      // own rate, width and channels.
      audio(c, data, payload, payload_length);
    } else if (event == "audio-stop") {
      // Clears a refusal. A stop without a stream is still answered, with not-detected.
      c.refused = false;
      if (c.stream) stop_stream(c);
      else send(c, "not-detected", json::object());
    } else {
      // The connection stays open after an unknown event.
      error(c, "unknown-event", "unknown event type \"" + event + "\"");
    }
  }

  // The answer to describe: a single "earshot" program listing one entry per loaded model, each in
  // the one --language.
  json info() const {
    json attribution = {{"name", "Earshot"}, {"url", ""}};
    json models = json::array();
    for (const auto& m : models_) {
      models.push_back({{"name", m->name()},
                        {"phrase", m->phrase()},
                        {"description", m->phrase() + " (" + m->path() + ")"},
                        {"languages", json::array({options_.language})},
                        {"attribution", attribution},
                        {"installed", true},
                        {"version", m->version()}});
    }
    json program = {{"name", "earshot"},
                    {"description", "Earshot wake-word engine"},
                    {"attribution", attribution},
                    {"installed", true},
                    {"version", earshot_version()},
                    {"models", models}};
    return {{"wake", json::array({program})}};
  }

  // Absent or null "names", or an empty list, means every model. A name that is not a string is
  // compared as its JSON text.
  void select_models(Client& c, const json& data) {
    c.names.clear();
    auto names = data.find("names");
    if (names == data.end() || names->is_null()) return;
    if (!names->is_array()) {
      error(c, "bad-event", "detect: \"names\" is not a list");
      return;
    }
    std::vector<std::string> unknown;
    for (const json& name : *names) {
      const std::string text = name.is_string() ? name.get<std::string>() : name.dump();
      bool known = false;
      for (const auto& m : models_) known = known || m->name() == text;
      (known ? c.names : unknown).push_back(text);
    }
    // For example, with models "alpha" and "beta", names ["alpha", "gamma"] keeps "alpha" and
    // reports "gamma" as unknown.
    if (!unknown.empty()) {
      std::string list, have;
      for (const auto& u : unknown) list += (list.empty() ? "" : ", ") + u;
      for (const auto& m : models_) have += (have.empty() ? "" : ", ") + m->name();
      error(c, "unknown-wake-word", "no wake word named " + list + " (this server has " + have + ")");
      // Nothing asked for is here: listen for nothing rather than for everything.
      if (c.names.empty()) c.names.push_back("");
    }
  }

  // Opens a stream at the format of `data` (audio-start, or a first
  // audio-chunk without one). False, with an error sent, when the format is
  // refused.
  bool start_stream(Client& c, const json& data) {
    // An earlier stream is discarded without a not-detected, even when this new format is refused.
    c.stream.reset();
    int64_t rate = 0, width = 0, channels = 0, timestamp = 0;
    // Every field defaults to 0, so a missing rate, width or channels fails the range checks
    // below.
    if (!int_field(data, "rate", 0, &rate) || !int_field(data, "width", 0, &width) ||
        !int_field(data, "channels", 0, &channels) || !int_field(data, "timestamp", 0, &timestamp)) {
      error(c, "bad-audio", "rate, width, channels and timestamp must be integers");
      return false;
    }
    if (width != 2) {
      error(c, "bad-audio", format("audio of %" PRId64 "-byte samples: only 16-bit (width 2) is heard",
                                   width));
      return false;
    }
    if (channels < 1 || channels > kMaxChannels) {
      error(c, "bad-audio", format("%" PRId64 " channels: 1 to %" PRId64 " are heard", channels,
                                   kMaxChannels));
      return false;
    }
    // The upper bound also keeps the rate within int32 for the cast below.
    if (rate < 1 || rate > 384000) {
      error(c, "bad-audio", format("sample rate %" PRId64 " Hz: not a rate a model can run at", rate));
      return false;
    }
    auto stream = std::make_unique<Stream>();
    stream->rate = static_cast<int32_t>(rate);
    stream->channels = static_cast<int32_t>(channels);
    stream->timestamp_ms = timestamp;
    // Every detector gets every speaker, in the same slot order as speakers_. on_firing can then
    // name the speaker from speaker_slot.
    const uint32_t slots = static_cast<uint32_t>(speakers_.size());
    for (auto& m : models_) {
      // Models left out by the last detect get no listener.
      if (!c.names.empty() && std::find(c.names.begin(), c.names.end(), m->name()) == c.names.end())
        continue;
      std::string why;
      const ModelHandle* handle = m->at(stream->rate, &why);
      // One selected model unable to run at this rate refuses the whole stream. The listeners
      // built so far go away with the local stream.
      if (!handle) {
        error(c, "unsupported-rate",
              format("%s cannot run at %d Hz: %s", m->name().c_str(), stream->rate, why.c_str()));
        return false;
      }
      Listener listener;
      listener.model = m.get();
      listener.detector.reset(detector_create(handle, slots));
      if (!listener.detector) {
        error(c, "out-of-memory", "cannot build a detector for " + m->name());
        return false;
      }
      for (uint32_t s = 0; s < slots; ++s)
        detector_set_speaker_model(listener.detector.get(), static_cast<int32_t>(s),
                                   speakers_[s].bytes.data(),
                                   static_cast<uint32_t>(speakers_[s].bytes.size()));
      stream->listeners.push_back(std::move(listener));
    }
    c.stream = std::move(stream);
    ++c.streams;
    if (options_.debug)
      log_line(format("%s: stream at %d Hz, %d channel%s, %zu model%s", c.peer.c_str(),
                      c.stream->rate, c.stream->channels, c.stream->channels == 1 ? "" : "s",
                      c.stream->listeners.size(), c.stream->listeners.size() == 1 ? "" : "s"));
    return true;
  }

  // Fields missing from a chunk default to the stream's format. A mismatch drops just this chunk,
  // with an error, and the stream stays open.
  void audio(Client& c, const json& data, const uint8_t* payload, size_t length) {
    Stream& s = *c.stream;
    int64_t rate = 0, width = 0, channels = 0;
    if (!int_field(data, "rate", s.rate, &rate) || !int_field(data, "width", 2, &width) ||
        !int_field(data, "channels", s.channels, &channels) || rate != s.rate || width != 2 ||
        channels != s.channels) {
      error(c, "bad-audio", format("audio-chunk format differs from the stream's (%d Hz, 16-bit, %d "
                                   "channel%s); chunk ignored", s.rate, s.channels,
                                   s.channels == 1 ? "" : "s"));
      return;
    }
    // For example, stereo gives 4-byte frames, and a 3200-byte chunk then holds 800 frames.
    const size_t frame_bytes = 2 * static_cast<size_t>(s.channels);
    if (length % frame_bytes != 0) {
      error(c, "bad-audio", format("audio-chunk of %zu bytes is not a whole number of %zu-byte "
                                   "frames; chunk ignored", length, frame_bytes));
      return;
    }
    const size_t frames = length / frame_bytes;
    // Sized for the interleaved copy. The mixdown writes `frames` mono samples to the front of the
    // same buffer.
    s.mono.resize(frames * static_cast<size_t>(s.channels));
    std::memcpy(s.mono.data(), payload, length);  // little-endian PCM, as this host
    earshot_mix_to_mono(s.mono.data(), static_cast<uint32_t>(frames),
                        static_cast<uint32_t>(s.channels), s.mono.data());
    // Every listener gets the same mono block. Detections are sent from inside feed, before the
    // next listener runs.
    for (Listener& l : s.listeners) feed(c, l, s.mono.data(), static_cast<uint32_t>(frames));
    s.samples += static_cast<int64_t>(frames);
  }

  // Feeding null with count 0 lets each detector finish. Firings from that final call are reported
  // before deciding on not-detected.
  void stop_stream(Client& c) {
    for (Listener& l : c.stream->listeners) feed(c, l, nullptr, 0);
    if (c.stream->detections == 0) send(c, "not-detected", json::object());
    if (options_.debug)
      log_line(format("%s: stream stopped after %.2f s, %d detection%s", c.peer.c_str(),
                      static_cast<double>(c.stream->samples) / c.stream->rate,
                      c.stream->detections, c.stream->detections == 1 ? "" : "s"));
    c.stream.reset();
  }

  // Carried through detector_stream's context pointer to the capture-less callback. It lives on
  // feed's stack, so it is valid only during that call.
  struct Firing {
    Client* client;
    Server* server;
    Listener* listener;
  };

  void feed(Client& c, Listener& l, const int16_t* samples, uint32_t count) {
    Firing firing = {&c, this, &l};
    detector_stream(l.detector.get(), samples, count, nullptr,
                    [](const DetectionResult* r, uint32_t, void* context) -> int32_t {
                      Firing* f = static_cast<Firing*>(context);
                      f->server->on_firing(*f->client, *f->listener, *r);
                      return 1;
                    },
                    &firing);
  }

  // Firings of one utterance come window after window while it is scored:
  // the first that may be reported is, at once, and the rest of the
  // utterance (firings overlapping it) and anything within the refractory
  // period after it stay quiet.
  void on_firing(Client& c, Listener& l, const DetectionResult& r) {
    // Among the phrases that fired, the one with the highest score_q15 stands for this firing.
    const PhraseResult* best = nullptr;
    for (int32_t k = 0; k < r.phrase_count; ++k)
      if (r.phrases[k].fired && (!best || r.phrases[k].score_q15 > best->score_q15))
        best = &r.phrases[k];
    if (!best) return;
    // A firing belongs to the current utterance if it starts no later than that utterance's end.
    // For example, with the end at 1500 ms, a firing from 1200 to 1600 joins and moves the end to
    // 1600; one starting at 1700 begins a new utterance.
    const bool same_utterance = l.in_utterance && best->start_ms <= l.utterance_end_ms;
    l.utterance_end_ms = same_utterance ? std::max(l.utterance_end_ms, best->end_ms) : best->end_ms;
    if (!same_utterance) l.utterance_reported = false;
    l.in_utterance = true;
    if (l.utterance_reported) return;
    // With the default 1000 ms and a last report ending at 1600, a new utterance ending at 2400
    // stays quiet, and one ending at 2600 is reported.
    if (l.reported_any && best->end_ms < l.reported_end_ms + options_.refractory_ms) return;
    const bool matched = r.speaker_slot >= 0 && r.speaker_slot < static_cast<int32_t>(speakers_.size());
    // This returns before utterance_reported is set. A later firing of the same utterance matched
    // to a speaker can still be reported.
    if (options_.require_speaker && !matched) {
      if (options_.debug)
        log_line(format("%s: %s heard at %" PRId64 " ms, but from no enrolled speaker",
                        c.peer.c_str(), l.model->name().c_str(), best->end_ms));
      return;
    }
    l.utterance_reported = true;
    l.reported_any = true;
    l.reported_end_ms = best->end_ms;
    // Stream time is shifted by audio-start's timestamp, so the client gets its own clock. A
    // stream opened by a chunk gets that chunk's timestamp, or 0.
    json detection = {{"name", l.model->name()}, {"timestamp", c.stream->timestamp_ms + best->end_ms}};
    if (matched) detection["speaker"] = speakers_[static_cast<size_t>(r.speaker_slot)].name;
    send(c, "detection", detection);
    ++c.stream->detections;
    ++c.detections;
    // Logged whether or not --debug is on. The score is scaled from Q15; for example, 26214 prints
    // as 0.800.
    log_line(format("%s: detection %s at %" PRId64 " ms, score %.3f%s", c.peer.c_str(),
                    l.model->name().c_str(), best->end_ms, best->score_q15 / 32768.0,
                    matched ? (", speaker " + detection["speaker"].get<std::string>()).c_str() : ""));
  }

  // Only queues; run's flush does the writing. Once the queue passes its cap, nothing more is
  // queued for that client.
  void send(Client& c, const std::string& type, const json& data) {
    if (c.closing_now) return;
    c.out += encode_event(type, data);
    if (c.out.size() > kMaxPendingOutput) {
      c.closing_now = true;
      c.close_reason = "dropped: it does not read its answers";
    }
  }

  // Reports a problem with one event while the connection stays usable.
  void error(Client& c, const std::string& code, const std::string& text) {
    send(c, "error", {{"text", text}, {"code", code}});
    if (options_.debug) log_line(c.peer + ": error: " + text);
  }

  // The stream can no longer be followed: say why, then close.
  void fail(Client& c, const std::string& code, const std::string& text) {
    // Queued first. In the same turn, run flushes it, then drops the client.
    send(c, "error", {{"text", text}, {"code", code}});
    c.closing = true;
    c.close_reason = text;
  }

  // Partial writes remove what was sent. Whatever the socket will not take now waits for the next
  // POLLOUT.
  void flush(Client& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c.closing_now = true;
        if (c.close_reason.empty()) c.close_reason = "disconnected";
        return;
      }
      c.out.erase(0, static_cast<size_t>(n));
    }
  }

  // Logs the connection's totals, half-closes, drains, then closes and erases the client. c refers
  // to freed memory after the erase.
  void drop(Client& c) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - c.since).count();
    log_line(format("%s: closed after %.1f s, %d stream%s, %d detection%s%s%s", c.peer.c_str(),
                    seconds, c.streams, c.streams == 1 ? "" : "s", c.detections,
                    c.detections == 1 ? "" : "s", c.close_reason.empty() ? "" : ": ",
                    c.close_reason.c_str()));
    const int fd = c.fd;
    // Whatever the client still sends is read away first: closing with
    // unread input would reset the connection and lose the last answer.
    shutdown(fd, SHUT_WR);
    // At most 16 reads of one block. The socket is non-blocking, so the loop also ends as soon as
    // nothing is waiting.
    for (int i = 0; i < 16 && recv(fd, read_buffer_.data(), read_buffer_.size(), 0) > 0; ++i) {
    }
    close(fd);
    clients_.erase(fd);  // c is gone from here on
  }

  // A Unix socket leaves port_ at 0 and is not announced. Otherwise a child process carries the
  // announcement until stop_zeroconf.
  void start_zeroconf() {
    if (port_ <= 0) {
      log_line("--zeroconf: only a tcp:// service can be announced");
      return;
    }
    const std::string port = std::to_string(port_);
    const char* argv[] = {"avahi-publish-service", "-s", options_.zeroconf_name.c_str(),
                          "_wyoming._tcp", port.c_str(), nullptr};
    // The program is searched on PATH. A non-zero return is reported as the tool being missing,
    // and the server carries on unannounced.
    if (posix_spawnp(&zeroconf_pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv),
                     environ) != 0) {
      zeroconf_pid_ = -1;
      log_line("--zeroconf: avahi-publish-service not found (Debian package avahi-utils); "
               "the service is not announced");
      return;
    }
    log_line("announcing " + options_.zeroconf_name + " as _wyoming._tcp on port " + port);
  }

  // SIGTERM ends the announcement, and waitpid reaps the child so it does not linger.
  void stop_zeroconf() {
    if (zeroconf_pid_ <= 0) return;
    kill(zeroconf_pid_, SIGTERM);
    waitpid(zeroconf_pid_, nullptr, 0);
    zeroconf_pid_ = -1;
  }

  // A copy, so the server does not depend on the caller's options object.
  WyomingOptions options_;
  std::vector<std::unique_ptr<WakeModel>> models_;
  std::vector<Speaker> speakers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string unix_path_;
  std::string listening_;
  pid_t zeroconf_pid_ = -1;
  // Keyed by descriptor. run iterates it to build each turn's poll set.
  std::map<int, std::unique_ptr<Client>> clients_;
  // Shared receive scratch for every client, one kReadBlock long. It caps each recv and drop's
  // draining reads.
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(kReadBlock);
};

// Room for every client's socket.
void raise_descriptor_limit(int clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // One descriptor per client plus 32 spare.
  const rlim_t wanted = static_cast<rlim_t>(clients) + 32;
  if (limit.rlim_cur >= wanted) return;
  // Only the soft limit is raised, and never past the hard limit. A failing setrlimit is ignored.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Bad options are refused before any model is read. Then the Server constructor loads and checks
// models and speakers, and run blocks until SIGINT or SIGTERM.
void serve(const WyomingOptions& options) {
  if (options.models.empty()) throw ToolError("wyoming: at least one --model is needed");
  if (options.refractory_ms < 0) throw ToolError("--refractory-ms must not be negative");
  if (options.max_clients < 1) throw ToolError("--max-clients must be at least 1");
  raise_descriptor_limit(options.max_clients);
  Server server(options);
  server.listen_on(options.uri);
  log_line("listening on " + server.listening());
  server.run();
}

}  // namespace

void register_wyoming_command(CLI::App& app) {
  // Shared so the options outlive this function: the parser fills them and the callback reads them
  // after parsing.
  auto options = std::make_shared<WyomingOptions>();
  CLI::App* cmd = app.add_subcommand("wyoming", "Serve wake-word detection over the Wyoming protocol");
  cmd->add_option("--uri", options->uri, "tcp://HOST:PORT (port 0: any free port) or unix://PATH")
      ->capture_default_str();
  cmd->add_option("--model", options->models, "model file; its name is the file name without "
                  "extension (repeat for several)")->required();
  cmd->add_option("--speaker", options->speakers, "speaker model (from enroll), one slot each; "
                  "detections name the matched one by its file name without extension");
  cmd->add_flag("--require-speaker", options->require_speaker,
                "report only detections spoken by a --speaker");
  cmd->add_option("--language", options->language, "language the models are listed with")
      ->capture_default_str();
  cmd->add_option("--refractory-ms", options->refractory_ms,
                  "quiet time after a detection within a stream")->capture_default_str();
  cmd->add_option("--max-clients", options->max_clients, "connections served at once")
      ->capture_default_str();
  cmd->add_flag("--zeroconf", options->zeroconf,
                "announce the service as _wyoming._tcp (needs avahi-publish-service)");
  cmd->add_option("--zeroconf-name", options->zeroconf_name, "name to announce")
      ->capture_default_str();
  cmd->add_flag("--debug", options->debug, "log every connection, event and stream");
  // Runs after the command line is parsed. A ToolError thrown by serve is reported by main as one
  // line.
  cmd->callback([options] { serve(*options); });
}
