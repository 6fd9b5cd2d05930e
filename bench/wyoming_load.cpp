// Load on `earshot wyoming`: N clients each streaming a recording in a loop,
// in real time, as satellites do. Reports the server's CPU per stream (and so
// the real-time streams one core sustains), its memory per stream, and the
// latency of every detection.
//
//   wyoming_load EARSHOT MODEL WAV [STREAMS [SECONDS [FRAMES_PER_CHUNK]]]
//
// The server is started here on a free loopback port; the clients run in
// this process, one thread, sending each chunk when a live microphone would
// have finished recording it. Latency runs from the sending of the chunk that
// holds the phrase's end (as the detector reports it) to the detection's
// arrival: it holds the detector's own wait for the audio after the phrase,
// and it grows without bound once the server falls behind, so the streams
// per core count only when the latency stays flat. The server's CPU share is
// what it was given: on a machine busy with other work it may fall behind
// at a share below one core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Stream {
  int fd = -1;
  size_t next_chunk = 0;  // chunks sent so far
  Clock::time_point t0;   // when its first sample was "recorded"
  std::string in;
  int detections = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s EARSHOT MODEL WAV [STREAMS [SECONDS [FRAMES_PER_CHUNK]]]\n", argv[0]);
    return 2;
  }
  const int streams = argc > 4 ? std::atoi(argv[4]) : 200;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 20.0;
  const size_t frames = argc > 6 ? static_cast<size_t>(std::atol(argv[6])) : 1024;

  SF_INFO info{};
  SNDFILE* file = sf_open(argv[3], SFM_READ, &info);
  if (!file || info.channels != 1) {
    std::fprintf(stderr, "%s: need a mono recording\n", argv[3]);
    return 1;
  }
  std::vector<int16_t> audio(static_cast<size_t>(info.frames));
  sf_readf_short(file, audio.data(), info.frames);
  sf_close(file);
  const int rate = info.samplerate;
  const double chunk_seconds = static_cast<double>(frames) / rate;

  int log_pipe[2];
  if (pipe(log_pipe) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    dup2(log_pipe[1], 2);
    execl(argv[1], argv[1], "wyoming", "--uri", "tcp://127.0.0.1:0", "--model", argv[2],
          "--max-clients", std::to_string(streams + 8).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(log_pipe[1]);
  std::string log;
  int port = 0;
  while (port == 0) {
    char buffer[512];
    const ssize_t n = read(log_pipe[0], buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "the server did not start\n");
      return 1;
    }
    log.append(buffer, static_cast<size_t>(n));
    const size_t at = log.find("listening on tcp://127.0.0.1:");
    if (at != std::string::npos && log.find('\n', at) != std::string::npos)
      port = std::atoi(log.c_str() + log.rfind(':', log.find('\n', at)) + 1);
  }
  // The log is read away on the side so the server never blocks writing it.
  if (fork() == 0) {
    char buffer[4096];
    while (read(log_pipe[0], buffer, sizeof buffer) > 0) {
    }
    _exit(0);
  }
  close(log_pipe[0]);

  const long rss_before = rss_kb(server);
  const json format = {{"rate", rate}, {"width", 2}, {"channels", 1}};
  const std::string chunk_header_prefix =
      json({{"type", "audio-chunk"}, {"data", format}, {"payload_length", frames * 2}}).dump() + "\n";
  std::vector<Stream> clients(static_cast<size_t>(streams));
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    Stream& s = clients[static_cast<size_t>(i)];
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string begin =
        json({{"type", "audio-start"}, {"data", format}}).dump() + "\n";
    send(s.fd, begin.data(), begin.size(), MSG_NOSIGNAL);
    // Streams spread evenly over one chunk's time, as independent devices are.
    s.t0 = start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(chunk_seconds * i / streams));
  }

  std::vector<double> phrase_latency;
  const Clock::time_point measure_from = start + std::chrono::seconds(1);
  double cpu_at_measure = -1.0;
  long rss_during = 0;
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
  std::vector<pollfd> fds(clients.size());
  std::string message;
  while (Clock::now() < end) {
    Clock::time_point now = Clock::now();
    if (cpu_at_measure < 0 && now >= measure_from) cpu_at_measure = cpu_seconds(server);
    Clock::time_point next_due = end;
    for (Stream& s : clients) {
      // A chunk goes out when its last sample has been recorded.
      for (;;) {
        const Clock::time_point due =
            s.t0 + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(chunk_seconds * (s.next_chunk + 1)));
        if (due > now) {
          next_due = std::min(next_due, due);
          break;
        }
        message = chunk_header_prefix;
        for (size_t k = 0, at = (s.next_chunk * frames) % audio.size(); k < frames;) {
          const size_t n = std::min(frames - k, audio.size() - at);
          message.append(reinterpret_cast<const char*>(audio.data() + at), n * 2);
          k += n;
          at = 0;
        }
        send(s.fd, message.data(), message.size(), MSG_NOSIGNAL);
        ++s.next_chunk;
      }
    }
    for (size_t i = 0; i < clients.size(); ++i) fds[i] = {clients[i].fd, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next_due - Clock::now()).count()));
    if (poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
    now = Clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Stream& s = clients[i];
      char buffer[4096];
      const ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      s.in.append(buffer, static_cast<size_t>(n));
      size_t nl;
      while ((nl = s.in.find('\n')) != std::string::npos) {
        json header = json::parse(s.in.substr(0, nl), nullptr, false);
        const size_t extra = header.is_object() ? header.value("data_length", size_t{0}) : 0;
        if (s.in.size() < nl + 1 + extra) break;
        json data = extra ? json::parse(s.in.substr(nl + 1, extra), nullptr, false) : json::object();
        s.in.erase(0, nl + 1 + extra);
        if (header.value("type", "") != "detection" || !data.is_object()) continue;
        ++s.detections;
        if (now < measure_from) continue;
        if (rss_during == 0) rss_during = rss_kb(server);
        const double end_s = data.value("timestamp", 0) / 1000.0;  // stream time of the phrase end
        const double end_chunk = std::floor(end_s / chunk_seconds);
        const double received = seconds_since(s.t0, now);
        phrase_latency.push_back(received - (end_chunk + 1) * chunk_seconds);
      }
    }
  }
  const double wall = seconds_since(measure_from, Clock::now());
  const double cpu = cpu_seconds(server) - cpu_at_measure;
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  int detections = 0;
  for (const Stream& s : clients) detections += s.detections;
  const double recording_s = static_cast<double>(audio.size()) / rate;
  const double expected = streams * (seconds - chunk_seconds) / recording_s;
  std::sort(phrase_latency.begin(), phrase_latency.end());
  auto at = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))] * 1000.0;
  };
  const double load = cpu / wall;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double client_cpu = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                            (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  std::printf("streams %d of %d Hz audio in %zu-frame chunks (%.0f ms), %.0f s\n", streams, rate,
              frames, chunk_seconds * 1000, seconds);
  std::printf("server CPU %.3f of one core (%.2f ms per stream-second): %.0f real-time streams per core\n",
              load, load * 1000.0 / streams, load > 0 ? streams / load : 0.0);
  std::printf("clients' own CPU %.3f of one core\n", client_cpu / seconds_since(start, Clock::now()));
  std::printf("server memory %ld KB before the clients, %ld KB with them: %.1f KB per stream\n",
              rss_before, rss_during, static_cast<double>(rss_during - rss_before) / streams);
  std::printf("detections %d (about %.0f expected: one per pass of the recording)\n", detections,
              expected);
  std::printf("latency after the chunk holding the phrase end: median %.1f ms, 95%% %.1f ms, max %.1f ms\n",
              at(phrase_latency, 0.5), at(phrase_latency, 0.95), at(phrase_latency, 1.0));
  return 0;
}
