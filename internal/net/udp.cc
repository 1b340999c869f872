/*
 * Every Bind overload reduces its argument to a sockaddr and hands it to BindOn, whose descriptor
 * the new UdpSocket then owns. ReadFrom and WriteTo share one loop: check closed_, try the call,
 * and wait in WaitFd only when it would block. Close sets closed_ before it wakes the waiters, so
 * a woken loop finds the flag and returns ErrClosed().
 */
#include "internal/net/udp.h"

#include <cerrno>

#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"
#include "internal/net/sockutil.h"

namespace gw::net {
namespace {

// Outputs are written only on success. Until release() passes the descriptor to the caller,
// UniqueFd closes it on every early return.
Err BindOn(const sockaddr* sa, socklen_t len, bool dualStack, int* fd_out, std::string* addr,
           int* port) {
  std::string what = "listen udp " + SockaddrToString(sa);
  sockutil::UniqueFd fd(os::Socket(sa->sa_family, SOCK_DGRAM, 0));
  if (fd.get() < 0) return WrapErr(what, MakeSysErr("socket", os::LastSocketError()));
  // This must come before bind, because the kernel refuses to change the option on a bound socket.
  if (Err e = sockutil::SetV6Only(fd.get(), sa->sa_family, !dualStack)) return WrapErr(what, e);
  if (::bind(fd.get(), sa, len) != 0) {
    return WrapErr(what, MakeSysErr("bind", os::LastSocketError()));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return WrapErr(what, MakeSysErr("getsockname", os::LastSocketError()));
  }
  if (bound.ss_family == AF_INET) {
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  } else {
    *port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  *addr = SockaddrToString(reinterpret_cast<sockaddr*>(&bound));
  *fd_out = fd.release();
  return nullptr;
}

}  // namespace

// Key is private, so only the class can call this, yet make_unique can still reach the public
// constructor.
UdpSocket::UdpSocket(Key, int fd, std::string addr, int port)
    : fd_(fd), addr_(std::move(addr)), port_(port) {}

// No ReadFrom or WriteTo may still be running here, since the descriptor number can be reused at
// once.
UdpSocket::~UdpSocket() { os::CloseSocket(fd_); }

Err UdpSocket::Bind(const sockaddr_in& addr, std::unique_ptr<UdpSocket>* out) {
  int fd = -1, port = 0;
  std::string text;
  if (Err e =
          BindOn(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, false, &fd, &text, &port)) {
    return e;
  }
  *out = std::make_unique<UdpSocket>(Key{}, fd, std::move(text), port);
  return nullptr;
}

Err UdpSocket::Bind(const std::string& hostport, std::unique_ptr<UdpSocket>* out) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (Err e = ParseIPPort(hostport, &ss, &len)) return WrapErr("listen udp", e);
  int fd = -1, port = 0;
  std::string text;
  // With dualStack false, "[::]:0" takes IPv6 traffic only.
  if (Err e = BindOn(reinterpret_cast<const sockaddr*>(&ss), len, false, &fd, &text, &port)) {
    return e;
  }
  *out = std::make_unique<UdpSocket>(Key{}, fd, std::move(text), port);
  return nullptr;
}

Err UdpSocket::Bind(const sockaddr_storage& addr, bool dualStack, std::unique_ptr<UdpSocket>* out) {
  auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  int fd = -1, port = 0;
  std::string text;
  if (Err e = BindOn(sa, SockaddrLen(sa), dualStack, &fd, &text, &port)) return e;
  *out = std::make_unique<UdpSocket>(Key{}, fd, std::move(text), port);
  return nullptr;
}

Err UdpSocket::ReadFrom(void* buf, size_t len, size_t* n, sockaddr_storage* from) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return WrapErr("read udp " + addr_, ErrClosed());
    }
    // Set up afresh on each turn, since recvfrom overwrites slen with the sender's actual length.
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    long r = os::RecvFrom(fd_, buf, len, reinterpret_cast<sockaddr*>(&ss), &slen);
    if (r >= 0) {
      // A shut-down socket reads as an empty datagram from nobody.
      if (closed_.load(std::memory_order_acquire)) continue;
      *n = static_cast<size_t>(r);
      if (from) *from = ss;
      return nullptr;
    }
    int err = os::LastSocketError();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Readiness is only a hint, so the loop tries recvfrom again afterwards.
      if (Err e = sockutil::WaitFd(fd_, POLLIN, kNoDeadline, closed_)) {
        return WrapErr("read udp " + addr_, e);
      }
      continue;
    }
    return WrapErr("read udp " + addr_, MakeSysErr("recvfrom", err));
  }
}

Err UdpSocket::WriteTo(const void* buf, size_t len, const sockaddr_storage& to) {
  auto* sa = reinterpret_cast<const sockaddr*>(&to);
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return WrapErr("write udp " + addr_, ErrClosed());
    }
    long r = os::SendTo(fd_, buf, len, sa, SockaddrLen(sa));
    // A datagram is sent whole or not at all, so there is no remainder to send.
    if (r >= 0) return nullptr;
    int err = os::LastSocketError();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (Err e = sockutil::WaitFd(fd_, POLLOUT, kNoDeadline, closed_)) {
        return WrapErr("write udp " + addr_, e);
      }
      continue;
    }
    return WrapErr("write udp " + addr_ + "->" + SockaddrToString(sa), MakeSysErr("sendto", err));
  }
}

Err UdpSocket::Close() {
  // The exchange lets exactly one of several concurrent callers do the wake-up.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed();
  // Wakes its pollers; the socket stays ours until the destructor.
  os::WakeWaiters(fd_);
  return nullptr;
}

}  // namespace gw::net
