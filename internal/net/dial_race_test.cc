#include "internal/net/dial_race.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/listener.h"
#include "internal/net/resolve.h"
#include "internal/net/tcp.h"

extern char** environ;

namespace gw::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A getaddrinfo-like list built from "ip:port" texts, in the given order.
class AddrList {
 public:
  explicit AddrList(const std::vector<std::string>& hostports)
      : addrs_(hostports.size()), infos_(hostports.size()) {
    for (size_t i = 0; i < hostports.size(); ++i) {
      socklen_t len = 0;
      EXPECT_EQ(ParseIPPort(hostports[i], &addrs_[i], &len), nullptr) << hostports[i];
      addrinfo& ai = infos_[i];
      ai.ai_family = addrs_[i].ss_family;
      ai.ai_socktype = SOCK_STREAM;
      ai.ai_protocol = IPPROTO_TCP;
      ai.ai_addr = reinterpret_cast<sockaddr*>(&addrs_[i]);
      ai.ai_addrlen = len;
      ai.ai_next = i + 1 < infos_.size() ? &infos_[i + 1] : nullptr;
    }
  }
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;
  const addrinfo* Head() const { return infos_.empty() ? nullptr : &infos_[0]; }
  std::vector<const addrinfo*> InOrder() const {
    std::vector<const addrinfo*> v;
    for (const addrinfo* ai = Head(); ai; ai = ai->ai_next) v.push_back(ai);
    return v;
  }

 private:
  std::vector<sockaddr_storage> addrs_;
  std::vector<addrinfo> infos_;
};

std::vector<std::string> Texts(const std::vector<const addrinfo*>& order) {
  std::vector<std::string> out;
  for (const addrinfo* ai : order) out.push_back(SockaddrToString(ai->ai_addr));
  return out;
}

TEST(InterleaveFamilies, AlternatesStartingWithTheFirstFamily) {
  const std::string a6 = "[2001:db8::a]:1", b6 = "[2001:db8::b]:1", c6 = "[2001:db8::c]:1";
  const std::string a4 = "192.0.2.1:1", b4 = "192.0.2.2:1", c4 = "192.0.2.3:1";
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{}, {}},
      {{a6}, {a6}},
      {{a4, b4, c4}, {a4, b4, c4}},
      {{a6, b6, a4, b4}, {a6, a4, b6, b4}},
      {{a4, a6, b6, c6}, {a4, a6, b6, c6}},
      {{a6, b6, c6, a4}, {a6, a4, b6, c6}},
      {{a4, b4, c4, a6}, {a4, a6, b4, c4}},
      {{a6, a4, b6, b4}, {a6, a4, b6, b4}},
      {{a6, a4, b4, c4, b6}, {a6, a4, b6, b4, c4}},
  };
  for (const Case& c : cases) {
    AddrList list(c.in);
    EXPECT_EQ(Texts(InterleaveFamilies(list.Head())), c.want) << testing::PrintToString(c.in);
  }
}

// Loopback endpoints of each kind a race meets.
struct Endpoints {
  Endpoints() {
    EXPECT_EQ(TcpListener::Listen("127.0.0.1:0", &open4), nullptr);
    EXPECT_EQ(TcpListener::Listen("[::1]:0", &open6), nullptr);
    refused = BoundNotListening();
    silent = SynDropping();
  }

  // A port held by a socket that never listens: connects get a reset, and
  // no other test can take the port meanwhile.
  std::string BoundNotListening() {
    holders.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return Bind(holders.back().get());
  }

  // A listener whose accept queue is full: the kernel drops further SYNs,
  // as a host behind a filter does.
  std::string SynDropping() {
    holders.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int fd = holders.back().get();
    std::string addr = Bind(fd);
    EXPECT_EQ(::listen(fd, 0), 0);
    // A backlog of 0 holds one connection that nobody accepts.
    std::shared_ptr<TcpConn> filler;
    EXPECT_EQ(ErrText(DialTCP(addr, &filler, Clock::now() + 5s)), "");
    fillers.push_back(filler);
    return addr;
  }

  static std::string Bind(int fd) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    return sockutil::LocalAddrOf(fd);
  }

  std::unique_ptr<TcpListener> open4, open6;
  std::string refused, silent;
  std::vector<sockutil::UniqueFd> holders;
  std::vector<std::shared_ptr<TcpConn>> fillers;
};

TEST(RaceConnect, FirstToConnectWins) {
  Endpoints ep;
  const std::string open4 = ep.open4->Addr(), open6 = ep.open6->Addr();
  const std::string silent2 = ep.SynDropping();
  struct Case {
    const char* what;
    std::vector<std::string> addrs;
    milliseconds stagger;
    size_t want;
  } cases[] = {
      {"a single address", {open4}, 250ms, 0},
      {"the first answers before the next starts", {open6, open4}, 250ms, 0},
      // With a stagger far beyond the deadline, only a failure that starts
      // the next attempt at once can connect.
      {"a refusal starts the next at once", {ep.refused, open6}, 60s, 1},
      {"a silent address gets its delay", {ep.silent, open6}, 250ms, 1},
      {"two silent ones, then an answer", {ep.silent, silent2, open4}, 100ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddrList list(c.addrs);
    sockutil::UniqueFd fd;
    size_t winner = 99;
    auto start = Clock::now();
    ASSERT_EQ(ErrText(RaceConnect(list.InOrder(), start + 10s, c.stagger, &fd, &winner)), "");
    EXPECT_EQ(winner, c.want);
    EXPECT_EQ(sockutil::PeerAddrOf(fd.get()), c.addrs[c.want]);
    // An answer came only after every silent address before it had its delay.
    if (c.want > 0 && c.addrs[0] == ep.silent) {
      EXPECT_GE(Clock::now() - start, c.stagger * c.want);
    }
    std::shared_ptr<TcpConn> s;
    TcpListener& ln = c.addrs[c.want] == open4 ? *ep.open4 : *ep.open6;
    ASSERT_EQ(ErrText(ln.Accept(&s)), "");
  }
}

TEST(RaceConnect, AnEarlierAttemptKeepsRacing) {
  Endpoints ep;
  const std::string late = ep.SynDropping();
  const int lateFd = ep.holders.back().get();
  // Room in the queue once the filler is taken: the SYN the kernel sends
  // again after a second gets through, long after the second attempt began.
  std::thread taker([&] {
    std::this_thread::sleep_for(300ms);
    sockutil::UniqueFd taken(::accept(lateFd, nullptr, nullptr));
  });
  AddrList list({late, ep.silent});
  sockutil::UniqueFd fd;
  size_t winner = 99;
  Err e = RaceConnect(list.InOrder(), Clock::now() + 10s, 100ms, &fd, &winner);
  taker.join();
  ASSERT_EQ(ErrText(e), "");
  EXPECT_EQ(winner, 0u);
}

TEST(RaceConnect, LosersAreClosedWhenOneWins) {
  Endpoints ep;
  // No delay: both attempts are in flight when the first poll reports.
  AddrList list({ep.open4->Addr(), ep.open6->Addr()});
  sockutil::UniqueFd fd;
  size_t winner = 99;
  ASSERT_EQ(ErrText(RaceConnect(list.InOrder(), Clock::now() + 10s, 0ms, &fd, &winner)), "");
  ASSERT_LT(winner, 2u);
  TcpListener& loser = winner == 0 ? *ep.open6 : *ep.open4;
  // On loopback the handshake is done before connect() returns, so the
  // losing attempt did arrive.
  pollfd p{loser.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::shared_ptr<TcpConn> s;
  ASSERT_EQ(ErrText(loser.Accept(&s)), "");
  ASSERT_EQ(s->SetReadDeadline(Clock::now() + 5s), nullptr);
  char c;
  Err e = s->Read(&c, 1).err;
  EXPECT_TRUE(ErrIs(e, ErrEOF())) << ErrText(e);
}

TEST(RaceConnect, WhenAllFailTheFirstAddressSpeaks) {
  Endpoints ep;
  const std::string refused2 = ep.BoundNotListening();
  struct Case {
    const char* what;
    std::vector<std::string> addrs;
    milliseconds timeout;  // to the deadline
    std::string want;
  } cases[] = {
      {"refused twice", {ep.refused, refused2}, 10s, "connect: connection refused"},
      {"a refusal before a silent one",
       {ep.refused, ep.silent},
       400ms,
       "connect: connection refused"},
      {"a silent first address times out", {ep.silent, ep.refused}, 400ms, "i/o timeout"},
      {"silence alone", {ep.silent}, 300ms, "i/o timeout"},
      {"a deadline already passed", {ep.open4->Addr(), ep.open6->Addr()}, -1ms, "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddrList list(c.addrs);
    sockutil::UniqueFd fd;
    size_t winner = 99;
    auto deadline = Clock::now() + c.timeout;
    Err e = RaceConnect(list.InOrder(), deadline, 100ms, &fd, &winner);
    EXPECT_EQ(ErrText(e), c.want);
    EXPECT_EQ(ErrIs(e, ErrTimeout()), c.want == "i/o timeout");
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(winner, 99u);
    // A silent address is given up at the deadline, not before.
    if (c.want == "i/o timeout") {
      EXPECT_GE(Clock::now(), deadline);
    }
  }
}

// ---- The real case, in network namespaces of the test's own --------------
//
// DialRaceNetns re-runs this program in new mount and network namespaces,
// where DialRaceInNetns finds: `lo`; a veth pair whose IPv6 subnet has a
// neighbour that never answers (SYNs to 2001:db8:1::1 vanish); a blackhole
// route for 2001:db8:2::/48 (connects fail at once); and a private hosts file
// naming dual.test (2001:db8:1::1, then 127.0.0.1) and both.test (::1, then
// 127.0.0.1). Nothing leaves the namespace.

constexpr const char* kInNetnsEnv = "GW_DIAL_RACE_IN_NETNS";
constexpr int kSetupFailed = 77;

std::string FindTool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs argv with `env` added to this process's environment; the exit code,
// or -1 when it did not exit normally within `limit`.
int RunFor(const std::vector<std::string>& argv, const std::string& env,
           std::chrono::seconds limit) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  if (!env.empty()) envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  auto until = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DialRaceNetns, NamesWithABadIPv6AddressFirst) {
  if (::getenv(kInNetnsEnv)) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const std::string unshare = FindTool("unshare"), ip = FindTool("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "needs unshare and ip";
  if (RunFor({unshare, "-mn", "true"}, "", 10s) != 0) GTEST_SKIP() << "unshare -mn not permitted";

  char hosts[] = "/tmp/gw-dial-race-hosts-XXXXXX";
  int hfd = ::mkstemp(hosts);
  ASSERT_GE(hfd, 0);
  ::close(hfd);
  std::ofstream(hosts) << "2001:db8:1::1 dual.test\n127.0.0.1 dual.test\n"
                       << "::1 both.test\n127.0.0.1 both.test\n";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // A static neighbour entry makes the kernel send SYNs to a MAC nobody
  // has, instead of failing neighbour discovery after a few seconds.
  const std::string script =
      "IP=" + ip +
      "\n"
      "$IP link set lo up &&\n"
      "$IP link add gwrace0 type veth peer name gwrace1 &&\n"
      "$IP link set gwrace1 up && $IP link set gwrace0 up &&\n"
      "$IP -6 addr add 2001:db8:1::2/64 dev gwrace0 nodad &&\n"
      "$IP -6 neigh add 2001:db8:1::1 lladdr 02:00:00:00:00:01 dev gwrace0 nud permanent &&\n"
      "$IP -6 route add blackhole 2001:db8:2::/48 &&\n"
      "mount --bind \"$2\" /etc/hosts || exit " +
      std::to_string(kSetupFailed) +
      "\n"
      "exec \"$1\" --gtest_filter='DialRaceInNetns.*'\n";
  int rc = RunFor({unshare, "-mn", "/bin/sh", "-c", script, "sh", exe, hosts},
                  std::string(kInNetnsEnv) + "=1", 120s);
  ::unlink(hosts);
  if (rc == kSetupFailed) GTEST_SKIP() << "could not set the namespace up (veth?)";
  EXPECT_EQ(rc, 0) << "the tests inside the namespaces failed; their output is above";
}

class DialRaceInNetns : public testing::Test {
 protected:
  void SetUp() override {
    if (!::getenv(kInNetnsEnv)) GTEST_SKIP() << "run by DialRaceNetns inside its namespaces";
  }
  // The addresses the resolver gives for `name`, in its order.
  static std::vector<std::string> Resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<std::string> out;
    if (::getaddrinfo(name.c_str(), "1", &hints, &res) != 0) return out;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next)
      out.push_back(SockaddrToString(ai->ai_addr));
    ::freeaddrinfo(res);
    return out;
  }
};

TEST_F(DialRaceInNetns, SilentIPv6FirstConnectsOverIPv4WithinTheDelay) {
  // Unless the resolver ranks the silent address first this shows nothing.
  ASSERT_EQ(Resolve("dual.test"), (std::vector<std::string>{"[2001:db8:1::1]:1", "127.0.0.1:1"}));
  std::unique_ptr<TcpListener> ln;
  ASSERT_EQ(TcpListener::Listen("127.0.0.1:0", &ln), nullptr);
  const std::string port = std::to_string(ln->Port());

  auto start = Clock::now();
  std::shared_ptr<TcpConn> c;
  ASSERT_EQ(ErrText(DialTCP("dual.test:" + port, &c, start + 30s)), "");
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  std::printf("dual.test connected to %s in %lld ms\n", c->RemoteAddr().c_str(),
              static_cast<long long>(took.count()));
  EXPECT_EQ(c->RemoteAddr(), ln->Addr());
  EXPECT_GE(took, kAttemptDelay);
  EXPECT_LT(took, 2s);

  // Without a deadline too, as a caller may dial.
  std::shared_ptr<TcpConn> d;
  start = Clock::now();
  ASSERT_EQ(ErrText(DialTCP("dual.test:" + port, &d)), "");
  EXPECT_LT(Clock::now() - start, 2s);

  // The self-check sees every address before anything is dialed.
  std::vector<std::string> asked;
  bool refused = false;
  Err e = DialTCPUnless(
      "dual.test:" + port,
      [&](const std::string& a) {
        asked.push_back(a);
        return a == ln->Addr();
      },
      &d, &refused, Clock::now() + 30s);
  EXPECT_TRUE(refused);
  EXPECT_EQ(ErrText(e), "dial tcp dual.test:" + port + ": refused before connecting");
  EXPECT_EQ(asked, (std::vector<std::string>{"[2001:db8:1::1]:" + port, ln->Addr()}));
}

TEST_F(DialRaceInNetns, FailuresNameTheFirstAddress) {
  ASSERT_EQ(Resolve("both.test"), (std::vector<std::string>{"[::1]:1", "127.0.0.1:1"}));
  // A port free on both families: its listener is gone.
  std::string port;
  {
    std::unique_ptr<TcpListener> gone;
    ASSERT_EQ(TcpListener::Listen("[::1]:0", &gone), nullptr);
    port = std::to_string(gone->Port());
  }
  std::shared_ptr<TcpConn> c;
  EXPECT_EQ(ErrText(DialTCP("both.test:" + port, &c, Clock::now() + 10s)),
            "dial tcp [::1]:" + port + ": connect: connection refused");
  // The silent address is still in flight when the IPv4 one is refused.
  auto deadline = Clock::now() + 600ms;
  Err e = DialTCP("dual.test:" + port, &c, deadline);
  EXPECT_EQ(ErrText(e), "dial tcp [2001:db8:1::1]:" + port + ": i/o timeout");
  EXPECT_TRUE(ErrIs(e, ErrTimeout()));
  EXPECT_GE(Clock::now(), deadline);
}

TEST_F(DialRaceInNetns, BrokenRouteCostsNoDelay) {
  std::unique_ptr<TcpListener> ln;
  ASSERT_EQ(TcpListener::Listen("127.0.0.1:0", &ln), nullptr);
  // The resolver itself ranks an address without a route last, so the
  // order is made here. A delay far beyond the deadline: only a failure at
  // once lets the second attempt start in time.
  AddrList list({"[2001:db8:2::1]:" + std::to_string(ln->Port()), ln->Addr()});
  sockutil::UniqueFd fd;
  size_t winner = 99;
  ASSERT_EQ(ErrText(RaceConnect(list.InOrder(), Clock::now() + 5s, 60s, &fd, &winner)), "");
  EXPECT_EQ(winner, 1u);

  AddrList dead({"[2001:db8:2::1]:1"});
  Err e = RaceConnect(dead.InOrder(), Clock::now() + 5s, 60s, &fd, &winner);
  EXPECT_EQ(ErrText(e).rfind("connect: ", 0), 0u) << ErrText(e);
}

// A client's dial ends at its bound, or at once when its client goes: by a
// reset, a close on this side, or (when the caller says so) the end of its
// stream with nothing unread. Bytes sent ahead, and a half-close after
// them, end nothing.
TEST_F(DialRaceInNetns, ClientDialEndsAtItsBoundOrWithItsClient) {
  std::unique_ptr<TcpListener> ln;
  ASSERT_EQ(TcpListener::Listen("127.0.0.1:0", &ln), nullptr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(ln->Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  enum class Goes { kStays, kSendsAhead, kSendsAndEnds, kCloses, kResets, kShutHere };
  struct {
    const char* name;
    Goes how;
    bool endIsGone;
    bool left;  // the dial ends at once, else at its bound
  } cases[] = {
      {"stays", Goes::kStays, true, false},
      {"sends bytes ahead", Goes::kSendsAhead, true, false},
      {"sends bytes and ends its side", Goes::kSendsAndEnds, true, false},
      {"closes", Goes::kCloses, true, true},
      {"closes, an end not taken as gone", Goes::kCloses, false, false},
      {"resets", Goes::kResets, false, true},
      {"closed on this side", Goes::kShutHere, false, true},
  };
  const auto bound = 600ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockutil::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(peer.get(), 0);
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    std::shared_ptr<TcpConn> client;
    ASSERT_EQ(ln->Accept(&client), nullptr);
    std::thread act([&] {
      std::this_thread::sleep_for(100ms);
      switch (c.how) {
        case Goes::kStays:
          break;
        case Goes::kSendsAhead:
          (void)!::write(peer.get(), "GET / HTTP/1.0\r\n", 16);
          break;
        case Goes::kSendsAndEnds:
          (void)!::write(peer.get(), "GET / HTTP/1.0\r\n", 16);
          ::shutdown(peer.get(), SHUT_WR);
          break;
        case Goes::kCloses:
          peer = sockutil::UniqueFd();
          break;
        case Goes::kResets: {
          linger l{1, 0};
          ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
          peer = sockutil::UniqueFd();
          break;
        }
        case Goes::kShutHere:
          (void)client->Close();  // as a session closed to make room is
          break;
      }
    });
    std::shared_ptr<TcpConn> out;
    bool refused = false;
    auto start = Clock::now();
    Err e = DialTCPForClient("[2001:db8:1::1]:80", nullptr, &out, &refused, start + bound,
                             client->Fd(), c.endIsGone);
    auto took = Clock::now() - start;
    act.join();
    EXPECT_FALSE(out);
    if (c.left) {
      EXPECT_EQ(ErrText(e), "dial tcp [2001:db8:1::1]:80: the client left");
      EXPECT_TRUE(ErrIs(e, ErrClientLeft()));
      EXPECT_LT(took, 500ms);
    } else {
      EXPECT_EQ(ErrText(e), "dial tcp [2001:db8:1::1]:80: i/o timeout");
      EXPECT_GE(took, bound);
      EXPECT_LT(took, bound + 1s);
    }
  }
}

}  // namespace
}  // namespace gw::net
