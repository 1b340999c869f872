// One direction of the relay through each of its ways of copying.
#include "pkg/proxyutils/copy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/listener.h"
#include "internal/net/tcp.h"

namespace gw::proxyutils {
namespace {

using namespace std::chrono_literals;

// Hides PlainFd, as a TLS connection does, so the buffered way is taken.
class NotPlain final : public net::Conn {
 public:
  explicit NotPlain(std::shared_ptr<net::TcpConn> c) : c_(std::move(c)) {}
  net::ReadResult Read(void* b, size_t n) override {
    ++reads_;
    return c_->Read(b, n);
  }
  Err Write(const void* b, size_t n) override { return c_->Write(b, n); }
  Err CloseWrite() override { return c_->CloseWrite(); }
  Err Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  Err SetDeadline(net::Deadline d) override { return c_->SetDeadline(d); }
  Err SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Err SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  int reads() const { return reads_; }

 private:
  std::shared_ptr<net::TcpConn> c_;
  int reads_ = 0;  // used by the copying thread only
};

// writer -> from [Copy] to -> reader, over loopback TCP.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &ln_), nullptr);
    Connect(&writer_, &from_);
    Connect(&to_, &reader_);
  }
  void Connect(std::shared_ptr<net::TcpConn>* dialed, std::shared_ptr<net::TcpConn>* accepted) {
    ASSERT_EQ(net::DialTCP(ln_->Addr(), dialed, net::Clock::now() + 10s), nullptr);
    ASSERT_EQ(ln_->Accept(accepted), nullptr);
    (*dialed)->SetDeadline(net::Clock::now() + 30s);
    (*accepted)->SetDeadline(net::Clock::now() + 30s);
  }

  // Sends `chunks` from the writer (then its end of stream), copies from_ ->
  // to_ through `from`/`to`, and returns what the reader got.
  std::string Run(const std::vector<std::string>& chunks, net::Conn& from, net::Conn& to,
                  Err* copyErr) {
    std::thread w([&] {
      for (const auto& c : chunks) {
        EXPECT_EQ(ErrText(writer_->Write(c.data(), c.size())), "");
        // Apart in time, so each one arrives as a read of its own.
        if (c.size() < 1024) std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(ErrText(writer_->CloseWrite()), "");
    });
    auto got = std::async(std::launch::async, [&] {
      std::string out;
      char buf[65536];
      for (;;) {
        net::ReadResult r = reader_->Read(buf, sizeof buf);
        if (r.err) {
          EXPECT_TRUE(ErrIs(r.err, net::ErrEOF())) << ErrText(r.err);
          return out;
        }
        out.append(buf, r.n);
      }
    });
    *copyErr = Copy(from, to);
    EXPECT_EQ(ErrText(to_->CloseWrite()), "");
    w.join();
    return got.get();
  }

  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = static_cast<uint32_t>(seed);
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }

  std::unique_ptr<net::TcpListener> ln_;
  std::shared_ptr<net::TcpConn> writer_, from_, to_, reader_;
};

// Small messages, then a bulk stream that moves the copy to the larger buffer
// and then to splice, then small messages again: every byte arrives in order.
TEST_F(CopyTest, PlainLegsKeepEveryByteThroughEachWayOfCopying) {
  std::vector<std::string> chunks = {"hello", Pattern(1024, 1), "x", Pattern(24 << 20, 2),
                                     "tail",  Pattern(700, 3)};
  std::string want;
  for (const auto& c : chunks) want += c;
  Err err;
  std::string got = Run(chunks, *from_, *to_, &err);
  EXPECT_EQ(err, net::ErrEOF()) << ErrText(err);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A TLS-like source: what has arrived is gathered without waiting, and the
// read deadline used for that is undone, so that the copy then waits for
// more instead of failing with a time-out.
TEST_F(CopyTest, NotPlainSourceGathersAndThenWaitsAgain) {
  NotPlain src(from_);
  ASSERT_EQ(from_->SetDeadline(net::kNoDeadline), nullptr);
  auto copy = std::async(std::launch::async, [&] { return Copy(src, *to_); });
  const std::string first = "ab" + Pattern(2048, 4) + Pattern(8 << 20, 5);
  // Written while the other end reads: 8 MiB need not fit the socket buffers.
  std::thread write([&] { EXPECT_EQ(ErrText(writer_->Write(first.data(), first.size())), ""); });
  std::string got;
  char buf[65536];
  while (got.size() < first.size()) {
    net::ReadResult r = reader_->Read(buf, sizeof buf);
    if (r.err) break;
    got.append(buf, r.n);
  }
  write.join();
  EXPECT_TRUE(got == first);
  EXPECT_EQ(copy.wait_for(200ms), std::future_status::timeout) << ErrText(copy.get());

  ASSERT_EQ(ErrText(writer_->Write("end", 3)), "");
  ASSERT_EQ(ErrText(writer_->CloseWrite()), "");
  ASSERT_EQ(copy.wait_for(20s), std::future_status::ready);
  Err err = copy.get();
  EXPECT_EQ(err, net::ErrEOF()) << ErrText(err);
  ASSERT_EQ(ErrText(to_->CloseWrite()), "");
  got.clear();
  for (;;) {
    net::ReadResult r = reader_->Read(buf, sizeof buf);
    if (r.err) break;
    got.append(buf, r.n);
  }
  EXPECT_EQ(got, "end");
}

// A reset while splicing reads like a reset while copying.
TEST_F(CopyTest, ResetDuringSpliceIsTheReadError) {
  auto copy = std::async(std::launch::async, [&] { return Copy(*from_, *to_); });
  std::thread drain([&] {
    char buf[65536];
    while (!reader_->Read(buf, sizeof buf).err) {
    }
  });
  std::string bulk = Pattern(4 << 20, 6);
  ASSERT_EQ(ErrText(writer_->Write(bulk.data(), bulk.size())), "");
  std::this_thread::sleep_for(50ms);
  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(writer_->Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  writer_.reset();  // the last owner: close with a zero linger sends RST
  ASSERT_EQ(copy.wait_for(20s), std::future_status::ready);
  Err err = copy.get();
  (void)to_->Close();
  drain.join();
  EXPECT_EQ(ErrText(err).rfind("read tcp ", 0), 0u) << ErrText(err);
  EXPECT_NE(ErrText(err).find("connection reset by peer"), std::string::npos) << ErrText(err);
}

}  // namespace
}  // namespace gw::proxyutils
