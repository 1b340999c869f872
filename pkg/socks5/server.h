// The SOCKS5 server: a TCP accept loop and a UDP receive loop, run together
// as a task group, with one thread per accepted connection; datagrams are
// handled on the UDP loop's own thread. Accept errors that pass (descriptors
// used up, for one) are waited out; sessions are bounded in number and their
// handshake in time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/completion.h"
#include "internal/base/error.h"
#include "internal/llog/log.h"
#include "internal/net/conn.h"
#include "internal/net/listener.h"
#include "internal/net/socket_api.h"
#include "internal/net/udp.h"
#include "pkg/socks5/client_side.h"
#include "pkg/socks5/connect.h"
#include "pkg/socks5/self_address.h"
#include "pkg/socks5/server_side.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {

// Long-running tasks started together and stopped together.
//
// Thread rules: Add before Wait, from one thread (a task added once Wait has
// begun is dropped). Wait runs on one thread and only once. Stop may be
// called from any thread, any number of times, before, during or after Wait.
class TaskGroup {
 public:
  // `start` runs until the task ends and returns why; `stop` makes a running
  // `start` return (it may be called more than once, also concurrently, and
  // also when `start` never ran).
  void Add(std::function<Err()> start, std::function<Err()> stop);

  // Starts every task on its own thread and returns the error of the first
  // task to end, after stopping the others and joining every thread. When
  // the group was stopped before, starts nothing and returns ErrClosed().
  // When a task's thread cannot be started, the tasks already running are
  // stopped and the start error is returned.
  Err Wait();

  // Blocks until Wait has started every task's thread (nullptr) or failed to
  // (that error; ErrClosed() when stopped first). Any thread; woken by Wait.
  Err WaitStarted() const;

  // Calls the stop action of every task still running (once each, again only
  // when a task ignores it for a while) and, when Wait is running, returns
  // only after Wait has finished. Returns the first error a stop action gave
  // on its first call, in the order the tasks were added.
  Err Stop();

 private:
  struct Task {
    std::function<Err()> start;
    std::function<Err()> stop;
    bool stopCalled = false;  // guarded by mu_
    bool ended = false;       // guarded by mu_
    Err stopErr;              // guarded by mu_; result of the first stop call
  };
  enum class State { kIdle, kWaiting, kDone };

  void stopTask(const std::shared_ptr<Task>& t, std::unique_lock<std::mutex>& lock);

  std::mutex mu_;  // guards everything below and the Task flags
  std::condition_variable cv_;
  base::Completion started_;  // set by Wait once every thread has started, or failed to
  std::vector<std::shared_ptr<Task>> tasks_;
  State state_ = State::kIdle;
  bool stopped_ = false;
  bool anyEnded_ = false;
  Err firstErr_;
};

struct Server;
class AuthThrottle;

// Serves what the server has parsed. Called concurrently from the threads of
// many connections and datagrams; must be safe for that. The `Server` passed
// in is the copy Serve made (same fields, same task group); it stays valid
// for the whole call, also after the caller's Server is gone.
class Handler {
 public:
  virtual ~Handler() = default;
  // Serves one request of a front-end (a SOCKS5 or an HTTP CONNECT): routes
  // it, answers through `reply` (nothing has been answered yet) and relays.
  // The server closes `client` when this returns; an implementation may
  // close it earlier.
  virtual Err Serve(Server& s, net::ConnPtr client, ProxyRequest&& request, Replier& reply) = 0;
  // Serves one datagram received on `udp` from `from`.
  virtual Err UDPHandle(Server& s, net::UdpSocket& udp, const sockaddr_storage& from,
                        const Datagram& d) = 0;
};

// Fields are set before Serve and not changed while serving. A Server is
// copyable; Serve hands each connection thread and the loops a shared copy,
// so those threads may outlive the object Serve was called on.
struct Server {
  std::string UserName;  // expected when Method is 2
  std::string Password;
  uint8_t Method = kMethodNone;  // the one method used: 0 or 2
  // Also take HTTP CONNECT on the same port, with the same credentials.
  bool HTTP = false;
  std::vector<RequestCmd> SupportedCommands;
  // Informational (IPv4 or IPv6); the server does not read them.
  sockaddr_storage TCPAddr{};
  sockaddr_storage UDPAddr{};
  // Holds the two loops; must be set before Serve. Shared by copies.
  std::shared_ptr<socks5::TaskGroup> TaskGroup;
  // At most this many sessions at once; 0: DefaultSessionCap(). At the cap
  // the oldest session whose relay has not begun (in its handshake, or with
  // its request still routed or dialed) is closed to make room; when every
  // session is relaying, a new connection is closed at once.
  size_t MaxSessions = 0;
  // How long a client has for the negotiation and its request; zero or
  // less: no limit. A relay that has begun has no deadline of this kind.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // The listener's own address (and whether it is dual-stack), set by Serve
  // on the copy it hands to the handler, whose router refuses loops into the
  // proxy with it. Null on the caller's Server.
  std::shared_ptr<const SelfAddress> Self;
  // Where the server's untagged report lines go; null: standard error.
  std::shared_ptr<llog::Logger> Log;
  // Set by the owner just before it cuts everything the server serves (its
  // gateways, its relays): sessions ending after that end without a line,
  // as those closed to make room do, since the owner ended them on purpose.
  // Null: never set. Shared by copies.
  std::shared_ptr<std::atomic<bool>> Quiet;
  // The brake every login passes before its answer (SOCKS5 and HTTP
  // alike); set by Serve when credentials are asked for.
  std::shared_ptr<AuthThrottle> Throttle;

  // Method negotiation and, with Method 2, the username/password check.
  // Writes 05 FF and fails when no offered method is Method. With a
  // Throttle, the answer to the credentials waits what the brake asks (at
  // most until `until`); a client that resets meanwhile, or that the brake
  // drops, is not answered.
  Err Negotiate(net::Conn& c, net::Deadline until = net::kNoDeadline) const;

  // Writes one untagged report line to Log.
  void Report(const std::string& text) const;

  // Reads the request; a command not in SupportedCommands gets REP 7 and
  // fails with "Unsupport Command".
  Err GetRequest(net::Conn& c, Request* out) const;

  // Runs the TCP loop and the UDP loop until either ends, stops the other
  // and returns the error that ended the first (after Shutdown: the error of
  // an accept or read on a closed socket). Call once. The listener and the
  // socket are closed by the stop actions but stay owned by the caller.
  Err Serve(std::shared_ptr<net::TcpListener> listener, std::shared_ptr<net::UdpSocket> udp,
            std::shared_ptr<Handler> handler);

  // Closes the listener and the socket, waits until Serve's loops have ended
  // and returns the first close error. Callable from any thread; accepted
  // connections are not touched and run on until they end. Called before
  // Serve has begun, it makes that Serve return at once.
  Err Shutdown();
};

}  // namespace gw::socks5
