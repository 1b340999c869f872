// The bench's load and measuring client, and its echo server. Every command
// prints one JSON line per result on stdout.
//
//   gwbench_tool echo [--threads N] [--close-after B] [--host IPV4]
//       {"port":P}; listens on --host (default 127.0.0.1) and echoes every connection until stdin
//       closes. With
//       --close-after it closes a connection once it has echoed B bytes, so
//       that the server side ends first and the TIME_WAIT state stays on the
//       server's own port instead of using up the ephemeral ports.
//   gwbench_tool get --addr HOST:PORT --path /f [--socks HOST:PORT] [--tls --ca PEM]
//       One HTTP/1.1 GET read to its Content-Length with 1 MiB reads:
//       {"bytes":..,"seconds":..,"bytesPerSec":..,"cpuSeconds":..}.
//   gwbench_tool load --target HOST:PORT [--socks HOST:PORT] --conc N --ms DURATION
//                     [--max M] [--payload B]
//       Short connections: connect, SOCKS5 CONNECT (with --socks), B bytes
//       echoed, the server's end of stream (an echo server with
//       --close-after B), close; N at a time:
//       {"conns":..,"errors":..,"cps":..,"p50us":..,"p99us":..}, with --socks
//       also "exchangeP50us" and "exchangeP99us": from writing the CONNECT
//       request to having read the whole reply, for the connections that
//       came back intact; "firstP50us" and "firstP99us": from the start of
//       the TCP connect to the first echoed byte.
//   gwbench_tool hold [--socks HOST:PORT] --target HOST:PORT
//       Reads commands on stdin: "open N" opens N more relays (each proves
//       itself with one 32-byte echo, then stays idle; without --socks the
//       connections go to the target itself, e.g. a TLS client's port) and prints
//       {"held":..,"errors":..}; "close" closes them all; the end of stdin exits.
//   gwbench_tool rtt --target HOST:PORT [--rounds N]
//       The time of N TCP connects to the target, one after the other (a
//       link's round trip): {"rounds":..,"p50us":..,"minus":..}. Fails when
//       none connects.
//   gwbench_tool rtt [--rounds N]
//       The round trip of 32 bytes between this process and a child process
//       over one loopback TCP connection, N times: {"rounds":..,"p50us":..}.
//       A short CONNECT through a SOCKS5 proxy costs at least three such
//       round trips more than the connection straight out (the method
//       reply, the CONNECT reply, the proxy's hop for the data), which puts
//       a ceiling on what any proxy can reach one connection at a time.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "bench/bench_util.h"

namespace gwbench {
namespace {

constexpr int kIoTimeoutSec = 10;

struct Args {
  std::map<std::string, std::string> kv;
  bool has(const std::string& k) const { return kv.count(k) > 0; }
  std::string str(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  long num(const std::string& k, long def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

Args Parse(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--", 2) != 0) continue;
    std::string k(arg + 2);
    if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      a.kv[k] = argv[++i];
    } else {
      a.kv[k] = std::string(1, '1');  // a bare flag
    }
  }
  return a;
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- echo ------------------------------------------------------------------------

void EchoLoop(int listenFd, uint64_t closeAfter) {
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  SetNonBlocking(listenFd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, listenFd, &ev);
  char buf[64 * 1024];
  epoll_event evs[256];
  std::map<int, uint64_t> echoed;  // per connection, for --close-after
  for (;;) {
    int n = ::epoll_wait(ep.get(), evs, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == listenFd) {
        for (;;) {
          int c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          SetNoDelay(c);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c, &cev);
          echoed[c] = 0;
        }
        continue;
      }
      bool done = false;
      for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          // The bench's messages are small; a send that would block waits
          // here, bounded by the socket's send time-out.
          SetIoTimeout(fd, kIoTimeoutSec);
          int fl = ::fcntl(fd, F_GETFL, 0);
          ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
          bool ok = WriteAll(fd, buf, static_cast<size_t>(r));
          ::fcntl(fd, F_SETFL, fl);
          if (!ok) {
            done = true;
            break;
          }
          echoed[fd] += static_cast<uint64_t>(r);
          if (closeAfter > 0 && echoed[fd] >= closeAfter) {
            done = true;
            break;
          }
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) done = true;
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      if (done) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
        echoed.erase(fd);
        ::close(fd);
      }
    }
  }
}

int CmdEcho(const Args& a) {
  long threads = std::max(1L, a.num("threads", 4));
  auto closeAfter = static_cast<uint64_t>(std::max(0L, a.num("close-after", 0)));
  int port = 0;
  std::vector<Fd> fds;
  for (long i = 0; i < threads; ++i) {
    Fd l = ListenOn(a.str("host", "127.0.0.1"), &port, true);
    if (!l) {
      std::perror("echo: listen");
      return 1;
    }
    fds.push_back(std::move(l));
  }
  for (Fd& f : fds) {
    int fd = f.get();
    if (!StartThread([fd, closeAfter] { EchoLoop(fd, closeAfter); })) return 1;
  }
  std::printf("{\"port\":%d}\n", port);
  std::fflush(stdout);
  char b[256];
  while (::read(0, b, sizeof b) > 0) {
  }
  std::_Exit(0);
}

// ---- get -------------------------------------------------------------------------

// A byte source that is either the socket or TLS over it.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  ssize_t read(char* buf, size_t len) {
    if (!ssl) {
      ssize_t r;
      do {
        r = ::recv(fd, buf, len, 0);
      } while (r < 0 && errno == EINTR);
      return r;
    }
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, len, &n) == 1) return static_cast<ssize_t>(n);
    return SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool write(const std::string& s) {
    if (!ssl) return WriteAll(fd, s.data(), s.size());
    size_t n = 0;
    return SSL_write_ex(ssl, s.data(), s.size(), &n) == 1;
  }
};

int CmdGet(const Args& a) {
  const std::string addr = a.str("addr"), path = a.str("path", "/");
  const size_t kBuf = 1 << 20;
  double t0 = NowSec(), cpu0 = CpuSeconds();
  Fd fd = Dial(a.has("socks") ? a.str("socks") : addr);
  if (!fd) {
    std::fprintf(stderr, "get: connect: %s\n", std::strerror(errno));
    return 1;
  }
  SetIoTimeout(fd.get(), 30);
  if (a.has("socks") && !Socks5Connect(fd.get(), addr)) {
    std::fprintf(stderr, "get: SOCKS5 CONNECT to %s failed\n", addr.c_str());
    return 1;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  Stream s{fd.get(), nullptr};
  if (a.has("tls")) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), a.str("ca").c_str(), nullptr) != 1) {
      std::fprintf(stderr, "get: cannot load the CA\n");
      return 1;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // As a reader of a bulk stream should: many records per recv().
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 256 * 1024);
    ssl.reset(SSL_new(ctx.get()));
    std::string host = addr.substr(0, addr.rfind(':'));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_connect(ssl.get()) != 1) {
      std::fprintf(stderr, "get: TLS handshake failed\n");
      return 1;
    }
    s.ssl = ssl.get();
  }
  if (!s.write("GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n")) {
    std::fprintf(stderr, "get: write failed\n");
    return 1;
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  std::string head;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t r = s.read(buf.get(), 16 * 1024);
    if (r <= 0) {
      std::fprintf(stderr, "get: no response head\n");
      return 1;
    }
    head.append(buf.get(), static_cast<size_t>(r));
    headEnd = head.find("\r\n\r\n");
  }
  std::string lower = head.substr(0, headEnd);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t cl = lower.find("content-length:");
  if (lower.rfind("http/1.1 200", 0) != 0 || cl == std::string::npos) {
    std::fprintf(stderr, "get: unexpected response: %s\n", lower.substr(0, 80).c_str());
    return 1;
  }
  uint64_t want = std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
  uint64_t got = head.size() - (headEnd + 4);
  while (got < want) {
    ssize_t r = s.read(buf.get(), kBuf);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  double secs = NowSec() - t0;
  double cpu = CpuSeconds() - cpu0;
  if (got != want) {
    std::fprintf(stderr, "get: short body: %llu of %llu bytes\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    return 1;
  }
  std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"bytesPerSec\":%.0f,\"cpuSeconds\":%.3f}\n",
              static_cast<unsigned long long>(got), secs, static_cast<double>(got) / secs, cpu);
  return 0;
}

// ---- load ------------------------------------------------------------------------

// One short connection; true when the payload came back intact. `exchangeSec`
// gets the SOCKS5 CONNECT exchange's time, `firstSec` the time from the start
// of the connect to the first echoed byte.
bool OneShot(const std::string& target, const std::string& socks, const std::string& payload,
             std::string& back, double* exchangeSec, double* firstSec) {
  const double t0 = NowSec();
  Fd fd = Dial(socks.empty() ? target : socks);
  if (!fd) return false;
  SetIoTimeout(fd.get(), kIoTimeoutSec);
  if (!socks.empty() && !Socks5Connect(fd.get(), target, exchangeSec)) return false;
  if (!WriteAll(fd.get(), payload.data(), payload.size())) return false;
  if (!ReadFull(fd.get(), back.data(), 1)) return false;
  *firstSec = NowSec() - t0;
  if (!ReadFull(fd.get(), back.data() + 1, back.size() - 1)) return false;
  char extra;
  ssize_t r;
  do {
    r = ::recv(fd.get(), &extra, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0 && back == payload;
}

int CmdLoad(const Args& a) {
  const std::string target = a.str("target"), socks = a.str("socks");
  const long conc = std::max(1L, a.num("conc", 1));
  const double seconds = static_cast<double>(a.num("ms", 2000)) / 1000.0;
  const long maxConns = a.num("max", 1000000);
  const std::string payload(static_cast<size_t>(std::max(1L, a.num("payload", 32))), 'x');
  std::atomic<long> started{0};
  std::atomic<long> errors{0};
  // Per thread: each whole connection's time and its CONNECT exchange's.
  std::vector<std::vector<float>> lat(static_cast<size_t>(conc));
  std::vector<std::vector<float>> xlat(static_cast<size_t>(conc));
  std::vector<std::vector<float>> flat(static_cast<size_t>(conc));
  const double t0 = NowSec(), end = t0 + seconds;
  std::vector<std::thread> threads;
  for (long i = 0; i < conc; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = lat[static_cast<size_t>(i)];
      auto& myX = xlat[static_cast<size_t>(i)];
      auto& myF = flat[static_cast<size_t>(i)];
      const auto cap = static_cast<size_t>(std::min(maxConns / conc + 1, 1L << 20));
      mine.reserve(cap);
      myF.reserve(cap);
      if (!socks.empty()) myX.reserve(cap);
      std::string back(payload.size(), '\0');
      while (NowSec() < end && started.fetch_add(1) < maxConns) {
        double s = NowSec(), x = 0, f = 0;
        if (OneShot(target, socks, payload, back, &x, &f)) {
          mine.push_back(static_cast<float>((NowSec() - s) * 1e6));
          myF.push_back(static_cast<float>(f * 1e6));
          if (!socks.empty()) myX.push_back(static_cast<float>(x * 1e6));
        } else {
          errors.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = NowSec() - t0;
  auto merged = [](std::vector<std::vector<float>>& per) {
    std::vector<float> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<float> all = merged(lat), xall = merged(xlat), fall = merged(flat);
  auto pct = [](const std::vector<float>& v, double p) -> double {
    if (v.empty()) return 0;
    size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[idx];
  };
  std::printf(
      "{\"conns\":%zu,\"errors\":%ld,\"seconds\":%.3f,\"cps\":%.0f,\"p50us\":%.1f,\"p99us\":%.1f",
      all.size(), errors.load(), elapsed, static_cast<double>(all.size()) / elapsed, pct(all, 0.50),
      pct(all, 0.99));
  std::printf(",\"firstP50us\":%.1f,\"firstP99us\":%.1f", pct(fall, 0.50), pct(fall, 0.99));
  if (!socks.empty()) {
    std::printf(",\"exchangeP50us\":%.1f,\"exchangeP99us\":%.1f", pct(xall, 0.50), pct(xall, 0.99));
  }
  std::printf("}\n");
  return 0;
}

// ---- hold ------------------------------------------------------------------------

int CmdHold(const Args& a) {
  const std::string target = a.str("target"), socks = a.str("socks");
  std::vector<Fd> held;
  long errors = 0;
  const std::string payload(32, 'h');
  std::string back(32, '\0');
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("open ", 0) == 0) {
      long n = std::strtol(line.c_str() + 5, nullptr, 10);
      for (long i = 0; i < n; ++i) {
        Fd fd = Dial(socks.empty() ? target : socks);
        if (!fd) {
          ++errors;
          continue;
        }
        SetIoTimeout(fd.get(), kIoTimeoutSec);
        if ((!socks.empty() && !Socks5Connect(fd.get(), target)) ||
            !WriteAll(fd.get(), payload.data(), payload.size()) ||
            !ReadFull(fd.get(), back.data(), back.size())) {
          ++errors;
          continue;
        }
        held.push_back(std::move(fd));
      }
    } else if (line == "close") {
      held.clear();
    }
    std::printf("{\"held\":%zu,\"errors\":%ld}\n", held.size(), errors);
    std::fflush(stdout);
  }
  return 0;
}

// ---- rtt ---------------------------------------------------------------------------

// TCP connects to a target over a link, one at a time.
int CmdConnectRtt(const Args& a) {
  const long rounds = std::clamp(a.num("rounds", 10), 1L, 10000L);
  std::vector<float> lat;
  for (long i = 0; i < rounds; ++i) {
    double t = NowSec();
    Fd c = Dial(a.str("target"));
    if (c) lat.push_back(static_cast<float>((NowSec() - t) * 1e6));
  }
  if (lat.empty()) {
    std::fprintf(stderr, "rtt: no connect to %s: %s\n", a.str("target").c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::sort(lat.begin(), lat.end());
  std::printf("{\"rounds\":%zu,\"p50us\":%.1f,\"minus\":%.1f}\n", lat.size(), lat[lat.size() / 2],
              lat.front());
  return 0;
}

int CmdRtt(const Args& a) {
  if (a.has("target")) return CmdConnectRtt(a);
  const long rounds = std::clamp(a.num("rounds", 20000), 1L, 1000000L);
  int port = 0;
  Fd l = ListenLoopback(&port);
  if (!l) {
    std::perror("rtt: listen");
    return 1;
  }
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("rtt: fork");
    return 1;
  }
  if (child == 0) {
    Fd c = Dial("127.0.0.1:" + std::to_string(port));
    if (!c) _exit(1);
    SetIoTimeout(c.get(), kIoTimeoutSec);
    char buf[32];
    while (ReadFull(c.get(), buf, sizeof buf) && WriteAll(c.get(), buf, sizeof buf)) {
    }
    _exit(0);
  }
  Fd c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::vector<float> lat;
  if (c) {
    SetNoDelay(c.get());
    SetIoTimeout(c.get(), kIoTimeoutSec);
    lat.reserve(static_cast<size_t>(rounds));
    char buf[32] = {};
    for (long i = 0; i < rounds; ++i) {
      double t = NowSec();
      if (!WriteAll(c.get(), buf, sizeof buf) || !ReadFull(c.get(), buf, sizeof buf)) break;
      lat.push_back(static_cast<float>((NowSec() - t) * 1e6));
    }
    c = Fd();  // the child reads end of stream and exits
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (lat.empty()) {
    std::fprintf(stderr, "rtt: no round trip\n");
    return 1;
  }
  std::sort(lat.begin(), lat.end());
  std::printf("{\"rounds\":%zu,\"p50us\":%.1f}\n", lat.size(), lat[lat.size() / 2]);
  return 0;
}

}  // namespace
}  // namespace gwbench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: gwbench_tool echo|get|load|hold|rtt [options]\n");
    return 2;
  }
  std::string cmd = argv[1];
  gwbench::Args a = gwbench::Parse(argc, argv, 2);
  if (cmd == "echo") return gwbench::CmdEcho(a);
  if (cmd == "get") return gwbench::CmdGet(a);
  if (cmd == "load") return gwbench::CmdLoad(a);
  if (cmd == "hold") return gwbench::CmdHold(a);
  if (cmd == "rtt") return gwbench::CmdRtt(a);
  std::fprintf(stderr, "gwbench_tool: unknown command %s\n", cmd.c_str());
  return 2;
}
