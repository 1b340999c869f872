#include "pkg/socks5/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <utility>

#include "internal/base/completion.h"
#include "internal/base/thread.h"
#include "internal/llog/log.h"
#include "pkg/socks5/accept_backoff.h"
#include "pkg/socks5/auth_throttle.h"
#include "pkg/socks5/http_connect.h"
#include "pkg/socks5/secret.h"
#include "pkg/socks5/session.h"
#include "pkg/socks5/session_limit.h"

namespace gw::socks5 {
namespace {

// The largest UDP payload over IPv4: a datagram is never cut.
constexpr size_t kMaxDatagram = 65507;

// How many threads may wait in accept at once. The kernel wakes one of them
// per connection, so a thread that has served its connection and finds
// fewer waiting goes back to accept itself: one at a time, no connection
// then waits for a hand-over between threads.
constexpr int kAcceptors = 2;

// The serving loops' threads: they only accept, receive and hand on.
constexpr size_t kLoopThreadStack = base::kConnThreadStack;

// How long a stop action may take effect before it is called again.
constexpr std::chrono::milliseconds kStopRetry{200};

void ServeConn(const std::shared_ptr<Server>& s, const std::shared_ptr<Handler>& h,
               const net::ConnPtr& c, const std::shared_ptr<SessionTable::Ticket>& ticket) {
  // The request has been read: the dial and the relay that follow have no
  // deadline on the client's side (a dial has its own).
  auto handshakeDone = [&]() -> Err {
    if (s->HandshakeTimeout.count() > 0) {
      if (Err e = c->SetDeadline(net::kNoDeadline)) return e;
    }
    return nullptr;
  };
  // Only a session whose relay has begun is kept at the cap: one still
  // routing or dialing can be closed to make room, which also ends its dial.
  auto relaying = [&] { ticket->Relaying(); };
  auto run = [&]() -> Err {
    // The negotiation and the request have a deadline; a relay has none.
    if (s->HandshakeTimeout.count() > 0) {
      if (Err e = c->SetDeadline(net::Clock::now() + s->HandshakeTimeout)) return e;
    }
    return ServeSession(*s, *h, c, handshakeDone, relaying);
  };
  // A session closed to make room for a newer one is not worth a line each,
  // nor is one that its owner cut while closing.
  auto quiet = [&] { return s->Quiet && s->Quiet->load(std::memory_order_acquire); };
  if (Err e = run(); e && !ticket->Evicted() && !quiet()) s->Report(ErrText(e));
  // The handler or its relay may have closed it already.
  (void)c->Close();
}

void ServeDatagram(const std::shared_ptr<Server>& s, const std::shared_ptr<Handler>& h,
                   net::UdpSocket& udp, std::span<const uint8_t> bytes,
                   const sockaddr_storage& from) {
  Datagram d;
  if (Err e = NewDatagramFromBytes(bytes, &d)) {
    s->Report(ErrText(e));
    return;
  }
  if (d.Frag != 0) {
    s->Report("Ignore frag " + std::to_string(d.Frag));
    return;
  }
  if (Err e = h->UDPHandle(*s, udp, from, d)) s->Report(ErrText(e));
}

// The accept loop's state. Its end is reported by the first thread whose
// accept fails for good (or finds the listener closed); the threads that
// still hold the listener are counted, and the loop ends only once every one
// has let go of it, so that the owner's last reference closes the
// descriptor.
struct AcceptEnd {
  base::Completion ended;
  base::WaitGroup holders;
  std::shared_ptr<SessionTable> sessions;
  AcceptBackoff backoff;
  ReportFunc report;
  // Threads waiting in accept now, or about to.
  std::atomic<int> waiting{0};
  std::mutex mu;         // orders a thread's return to accept against the end
  bool closing = false;  // guarded by mu: no thread returns to accept

  // A thread that served its connection takes up accepting again, when
  // fewer than kAcceptors wait and the loop goes on; it then holds `*l`.
  bool Rejoin(const std::weak_ptr<net::TcpListener>& weak, std::shared_ptr<net::TcpListener>* l) {
    std::lock_guard<std::mutex> lock(mu);
    if (closing || waiting.load(std::memory_order_relaxed) >= kAcceptors) return false;
    std::shared_ptr<net::TcpListener> got = weak.lock();
    if (!got || got->Closed()) return false;
    holders.Add();
    waiting.fetch_add(1, std::memory_order_relaxed);
    *l = std::move(got);
    return true;
  }

  // The accept loop is over: no thread returns to it, and those waiting in
  // accept wake (the listener closes, if the error did not come from that).
  void End(net::TcpListener& l, Err e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
    }
    (void)l.Close();
    ended.Set(std::move(e));
  }
};

// A session's ticket, or null when the connection was refused and closed.
std::shared_ptr<SessionTable::Ticket> Admit(AcceptEnd& end, const net::ConnPtr& c) {
  std::shared_ptr<SessionTable::Ticket> t = end.sessions->Admit(c);
  if (!t) (void)c->Close();
  return t;
}

// Accepts until a connection comes or the listener fails for good; errors
// that pass are waited out.
Err AcceptOne(net::TcpListener& l, AcceptEnd& end, std::shared_ptr<net::TcpConn>* out) {
  for (;;) {
    Err e = l.Accept(out);
    if (!e || !AcceptBackoff::IsTemporary(e)) return e;
    end.backoff.Pause(l, e, end.report);
  }
}

// Runs `c` on a thread of its own; logs and closes it when there is none.
void ServeElsewhere(const std::shared_ptr<Server>& s, const std::shared_ptr<Handler>& h,
                    net::ConnPtr c, AcceptEnd& end) {
  auto ticket = Admit(end, c);
  if (!ticket) return;
  // Detached: the thread owns what it touches, and a connection lives on
  // after the server stops. A small stack: thousands of these may run.
  if (Err e = base::Thread::StartDetached([s, h, c, ticket] { ServeConn(s, h, c, ticket); },
                                          base::kConnThreadStack)) {
    s->Report(ErrText(e));
    (void)c->Close();
  }
}

// A thread waiting to accept. When it accepts a connection and no other
// thread waits, it first has another take up accepting (a parked thread or a
// new one), so that the next connection waits for nobody; then it serves its
// own, and afterwards goes back to accept if fewer than kAcceptors wait.
// While it waits it counts as one of end->holders and holds `l`; it lets go
// of both before serving.
void AcceptTurn(const std::shared_ptr<Server>& s, std::shared_ptr<net::TcpListener> l,
                const std::shared_ptr<Handler>& h, const std::shared_ptr<AcceptEnd>& end) {
  const std::weak_ptr<net::TcpListener> weak = l;
  auto letGo = [&] {
    l.reset();
    end->holders.Done();
  };
  for (;;) {
    std::shared_ptr<net::TcpConn> tc;
    Err e = AcceptOne(*l, *end, &tc);
    const int left = end->waiting.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (e) {
      end->End(*l, std::move(e));
      letGo();
      return;
    }
    if (left == 0) {
      end->holders.Add();
      end->waiting.fetch_add(1, std::memory_order_relaxed);
      if (Err te = base::Thread::StartDetached(
              [s, l, h, end]() mutable { AcceptTurn(s, std::move(l), h, end); },
              base::kConnThreadStack)) {
        // No thread to take up accepting: this one goes on (in the count
        // of those waiting, in place of the one it could not start), and
        // serves its connection elsewhere if possible.
        end->holders.Done();
        ServeElsewhere(s, h, std::move(tc), *end);
        continue;
      }
    }
    letGo();
    if (auto ticket = Admit(*end, tc)) ServeConn(s, h, tc, ticket);
    tc.reset();
    if (!end->Rejoin(weak, &l)) return;
  }
}

Err TCPLoop(const std::shared_ptr<Server>& s, const std::shared_ptr<net::TcpListener>& l,
            const std::shared_ptr<Handler>& h) {
  auto end = std::make_shared<AcceptEnd>();
  end->report = [log = s->Log](const std::string& text) { ReportTo(log, text); };
  end->sessions = SessionTable::New(s->MaxSessions, end->report);
  end->holders.Add();
  end->waiting.fetch_add(1, std::memory_order_relaxed);
  if (Err e = base::Thread::StartDetached([s, l, h, end] { AcceptTurn(s, l, h, end); },
                                          base::kConnThreadStack)) {
    end->waiting.fetch_sub(1, std::memory_order_relaxed);
    end->holders.Done();
    // No thread for turns: accept here and serve each connection elsewhere.
    for (;;) {
      std::shared_ptr<net::TcpConn> tc;
      if (Err ae = AcceptOne(*l, *end, &tc)) return ae;
      ServeElsewhere(s, h, std::move(tc), *end);
    }
  }
  Err err = end->ended.Wait();
  // The turn that met the error has let go; one that was passing the turn on
  // as the listener closed lets go right after.
  end->holders.Wait();
  return err;
}

// Datagrams are handled here, on the socket's own thread, one after the
// other: a flood then costs no thread at all, and while a handler runs the
// kernel's receive buffer queues (and at its limit drops) what comes next,
// as it does for any UDP service.
Err UDPLoop(const std::shared_ptr<Server>& s, const std::shared_ptr<net::UdpSocket>& u,
            const std::shared_ptr<Handler>& h) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  for (;;) {
    size_t n = 0;
    sockaddr_storage from{};
    if (Err e = u->ReadFrom(buf.get(), kMaxDatagram, &n, &from)) return e;
    ServeDatagram(s, h, *u, std::span<const uint8_t>(buf.get(), n), from);
  }
}

}  // namespace

// ---- TaskGroup -----------------------------------------------------------------

void TaskGroup::Add(std::function<Err()> start, std::function<Err()> stop) {
  auto t = std::make_shared<Task>();
  t->start = std::move(start);
  t->stop = std::move(stop);
  std::lock_guard<std::mutex> lock(mu_);
  // Too late to run: keeping it would only keep its owners alive.
  if (state_ != State::kIdle) return;
  tasks_.push_back(std::move(t));
}

void TaskGroup::stopTask(const std::shared_ptr<Task>& t, std::unique_lock<std::mutex>& lock) {
  if (t->ended) return;
  if (!t->stopCalled) {
    t->stopCalled = true;
    lock.unlock();
    Err e = t->stop();
    lock.lock();
    t->stopErr = std::move(e);
  }
  while (!cv_.wait_for(lock, kStopRetry, [&] { return t->ended; })) {
    // The task ignored its stop (it may have been about to block when the
    // stop came); ask again.
    lock.unlock();
    (void)t->stop();
    lock.lock();
  }
}

Err TaskGroup::Wait() {
  std::vector<std::shared_ptr<Task>> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kIdle) return NewErr("socks5: task group waited twice");
    if (stopped_) {
      state_ = State::kDone;
      tasks_.clear();
      cv_.notify_all();
      started_.Set(net::ErrClosed());
      return net::ErrClosed();
    }
    state_ = State::kWaiting;
    run = tasks_;
  }

  std::vector<base::Thread> threads(run.size());
  Err startErr;
  for (size_t i = 0; i < run.size(); ++i) {
    const std::shared_ptr<Task>& t = run[i];
    Err e = base::Thread::Start(
        [this, t] {
          Err ended = t->start();
          std::lock_guard<std::mutex> lock(mu_);
          t->ended = true;
          if (!anyEnded_) {
            anyEnded_ = true;
            firstErr_ = std::move(ended);
          }
          cv_.notify_all();
        },
        kLoopThreadStack, &threads[i]);
    if (e) {
      // Tasks that never started count as ended, with this as the reason.
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t j = i; j < run.size(); ++j) run[j]->ended = true;
      if (!anyEnded_) {
        anyEnded_ = true;
        firstErr_ = e;
      }
      startErr = std::move(e);
      break;
    }
  }
  started_.Set(startErr);

  Err result;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return anyEnded_ || run.empty(); });
    for (const auto& t : run) stopTask(t, lock);
    result = firstErr_;
  }
  for (auto& th : threads) th.Join();

  std::lock_guard<std::mutex> lock(mu_);
  state_ = State::kDone;
  // The tasks' actions may hold owners of this group; let them go.
  tasks_.clear();
  cv_.notify_all();
  return result;
}

Err TaskGroup::WaitStarted() const { return started_.Wait(); }

Err TaskGroup::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_ = true;
  if (state_ == State::kDone) return nullptr;
  std::vector<std::shared_ptr<Task>> run = tasks_;
  if (state_ == State::kIdle) {
    started_.Set(net::ErrClosed());
    // Wait will start nothing now; still release what the tasks hold open.
    for (const auto& t : run) {
      if (t->stopCalled) continue;
      t->stopCalled = true;
      lock.unlock();
      Err e = t->stop();
      lock.lock();
      t->stopErr = std::move(e);
      t->ended = true;
    }
  } else {
    for (const auto& t : run) stopTask(t, lock);
    cv_.wait(lock, [&] { return state_ == State::kDone; });
  }
  for (const auto& t : run) {
    if (t->stopErr) return t->stopErr;
  }
  return nullptr;
}

// ---- Server --------------------------------------------------------------------

void Server::Report(const std::string& text) const { ReportTo(Log, text); }

Err Server::Negotiate(net::Conn& c, net::Deadline until) const {
  NegotiationRequest rq;
  if (Err e = NewNegotiationRequestFrom(c, &rq)) return e;
  if (std::find(rq.Methods.begin(), rq.Methods.end(), Method) == rq.Methods.end()) {
    WriteResult wr = NewNegotiationReply(kMethodUnsupportAll).WriteTo(c);
    return wr.err ? wr.err : ErrNoAcceptableMethod();
  }
  if (WriteResult wr = NewNegotiationReply(Method).WriteTo(c); wr.err) return wr.err;
  if (Method != kMethodUserPass) return nullptr;

  UserPassNegotiationRequest up;
  if (Err e = NewUserPassNegotiationRequestFrom(c, &up)) return e;
  // Both compared, whatever the first gives, so timing tells nothing of which.
  bool userOK = SameSecret(up.Uname, UserName);
  bool passOK = SameSecret(up.Passwd, Password);
  bool ok = userOK && passOK;
  if (Throttle) {
    if (Err e = Throttle->Pass(c, ok, until)) return e;
  }
  WriteResult wr =
      NewUserPassNegotiationReply(ok ? kUserPassStatusSuccess : kUserPassStatusFailure).WriteTo(c);
  if (wr.err) return wr.err;
  return ok ? nullptr : ErrUserPassAuth();
}

Err Server::GetRequest(net::Conn& c, Request* out) const {
  Request r;
  if (Err e = NewRequestFrom(c, &r)) return e;
  if (std::find(SupportedCommands.begin(), SupportedCommands.end(), r.Cmd) !=
      SupportedCommands.end()) {
    *out = std::move(r);
    return nullptr;
  }
  WriteResult wr = NewFailReply(kRepCommandNotSupported, r.Atyp).WriteTo(c);
  return wr.err ? wr.err : ErrUnsupportCmd();
}

Err Server::Serve(std::shared_ptr<net::TcpListener> listener, std::shared_ptr<net::UdpSocket> udp,
                  std::shared_ptr<Handler> handler) {
  if (!TaskGroup) return NewErr("socks5: server has no task group");
  if (!listener || !udp || !handler) {
    // Nothing will be served: whoever waits for the start learns it.
    (void)TaskGroup->Stop();
    return NewErr("socks5: serve needs a listener, a socket and a handler");
  }
  // Connection threads get this copy, not `this`: the caller may drop its
  // server while they still run.
  auto self = std::make_shared<Server>(*this);
  self->Self = std::make_shared<const SelfAddress>(listener->Addr(), listener->DualStack());
  if (Method == kMethodUserPass && !self->Throttle)
    self->Throttle = std::make_shared<AuthThrottle>();
  // A stop wants the socket closed: one that is closed already (its owner
  // may close it once Serve has returned) is no failure of the stop.
  auto closed = [](Err e) { return ErrIs(e, net::ErrClosed()) ? nullptr : e; };
  TaskGroup->Add([self, listener, handler] { return TCPLoop(self, listener, handler); },
                 [listener, closed] { return closed(listener->Close()); });
  TaskGroup->Add([self, udp, handler] { return UDPLoop(self, udp, handler); },
                 [udp, closed] { return closed(udp->Close()); });
  return TaskGroup->Wait();
}

Err Server::Shutdown() {
  if (!TaskGroup) return nullptr;
  return TaskGroup->Stop();
}

}  // namespace gw::socks5
