/*
 * Waits on, configures and names raw sockets. Only UniqueFd owns a descriptor; the free functions
 * borrow theirs and leave it open. Failures come back as values: an Err from the wait and the
 * option setter, false or an empty text from the queries.
 */
#include "internal/net/sockutil.h"

#include <cerrno>
#include <climits>

#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"

namespace gw::net::sockutil {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) os::CloseSocket(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (fd_ >= 0) os::CloseSocket(fd_);
    fd_ = o.release();
  }
  return *this;
}

Err WaitFd(int fd, short events, Deadline d, const std::atomic<bool>& closed) {
  // Each pass works out the time left afresh, so a retry after EINTR does not lengthen the wait.
  for (;;) {
    if (closed.load(std::memory_order_acquire)) return ErrClosed();
    int timeout_ms = -1;
    if (d != kNoDeadline) {
      auto now = Clock::now();
      if (now >= d) return ErrTimeout();
      // Round up so that we never wake a little early and spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(d - now).count();
      // A wait beyond INT_MAX ms (about 24 days) is cut short; poll then returns 0 and the loop
      // waits again.
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p = os::PollFd(fd, events);
    int r = os::Poll(&p, 1, timeout_ms);
    if (r < 0) {
      const int err = os::LastSocketError();
      if (err == EINTR) continue;
      return MakeSysErr("poll", err);
    }
    // Looked at before r, because the closer's shutdown also makes poll report ready.
    if (closed.load(std::memory_order_acquire)) return ErrClosed();
    if (r > 0) return nullptr;
  }
}

Err SetV6Only(int fd, int family, bool v6only) {
  if (family != AF_INET6) return nullptr;
  int on = v6only ? 1 : 0;
  if (os::SetSockOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return MakeSysErr("setsockopt", os::LastSocketError());
  }
  return nullptr;
}

bool TakesIPv4Too(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  // Other families have no IPV6_V6ONLY to ask for.
  if (ss.ss_family != AF_INET6) return false;
  int on = 1;
  socklen_t olen = sizeof on;
  if (os::GetSockOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, &olen) != 0) return false;
  return on == 0;
}

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
}

std::string PeerAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace gw::net::sockutil
