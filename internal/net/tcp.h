// Plain TCP connections: a connected, non-blocking socket driven by poll().
//
// Thread rules: one thread may read while another writes; Close() and the
// deadline setters may be called from any thread at any time. Close() marks
// the connection closed and shuts the socket down, which wakes every thread
// blocked in Read, Write or a Wait* call; those calls, and every later one,
// fail with an error for which ErrIs(err, ErrClosed()) holds. The descriptor
// itself is closed by the destructor, i.e. when the last owner lets go, so a
// woken thread never touches a descriptor number that was reused meanwhile.
//
// Errors wrap the sentinels of conn.h (test them with ErrIs, not ==), except
// that end of stream is ErrEOF() itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/net/conn.h"
#include "internal/net/socket_api.h"

namespace gw::net {

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket descriptor: makes it non-blocking
  // and sets TCP_NODELAY. Never fails; an fd < 0 gives null.
  static std::shared_ptr<TcpConn> FromFd(int fd);
  // The same for a socket made non-blocking already (by accept4 or socket
  // with SOCK_NONBLOCK) whose peer is known: no calls to find out either.
  static std::shared_ptr<TcpConn> FromNonBlockingFd(int fd, const sockaddr* peer);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  TcpConn(Key, int fd);  // use FromFd
  TcpConn(Key, int fd, const sockaddr* peer);
  ~TcpConn() override;  // closes the descriptor
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  ReadResult Read(void* buf, size_t len) override;
  // Loops on partial writes; never raises SIGPIPE.
  Err Write(const void* buf, size_t len) override;
  // shutdown(SHUT_WR): the peer reads end of stream, reading goes on.
  Err CloseWrite() override;
  Err Close() override;
  // Sends a TCP reset at once (no FIN before it) and then acts as Close():
  // the peer's reads fail (ECONNRESET) rather than see end of stream.
  Err Reset() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Err SetDeadline(Deadline d) override;
  Err SetReadDeadline(Deadline d) override;
  Err SetWriteDeadline(Deadline d) override;
  int PlainFd() const override { return fd_; }

  int Fd() const { return fd_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Wait until the socket is readable (writable), Close() is called, or the
  // earlier of the read (write) deadline and `extra` passes (ErrTimeout).
  // A readable socket may also mean end of stream or a pending error: the
  // caller's next I/O call tells. Used by the TLS layer between SSL calls.
  Err WaitReadable(Deadline extra = kNoDeadline);
  Err WaitWritable(Deadline extra = kNoDeadline);

  // Kernel-side copying for relays: splice(2) through a pipe the caller owns
  // (see SplicePipe), so the bytes never pass through user space. Both keep
  // the thread rules, deadlines and errors of Read and Write (end of stream
  // is ErrEOF(), a closed connection ErrIs ErrClosed(), other failures read
  // "read tcp a->b: read: ..." or "write tcp a->b: write: ..."), so a relay
  // sees the same outcomes whichever way it copies.
  //
  // Moves up to `len` (> 0) bytes from this socket into the pipe's write
  // end; blocks until at least one byte moved. The pipe must be empty: a
  // full pipe would look like a socket with nothing to read.
  ReadResult SpliceToPipe(int pipeWr, size_t len);
  // Moves exactly `len` bytes, which the pipe must hold, from the pipe's read
  // end into this socket; blocks as Write does. Never raises SIGPIPE.
  Err SpliceFromPipe(int pipeRd, size_t len);

  // Single attempts that never wait and ignore deadlines, for a relay that
  // polls both of its connections on one thread. Outcomes and error texts
  // are those of the calls above, plus "nothing can move now": a read of 0
  // bytes without an error, or *moved left short of `len` without an error.
  ReadResult TryRead(void* buf, size_t len);
  ReadResult TrySpliceToPipe(int pipeWr, size_t len);
  Err TryWrite(const void* buf, size_t len, size_t* moved);
  Err TrySpliceFromPipe(int pipeRd, size_t len, size_t* moved);

 private:
  Err wait(short events, Deadline d, const char* op);
  Err opErr(const char* op, Err inner) const;
  // One receive attempt, repeated only on EINTR; *wouldBlock tells that
  // nothing has arrived yet.
  template <class Io>
  ReadResult readOnce(Io&& io, bool* wouldBlock);
  template <class Io>
  ReadResult readLoop(Io&& io);
  // Sends until `len` bytes moved or the socket is full (*moved < len).
  template <class Io>
  Err writeSome(Io&& io, size_t len, size_t* moved);
  template <class Io>
  Err writeLoop(Io&& io, size_t len);

  const int fd_;
  // Taken at construction: after a shutdown the peer address is gone.
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  // Deadlines as steady-clock ticks since its epoch; 0 means none.
  std::atomic<Clock::rep> read_deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
};

// A kernel pipe for TcpConn::SpliceToPipe/SpliceFromPipe. Used by one
// thread at a time; the destructor closes both ends.
class SplicePipe {
 public:
  // Opens a pipe and asks for `capacity` bytes of room; the kernel may grant
  // less (Capacity() tells). Fails with the pipe(2) error.
  static Err Open(size_t capacity, std::unique_ptr<SplicePipe>* out);

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  SplicePipe(Key, int rd, int wr, size_t capacity) : rd_(rd), wr_(wr), capacity_(capacity) {}
  ~SplicePipe();  // closes both ends
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  int ReadFd() const { return rd_; }
  int WriteFd() const { return wr_; }
  size_t Capacity() const { return capacity_; }

 private:
  const int rd_;
  const int wr_;
  const size_t capacity_;
};

// Resolves host (a name or an IP literal; an IPv6 literal in brackets) and
// connects. A name's addresses race (dial_race.h): families alternate, a new
// attempt starts every kAttemptDelay or as soon as the previous one failed,
// the first to connect wins and the others are closed. The error of the first
// address is returned when all fail. `deadline`, when set, bounds resolution
// and connect together (ErrTimeout). Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused" or
// "dial tcp: lookup nosuch.invalid: Name or service not known".
// A name lookup that outlives its deadline finishes on a helper thread of its
// own and is then dropped.
Err DialTCP(const std::string& hostport, std::shared_ptr<TcpConn>* out,
            Deadline deadline = kNoDeadline);

// DialTCP that first asks `refuse` about every address the host resolves
// to: when it refuses any, nothing is connected and *refused is set. The
// addresses connected to are exactly those asked about, so a name cannot
// resolve to one address for the check and to another for the connect, and
// nothing is connected before every address passed the check.
// `refuse` gets "ip:port" ("[ip6]:port") texts.
Err DialTCPUnless(const std::string& hostport,
                  const std::function<bool(const std::string& address)>& refuse,
                  std::shared_ptr<TcpConn>* out, bool* refused, Deadline deadline = kNoDeadline);

// DialTCPUnless for a connection a client asked for, e.g. a proxy's direct
// route. `connectBy` bounds the connect: attempts still in flight then fail
// with ErrTimeout(), so a destination that swallows SYNs costs at most that
// long instead of the kernel's minutes of retries. The dial also ends, with
// ErrClientLeft() (dial_race.h), once the client on `clientFd` (-1: none;
// the caller keeps it open throughout) has gone: reset, closed on this
// side, or, with `endIsGone`, its stream ended with nothing of it unread
// (see RaceConnect). A name is looked up on the calling thread, within the
// resolver's own time-outs and not `connectBy`: a name a client chose never
// costs a thread of its own.
Err DialTCPForClient(const std::string& hostport,
                     const std::function<bool(const std::string& address)>& refuse,
                     std::shared_ptr<TcpConn>* out, bool* refused, Deadline connectBy, int clientFd,
                     bool endIsGone);

}  // namespace gw::net
