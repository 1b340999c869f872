/*
 * Sends datagrams between two loopback sockets, closes one under a blocked reader and binds a port
 * already taken. Ports are picked by the kernel, so runs do not collide.
 */
#include "internal/net/udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/net/resolve.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;

TEST(UdpTest, DatagramsCarryTheSender) {
  sockaddr_in any{};
  ASSERT_EQ(ErrText(ResolveUDP4Addr("127.0.0.1:0", &any)), "");
  std::unique_ptr<UdpSocket> a, b;
  ASSERT_EQ(ErrText(UdpSocket::Bind(any, &a)), "");
  ASSERT_EQ(ErrText(UdpSocket::Bind("127.0.0.1:0", &b)), "");
  EXPECT_EQ(a->LocalAddr(), "127.0.0.1:" + std::to_string(a->Port()));

  sockaddr_storage to{};
  socklen_t len = 0;
  ASSERT_EQ(ParseIPPort(b->LocalAddr(), &to, &len), nullptr);
  ASSERT_EQ(ErrText(a->WriteTo("hello", 5, to)), "");
  // Shorter than the five bytes sent: n must be the 3 bytes stored, not the datagram's full
  // length.
  char buf[3];
  size_t n = 0;
  sockaddr_storage from{};
  // A datagram longer than the buffer is cut.
  ASSERT_EQ(ErrText(b->ReadFrom(buf, sizeof buf, &n, &from)), "");
  EXPECT_EQ(std::string(buf, n), "hel");
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&from)), a->LocalAddr());
  // ...and answering the sender reaches it.
  ASSERT_EQ(ErrText(b->WriteTo("", 0, from)), "");
  char big[64];
  // n still holds 3 from the read above, so 0 shows that an empty datagram is delivered and
  // counted. The sender may be left out with null.
  ASSERT_EQ(ErrText(a->ReadFrom(big, sizeof big, &n, nullptr)), "");
  EXPECT_EQ(n, 0u);
}

TEST(UdpTest, CloseWakesBlockedReadFrom) {
  std::unique_ptr<UdpSocket> s;
  ASSERT_EQ(ErrText(UdpSocket::Bind("127.0.0.1:0", &s)), "");
  Err read_err;
  std::thread t([&] {
    char buf[16];
    size_t n = 0;
    sockaddr_storage from{};
    read_err = s->ReadFrom(buf, sizeof buf, &n, &from);
  });
  // Gives the thread time to block in ReadFrom, so that Close has a waiter to wake.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s->Close(), nullptr);
  t.join();
  EXPECT_TRUE(ErrIs(read_err, ErrClosed())) << ErrText(read_err);
  EXPECT_EQ(s->Close(), ErrClosed());
  sockaddr_storage to{};
  socklen_t len = 0;
  ASSERT_EQ(ParseIPPort("127.0.0.1:9", &to, &len), nullptr);
  EXPECT_TRUE(ErrIs(s->WriteTo("x", 1, to), ErrClosed()));
}

TEST(UdpTest, BindErrors) {
  std::unique_ptr<UdpSocket> a, b;
  ASSERT_EQ(ErrText(UdpSocket::Bind("127.0.0.1:0", &a)), "");
  // `a` still holds its port, so the second bind must fail.
  EXPECT_EQ(ErrText(UdpSocket::Bind(a->LocalAddr(), &b)),
            "listen udp " + a->LocalAddr() + ": bind: address already in use");
}

}  // namespace
}  // namespace gw::net
