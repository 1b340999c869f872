/*
 * Checks that a shared connection wrapper closes the connection under it exactly once, on the last
 * close it is owed, however many calls or threads ask. The tests wrap a CountingConn, keep their
 * own pointer to it, and read its counter after closing through the wrapper. A new wrapper holds
 * one reference, so after n calls of Ref it is close number n + 1 that reaches the inner
 * connection.
 */
#include "pkg/proxyutils/refconn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace gw::proxyutils {
namespace {

// Counts closes and answers a second one the way a real connection does.
class CountingConn final : public net::Conn {
 public:
  net::ReadResult Read(void*, size_t) override { return {0, net::ErrEOF()}; }
  Err Write(const void*, size_t) override { return nullptr; }
  Err CloseWrite() override { return nullptr; }
  // fetch_add returns the count before this call, so one caller alone sees 0 even when closes
  // race; a second close let through by the wrapper would surface as ErrClosed.
  Err Close() override { return closes.fetch_add(1) == 0 ? closeErr : net::ErrClosed(); }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  Err SetDeadline(net::Deadline) override { return nullptr; }
  Err SetReadDeadline(net::Deadline) override { return nullptr; }
  Err SetWriteDeadline(net::Deadline) override { return nullptr; }

  std::atomic<int> closes{0};
  Err closeErr;
};

TEST(RefConn, SecondCloseIsANoOpSuccess) {
  auto inner = std::make_shared<CountingConn>();
  inner->closeErr = NewErr("close failed");
  auto rc = NewRefConn(inner);
  EXPECT_FALSE(rc->Closed());
  EXPECT_EQ(rc->Close(), inner->closeErr);  // the real close's result, once
  EXPECT_TRUE(rc->Closed());
  EXPECT_EQ(rc->Close(), nullptr);
  EXPECT_EQ(inner->closes, 1);
}

TEST(RefConn, RefDefersTheClose) {
  auto inner = std::make_shared<CountingConn>();
  auto rc = NewRefConn(inner);
  rc->Ref();
  rc->Ref();
  // Two Refs plus the initial reference make three: these two closes only count down.
  EXPECT_EQ(rc->Close(), nullptr);
  EXPECT_EQ(rc->Close(), nullptr);
  EXPECT_EQ(inner->closes, 0);
  EXPECT_EQ(rc->Close(), nullptr);
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(rc->LocalAddr(), "127.0.0.1:1");  // the rest passes through
}

TEST(RefConn, ConcurrentClosesCloseOnce) {
  auto inner = std::make_shared<CountingConn>();
  auto rc = NewRefConn(inner);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // One reference and eight closes: the seven surplus ones must return null too.
      if (rc->Close()) ++failures;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace gw::proxyutils
