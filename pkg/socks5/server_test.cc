#include "pkg/socks5/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/net/listener.h"
#include "internal/net/resolve.h"
#include "internal/net/tcp.h"
#include "internal/net/udp.h"
#include "pkg/socks5/auth_throttle.h"
#include "pkg/socks5/fake_conn_test.h"
#include "pkg/socks5/http_connect.h"
#include "pkg/socks5/stderr_tee_test.h"

namespace gw::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FakeConn;
using testing::StderrTee;

// ---- Negotiate and GetRequest over a scripted connection ---------------------

TEST(Negotiate, Table) {
  const Bytes trailer = B({5, 1, 0, 1});  // a request that must stay unread
  struct Case {
    const char* name;
    uint8_t method;
    Bytes in;
    std::vector<Bytes> writes;
    Err want;
    // How many bytes of `in` may be taken; reading further would swallow part of the request. With
    // the right credentials it is 3 for the greeting, 2 for version and name length, 3 for "bob"
    // and 3 for the password with its length: 11.
    size_t consumed;
  };
  // A refusal is answered, a malformed message is not: a wrong password gets both the method
  // choice and status 1, while an empty user name stops at its zero length byte, 5 bytes in, with
  // only the method choice written. The password "p" against "pw" makes sure that a matching
  // prefix is not enough.
  const Case cases[] = {
      {"only method 2 offered",
       kMethodNone,
       B({5, 1, 2}),
       {B({5, 0xFF})},
       ErrNoAcceptableMethod(),
       3},
      {"00 and 02 offered", kMethodNone, Cat(B({5, 2, 0, 2}), trailer), {B({5, 0})}, nullptr, 4},
      {"right credentials",
       kMethodUserPass,
       Cat(B({5, 1, 2, 1, 3}, "bob", {2, 'p', 'w'}), trailer),
       {B({5, 2}), B({1, 0})},
       nullptr,
       11},
      {"wrong password",
       kMethodUserPass,
       Cat(B({5, 1, 2, 1, 3}, "bob", {2, 'p', 'W'}), trailer),
       {B({5, 2}), B({1, 1})},
       ErrUserPassAuth(),
       11},
      {"wrong user name",
       kMethodUserPass,
       B({5, 1, 2, 1, 3}, "Bob", {2, 'p', 'w'}),
       {B({5, 2}), B({1, 1})},
       ErrUserPassAuth(),
       11},
      {"password prefix",
       kMethodUserPass,
       B({5, 1, 2, 1, 3}, "bob", {1, 'p'}),
       {B({5, 2}), B({1, 1})},
       ErrUserPassAuth(),
       10},
      {"empty user name",
       kMethodUserPass,
       B({5, 1, 2, 1, 0, 2, 'p', 'w'}),
       {B({5, 2})},
       ErrBadRequest(),
       5},
      {"zero methods", kMethodNone, B({5, 0, 0}), {}, ErrBadRequest(), 2},
      {"version 4", kMethodNone, B({4, 1, 0}), {}, ErrVersion(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.Method = c.method;
    s.UserName = "bob";
    s.Password = "pw";
    FakeConn conn(c.in);
    Err got = s.Negotiate(conn);
    if (c.want) {
      EXPECT_TRUE(ErrIs(got, c.want)) << ErrText(got);
    } else {
      EXPECT_EQ(got, nullptr) << ErrText(got);
    }
    // This compares a list of writes, not joined bytes, so two replies merged into one write would
    // fail.
    EXPECT_EQ(conn.writes, c.writes);
    EXPECT_EQ(conn.consumed, c.consumed);
  }
}

TEST(GetRequest, CommandCheck) {
  const Bytes v6 = Bytes(16, 0x20);
  struct Case {
    const char* name;
    Bytes in;
    // Empty where GetRequest must stay silent: an accepted request is answered later, once the
    // outcome is known, and a malformed one gets no reply.
    Bytes reply;
    Err want;
  };
  const Case cases[] = {
      {"bind for a name", B({5, kCmdBind, 0, 3, 3}, "a.b", {0, 80}),
       B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), ErrUnsupportCmd()},
      {"bind for ipv6", Cat(Cat(B({5, kCmdBind, 0, 4}), v6), B({0, 80})),
       Cat(Cat(B({5, 7, 0, 4}), Bytes(16, 0)), B({0, 0})), ErrUnsupportCmd()},
      {"udp associate", B({5, kCmdUDP, 0, 1, 0, 0, 0, 0, 0, 0}), {}, nullptr},
      {"connect", B({5, kCmdConnect, 0, 1, 1, 2, 3, 4, 0, 80}), {}, nullptr},
      {"malformed", B({5, kCmdConnect, 0, 2}), {}, ErrBadRequest()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    // BIND is left out, so a well-formed BIND request is read to its end and then refused with
    // reply code 7.
    s.SupportedCommands = {kCmdConnect, kCmdUDP};
    FakeConn conn(c.in);
    Request r;
    Err got = s.GetRequest(conn, &r);
    if (c.want) {
      EXPECT_TRUE(ErrIs(got, c.want)) << ErrText(got);
    } else {
      EXPECT_EQ(got, nullptr) << ErrText(got);
      EXPECT_EQ(r.Cmd, c.in[1]);
    }
    EXPECT_EQ(conn.Written(), c.reply);
    EXPECT_LE(conn.writes.size(), 1u);
  }
}

// ---- TaskGroup -------------------------------------------------------------------

// A task that blocks until stopped and then ends with `endErr`.
struct BlockingTask {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // Atomic because the tests read it without taking mu.
  std::atomic<bool> returned{false};
  bool stop = false;
  int stops = 0;
  Err endErr;
  Err stopErr;

  // Both functions capture `this`, so the task must stay alive for as long as the group may run or
  // stop it.
  void Add(TaskGroup& g) {
    g.Add(
        [this] {
          std::unique_lock<std::mutex> lock(mu);
          started = true;
          cv.notify_all();
          // The flag is tested before sleeping, so a stop that comes before the task runs is not
          // lost.
          cv.wait(lock, [&] { return stop; });
          returned = true;
          return endErr;
        },
        [this] {
          std::lock_guard<std::mutex> lock(mu);
          stop = true;
          ++stops;
          cv.notify_all();
          return stopErr;
        });
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started; });
  }
};

// The two blocking tasks end only when stopped, so Wait can return only if the group stops them
// after the third task ends. Its result must be the error that started this, not the null errors
// of the stopped tasks.
TEST(TaskGroup, FirstToEndStopsTheRest) {
  TaskGroup g;
  BlockingTask a, b;
  a.Add(g);
  b.Add(g);
  Err quit = NewErr("quit");
  g.Add([&] { return quit; }, [] { return Err(); });
  EXPECT_EQ(g.Wait(), quit);
  // At least one, as this test leaves open whether the group calls a stop function again.
  EXPECT_GE(a.stops, 1);
  EXPECT_GE(b.stops, 1);
}

TEST(TaskGroup, StopWaitsForWaitAndReturnsFirstStopError) {
  auto g = std::make_shared<TaskGroup>();
  BlockingTask a, b;
  a.endErr = NewErr("a ended");
  b.stopErr = NewErr("b would not close");
  a.Add(*g);
  b.Add(*g);
  Err waitErr;
  std::thread waiter([&] { waitErr = g->Wait(); });
  // Both tasks must be running before Stop is called; otherwise this could become the case of the
  // next test, where nothing has started.
  EXPECT_TRUE(a.WaitStarted());
  EXPECT_TRUE(b.WaitStarted());
  // Two kinds of error are kept apart here: Stop returns what a stop function reported, while Wait
  // returns what the first task to end reported.
  EXPECT_EQ(g->Stop(), b.stopErr);
  // Stop returned only once both tasks had ended.
  EXPECT_TRUE(a.returned);
  EXPECT_TRUE(b.returned);
  waiter.join();
  EXPECT_EQ(waitErr, a.endErr);   // stopped first, so ended first
  EXPECT_EQ(g->Stop(), nullptr);  // after Wait: nothing to stop
}

TEST(TaskGroup, StopBeforeWaitStartsNothing) {
  TaskGroup g;
  BlockingTask a;
  a.Add(g);
  EXPECT_EQ(g.Stop(), nullptr);
  EXPECT_EQ(a.stops, 1);  // what it holds open is released
  // The closed error cannot come from the task: its endErr is null, so a Wait that ran it would
  // return null.
  EXPECT_TRUE(ErrIs(g.Wait(), net::ErrClosed()));
}

// ---- the server over loopback ---------------------------------------------------

class FakeHandler : public Handler {
 public:
  using ServeFunc = std::function<Err(Server&, net::ConnPtr, ProxyRequest, Replier&)>;
  ServeFunc onTCP;   // SOCKS5 requests
  ServeFunc onHTTP;  // HTTP CONNECT requests; without one they get a dial failure
  // Returned to the server for a datagram after it has been recorded, so a test can see both the
  // datagram and the logged error.
  Err udpErr;

  Err Serve(Server& s, net::ConnPtr client, ProxyRequest&& r, Replier& reply) override {
    if (r.frontEnd == FrontEnd::kHttpConnect) {
      if (onHTTP) return onHTTP(s, std::move(client), std::move(r), reply);
      // A failure to send the reply takes precedence over the handler's own error.
      if (Err e = reply.Reply(RouteOutcome::kDialFailed, "")) return e;
      return NewErr("fake: no HTTP handler");
    }
    {
      // The call is counted before the callback runs, so TCPCalls includes sessions still inside
      // it. The lock is released first because a callback may block for most of a test, and
      // holding it would stall the other sessions and the test's own queries.
      std::lock_guard<std::mutex> lock(mu_);
      ++tcpCalls_;
    }
    return onTCP ? onTCP(s, std::move(client), std::move(r), reply) : nullptr;
  }
  Err UDPHandle(Server&, net::UdpSocket&, const sockaddr_storage& from,
                const Datagram& d) override {
    std::lock_guard<std::mutex> lock(mu_);
    datagrams_.push_back(d);
    froms_.push_back(from);
    cv_.notify_all();
    return udpErr;
  }

  bool WaitDatagrams(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return datagrams_.size() >= n; });
  }
  std::vector<Datagram> Datagrams() {
    // Returns a copy made under the lock, so the test can look at it while the server goes on
    // adding datagrams.
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
  }
  std::vector<sockaddr_storage> Froms() {
    std::lock_guard<std::mutex> lock(mu_);
    return froms_;
  }
  int TCPCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return tcpCalls_;
  }

 private:
  // Guards the fields below, which server threads write and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> datagrams_;
  std::vector<sockaddr_storage> froms_;
  int tcpCalls_ = 0;
};

// A limit generous enough for a slow machine that still turns a hang into a failed test.
net::Deadline Soon() { return net::Clock::now() + 10s; }

// Dials the request's destination from here and answers it as the proxy
// would.
Err DialAndReply(const ProxyRequest& r, Replier& reply, net::ConnPtr* out) {
  std::shared_ptr<net::TcpConn> c;
  if (Err e = net::DialTCP(r.Address(), &c, Soon())) {
    // The client is told first, and the dial error is then returned so that the session ends with
    // it and it can be logged. If even the reply fails, that error is returned instead.
    Err we = reply.Reply(RouteOutcome::kDialFailed, "");
    return we ? we : e;
  }
  if (Err e = reply.Reply(RouteOutcome::kConnected, c->LocalAddr())) return e;
  *out = c;
  return nullptr;
}

// Returns null after recording a failure, so callers check the pointer before using it. The
// deadlines are points in time set once here: they cover the connection's whole use by the test,
// not each read.
std::shared_ptr<net::TcpConn> DialLoopback(int port) {
  std::shared_ptr<net::TcpConn> c;
  Err e = net::DialTCP("127.0.0.1:" + std::to_string(port), &c, Soon());
  EXPECT_EQ(e, nullptr) << ErrText(e);
  if (c) {
    c->SetReadDeadline(Soon());
    c->SetWriteDeadline(Soon());
  }
  return c;
}

// After a short read the result still has n bytes, with the failure recorded, so callers can
// compare it without checking its size.
Bytes ReadN(net::Conn& c, size_t n) {
  Bytes b(n);
  Err e = net::ReadFull(c, b.data(), n);
  EXPECT_EQ(e, nullptr) << ErrText(e);
  return b;
}

// Demands an orderly end: a stray byte, a reset or a time-out fails as well. It therefore also
// shows that nothing followed the last reply read.
void ExpectEOF(net::Conn& c) {
  uint8_t x;
  net::ReadResult r = c.Read(&x, 1);
  EXPECT_EQ(r.err, net::ErrEOF()) << "read " << r.n << " bytes, " << ErrText(r.err);
}

// ASSERT in a helper leaves only the helper; the calling test goes on after a failed write.
void Send(net::Conn& c, const Bytes& b) { ASSERT_EQ(c.Write(b.data(), b.size()), nullptr); }

// Builds an IPv4 CONNECT request with the port's high byte first: 8080 ends it with 0x1F, 0x90.
Bytes ConnectTo(const std::string& ip, int port) {
  uint8_t a[4];
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), a), 1);
  return B({5, kCmdConnect, 0, 1, a[0], a[1], a[2], a[3], port >> 8, port & 0xFF});
}

// Holds a server that is set up but not yet running, so that a test can still change its fields
// and callbacks. Both sockets bind port 0 and get free ports from the system, which lets tests run
// side by side.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<net::TcpListener> l;
    ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &l), nullptr);
    listener_ = std::move(l);
    std::unique_ptr<net::UdpSocket> u;
    ASSERT_EQ(net::UdpSocket::Bind("127.0.0.1:0", &u), nullptr);
    udp_ = std::move(u);
    server_ = std::make_unique<Server>();
    server_->Method = kMethodNone;
    server_->SupportedCommands = {kCmdConnect, kCmdUDP};
    server_->TaskGroup = std::make_shared<TaskGroup>();
    handler_ = std::make_shared<FakeHandler>();
  }

  // Call this after the server's fields are set, since Serve reads them from another thread. The
  // task keeps a plain pointer to the server, so server_ must not be reset before serving_ is
  // ready.
  void Start() {
    serving_ = std::async(std::launch::async, [this, s = server_.get()] {
      return s->Serve(listener_, udp_, handler_);
    });
  }

  // The future is invalid if Start was not called or the test already took the result with get(),
  // and then nothing is left to shut down. After a shutdown Serve is expected to end with the
  // closed error, not with null.
  void TearDown() override {
    if (serving_.valid()) {
      EXPECT_EQ(server_->Shutdown(), nullptr);
      Err e = serving_.get();
      EXPECT_TRUE(ErrIs(e, net::ErrClosed())) << ErrText(e);
    }
  }

  // Declared first and so destroyed last, after the server and its sockets.
  StderrTee log_;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<net::UdpSocket> udp_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<FakeHandler> handler_;
  // Declared last and so destroyed first: a future from std::async blocks in its destructor until
  // Serve has returned, while the members Serve uses still exist.
  std::future<Err> serving_;
};

TEST_F(ServerTest, ConnectRepliesWithTheOutgoingLocalAddress) {
  std::unique_ptr<net::TcpListener> target;
  ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &target), nullptr);
  // The reply has to be written before "hello", because the client reads its 10 bytes as the
  // SOCKS5 reply and what follows as the stream.
  handler_->onTCP = [](Server&, net::ConnPtr client, ProxyRequest r, Replier& reply) -> Err {
    net::ConnPtr out;
    if (Err e = DialAndReply(r, reply, &out)) return e;
    Err e = client->Write("hello", 5);
    (void)out->Close();
    return e;
  };
  Start();

  auto c = DialLoopback(listener_->Port());
  ASSERT_TRUE(c);
  Send(*c, B({5, 1, 0}));
  EXPECT_EQ(ReadN(*c, 2), B({5, 0}));
  Send(*c, ConnectTo("127.0.0.1", target->Port()));
  Bytes reply = ReadN(*c, 10);
  ASSERT_EQ(reply[1], kRepSuccess);  // so the connection waits in the backlog

  std::shared_ptr<net::TcpConn> seen;
  ASSERT_EQ(target->Accept(&seen), nullptr);
  // The reply names the outgoing connection as the target sees it.
  const std::string peer = seen->RemoteAddr();  // "127.0.0.1:port"
  const int port = std::stoi(peer.substr(peer.rfind(':') + 1));
  EXPECT_EQ(reply, B({5, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF}));
  EXPECT_EQ(ReadN(*c, 5), B({}, "hello"));
  ExpectEOF(*c);  // closed once the handler returned
}

TEST_F(ServerTest, RefusalsReachTheClientAndTheLog) {
  // A port nothing listens on: listen, read the port back, close.
  int deadPort = 0;
  {
    std::unique_ptr<net::TcpListener> l;
    ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &l), nullptr);
    deadPort = l->Port();
  }
  // Guards dialErr, which the handler sets on a server thread.
  std::mutex mu;
  Err dialErr;
  handler_->onTCP = [&](Server&, net::ConnPtr, ProxyRequest r, Replier& reply) -> Err {
    net::ConnPtr out;
    Err e = DialAndReply(r, reply, &out);
    std::lock_guard<std::mutex> lock(mu);
    dialErr = e;
    return e;
  };
  Start();

  struct Case {
    const char* name;
    Bytes send;
    Bytes reply;
    std::string line;  // empty: the dial error's text
  };
  // The expected bytes join the method choice and the failure reply: 5, 0 and then the 10 bytes
  // that start with 5, 7 or 5, 4. A malformed request gets the method choice alone, then the
  // close.
  const Case cases[] = {
      {"no acceptable method", B({5, 1, 2}), B({5, 0xFF}), "No Acceptable Methods"},
      {"bind", Cat(B({5, 1, 0}), B({5, kCmdBind, 0, 3, 3}, "a.b", {0, 80})),
       B({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "Unsupport Command"},
      {"dial fails", Cat(B({5, 1, 0}), ConnectTo("127.0.0.1", deadPort)),
       B({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
      {"malformed request", Cat(B({5, 1, 0}), B({5, 1, 0, 9})), B({5, 0}), "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialLoopback(listener_->Port());
    ASSERT_TRUE(conn);
    // Except in the first case, greeting and request go out together without waiting for the
    // method choice, so what the server reads past the greeting must be kept for the request.
    Send(*conn, c.send);
    EXPECT_EQ(ReadN(*conn, c.reply.size()), c.reply);
    ExpectEOF(*conn);
    std::string line = c.line;
    if (line.empty()) {
      // The handler stores the error after its reply is sent, so having read the reply is not
      // enough; the end of the connection, seen above, comes after the handler has returned.
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_NE(dialErr, nullptr);
      line = ErrText(dialErr);
    }
    EXPECT_TRUE(log_.WaitLine(line)) << log_.Text();
  }
  EXPECT_EQ(handler_->TCPCalls(), 1);  // only the dial case got that far
}

TEST_F(ServerTest, Datagrams) {
  handler_->udpErr = NewErr("not supported, sorry");
  Start();
  std::unique_ptr<net::UdpSocket> client;
  ASSERT_EQ(net::UdpSocket::Bind("127.0.0.1:0", &client), nullptr);
  sockaddr_storage to{};
  socklen_t len = 0;
  ASSERT_EQ(net::ParseIPPort("127.0.0.1:" + std::to_string(udp_->Port()), &to, &len), nullptr);
  auto send = [&](const Bytes& b) { ASSERT_EQ(client->WriteTo(b.data(), b.size(), to), nullptr); };

  send(B({0, 0, 1, 1, 1, 2, 3, 4, 0, 53, 'f'}));  // fragment 1
  EXPECT_TRUE(log_.WaitLine("Ignore frag 1")) << log_.Text();
  send(B({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}));  // no payload
  EXPECT_TRUE(log_.WaitLine("Bad Request")) << log_.Text();
  // Both log lines are already out, so an empty list means that the datagrams were dropped, not
  // that they are still on their way.
  EXPECT_TRUE(handler_->Datagrams().empty());

  // With its 10 header bytes this makes 60010, still under the 65507 bytes a UDP datagram over
  // IPv4 can carry.
  Bytes big = Cat(B({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}), Bytes(60000, 'x'));
  send(big);
  ASSERT_TRUE(handler_->WaitDatagrams(1));
  Datagram d = handler_->Datagrams()[0];
  EXPECT_EQ(d.Address(), "1.2.3.4:53");
  EXPECT_EQ(d.Data, Bytes(60000, 'x'));  // never cut
  sockaddr_storage from = handler_->Froms()[0];
  EXPECT_EQ(net::SockaddrToString(reinterpret_cast<const sockaddr*>(&from)),
            "127.0.0.1:" + std::to_string(client->Port()));
  EXPECT_TRUE(log_.WaitLine("not supported, sorry")) << log_.Text();
}

// A flood of datagrams is handled without a thread each: the thread count
// stays where it was, and the TCP side is served meanwhile.
TEST_F(ServerTest, DatagramFloodAddsNoThreadsAndTcpIsServed) {
  // Reads the process's own thread count from Linux's proc file. From "Threads:" on, stoi skips
  // the blank space before the number; -1 means that no such line was found.
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  Start();
  // The loops, the first accept turn and the async runner are up.
  std::this_thread::sleep_for(100ms);
  // The baseline is taken after the pause, or threads still starting up would be counted against
  // the flood.
  const int before = threads();
  std::unique_ptr<net::UdpSocket> client;
  ASSERT_EQ(net::UdpSocket::Bind("127.0.0.1:0", &client), nullptr);
  sockaddr_storage to{};
  socklen_t len = 0;
  ASSERT_EQ(net::ParseIPPort("127.0.0.1:" + std::to_string(udp_->Port()), &to, &len), nullptr);
  Bytes d = Cat(B({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}), Bytes(200, 'x'));
  int peak = before;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(client->WriteTo(d.data(), d.size(), to), nullptr);
    // Sampled once per 1000 datagrams, 20 times in all, so that reading the file hardly slows the
    // flood.
    if (i % 1000 == 0) peak = std::max(peak, threads());
  }
  // The TCP side answers during the flood's tail.
  auto c = DialLoopback(listener_->Port());
  Send(*c, B({5, 1, 0}));
  EXPECT_EQ(ReadN(*c, 2), B({5, 0}));
  // UDP drops datagrams when the receive buffer is full, so only 100 of the 20000 are required to
  // arrive.
  EXPECT_TRUE(handler_->WaitDatagrams(100));
  peak = std::max(peak, threads());
  // One more for the connection being served, nothing per datagram.
  EXPECT_LE(peak, before + 2);
}

TEST_F(ServerTest, ShutdownLeavesAcceptedConnectionsRunning) {
  // An echo handler that outlives the server object: it reads the server's
  // fields after the object is gone.
  std::promise<void> entered;
  handler_->onTCP = [&](Server& s, net::ConnPtr client, ProxyRequest, Replier&) -> Err {
    entered.set_value();
    uint8_t buf[64];
    for (;;) {
      net::ReadResult r = client->Read(buf, sizeof buf);
      if (r.err) break;
      if (Err e = client->Write(buf, r.n)) return e;
    }
    return s.SupportedCommands.size() == 2 ? nullptr : NewErr("server copy lost");
  };
  Start();
  auto c = DialLoopback(listener_->Port());
  ASSERT_TRUE(c);
  // The handler echoes and does not dial, so this address only has to be well formed.
  Send(*c, Cat(B({5, 1, 0}), ConnectTo("10.9.9.9", 9)));
  EXPECT_EQ(ReadN(*c, 2), B({5, 0}));
  // Shutdown must find the session inside its handler, past the request; otherwise the test would
  // not show that a running one survives.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  EXPECT_EQ(server_->Shutdown(), nullptr);
  ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
  Err e = serving_.get();
  EXPECT_TRUE(ErrIs(e, net::ErrClosed())) << ErrText(e);
  server_.reset();
  EXPECT_EQ(server_, nullptr);

  Send(*c, B({}, "still here"));
  EXPECT_EQ(ReadN(*c, 10), B({}, "still here"));
  // Ends the echo loop: the handler's read reports the end, it checks the server's fields and
  // returns, and the connection is closed.
  ASSERT_EQ(c->CloseWrite(), nullptr);
  ExpectEOF(*c);
  // Waits for a line that must not come, so a passing run spends the full 200 ms here.
  EXPECT_FALSE(log_.WaitLine("server copy lost", 200ms));
}

// The thread that accepts a connection goes on to serve it: a client that
// never speaks must not hold up the next ones, nor must a burst of them.
TEST_F(ServerTest, SilentClientHoldsUpNobodyAndBurstsAreAllServed) {
  Start();
  auto silent = DialLoopback(listener_->Port());
  ASSERT_TRUE(silent);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::shared_ptr<net::TcpConn>> burst;
    // The whole burst connects before any of it speaks, so a server that waited for one greeting
    // before accepting the next client would get stuck.
    for (int i = 0; i < 20; ++i) burst.push_back(DialLoopback(listener_->Port()));
    for (auto& c : burst) {
      ASSERT_TRUE(c);
      Send(*c, B({5, 1, 0}));
    }
    for (auto& c : burst) EXPECT_EQ(ReadN(*c, 2), B({5, 0}));
  }
  // Still waiting for its greeting, and still served once it comes.
  Send(*silent, B({5, 1, 0}));
  EXPECT_EQ(ReadN(*silent, 2), B({5, 0}));
}

// A client has the handshake deadline for its greeting and request; a
// session past its request has none.
TEST_F(ServerTest, HandshakeDeadlineClosesSlowClientsOnly) {
  server_->HandshakeTimeout = 300ms;
  std::promise<void> release;
  // The handler holds its own copy of the shared future, so several sessions can wait on it and
  // one set_value releases them together.
  std::shared_future<void> released = release.get_future().share();
  handler_->onTCP = [released](Server&, net::ConnPtr, ProxyRequest, Replier&) {
    released.wait();
    return Err();
  };
  Start();
  auto slow = DialLoopback(listener_->Port());
  auto done = DialLoopback(listener_->Port());
  ASSERT_TRUE(slow && done);
  Send(*slow, B({5, 1}));  // half a greeting
  Send(*done, B({5, 1, 0}));
  EXPECT_EQ(ReadN(*done, 2), B({5, 0}));
  Send(*done, ConnectTo("127.0.0.1", 9));
  auto start = net::Clock::now();
  ExpectEOF(*slow);
  // Less than the 300 ms set above, because the slow client's time began before `start` was taken,
  // during the other client's exchange.
  EXPECT_GE(net::Clock::now() - start, 200ms);
  // The line names the connection from the server's side: the listener's address is the local end
  // and the client's local address the remote one.
  EXPECT_TRUE(
      log_.WaitLine("read tcp " + listener_->Addr() + "->" + slow->LocalAddr() + ": i/o timeout"))
      << log_.Text();
  // Still held by the handler well past the deadline.
  done->SetReadDeadline(net::Clock::now() + 600ms);
  uint8_t x;
  EXPECT_TRUE(ErrText(done->Read(&x, 1).err).find("i/o timeout") != std::string::npos);
  release.set_value();
}

// At the cap the oldest session not yet relaying makes room: one in its
// handshake, or one whose request is still being routed or dialed (port 10
// here, whose handler waits as a dial does until its client is closed).
// When every session is relaying, a new connection is closed at once.
TEST_F(ServerTest, SessionCapEvictsOldestHandshakeThenRefuses) {
  server_->MaxSessions = 3;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> dialsEnded{0}, relays{0};
  handler_->onTCP = [released, &dialsEnded, &relays](Server&, net::ConnPtr c, ProxyRequest r,
                                                     Replier& reply) {
    if (r.Port == 10) {
      uint8_t b;
      while (!c->Read(&b, 1).err) {
      }
      ++dialsEnded;
      return Err();
    }
    if (Err e = reply.Reply(RouteOutcome::kConnected, "127.0.0.1:9")) return e;
    reply.Relaying();
    ++relays;
    released.wait();
    return Err();
  };
  Start();
  auto admitted = [&](int n) {
    for (int i = 0; i < 1000 && handler_->TCPCalls() < n; ++i) std::this_thread::sleep_for(5ms);
    return handler_->TCPCalls() == n;
  };
  std::vector<std::shared_ptr<net::TcpConn>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(DialLoopback(listener_->Port()));
    ASSERT_TRUE(stalled.back());
    Send(*stalled.back(), B({5, 1, 0}));
    EXPECT_EQ(ReadN(*stalled.back(), 2), B({5, 0}));  // accepted and in its handshake
  }
  std::vector<std::shared_ptr<net::TcpConn>> dialing;
  for (int i = 0; i < 3; ++i) {
    auto c = DialLoopback(listener_->Port());
    ASSERT_TRUE(c);
    Send(*c, Cat(B({5, 1, 0}), ConnectTo("127.0.0.1", 10)));
    EXPECT_EQ(ReadN(*c, 2), B({5, 0}));
    ExpectEOF(*stalled[static_cast<size_t>(i)]);  // oldest first
    dialing.push_back(c);
  }
  // A session counts as dialing once the handler has it; before that it is
  // still in its handshake, which would make room just the same.
  ASSERT_TRUE(admitted(3));
  std::vector<std::shared_ptr<net::TcpConn>> relaying;
  for (int i = 0; i < 3; ++i) {
    auto c = DialLoopback(listener_->Port());
    ASSERT_TRUE(c);
    Send(*c, Cat(B({5, 1, 0}), ConnectTo("127.0.0.1", 9)));
    EXPECT_EQ(ReadN(*c, 2), B({5, 0}));
    EXPECT_EQ(ReadN(*c, 10), B({5, 0, 0, 1, 127, 0, 0, 1, 0, 9}));
    ExpectEOF(*dialing[static_cast<size_t>(i)]);  // its dial is closed, oldest first
    relaying.push_back(c);
  }
  for (int i = 0; i < 1000 && dialsEnded < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dialsEnded, 3);
  // Each is relaying once the handler said so, right after its reply.
  for (int i = 0; i < 1000 && relays < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(relays, 3);
  auto refused = DialLoopback(listener_->Port());
  ASSERT_TRUE(refused);
  ExpectEOF(*refused);
  EXPECT_TRUE(log_.WaitLine(
      "SOCKS5 session limit 3 reached, every session relaying: 1 connections refused"))
      << log_.Text();
  EXPECT_EQ(log_.Text().find("use of closed network connection"), std::string::npos)
      << "an evicted session logged its end";
  release.set_value();
  for (auto& c : relaying) ExpectEOF(*c);
  // Room again once they have ended.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto c = DialLoopback(listener_->Port());
    Send(*c, B({5, 1, 0}));
    uint8_t b[2];
    served = net::ReadFull(*c, b, 2) == nullptr;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, ServeEndsWhenOneLoopFails) {
  Start();
  // The UDP socket going away ends the UDP loop, which stops the TCP loop.
  ASSERT_EQ(udp_->Close(), nullptr);
  ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
  Err e = serving_.get();
  EXPECT_TRUE(ErrIs(e, net::ErrClosed())) << ErrText(e);
  std::shared_ptr<net::TcpConn> tc;
  // Stopping the TCP loop has to close the listener itself, so Accept fails at once instead of
  // waiting for a client.
  EXPECT_TRUE(ErrIs(listener_->Accept(&tc), net::ErrClosed()));
  EXPECT_EQ(server_->Shutdown(), nullptr);  // nothing left to stop
}

}  // namespace
}  // namespace gw::socks5

namespace gw::socks5 {
namespace {

// Collects the stream until the peer closes. On another error the failure is recorded and the text
// so far is still returned, so the caller's comparison shows how far it got.
std::string ReadToEOF(net::Conn& c) {
  std::string out;
  char buf[512];
  for (;;) {
    net::ReadResult r = c.Read(buf, sizeof buf);
    if (r.err) {
      EXPECT_EQ(r.err, net::ErrEOF()) << ErrText(r.err);
      return out;
    }
    out.append(buf, r.n);
  }
}

TEST_F(ServerTest, HttpAndSocksShareThePortAndTheCredentials) {
  server_->HTTP = true;
  server_->Method = kMethodUserPass;
  server_->UserName = "alice";
  // The colon inside the password checks that "alice:pa:ss" is split at the first colon only.
  server_->Password = "pa:ss";
  handler_->onTCP = [](Server&, net::ConnPtr client, ProxyRequest r, Replier&) -> Err {
    // Sends the host as plain text without a SOCKS5 reply, so the client reads exactly the address
    // that was parsed.
    return client->Write(r.Host.data(), r.Host.size());
  };
  handler_->onHTTP = [](Server&, net::ConnPtr client, ProxyRequest r, Replier& reply) -> Err {
    if (Err e = reply.Reply(RouteOutcome::kConnected, "")) return e;
    // Early carries what the client sent after the request's head in the same write; in the first
    // case below that is "early". The host arrives without its brackets, as ::1.
    std::string text = r.Host + " " + std::to_string(r.Port) + " " + r.Early;
    return client->Write(text.data(), text.size());
  };
  Start();
  const int port = listener_->Port();

  // SOCKS5 still reads every byte, the first one included.
  auto c = DialLoopback(port);
  Send(*c, B({5, 1, 2, 1, 5}, "alice"));
  // The credentials are split between name and password, so the server has to go on reading when a
  // message arrives in parts.
  Send(*c, B({5}, "pa:ss"));
  EXPECT_EQ(ReadN(*c, 4), B({5, 2, 1, 0}));
  Send(*c, ConnectTo("10.0.0.1", 80));
  EXPECT_EQ(ReadToEOF(*c), "10.0.0.1");

  // The first byte of these requests is not 5, which sends them to the HTTP side. The last one is
  // 1 + (kHttpHeadMax - 1) bytes long without a blank line, so the head fills its limit before it
  // ends.
  struct {
    std::string request;
    std::string reply;
  } cases[] = {
      // YWxpY2U6cGE6c3M= is alice:pa:ss.
      {"CONNECT [::1]:443 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6cGE6c3M=\r\n\r\nearly",
       HttpReply(kHttpOK) + "::1 443 early"},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", HttpReply(kHttpProxyAuthRequired)},
      {"PUT / HTTP/1.1\r\n\r\n", HttpReply(kHttpBadRequest)},
      {"C" + std::string(kHttpHeadMax - 1, 'x'), HttpReply(kHttpHeadTooLarge)},
  };
  for (const auto& tc : cases) {
    // Cut to 40 characters because the oversized request would flood a failure message.
    SCOPED_TRACE(tc.request.substr(0, 40));
    auto h = DialLoopback(port);
    ASSERT_EQ(h->Write(tc.request.data(), tc.request.size()), nullptr);
    EXPECT_EQ(ReadToEOF(*h), tc.reply);
  }
  // A handler without HTTP support answers 502.
  handler_->onHTTP = nullptr;
  auto h = DialLoopback(port);
  // The credentials are right, so the request passes authentication and the 502 comes from the
  // handler's dial failure.
  std::string req = "CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6cGE6c3M=\r\n\r\n";
  ASSERT_EQ(h->Write(req.data(), req.size()), nullptr);
  EXPECT_EQ(ReadToEOF(*h), HttpReply(kHttpBadGateway));
}

// Every login passes the brake, whatever its answer: once the loopback
// clients (one count for all of them) have failed five times, a right
// password waits as a wrong one does, and so does an HTTP head whose target
// is checked only after its credentials. A client that leaves before its
// answer has spent a guess. The brake reads nothing of what follows.
TEST_F(ServerTest, CredentialBrakeHoldsEveryAnswerAlike) {
  server_->HTTP = true;
  server_->Method = kMethodUserPass;
  server_->UserName = "alice";
  server_->Password = "pw";
  handler_->onTCP = [](Server&, net::ConnPtr client, ProxyRequest r, Replier&) -> Err {
    return client->Write(r.Host.data(), r.Host.size());
  };
  Start();
  const int port = listener_->Port();
  const Bytes wrong = B({5, 1, 2, 1, 5}, "alice", {2, 'p', 'W'});
  const Bytes right = B({5, 1, 2, 1, 5}, "alice", {2, 'p', 'w'});
  // Time from the write to the 4 bytes of the two replies.
  auto login = [&](const Bytes& bytes, Bytes* reply) {
    auto c = DialLoopback(port);
    const auto start = std::chrono::steady_clock::now();
    Send(*c, bytes);
    *reply = ReadN(*c, 4);
    return std::make_pair(std::chrono::steady_clock::now() - start, c);
  };
  Bytes reply;
  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(login(wrong, &reply).first, 150ms);
    EXPECT_EQ(reply, B({5, 2, 1, 1}));
  }
  // Sixth: 250 ms, answered in its last tick, for the right password too;
  // its request, written with the credentials, is read after the answer.
  auto [took, c] = login(Cat(right, ConnectTo("10.0.0.1", 80)), &reply);
  EXPECT_GE(took, 250ms - AuthThrottle::kTick - 5ms);
  EXPECT_EQ(reply, B({5, 2, 1, 0}));
  EXPECT_EQ(ReadToEOF(*c), "10.0.0.1");

  // Gives up at once: a failure all the same.
  {
    auto gone = DialLoopback(port);
    Send(*gone, wrong);
    EXPECT_EQ(ReadN(*gone, 2), B({5, 2}));
  }
  std::this_thread::sleep_for(50ms);
  // Six failures in the minute, and itself: 500 ms.
  auto h = DialLoopback(port);
  const std::string head =
      "CONNECT nothing HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6cHc=\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(h->Write(head.data(), head.size()), nullptr);
  EXPECT_EQ(ReadToEOF(*h), HttpReply(kHttpBadRequest));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms - AuthThrottle::kTick - 5ms);
}
}  // namespace
}  // namespace gw::socks5
