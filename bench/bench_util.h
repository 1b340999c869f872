// Small socket helpers shared by the bench programs. They stand apart from the
// engine's own network layer on purpose: the bench must not get faster or
// slower when the code it measures changes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace gwbench {

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline double NowSec() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Parses "ip:port" or "[ip6]:port" (literals only: the bench stays on loopback).
inline bool ParseAddr(const std::string& hostport, sockaddr_storage* ss, socklen_t* len) {
  std::string host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':')
      return false;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return false;
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  long p = std::strtol(port.c_str(), nullptr, 10);
  if (p <= 0 || p > 65535) return false;
  std::memset(ss, 0, sizeof *ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(p));
    *len = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(p));
    *len = sizeof *a6;
    return true;
  }
  return false;
}

// A blocking connected socket with TCP_NODELAY, or an invalid Fd (errno set).
inline Fd Dial(const std::string& hostport) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ParseAddr(hostport, &ss, &len)) {
    errno = EINVAL;
    return Fd();
  }
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fd();
  SetNoDelay(fd.get());
  return fd;
}

// Listens on host:port (an IPv4 literal; 0 picks a port); *port gets the
// port in use. Invalid Fd with errno set on failure.
inline Fd ListenOn(const std::string& host, int* port, bool reusePort = false) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reusePort) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    return Fd();
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  if (::listen(fd.get(), 4096) != 0) return Fd();
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Listens on 127.0.0.1:port, as ListenOn.
inline Fd ListenLoopback(int* port, bool reusePort = false) {
  return ListenOn("127.0.0.1", port, reusePort);
}

inline bool WriteAll(int fd, const void* buf, size_t len) {
  auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t r = ::send(fd, p, len, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

inline bool ReadFull(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t r = ::recv(fd, p, len, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

// Bounds every blocking send/recv on a socket, so no bench step can hang.
inline void SetIoTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// SOCKS5 CONNECT without authentication to an IPv4 or IPv6 literal; true on
// reply 0. The method reply is awaited before the request is sent, as
// ordinary clients do.
// With `exchangeSec`, also the time from writing the CONNECT request (after
// the method negotiation) to having read the whole reply: the proxy's own
// work on a CONNECT, its dial of the target included, apart from the
// connection set-up and the greeting that every server pays alike.
inline bool Socks5Connect(int fd, const std::string& target, double* exchangeSec = nullptr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ParseAddr(target, &ss, &len)) return false;
  const uint8_t hello[3] = {5, 1, 0};
  uint8_t rep[2];
  if (!WriteAll(fd, hello, 3) || !ReadFull(fd, rep, 2) || rep[0] != 5 || rep[1] != 0) return false;
  uint8_t req[22] = {5, 1, 0};
  size_t n;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    req[3] = 1;
    std::memcpy(req + 4, &a->sin_addr, 4);
    std::memcpy(req + 8, &a->sin_port, 2);
    n = 10;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    req[3] = 4;
    std::memcpy(req + 4, &a->sin6_addr, 16);
    std::memcpy(req + 20, &a->sin6_port, 2);
    n = 22;
  }
  const double sent = NowSec();
  if (!WriteAll(fd, req, n)) return false;
  uint8_t head[4];
  if (!ReadFull(fd, head, 4) || head[0] != 5 || head[1] != 0) return false;
  size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
  if (head[3] == 3) {
    uint8_t l;
    if (!ReadFull(fd, &l, 1)) return false;
    rest = static_cast<size_t>(l) + 2;
  }
  uint8_t tail[260];
  if (rest == 0 || !ReadFull(fd, tail, rest)) return false;
  if (exchangeSec) *exchangeSec = NowSec() - sent;
  return true;
}

// Starts a detached thread with a small stack: the bench servers run one
// thread per connection and hold a thousand of them.
inline bool StartThread(std::function<void()> fn, size_t stack = 256 * 1024) {
  auto heapFn = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      heapFn.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  (void)heapFn.release();  // owned by the thread now
  return true;
}

// Moves bytes both ways between two sockets through kernel pipes (splice),
// on the calling thread, until both directions have ended or one fails. At
// the end of one direction the other socket's sending side is shut down.
inline void SpliceRelay(int a, int b) {
  struct Dir {
    int from, to;
    int pipeRd = -1, pipeWr = -1;
    size_t inPipe = 0;
    bool eof = false, shut = false;
  };
  Dir dirs[2] = {{a, b}, {b, a}};
  for (Dir& d : dirs) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    d.pipeRd = p[0];
    d.pipeWr = p[1];
    ::fcntl(d.pipeWr, F_SETPIPE_SZ, 1 << 20);
  }
  SetNonBlocking(a);
  SetNonBlocking(b);
  constexpr size_t kChunk = 1 << 20;
  bool failed = false;
  while (!failed && !(dirs[0].shut && dirs[1].shut)) {
    pollfd pfd[2] = {{a, 0, 0}, {b, 0, 0}};
    auto want = [&](int fd, short ev) { pfd[fd == a ? 0 : 1].events |= ev; };
    bool progress = false;
    for (Dir& d : dirs) {
      if (d.shut) continue;
      // Fill only an empty pipe: a pipe counts its capacity in buffers, not
      // bytes, so "room left" cannot be known from the byte count.
      if (!d.eof && d.inPipe == 0) {
        ssize_t r =
            ::splice(d.from, nullptr, d.pipeWr, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0) {
          d.inPipe = static_cast<size_t>(r);
          progress = true;
        } else if (r == 0) {
          d.eof = true;
          progress = true;
        } else if (errno == EAGAIN) {
          want(d.from, POLLIN);
        } else if (errno != EINTR) {
          failed = true;
        }
      }
      if (d.inPipe > 0) {
        ssize_t r =
            ::splice(d.pipeRd, nullptr, d.to, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0) {
          d.inPipe -= static_cast<size_t>(r);
          progress = true;
        } else if (r < 0 && errno == EAGAIN) {
          want(d.to, POLLOUT);
        } else if (r < 0 && errno != EINTR) {
          failed = true;
        }
      }
      if (d.eof && d.inPipe == 0 && !d.shut) {
        ::shutdown(d.to, SHUT_WR);
        d.shut = true;
        progress = true;
      }
    }
    if (!progress && !failed) {
      if (::poll(pfd, 2, -1) < 0 && errno != EINTR) failed = true;
    }
  }
  for (Dir& d : dirs) {
    ::close(d.pipeRd);
    ::close(d.pipeWr);
  }
}

}  // namespace gwbench
