// The Windows side of the socket seam where it does what Linux's kernel does
// for Linux: hold writes as TCP_CORK does, wake a poll that a shutdown does
// not wake in Winsock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/net/listener.h"
#include "internal/net/socket_api.h"
#include "internal/net/tcp.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

Pair Connect() {
  Pair p;
  EXPECT_EQ(ErrText(TcpListener::Listen("127.0.0.1:0", &p.ln)), "");
  EXPECT_EQ(ErrText(DialTCP(p.ln->Addr(), &p.client)), "");
  EXPECT_EQ(ErrText(p.ln->Accept(&p.server)), "");
  return p;
}

bool Readable(int fd, int ms) {
  pollfd p = os::PollFd(fd, POLLIN);
  return os::Poll(&p, 1, ms) == 1;
}

TEST(WinSocketApi, HeldWritesGoOutTogetherWhenReleased) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  os::HoldPartialPackets(p.client->Fd(), true);
  ASSERT_EQ(os::Send(p.client->Fd(), "flight", 6), 6);
  ASSERT_EQ(os::Send(p.client->Fd(), "+request", 8), 8);
  EXPECT_FALSE(Readable(p.server->Fd(), 200));
  os::HoldPartialPackets(p.client->Fd(), false);
  ASSERT_TRUE(Readable(p.server->Fd(), 5000));
  // The two writes left as one.
  char buf[64];
  ReadResult r = p.server->Read(buf, sizeof buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(buf, r.n), "flight+request");
  // Released: writes go out at once again.
  ASSERT_EQ(os::Send(p.client->Fd(), "x", 1), 1);
  EXPECT_TRUE(Readable(p.server->Fd(), 5000));
}

TEST(WinSocketApi, WakeWaitersEndsAPollOnEveryKindOfSocket) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  std::unique_ptr<TcpListener> idle;
  ASSERT_EQ(ErrText(TcpListener::Listen("127.0.0.1:0", &idle)), "");
  for (int fd : {p.server->Fd(), idle->Fd()}) {
    pollfd w = os::PollFd(fd, POLLIN);
    int ready = -2;
    auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { ready = os::Poll(&w, 1, 10000); });
    std::this_thread::sleep_for(100ms);
    os::WakeWaiters(fd);
    waiter.join();
    EXPECT_EQ(ready, 1);
    EXPECT_NE(w.revents & POLLHUP, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace gw::net
