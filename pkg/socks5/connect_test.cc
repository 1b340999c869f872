#include "pkg/socks5/connect.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/socks5/client_side.h"
#include "pkg/socks5/fake_conn_test.h"

namespace gw::socks5 {
namespace {

using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FakeConn;

Request ReqFor(uint8_t atyp, Bytes addr, PortBytes port) {
  Request r;
  r.Ver = kVer;
  r.Cmd = kCmdConnect;
  r.Atyp = atyp;
  r.DstAddr = std::move(addr);
  r.DstPort = port;
  return r;
}

// Records what it was asked to dial and answers with `conn` or `err`.
struct FakeDial {
  std::shared_ptr<FakeConn> conn;
  Err err;
  uint8_t atyp = 0;
  std::string host;
  uint16_t port = 0;
  int calls = 0;

  DialFunc Func() {
    return [this](uint8_t a, const std::string& h, uint16_t p, net::ConnPtr* out) {
      ++calls;
      atyp = a;
      host = h;
      port = p;
      if (err) return err;
      *out = conn;
      return Err();
    };
  }
};

TEST(Connect, DialFailureRepliesHostUnreachable) {
  const Bytes v4zero = B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});
  const Bytes v6zero = Cat(Cat(B({5, 4, 0, 4}), Bytes(16, 0)), B({0, 0}));
  struct Case {
    Request r;
    Bytes reply;
  };
  const Case cases[] = {
      {ReqFor(kATYPIPv4, B({10, 0, 0, 9}), {0, 80}), v4zero},
      {ReqFor(kATYPDomain, B({7}, "nowhere"), {0, 80}), v4zero},
      {ReqFor(kATYPIPv6, Bytes(16, 0xFE), {0, 80}), v6zero},
  };
  for (const auto& c : cases) {
    FakeDial dial;
    dial.err = NewErr("dial tcp: connection refused");
    FakeConn client;
    net::ConnPtr out;
    EXPECT_EQ(c.r.Connect(client, dial.Func(), &out), dial.err);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(client.writes.size(), 1u);
    EXPECT_EQ(client.writes[0], c.reply);
  }
}

TEST(Connect, DialsTheRequestsDestination) {
  FakeDial dial;
  dial.err = NewErr("no");
  FakeConn client;
  net::ConnPtr out;
  (void)ReqFor(kATYPDomain, B({11}, "example.com"), {0x01, 0xBB})
      .Connect(client, dial.Func(), &out);
  EXPECT_EQ(dial.atyp, kATYPDomain);
  EXPECT_EQ(dial.host, "example.com");
  EXPECT_EQ(dial.port, 443);
}

TEST(Connect, SuccessRepliesWithTheLocalAddress) {
  struct Case {
    std::string local;
    Bytes reply;
  };
  const Case cases[] = {
      {"10.1.2.3:4567", B({5, 0, 0, 1, 10, 1, 2, 3, 0x11, 0xD7})},
      {"[::1]:80", Cat(Cat(B({5, 0, 0, 4}), Bytes(15, 0)), B({1, 0, 80}))},
      // A name keeps a single length byte.
      {"gw.local:1", B({5, 0, 0, 3, 8}, "gw.local", {0, 1})},
  };
  for (const auto& c : cases) {
    FakeDial dial;
    dial.conn = std::make_shared<FakeConn>();
    dial.conn->local = c.local;
    FakeConn client;
    net::ConnPtr out;
    ASSERT_EQ(ReqFor(kATYPIPv4, B({1, 2, 3, 4}), {0, 80}).Connect(client, dial.Func(), &out),
              nullptr);
    EXPECT_EQ(out, dial.conn);
    EXPECT_EQ(dial.conn->closes, 0);
    ASSERT_EQ(client.writes.size(), 1u);
    EXPECT_EQ(client.writes[0], c.reply);
  }
}

TEST(Connect, FailuresAfterDialCloseTheNewConnection) {
  FakeDial dial;
  dial.conn = std::make_shared<FakeConn>();
  dial.conn->local = "no port here";
  FakeConn client;
  net::ConnPtr out;
  Request r = ReqFor(kATYPIPv6, Bytes(16, 1), {0, 80});
  Err e = r.Connect(client, dial.Func(), &out);
  EXPECT_EQ(ErrText(e), "address no port here: missing port in address");
  EXPECT_EQ(dial.conn->closes, 1);
  EXPECT_EQ(client.Written(), Cat(Cat(B({5, 4, 0, 4}), Bytes(16, 0)), B({0, 0})));

  // The reply cannot be sent.
  dial.conn = std::make_shared<FakeConn>();
  FakeConn deaf;
  deaf.writeErr = NewErr("broken pipe");
  EXPECT_EQ(r.Connect(deaf, dial.Func(), &out), deaf.writeErr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dial.conn->closes, 1);

  // With the failure reply unsendable too, the write error is what counts.
  dial.err = NewErr("refused");
  EXPECT_EQ(r.Connect(deaf, dial.Func(), &out), deaf.writeErr);
}

// A CONNECT into the proxy's own listener: a literal is refused before any
// dial, a name once the new connection shows where it went; both with REP 2.
TEST(Connect, LoopsIntoTheProxyAreRefusedWithReply2) {
  const Bytes notAllowed = B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
  SelfAddress self("127.0.0.1:1");  // where every FakeConn is connected to
  net::ConnPtr out;

  FakeDial dial;
  dial.conn = std::make_shared<FakeConn>();
  FakeConn client;
  EXPECT_EQ(ReqFor(kATYPIPv4, B({127, 0, 0, 1}), {0, 1}).Connect(client, dial.Func(), &out, &self),
            ErrSelfConnect());
  EXPECT_EQ(dial.calls, 0);
  EXPECT_EQ(client.Written(), notAllowed);

  FakeConn named;
  EXPECT_EQ(
      ReqFor(kATYPDomain, B({9}, "localhost"), {0, 1}).Connect(named, dial.Func(), &out, &self),
      ErrSelfConnect());
  EXPECT_EQ(dial.calls, 1);
  EXPECT_EQ(dial.conn->closes, 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(named.Written(), notAllowed);

  // Another port is no loop; without `self` nothing is checked.
  dial.conn = std::make_shared<FakeConn>();
  dial.conn->remote = "127.0.0.1:2";
  FakeConn other;
  EXPECT_EQ(ReqFor(kATYPIPv4, B({127, 0, 0, 1}), {0, 2}).Connect(other, dial.Func(), &out, &self),
            nullptr);
  FakeConn unchecked;
  EXPECT_EQ(ReqFor(kATYPIPv4, B({127, 0, 0, 1}), {0, 1}).Connect(unchecked, dial.Func(), &out),
            nullptr);
}

}  // namespace
}  // namespace gw::socks5
