#include <winsock2.h>
#include <ws2tcpip.h>
// RtlIpv4StringToAddressA (ntdll).
#include <mstcpip.h>
// SIO_UDP_CONNRESET.
#include <mswsock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/no_destroy.h"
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

// A datagram socket reports an ICMP port-unreachable for an earlier send
// as WSAECONNRESET on its next receive; Linux's unconnected ones report
// nothing.
void NoUdpResets(SOCKET s) {
  BOOL off = FALSE;
  DWORD n = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &n, nullptr, nullptr);
}

void NoInherit(SOCKET s) {
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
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
  if (type == SOCK_DGRAM) NoUdpResets(s);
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

bool SetBlocking(int fd) {
  u_long off = 0;
  return ::ioctlsocket(S(fd), FIONBIO, &off) == 0;
}

int ShutdownWrite(int fd) { return ::shutdown(S(fd), SD_SEND); }

// Winsock's WSAPoll is not woken when another thread shuts the socket down
// (nor for a listening or a datagram socket at all), as Linux's poll is. So
// Poll keeps a registry: the sockets each blocked Poll waits on, and each
// thread's own wake-up socket (a loopback datagram socket). WakeWaiters marks
// the socket shut and sends a datagram to every Poll waiting on it; a Poll
// then reports POLLHUP for a shut socket, as poll(2) does after shutdown.
namespace {

struct Waiter {
  SOCKET rx = INVALID_SOCKET;  // bound to loopback, non-blocking
  sockaddr_in at{};            // rx's address
  Waiter() {
    StartSockets();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return;
    u_long on = 1;
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    NoUdpResets(s);
    if (::ioctlsocket(s, FIONBIO, &on) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ::closesocket(s);
      return;
    }
    rx = s;
  }
  ~Waiter() {
    if (rx != INVALID_SOCKET) ::closesocket(rx);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Drain() const {
    char b[16];
    while (::recv(rx, b, sizeof b, 0) >= 0) {
    }
  }
};

Waiter& ThisThreadWaiter() {
  thread_local Waiter w;
  return w;
}

struct Registry {
  std::mutex mu;
  std::unordered_multimap<SOCKET, const Waiter*> waiting;  // guarded by mu
  std::unordered_set<SOCKET> shut;                         // guarded by mu
  SOCKET tx = INVALID_SOCKET;                              // guarded by mu; sends wake-ups
  // What is written to a socket while HoldPartialPackets holds it: Windows
  // has no TCP_CORK, so the held bytes go out as one write at the end.
  std::unordered_map<SOCKET, std::string> held;  // guarded by mu
  std::atomic<int> holding{0};                   // held.size(): sends skip the lock at 0
};

// Never destroyed: threads may still poll while the process exits.
Registry& TheRegistry() {
  static base::NoDestroy<Registry> r;
  return *r;
}

// Marks the socket shut for every Poll from now on and wakes those waiting
// on it.
void WakeRegistered(SOCKET s) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.shut.insert(s);
  auto [from, to] = r.waiting.equal_range(s);
  if (from == to) return;
  if (r.tx == INVALID_SOCKET) {
    r.tx = ::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (r.tx == INVALID_SOCKET) return;
    NoUdpResets(r.tx);
  }
  for (auto it = from; it != to; ++it) {
    const Waiter* w = it->second;
    (void)::sendto(r.tx, "", 1, 0, reinterpret_cast<const sockaddr*>(&w->at), sizeof w->at);
  }
}

}  // namespace

// A connected stream is shut down too, which sends its FIN as on Linux.
void WakeWaiters(int fd) {
  (void)::shutdown(S(fd), SD_BOTH);
  WakeRegistered(S(fd));
}

long Recv(int fd, void* buf, size_t len) {
  int n = ::recv(S(fd), static_cast<char*>(buf), Clamp(len), 0);
  if (n != 0 || len == 0) return n;
  // End of stream, or a reset, which wine reads as one too: only its poll
  // tells them apart, with POLLERR beside the POLLHUP.
  WSAPOLLFD w{};
  w.fd = S(fd);
  w.events = POLLRDNORM;
  if (::WSAPoll(&w, 1, 0) == 1 && (w.revents & POLLERR) != 0) {
    ::WSASetLastError(WSAECONNRESET);
    return -1;
  }
  return 0;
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

long Send(int fd, const void* buf, size_t len) {
  Registry& r = TheRegistry();
  if (r.holding.load(std::memory_order_acquire) > 0) {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.held.find(S(fd));
    if (it != r.held.end()) {
      it->second.append(static_cast<const char*>(buf), len);
      return static_cast<long>(len);
    }
  }
  return ::send(S(fd), static_cast<const char*>(buf), Clamp(len), 0);
}

void HoldPartialPackets(int fd, bool on) {
  Registry& r = TheRegistry();
  std::string flight;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.held.find(S(fd));
    if (on) {
      if (it == r.held.end()) {
        r.held.emplace(S(fd), std::string());
        r.holding.fetch_add(1, std::memory_order_acq_rel);
      }
      return;
    }
    if (it == r.held.end()) return;
    flight = std::move(it->second);
    r.held.erase(it);
    r.holding.fetch_sub(1, std::memory_order_acq_rel);
  }
  // One write: a flight (a handshake's last messages and what follows them)
  // is small beside the socket's buffer. Should the buffer be full, the rest
  // follows as room comes, bounded; a failure shows at the next call.
  size_t off = 0;
  for (int waits = 0; off < flight.size() && waits < 50;) {
    int n = ::send(S(fd), flight.data() + off, Clamp(flight.size() - off), 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) return;
    WSAPOLLFD w{};
    w.fd = S(fd);
    w.events = POLLWRNORM;
    (void)::WSAPoll(&w, 1, 100);
    ++waits;
  }
}

void CloseSocket(int fd) {
  SOCKET s = S(fd);
  {
    // The handle's value may come back for another socket at once.
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.shut.erase(s);
    if (r.held.erase(s) > 0) r.holding.fetch_sub(1, std::memory_order_acq_rel);
  }
  ::closesocket(s);
}

namespace {

// One WSAPoll; *onlyWoken: it ended for a wake-up meant for no socket of
// this call (a late one for an earlier call).
int PollOnce(pollfd* fds, size_t n, int timeoutMs, bool* onlyWoken) {
  *onlyWoken = false;
  // WSAPoll refuses an event it does not support, and a slot without a
  // socket: those are left out, as poll(2) skips a negative descriptor.
  std::vector<WSAPOLLFD> live;
  std::vector<size_t> at;
  live.reserve(n + 1);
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
  if (live.empty()) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const size_t mine = live.size();
  const Waiter& me = ThisThreadWaiter();
  Registry& r = TheRegistry();
  bool anyShut = false;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (size_t k = 0; k < mine; ++k) anyShut = anyShut || r.shut.count(live[k].fd) > 0;
    if (!anyShut && me.rx != INVALID_SOCKET) {
      for (size_t k = 0; k < mine; ++k) r.waiting.emplace(live[k].fd, &me);
    }
  }
  const bool registered = !anyShut && me.rx != INVALID_SOCKET;
  if (registered) {
    WSAPOLLFD w{};
    w.fd = me.rx;
    w.events = POLLRDNORM;
    live.push_back(w);
  }
  // A socket shut already answers at once.
  int ready = ::WSAPoll(live.data(), static_cast<ULONG>(live.size()), anyShut ? 0 : timeoutMs);
  const int err = ready < 0 ? ::WSAGetLastError() : 0;
  std::vector<bool> shut(mine, false);
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (size_t k = 0; k < mine; ++k) {
      shut[k] = r.shut.count(live[k].fd) > 0;
      if (!registered) continue;
      auto [from, to] = r.waiting.equal_range(live[k].fd);
      for (auto it = from; it != to; ++it) {
        if (it->second == &me) {
          r.waiting.erase(it);
          break;
        }
      }
    }
  }
  const bool woken = registered && ready > 0 && live.back().revents != 0;
  if (woken) me.Drain();
  if (ready < 0) {
    ::WSASetLastError(err);
    return -1;
  }
  int count = 0;
  for (size_t k = 0; k < mine; ++k) {
    short ev = live[k].revents;
    if (shut[k]) ev = static_cast<short>(ev | POLLHUP);
    fds[at[k]].revents = ev;
    if (ev != 0) ++count;
  }
  *onlyWoken = woken && count == 0;
  return count;
}

}  // namespace

int Poll(pollfd* fds, size_t n, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    bool onlyWoken = false;
    int r = PollOnce(fds, n, timeoutMs, &onlyWoken);
    if (!onlyWoken) return r;
    // Not this call's: wait again for what is left of the time.
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return 0;
      timeoutMs = static_cast<int>(left);
    }
  }
}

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

const char* Ipv6Text(const void* addr, char* buf, size_t len) {
  const auto* b = static_cast<const unsigned char*>(addr);
  // glibc's rule: the first five 16-bit words zero, and the sixth 0xffff
  // (mapped) or zero with the seventh not (compatible; not :: nor ::1).
  bool zero80 = true;
  for (int i = 0; i < 10; ++i) zero80 = zero80 && b[i] == 0;
  const bool mapped = zero80 && b[10] == 0xff && b[11] == 0xff;
  const bool compat = zero80 && b[10] == 0 && b[11] == 0 && (b[12] != 0 || b[13] != 0);
  if (!mapped && !compat) return ::inet_ntop(AF_INET6, addr, buf, len);
  char v4[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, b + 12, v4, sizeof v4)) return nullptr;
  const std::string text = std::string(mapped ? "::ffff:" : "::") + v4;
  if (text.size() + 1 > len) return nullptr;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return buf;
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
  WakeRegistered(S(fd));
}

}  // namespace gw::net::os
