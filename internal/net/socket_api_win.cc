#include <winsock2.h>
#include <ws2tcpip.h>
// RtlIpv4StringToAddressA (ntdll).
#include <mstcpip.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "internal/net/socket_api.h"

namespace gw::net::os {
namespace {

// Winsock must be started once per process before any socket call and any
// getaddrinfo; it is never stopped (threads may still be ending at exit).
void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Started before main, so that a name lookup before the first socket works.
const bool kStarted = (StartSockets(), true);

// Winsock's codes as the errno values the engine tests and words.
int FromWsa(int code) {
  switch (code) {
    case 0:
      return 0;
    case WSAEINTR:
      return EINTR;
    case WSAEBADF:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEFAULT:
      return EFAULT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEALREADY:
      return EALREADY;
    case WSAENOTSOCK:
      return ENOTSOCK;
    case WSAEDESTADDRREQ:
      return EDESTADDRREQ;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAEPROTOTYPE:
      return EPROTOTYPE;
    case WSAENOPROTOOPT:
      return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT:
      return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
      return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETRESET:
      return ENETRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEISCONN:
      return EISCONN;
    case WSAENOTCONN:
      return ENOTCONN;
    // Sending after a shutdown: what Linux's send reports.
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAELOOP:
      return ELOOP;
    case WSAENAMETOOLONG:
      return ENAMETOOLONG;
    case WSAEHOSTDOWN:
      return EHOSTUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSA_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return code;
  }
}

SOCKET S(int fd) { return static_cast<SOCKET>(fd); }

int Clamp(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

int FromSocket(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

void NoInherit(SOCKET s) {
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// The address a poke reaches `fd` at: its own, loopback for a wildcard.
bool PokeAddress(SOCKET s, sockaddr_storage* ss, int* len) {
  *len = sizeof *ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(ss), len) != 0) return false;
  if (ss->ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
  }
  if (ss->ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
    return true;
  }
  return false;
}

}  // namespace

int LastSocketError() { return FromWsa(::WSAGetLastError()); }

int Socket(int family, int type, int protocol) {
  StartSockets();
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return -1;
  }
  return FromSocket(s);
}

// Closing a listening socket does not wake a blocked accept on Windows, so
// the listener is non-blocking and its waits are Polls that WakeWaiters ends.
int ListenSocket(int family) { return Socket(family, SOCK_STREAM, 0); }

int SetListenerReuse(int fd) {
  int one = 1;
  return ::setsockopt(S(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                      sizeof one);
}

int Accept(int fd, sockaddr* peer, socklen_t* peerLen) {
  SOCKET s = ::accept(S(fd), peer, peerLen);
  if (s == INVALID_SOCKET) return -1;
  NoInherit(s);
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return -1;
  }
  return FromSocket(s);
}

int Connect(int fd, const sockaddr* sa, socklen_t len) {
  if (::connect(S(fd), sa, len) == 0) return 0;
  // A non-blocking connect under way reads WSAEWOULDBLOCK here.
  if (::WSAGetLastError() == WSAEWOULDBLOCK) ::WSASetLastError(WSAEINPROGRESS);
  return -1;
}

long Send(int fd, const void* buf, size_t len) {
  return ::send(S(fd), static_cast<const char*>(buf), Clamp(len), 0);
}

long Recv(int fd, void* buf, size_t len) {
  return ::recv(S(fd), static_cast<char*>(buf), Clamp(len), 0);
}

long SendTo(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t toLen) {
  return ::sendto(S(fd), static_cast<const char*>(buf), Clamp(len), 0, to, toLen);
}

long RecvFrom(int fd, void* buf, size_t len, sockaddr* from, socklen_t* fromLen) {
  int r = ::recvfrom(S(fd), static_cast<char*>(buf), Clamp(len), 0, from, fromLen);
  // A datagram larger than the buffer: Linux returns its first part.
  if (r < 0 && ::WSAGetLastError() == WSAEMSGSIZE) return Clamp(len);
  return r;
}

int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(S(fd), level, name, static_cast<const char*>(value), len);
}

int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) {
  return ::getsockopt(S(fd), level, name, static_cast<char*>(value), len);
}

bool SetNonBlocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(S(fd), FIONBIO, &on) == 0;
}

int ShutdownWrite(int fd) { return ::shutdown(S(fd), SD_SEND); }

// A connected stream is woken by its shutdown, as on Linux. A listening or a
// datagram socket is not: it is poked instead, with a connection attempt or
// an empty datagram to its own address, which makes it readable; the woken
// waiter sees the closed flag and leaves the poke unread.
void WakeWaiters(int fd) {
  SOCKET s = S(fd);
  int type = 0;
  int tlen = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &tlen) != 0) return;
  sockaddr_storage peer{};
  int plen = sizeof peer;
  const bool connected = ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
  (void)::shutdown(s, SD_BOTH);
  if (connected && type == SOCK_STREAM) return;
  sockaddr_storage self{};
  int slen = 0;
  if (!PokeAddress(s, &self, &slen)) return;
  SOCKET p = ::WSASocketW(self.ss_family, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (p == INVALID_SOCKET) return;
  if (type == SOCK_DGRAM) {
    (void)::sendto(p, "", 0, 0, reinterpret_cast<sockaddr*>(&self), slen);
  } else {
    u_long on = 1;
    (void)::ioctlsocket(p, FIONBIO, &on);
    (void)::connect(p, reinterpret_cast<sockaddr*>(&self), slen);
    // The attempt must reach the listener before it is dropped; bounded.
    WSAPOLLFD w{};
    w.fd = p;
    w.events = POLLWRNORM;
    (void)::WSAPoll(&w, 1, 1000);
  }
  ::closesocket(p);
}

int PendingError(int fd, int* err) {
  int code = 0;
  int len = sizeof code;
  if (::getsockopt(S(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) != 0)
    return -1;
  *err = FromWsa(code);
  return 0;
}

// Engine sockets are non-blocking already: a peek never waits.
long Peek(int fd, void* buf, size_t len) {
  return ::recv(S(fd), static_cast<char*>(buf), Clamp(len), MSG_PEEK);
}

void HoldPartialPackets(int fd, bool on) {
  int noDelay = on ? 0 : 1;
  (void)::setsockopt(S(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                     sizeof noDelay);
}

void CloseSocket(int fd) { ::closesocket(S(fd)); }

int Poll(pollfd* fds, size_t n, int timeoutMs) {
  if (n == 0) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  // WSAPoll refuses an event it does not support, and a slot without a
  // socket: those are left out, as poll(2) skips a negative descriptor.
  std::vector<WSAPOLLFD> live;
  std::vector<size_t> at;
  live.reserve(n);
  at.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd == INVALID_SOCKET) continue;
    WSAPOLLFD w{};
    w.fd = fds[i].fd;
    w.events = static_cast<short>(fds[i].events & (POLLRDNORM | POLLRDBAND | POLLWRNORM));
    live.push_back(w);
    at.push_back(i);
  }
  if (live.empty()) return Poll(nullptr, 0, timeoutMs);
  int r = ::WSAPoll(live.data(), static_cast<ULONG>(live.size()), timeoutMs);
  if (r <= 0) return r;
  for (size_t k = 0; k < live.size(); ++k) fds[at[k]].revents = live[k].revents;
  return r;
}

int PollSliceMs() { return 50; }

pollfd PollFd(int fd, short events) {
  pollfd p{};
  p.fd = fd < 0 ? INVALID_SOCKET : S(fd);
  p.events = events;
  return p;
}

}  // namespace gw::net::os

namespace gw::net::os {

// Winsock's getaddrinfo codes with glibc's texts for the same failures.
std::string LookupErrorText(int rc, int savedErrno) {
  switch (rc) {
    case WSAHOST_NOT_FOUND:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
      return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
      return "No address associated with hostname";
    case WSAEAFNOSUPPORT:
      return "ai_family not supported";
    case WSA_NOT_ENOUGH_MEMORY:
      return "Memory allocation failure";
    case WSATYPE_NOT_FOUND:
      return "Servname not supported for ai_socktype";
    case WSAESOCKTNOSUPPORT:
      return "ai_socktype not supported";
    case WSAEINVAL:
      return "Bad value for ai_flags";
    default:
      return "Unknown error " + std::to_string(rc ? rc : savedErrno);
  }
}

bool LookupFoundNoAddress(int rc) { return rc == WSANO_DATA; }

bool ServicePort(const char* name, const char* proto, uint16_t* port) {
  StartSockets();
  // Not thread-safe on paper, but Winsock keeps the result per thread.
  const servent* se = ::getservbyname(name, proto);
  if (!se) return false;
  *port = ntohs(static_cast<uint16_t>(se->s_port));
  return true;
}

bool ParseIPv4AnyForm(const char* text, in_addr* out) {
  char* end = nullptr;
  // Not strict: every form inet_aton reads.
  if (::RtlIpv4StringToAddressA(text, FALSE, &end, out) != 0) return false;
  // As inet_aton: the address ends the text or white space follows it.
  return *end == '\0' || *end == ' ' || *end == '\t' || *end == '\n';
}

void AbortConnection(int fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  (void)::setsockopt(S(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  // Receiving only: a FIN now would go before the reset.
  (void)::shutdown(S(fd), SD_RECEIVE);
}

}  // namespace gw::net::os
