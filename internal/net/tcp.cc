#include "internal/net/tcp.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/completion.h"
#include "internal/base/thread.h"
#include "internal/net/dial_race.h"
#include "internal/net/numeric_host.h"
#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"
#include "internal/net/sockutil.h"
#include "internal/net/splice_api.h"

namespace gw::net {

using sockutil::FromTicks;
using sockutil::ToTicks;

namespace {

void SetNoDelay(int fd) {
  int one = 1;
  // Fails harmlessly for non-TCP stream sockets (socketpair in tests).
  os::SetSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::shared_ptr<TcpConn> TcpConn::FromFd(int fd) {
  if (fd < 0) return nullptr;
  (void)os::SetNonBlocking(fd);
  SetNoDelay(fd);
  return std::make_shared<TcpConn>(Key{}, fd);
}

std::shared_ptr<TcpConn> TcpConn::FromNonBlockingFd(int fd, const sockaddr* peer) {
  if (fd < 0) return nullptr;
  SetNoDelay(fd);
  return std::make_shared<TcpConn>(Key{}, fd, peer);
}

TcpConn::TcpConn(Key, int fd)
    : fd_(fd), local_(sockutil::LocalAddrOf(fd)), remote_(sockutil::PeerAddrOf(fd)) {}

TcpConn::TcpConn(Key, int fd, const sockaddr* peer)
    : fd_(fd), local_(sockutil::LocalAddrOf(fd)), remote_(SockaddrToString(peer)) {}

TcpConn::~TcpConn() { os::CloseSocket(fd_); }

Err TcpConn::opErr(const char* op, Err inner) const {
  return WrapErr(std::string(op) + " tcp " + local_ + "->" + remote_, std::move(inner));
}

Err TcpConn::wait(short events, Deadline d, const char* op) {
  if (Err e = sockutil::WaitFd(fd_, events, d, closed_)) return opErr(op, e);
  return nullptr;
}

Err TcpConn::WaitReadable(Deadline extra) {
  return wait(POLLIN, sockutil::Earlier(FromTicks(read_deadline_.load()), extra), "read");
}

Err TcpConn::WaitWritable(Deadline extra) {
  return wait(POLLOUT, sockutil::Earlier(FromTicks(write_deadline_.load()), extra), "write");
}

// `io` makes one non-blocking system call and returns what it returned.
template <class Io>
ReadResult TcpConn::readOnce(Io&& io, bool* wouldBlock) {
  *wouldBlock = false;
  for (;;) {
    if (Closed()) return {0, opErr("read", ErrClosed())};
    ssize_t r = io();
    if (r > 0) return {static_cast<size_t>(r), nullptr};
    if (r == 0) {
      // Our own shutdown also reads as end of stream; report it as closed.
      if (Closed()) return {0, opErr("read", ErrClosed())};
      return {0, ErrEOF()};
    }
    int err = os::LastSocketError();
    if (err == EINTR) continue;
    // For splice the pipe is empty, so this too is the socket having nothing yet.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      *wouldBlock = true;
      return {0, nullptr};
    }
    // Where our own shutdown fails reads instead of ending them (Winsock).
    if (Closed()) return {0, opErr("read", ErrClosed())};
    return {0, opErr("read", MakeSysErr("read", err))};
  }
}

template <class Io>
ReadResult TcpConn::readLoop(Io&& io) {
  Deadline d = FromTicks(read_deadline_.load());
  for (;;) {
    bool wouldBlock = false;
    ReadResult r = readOnce(io, &wouldBlock);
    if (!wouldBlock) return r;
    if (Err e = wait(POLLIN, d, "read")) return {0, e};
  }
}

// `io(off)` makes one non-blocking attempt to send from offset `off` on.
template <class Io>
Err TcpConn::writeSome(Io&& io, size_t len, size_t* moved) {
  size_t& off = *moved;
  off = 0;
  while (off < len) {
    if (Closed()) return opErr("write", ErrClosed());
    ssize_t r = io(off);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    // send() of a non-empty buffer never returns 0; splice does when the
    // pipe holds less than the caller said, which is misuse.
    if (r == 0) return opErr("write", NewErr("splice: pipe holds fewer bytes than announced"));
    int err = os::LastSocketError();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return nullptr;
    if (Closed()) return opErr("write", ErrClosed());
    return opErr("write", MakeSysErr("write", err));
  }
  return nullptr;
}

template <class Io>
Err TcpConn::writeLoop(Io&& io, size_t len) {
  Deadline d = FromTicks(write_deadline_.load());
  size_t done = 0;
  for (;;) {
    size_t moved = 0;
    Err e = writeSome([&](size_t off) { return io(done + off); }, len - done, &moved);
    done += moved;
    if (e || done == len) return e;
    if (Err w = wait(POLLOUT, d, "write")) return w;
  }
}

ReadResult TcpConn::Read(void* buf, size_t len) {
  return readLoop([&] { return os::Recv(fd_, buf, len); });
}

ReadResult TcpConn::TryRead(void* buf, size_t len) {
  bool wouldBlock = false;
  return readOnce([&] { return os::Recv(fd_, buf, len); }, &wouldBlock);
}

Err TcpConn::Write(const void* buf, size_t len) {
  auto* p = static_cast<const char*>(buf);
  return writeLoop([&](size_t off) { return os::Send(fd_, p + off, len - off); }, len);
}

Err TcpConn::TryWrite(const void* buf, size_t len, size_t* moved) {
  auto* p = static_cast<const char*>(buf);
  return writeSome([&](size_t off) { return os::Send(fd_, p + off, len - off); }, len, moved);
}

Err TcpConn::CloseWrite() {
  if (Closed()) return opErr("close", ErrClosed());
  if (os::ShutdownWrite(fd_) != 0) {
    return opErr("close", MakeSysErr("shutdown", os::LastSocketError()));
  }
  return nullptr;
}

Err TcpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed();
  // Wakes every poll on this socket; the descriptor stays ours until the
  // destructor, so no other thread can be handed the same number meanwhile.
  // ENOTCONN (peer already gone) is of no interest.
  os::WakeWaiters(fd_);
  return nullptr;
}

Err TcpConn::Reset() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return ErrClosed();
  // Dissolving the association (connect to AF_UNSPEC) aborts the connection
  // with a reset at once and keeps the descriptor ours; the socket is then
  // unconnected, so the shutdown that wakes the polls sends no FIN. A
  // descriptor closed with a zero linger would reset too, but only once the
  // last owner lets go, and after the FIN of Close's shutdown.
  os::AbortConnection(fd_);
  return nullptr;
}

ReadResult TcpConn::SpliceToPipe(int pipeWr, size_t len) {
  return readLoop([&] { return os::SpliceOnce(fd_, pipeWr, len); });
}

ReadResult TcpConn::TrySpliceToPipe(int pipeWr, size_t len) {
  bool wouldBlock = false;
  return readOnce([&] { return os::SpliceOnce(fd_, pipeWr, len); }, &wouldBlock);
}

Err TcpConn::SpliceFromPipe(int pipeRd, size_t len) {
  return writeLoop([&](size_t off) { return os::SpliceOnce(pipeRd, fd_, len - off); }, len);
}

Err TcpConn::TrySpliceFromPipe(int pipeRd, size_t len, size_t* moved) {
  return writeSome([&](size_t off) { return os::SpliceOnce(pipeRd, fd_, len - off); }, len, moved);
}

Err SplicePipe::Open(size_t capacity, std::unique_ptr<SplicePipe>* out) {
  int rd = -1, wr = -1;
  size_t granted = 0;
  if (int err = os::OpenSplicePipe(capacity, &rd, &wr, &granted)) return MakeSysErr("pipe", err);
  *out = std::make_unique<SplicePipe>(Key{}, rd, wr, granted);
  return nullptr;
}

SplicePipe::~SplicePipe() { os::CloseSplicePipe(rd_, wr_); }

std::string TcpConn::LocalAddr() const { return local_; }
std::string TcpConn::RemoteAddr() const { return remote_; }

Err TcpConn::SetDeadline(Deadline d) {
  read_deadline_.store(ToTicks(d));
  write_deadline_.store(ToTicks(d));
  return nullptr;
}

Err TcpConn::SetReadDeadline(Deadline d) {
  read_deadline_.store(ToTicks(d));
  return nullptr;
}

Err TcpConn::SetWriteDeadline(Deadline d) {
  write_deadline_.store(ToTicks(d));
  return nullptr;
}

namespace {

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

struct LookupResult {
  int rc = 0;
  int saved_errno = 0;
  AddrInfoPtr res{nullptr, &::freeaddrinfo};
};

LookupResult LookupNow(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  LookupResult out;
  out.rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  out.saved_errno = errno;
  out.res.reset(res);
  return out;
}

// getaddrinfo cannot be interrupted. To honour a deadline the lookup runs on
// a helper thread that shares this state with the caller; whoever lets go
// last frees it, so a caller that gave up does not wait for the resolver.
struct PendingLookup {
  base::Completion done;
  LookupResult result;  // written before `done` is set, read after
};

Err Lookup(const std::string& host, const std::string& port, Deadline deadline, LookupResult* out) {
  // Literals and services need no resolver round trip. Which hosts are
  // numbers is decided where the lists and the self-check decide it, so that
  // they read a destination as the address dialed; the resolver gets the
  // plain form. It reads the host as a C string, up to a NUL.
  NumericHost num;
  if (host.empty() || ParseNumericHost(host.c_str(), &num)) {
    *out = LookupNow(host.empty() ? host : num.Text(), port, AI_NUMERICHOST);
    return nullptr;
  }
  if (deadline == kNoDeadline) {
    *out = LookupNow(host, port, 0);
    return nullptr;
  }
  auto st = std::make_shared<PendingLookup>();
  if (Err e = base::Thread::StartDetached(
          [st, host, port] {
            st->result = LookupNow(host, port, 0);
            st->done.Set();
          },
          base::kConnThreadStack)) {
    return NewErr("lookup " + host + ": " + ErrText(e));
  }
  auto left = deadline - Clock::now();
  if (left < Clock::duration::zero() || !st->done.WaitFor(left)) return ErrTimeout();
  *out = std::move(st->result);
  return nullptr;
}

}  // namespace

Err DialTCP(const std::string& hostport, std::shared_ptr<TcpConn>* out, Deadline deadline) {
  bool refused = false;
  return DialTCPUnless(hostport, nullptr, out, &refused, deadline);
}

namespace {

Err Dial(const std::string& hostport, const std::function<bool(const std::string& address)>& refuse,
         std::shared_ptr<TcpConn>* out, bool* refused, Deadline lookupBy, Deadline connectBy,
         int clientFd, bool endIsGone) {
  *refused = false;
  std::string host, port;
  if (Err e = SplitHostPort(hostport, &host, &port)) return WrapErr("dial tcp", e);
  LookupResult lr;
  if (Err e = Lookup(host, port, lookupBy, &lr)) {
    return WrapErr("dial tcp: lookup " + host, e);
  }
  if (lr.rc != 0) {
    std::string why = os::LookupErrorText(lr.rc, lr.saved_errno);
    if (lr.rc == EAI_SERVICE) return NewErr("dial tcp: lookup tcp/" + port + ": unknown port");
    return NewErr("dial tcp: lookup " + host + ": " + why);
  }
  if (refuse) {
    for (const addrinfo* ai = lr.res.get(); ai; ai = ai->ai_next) {
      if (refuse(SockaddrToString(ai->ai_addr))) {
        *refused = true;
        return NewErr("dial tcp " + hostport + ": refused before connecting");
      }
    }
  }
  std::vector<const addrinfo*> order = InterleaveFamilies(lr.res.get());
  if (order.empty()) return NewErr("dial tcp " + hostport + ": no suitable address found");
  sockutil::UniqueFd fd;
  size_t winner = 0;
  if (Err e = RaceConnect(order, connectBy, kAttemptDelay, &fd, &winner, clientFd, endIsGone)) {
    return WrapErr("dial tcp " + SockaddrToString(order[0]->ai_addr), e);
  }
  *out = TcpConn::FromNonBlockingFd(fd.release(), order[winner]->ai_addr);
  return nullptr;
}

}  // namespace

Err DialTCPUnless(const std::string& hostport,
                  const std::function<bool(const std::string& address)>& refuse,
                  std::shared_ptr<TcpConn>* out, bool* refused, Deadline deadline) {
  return Dial(hostport, refuse, out, refused, deadline, deadline, -1, false);
}

Err DialTCPForClient(const std::string& hostport,
                     const std::function<bool(const std::string& address)>& refuse,
                     std::shared_ptr<TcpConn>* out, bool* refused, Deadline connectBy, int clientFd,
                     bool endIsGone) {
  return Dial(hostport, refuse, out, refused, kNoDeadline, connectBy, clientFd, endIsGone);
}

}  // namespace gw::net
