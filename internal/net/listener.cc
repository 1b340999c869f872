#include "internal/net/listener.h"

#include <cerrno>

#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"
#include "internal/net/sockutil.h"

namespace gw::net {
namespace {

Err ListenOn(const sockaddr* sa, socklen_t len, bool dualStack, int* fd_out, std::string* addr_out,
             int* port_out) {
  std::string what = "listen tcp " + SockaddrToString(sa);
  // Blocking: Accept then waits in accept itself, one call per connection,
  // and Close's shutdown still wakes it.
  sockutil::UniqueFd fd(os::ListenSocket(sa->sa_family));
  if (fd.get() < 0) return WrapErr(what, MakeSysErr("socket", os::LastSocketError()));
  if (os::SetListenerReuse(fd.get()) != 0) {
    return WrapErr(what, MakeSysErr("setsockopt", os::LastSocketError()));
  }
  if (Err e = sockutil::SetV6Only(fd.get(), sa->sa_family, !dualStack)) return WrapErr(what, e);
  if (::bind(fd.get(), sa, len) != 0) {
    return WrapErr(what, MakeSysErr("bind", os::LastSocketError()));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return WrapErr(what, MakeSysErr("listen", os::LastSocketError()));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return WrapErr(what, MakeSysErr("getsockname", os::LastSocketError()));
  }
  int port = 0;
  if (bound.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  } else {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  *addr_out = SockaddrToString(reinterpret_cast<sockaddr*>(&bound));
  *port_out = port;
  *fd_out = fd.release();
  return nullptr;
}

}  // namespace

// Takes ownership of fd. dualStack_ is read back from the socket, so it shows the option in force
// and is false for IPv4.
TcpListener::TcpListener(Key, int fd, std::string addr, int port)
    : fd_(fd), addr_(std::move(addr)), port_(port), dualStack_(sockutil::TakesIPv4Too(fd)) {}

TcpListener::~TcpListener() { os::CloseSocket(fd_); }

Err TcpListener::Listen(const sockaddr_in& addr, std::unique_ptr<TcpListener>* out) {
  int fd = -1, port = 0;
  std::string text;
  if (Err e = ListenOn(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, false, &fd, &text,
                       &port)) {
    return e;
  }
  *out = std::make_unique<TcpListener>(Key{}, fd, std::move(text), port);
  return nullptr;
}

Err TcpListener::Listen(const std::string& hostport, std::unique_ptr<TcpListener>* out) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (Err e = ParseIPPort(hostport, &ss, &len)) return WrapErr("listen tcp", e);
  int fd = -1, port = 0;
  std::string text;
  if (Err e = ListenOn(reinterpret_cast<const sockaddr*>(&ss), len, false, &fd, &text, &port)) {
    return e;
  }
  *out = std::make_unique<TcpListener>(Key{}, fd, std::move(text), port);
  return nullptr;
}

Err TcpListener::Listen(const sockaddr_storage& addr, bool dualStack,
                        std::unique_ptr<TcpListener>* out) {
  auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  int fd = -1, port = 0;
  std::string text;
  if (Err e = ListenOn(sa, SockaddrLen(sa), dualStack, &fd, &text, &port)) return e;
  *out = std::make_unique<TcpListener>(Key{}, fd, std::move(text), port);
  return nullptr;
}

Err TcpListener::acceptOnce(std::shared_ptr<TcpConn>* out, bool* wouldBlock) {
  *wouldBlock = false;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return WrapErr("accept tcp " + addr_, ErrClosed());
    }
    // Blocks unless a connection waits; shutdown wakes it with EINVAL.
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = os::Accept(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (fd >= 0) {
      *out = TcpConn::FromNonBlockingFd(fd, reinterpret_cast<const sockaddr*>(&peer));
      return nullptr;
    }
    int err = os::LastSocketError();
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      *wouldBlock = true;
      return nullptr;
    }
    if (closed_.load(std::memory_order_acquire)) {
      return WrapErr("accept tcp " + addr_, ErrClosed());
    }
    return WrapErr("accept tcp " + addr_, MakeSysErr("accept", err));
  }
}

Err TcpListener::Accept(std::shared_ptr<TcpConn>* out) {
  for (;;) {
    bool wouldBlock = false;
    if (Err e = acceptOnce(out, &wouldBlock)) return e;
    // After a wait the loop calls accept again, because another thread may have taken the
    // connection that ended the wait.
    if (!wouldBlock) return nullptr;
    // A non-blocking listener (Windows): wait for the next connection.
    if (Err e = sockutil::WaitFd(fd_, POLLIN, kNoDeadline, closed_)) {
      return WrapErr("accept tcp " + addr_, e);
    }
  }
}

Err TcpListener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed();
  // Wakes poll and a blocked accept.
  os::WakeWaiters(fd_);
  return nullptr;
}

}  // namespace gw::net
