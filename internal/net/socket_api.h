// The system's socket interface, the one seam between the engine and the
// platform's sockets: BSD sockets on Linux (socket_api_posix.cc), Winsock on
// Windows (socket_api_win.cc). Callers include this header for every socket
// type and constant and make the calls below instead of the system's where
// the two differ.
//
// Sockets are plain ints on both: Winsock's SOCKET handles are small values
// that fit (OpenSSL's BIO_set_fd makes the same assumption); -1 is none.
// Errors are errno values on both, Winsock's codes mapped to the POSIX
// numbers (ECONNREFUSED, ETIMEDOUT, EWOULDBLOCK, ...), so that every caller
// tests one set of codes and every text reads as on Linux.
//
// Every function may be called from any thread, on one socket from several
// threads as the system allows (a Poll on one thread, WakeWaiters on another).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
// After winsock2.h, as these require.
#include <iphlpapi.h>
#include <ws2tcpip.h>
// wincrypt.h, which these pull in, names as macros types that OpenSSL
// declares.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace gw::net::os {

// The error of the last failed socket call on this thread, as an errno value.
int LastSocketError();

// A new socket, non-blocking and not inherited by child processes; -1 on
// failure. `type` is SOCK_STREAM or SOCK_DGRAM.
int Socket(int family, int type, int protocol);

// A socket for listen(): inherited by no child. Blocking where closing it
// wakes a blocked accept (Linux), non-blocking elsewhere, where Accept then
// reports EWOULDBLOCK and the caller waits with Poll.
int ListenSocket(int family);

// Before bind on a listening socket: a port left in TIME_WAIT may be bound
// again at once (SO_REUSEADDR), and a port another socket listens on may
// not. Windows' SO_REUSEADDR would allow that second one, so there it is
// SO_EXCLUSIVEADDRUSE, which gives the first. -1 on failure.
int SetListenerReuse(int fd);

// Accepts one connection as a non-blocking socket; -1 on failure.
int Accept(int fd, sockaddr* peer, socklen_t* peerLen);

// Starts a non-blocking connect: 0 when connected, else -1 with
// LastSocketError() EINPROGRESS while it goes on (Winsock's WSAEWOULDBLOCK
// included), or the failure.
int Connect(int fd, const sockaddr* sa, socklen_t len);

// One send or receive; never raises SIGPIPE. -1 on failure.
long Send(int fd, const void* buf, size_t len);
long Recv(int fd, void* buf, size_t len);
long SendTo(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t toLen);
long RecvFrom(int fd, void* buf, size_t len, sockaddr* from, socklen_t* fromLen);

int SetSockOpt(int fd, int level, int name, const void* value, socklen_t len);
int GetSockOpt(int fd, int level, int name, void* value, socklen_t* len);

// Makes `fd` non-blocking (blocking); false on failure.
bool SetNonBlocking(int fd);
bool SetBlocking(int fd);

// Shuts the sending side (the peer reads end of stream); -1 on failure.
int ShutdownWrite(int fd);

// Wakes every Poll and blocking call waiting on `fd`, whatever kind of
// socket it is (connected, listening, datagram): each reports POLLHUP for it
// from then on. The socket stays open and ours. The caller has set its own
// closed flag first: the woken waiter checks it. On a connected stream this
// sends a FIN.
void WakeWaiters(int fd);

// The socket's pending error (SO_ERROR) as an errno value in *err: a
// finished non-blocking connect's outcome. -1 when it cannot be read.
int PendingError(int fd, int* err);

// Reads up to `len` bytes without taking them and without waiting: what a
// later read would get, 0 at end of stream, -1 with nothing there yet.
long Peek(int fd, void* buf, size_t len);

// While on, what Send writes waits for more, and goes when it is turned off:
// TCP_CORK on Linux (partial packets wait in the socket); on Windows, which
// has no cork, the bytes are gathered here and go out in one write at the
// end. Not with Send calls on another thread meanwhile (TLS writes under the
// connection's lock).
void HoldPartialPackets(int fd, bool on);

// Releases the socket.
void CloseSocket(int fd);

// poll(2) over sockets (WSAPoll on Windows). Events are POLLIN and POLLOUT;
// POLLHUP, POLLERR and POLLNVAL come back as poll(2) reports them. With
// n == 0 it sleeps for `timeoutMs`. Returns the ready count, 0 on time-out,
// -1 on failure (LastSocketError(); EINTR: call again).
int Poll(pollfd* fds, size_t n, int timeoutMs);

// The peer's end of stream as a poll event (POLLRDHUP), or 0 where poll
// cannot report it apart from POLLIN (Windows: only POLLHUP, once both
// directions are gone).
#if defined(POLLRDHUP)
inline constexpr short kPollPeerEnded = POLLRDHUP;
#else
inline constexpr short kPollPeerEnded = 0;
#endif

// A pollfd for `fd` (whose type differs on Windows).
pollfd PollFd(int fd, short events);

// getaddrinfo's failures: the text of `rc` as glibc words it ("Name or
// service not known"), `savedErrno` being errno right after the call; and
// whether `rc` means the name exists without an address of the family asked.
std::string LookupErrorText(int rc, int savedErrno);
bool LookupFoundNoAddress(int rc);

// The port of a service name ("http") for `proto` ("tcp"); false when the
// system knows no such service.
bool ServicePort(const char* name, const char* proto, uint16_t* port);

// inet_aton: an IPv4 address in any of its forms (a.b.c.d, a.b.c, a.b, a;
// each part decimal, octal or hex), then white space and anything.
bool ParseIPv4AnyForm(const char* text, in_addr* out);

// inet_ntop for IPv6 (`addr` is 16 bytes), worded as glibc words it: an
// embedded IPv4 address in dotted form for ::ffff:a.b.c.d and ::a.b.c.d,
// which Windows writes otherwise in some cases. `buf` holds at least
// INET6_ADDRSTRLEN bytes; returns it, or null.
const char* Ipv6Text(const void* addr, char* buf, size_t len);

// Aborts the connection with a reset and wakes its waiters; the socket stays
// ours. Linux resets at once and sends no FIN; Windows, which cannot reset a
// socket it keeps, sends the reset when the socket is released.
void AbortConnection(int fd);

}  // namespace gw::net::os
