#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/net/socket_api.h"

namespace gw::net::os {

int LastSocketError() { return errno; }

int Socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int ListenSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int SetListenerReuse(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int Accept(int fd, sockaddr* peer, socklen_t* peerLen) {
  return ::accept4(fd, peer, peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int Connect(int fd, const sockaddr* sa, socklen_t len) { return ::connect(fd, sa, len); }

long Send(int fd, const void* buf, size_t len) { return ::send(fd, buf, len, MSG_NOSIGNAL); }

long Recv(int fd, void* buf, size_t len) { return ::recv(fd, buf, len, 0); }

long SendTo(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t toLen) {
  return ::sendto(fd, buf, len, MSG_NOSIGNAL, to, toLen);
}

long RecvFrom(int fd, void* buf, size_t len, sockaddr* from, socklen_t* fromLen) {
  return ::recvfrom(fd, buf, len, 0, from, fromLen);
}

int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(fd, level, name, value, len);
}

int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len) {
  return ::getsockopt(fd, level, name, value, len);
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return !(flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int ShutdownWrite(int fd) { return ::shutdown(fd, SHUT_WR); }

// On Linux shutting any socket down wakes its pollers and a blocked accept
// (an unconnected one answers ENOTCONN but is marked shut all the same).
void WakeWaiters(int fd) { ::shutdown(fd, SHUT_RDWR); }

int PendingError(int fd, int* err) {
  socklen_t len = sizeof *err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}

long Peek(int fd, void* buf, size_t len) { return ::recv(fd, buf, len, MSG_PEEK | MSG_DONTWAIT); }

void HoldPartialPackets(int fd, bool on) {
  int v = on ? 1 : 0;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void CloseSocket(int fd) { ::close(fd); }

int Poll(pollfd* fds, size_t n, int timeoutMs) {
  return ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
}

pollfd PollFd(int fd, short events) { return pollfd{fd, events, 0}; }

}  // namespace gw::net::os

#include <cstring>

namespace gw::net::os {

std::string LookupErrorText(int rc, int savedErrno) {
  if (rc == EAI_SYSTEM) return std::strerror(savedErrno);
  return ::gai_strerror(rc);
}

bool LookupFoundNoAddress(int rc) { return rc == EAI_ADDRFAMILY || rc == EAI_NODATA; }

bool ServicePort(const char* name, const char* proto, uint16_t* port) {
  servent se{};
  servent* res = nullptr;
  char buf[4096];
  if (::getservbyname_r(name, proto, &se, buf, sizeof buf, &res) != 0 || !res) return false;
  *port = ntohs(static_cast<uint16_t>(res->s_port));
  return true;
}

const char* Ipv6Text(const void* addr, char* buf, size_t len) {
  return ::inet_ntop(AF_INET6, addr, buf, static_cast<socklen_t>(len));
}

bool ParseIPv4AnyForm(const char* text, in_addr* out) { return ::inet_aton(text, out) != 0; }

// Dissolving the association (connect to AF_UNSPEC) aborts the connection
// with a reset at once and keeps the descriptor ours; the socket is then
// unconnected, so the shutdown that wakes the polls sends no FIN. A
// descriptor closed with a zero linger would reset too, but only once the
// last owner lets go, and after the FIN of Close's shutdown.
void AbortConnection(int fd) {
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::connect(fd, &unspec, sizeof unspec);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace gw::net::os
