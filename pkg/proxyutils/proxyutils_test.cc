#include "pkg/proxyutils/proxyutils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/listener.h"
#include "internal/net/socket_api.h"
#include "internal/net/tcp.h"
#include "test/cpp/capture_logger.h"

namespace gw::proxyutils {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Everything until end of stream; stops at the first error.
Bytes ReadAll(net::Conn& c, Err* end) {
  Bytes out;
  uint8_t buf[16384];
  for (;;) {
    net::ReadResult r = c.Read(buf, sizeof buf);
    if (r.err) {
      *end = r.err;
      return out;
    }
    out.insert(out.end(), buf, buf + r.n);
  }
}

// Sets SO_LINGER to zero so that dropping the last owner sends a reset.
void ArmReset(net::TcpConn& c) {
  linger lg{1, 0};
  ASSERT_EQ(net::os::SetSockOpt(c.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
}

// client <-> src [relay] dst <-> remote, all over loopback TCP.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<net::TcpListener> l;
    ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &l), nullptr);
    Connect(*l, &client_, &src_);
    Connect(*l, &remote_, &dst_);
    log_ = std::make_shared<test::CaptureLogger>();
  }

  static void Connect(net::TcpListener& l, std::shared_ptr<net::TcpConn>* dialed,
                      std::shared_ptr<net::TcpConn>* accepted) {
    auto limit = net::Clock::now() + 10s;
    ASSERT_EQ(net::DialTCP("127.0.0.1:" + std::to_string(l.Port()), dialed, limit), nullptr);
    ASSERT_EQ(l.Accept(accepted), nullptr);
    // The test's own ends never wait forever.
    (*dialed)->SetDeadline(net::Clock::now() + 30s);
  }

  void StartRelay() {
    relay_ = std::async(std::launch::async, [this] {
      ProxyConn p(log_);
      p.Proxy(src_, dst_);
    });
  }

  // Proxy returned and left both relay ends closed.
  void ExpectRelayOver() {
    ASSERT_EQ(relay_.wait_for(20s), std::future_status::ready);
    relay_.get();
    EXPECT_TRUE(src_->Closed());
    EXPECT_TRUE(dst_->Closed());
  }

  std::shared_ptr<net::TcpConn> client_, src_, dst_, remote_;
  std::shared_ptr<test::CaptureLogger> log_;
  std::future<void> relay_;
};

TEST_F(RelayTest, CopiesBothWaysByteExact) {
  const Bytes up = Pattern(3 << 20, 1);
  const Bytes down = Pattern((2 << 20) + 12345, 2);
  StartRelay();
  // Each end writes on its own thread while reading, so neither blocks the
  // other.
  auto clientSide = std::async(std::launch::async, [&] {
    std::thread w([&] {
      EXPECT_EQ(client_->Write(up.data(), up.size()), nullptr);
      EXPECT_EQ(client_->CloseWrite(), nullptr);
    });
    Err end;
    Bytes got = ReadAll(*client_, &end);
    w.join();
    EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
    return got;
  });
  auto remoteSide = std::async(std::launch::async, [&] {
    std::thread w([&] {
      EXPECT_EQ(remote_->Write(down.data(), down.size()), nullptr);
      EXPECT_EQ(remote_->CloseWrite(), nullptr);
    });
    Err end;
    Bytes got = ReadAll(*remote_, &end);
    w.join();
    EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
    return got;
  });
  EXPECT_TRUE(clientSide.get() == down);
  EXPECT_TRUE(remoteSide.get() == up);
  ExpectRelayOver();
  EXPECT_TRUE(log_->Lines().empty()) << log_->Lines()[0];
}

TEST_F(RelayTest, HalfCloseStillDeliversTheAnswer) {
  StartRelay();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(client_->Write(request.data(), request.size()), nullptr);
  ASSERT_EQ(client_->CloseWrite(), nullptr);

  // The remote sees the whole request and its end before it answers.
  Err end;
  Bytes got = ReadAll(*remote_, &end);
  EXPECT_EQ(std::string(got.begin(), got.end()), request);
  EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
  const Bytes answer = Pattern(1 << 20, 3);
  ASSERT_EQ(remote_->Write(answer.data(), answer.size()), nullptr);
  ASSERT_EQ(remote_->Close(), nullptr);

  EXPECT_TRUE(ReadAll(*client_, &end) == answer);
  EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
  ExpectRelayOver();
  EXPECT_TRUE(log_->Lines().empty()) << log_->Lines()[0];
}

// Both directions share one thread between plain connections: a direction
// stuck on a peer that does not read must not hold up the other one.
TEST_F(RelayTest, StuckDirectionDoesNotHoldUpTheOther) {
  StartRelay();
  const Bytes up = Pattern(8 << 20, 4);  // far more than the socket buffers hold
  std::thread uploader([&] {
    EXPECT_EQ(client_->Write(up.data(), up.size()), nullptr);
    EXPECT_EQ(client_->CloseWrite(), nullptr);
  });
  // The remote answers before it reads anything.
  const Bytes answer = Pattern(1 << 20, 5);
  ASSERT_EQ(remote_->Write(answer.data(), answer.size()), nullptr);
  ASSERT_EQ(remote_->CloseWrite(), nullptr);
  client_->SetReadDeadline(net::Clock::now() + 10s);
  Err end;
  EXPECT_TRUE(ReadAll(*client_, &end) == answer);
  EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);

  EXPECT_TRUE(ReadAll(*remote_, &end) == up);
  EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
  uploader.join();
  ExpectRelayOver();
  EXPECT_TRUE(log_->Lines().empty()) << log_->Lines()[0];
}

// One end resets its connection, idle or in the middle of a bulk transfer
// (which the relay by then moves with splice); the relay logs that
// direction's error once and closes the other end at once.
struct ResetCase {
  const char* name;
  bool remoteResets;
  size_t bulk;  // bytes the resetting end sends first
  const char* prefix;
};

class RelayResetTest : public RelayTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(RelayResetTest, ResetIsLoggedOnceAndClosesTheOtherEnd) {
  const ResetCase& c = GetParam();
  StartRelay();
  std::shared_ptr<net::TcpConn>& resetter = c.remoteResets ? remote_ : client_;
  std::shared_ptr<net::TcpConn>& other = c.remoteResets ? client_ : remote_;
  auto drained = std::async(std::launch::async, [&] {
    Err end;
    ReadAll(*other, &end);
    return end;
  });
  const Bytes bulk = Pattern(c.bulk, 6);
  ASSERT_EQ(resetter->Write(bulk.data(), bulk.size()), nullptr);
  std::this_thread::sleep_for(50ms);
  ArmReset(*resetter);
  resetter.reset();  // the last owner: close(2) with a zero linger sends RST

  EXPECT_EQ(drained.get(), net::ErrEOF());
  ExpectRelayOver();
  std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("connection reset by peer"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayResetTest,
    ::testing::Values(
        ResetCase{"RemoteIdle", true, 0, "proxyconn: Error copying form dest to source: "},
        ResetCase{"ClientIdle", false, 0, "proxyconn: Error copying form source to dest: "},
        ResetCase{"RemoteInBulk", true, 4 << 20, "proxyconn: Error copying form dest to source: "},
        ResetCase{"ClientInBulk", false, 4 << 20,
                  "proxyconn: Error copying form source to dest: "}),
    [](const ::testing::TestParamInfo<ResetCase>& p) { return std::string(p.param.name); });

TEST_F(RelayTest, AbortEndsARunningRelayQuietly) {
  auto p = std::make_shared<ProxyConn>(log_);
  auto relay = std::async(std::launch::async, [&] { p->Proxy(src_, dst_); });
  // A round trip through the relay: it runs by now.
  ASSERT_EQ(client_->Write("x", 1), nullptr);
  char b = 0;
  ASSERT_EQ(net::ReadFull(*remote_, &b, 1), nullptr);
  p->Abort();
  ASSERT_EQ(relay.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(src_->Closed());
  EXPECT_TRUE(dst_->Closed());
  Err end;
  ReadAll(*client_, &end);
  EXPECT_EQ(end, net::ErrEOF());
  EXPECT_TRUE(log_->Lines().empty()) << log_->Lines()[0];
}

TEST_F(RelayTest, AbortBeforeProxyClosesAtOnce) {
  ProxyConn p(log_);
  p.Abort();
  p.Proxy(src_, dst_);
  EXPECT_TRUE(src_->Closed());
  EXPECT_TRUE(dst_->Closed());
  EXPECT_TRUE(log_->Lines().empty()) << log_->Lines()[0];
}

// Neither TCP nor TLS, and its close fails after closing the one it wraps.
class FailingClose final : public net::Conn {
 public:
  explicit FailingClose(net::ConnPtr c) : c_(std::move(c)) {}
  net::ReadResult Read(void* b, size_t n) override { return c_->Read(b, n); }
  Err Write(const void* b, size_t n) override { return c_->Write(b, n); }
  Err CloseWrite() override { return c_->CloseWrite(); }
  Err Close() override {
    (void)c_->Close();
    return NewErr("close: input/output error");
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  Err SetDeadline(net::Deadline d) override { return c_->SetDeadline(d); }
  Err SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Err SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }

 private:
  net::ConnPtr c_;
};

// Only TCP and TLS streams are relayed: any other kind closes both at once,
// without waiting for either peer; a failed close is logged with its side.
TEST_F(RelayTest, OtherStreamTypesAreClosedAtOnce) {
  ProxyConn p(log_);
  p.Proxy(src_, std::make_shared<FailingClose>(dst_));
  EXPECT_TRUE(src_->Closed());
  EXPECT_TRUE(dst_->Closed());
  EXPECT_EQ(log_->Lines(),
            (std::vector<std::string>{
                "proxyconn: Not relaying: only TCP and TLS connections can be relayed",
                "proxyconn: Error closing remote connection: close: input/output error"}));
}

}  // namespace
}  // namespace gw::proxyutils
