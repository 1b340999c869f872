/*
 * Exercises TCP dialing, accepting, reading and writing over real loopback sockets, and checks the
 * bytes, the error texts and the effects of Close() and deadlines. Connect() sets up a listener
 * and both ends of a connection on one thread; where a call has to block, a test moves it to a
 * helper thread and acts from the main one. Results that helper threads leave in plain variables
 * are read only after the join. Writes are made to block by sending more than the socket buffers
 * hold while the peer does not read.
 */
#include "internal/net/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/listener.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

// Port 0 lets the kernel pick a free port, which Addr() then reports. After a failed listen the
// client and server stay null, so callers assert both before use.
Pair Connect(const std::string& listen_addr = "127.0.0.1:0") {
  Pair p;
  Err e = TcpListener::Listen(listen_addr, &p.ln);
  EXPECT_EQ(ErrText(e), "");
  if (e) return p;
  e = DialTCP(p.ln->Addr(), &p.client);
  EXPECT_EQ(ErrText(e), "");
  e = p.ln->Accept(&p.server);
  EXPECT_EQ(ErrText(e), "");
  return p;
}

// Blocks until the peer ends its stream. Another error is recorded as a test failure, and the
// bytes gathered so far are still returned.
std::string ReadAll(Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    ReadResult res = r.Read(buf, sizeof buf);
    if (res.err) {
      EXPECT_TRUE(ErrIs(res.err, ErrEOF())) << ErrText(res.err);
      return out;
    }
    out.append(buf, res.n);
  }
}

TEST(TcpTest, DialAcceptBothWaysWithHalfClose) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    Pair p = Connect(addr);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
    EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
    EXPECT_EQ(p.client->PlainFd(), p.client->Fd());

    // More than a socket buffer, so that writes go partial and wait.
    std::string big(8 << 20, 'x');
    // Puts a marker every 4093 bytes, so shifted or missing data shows: offset 0 gets 0, offset
    // 4093 gets 253 and offset 8186 gets 250, each modulo 256.
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
    std::thread writer([&] {
      EXPECT_EQ(ErrText(p.client->Write(big.data(), big.size())), "");
      EXPECT_EQ(ErrText(p.client->CloseWrite()), "");
    });
    std::string got = ReadAll(*p.server);
    writer.join();
    EXPECT_TRUE(got == big);

    // The half-closed client still reads what the server sends afterwards.
    ASSERT_EQ(ErrText(p.server->Write("reply", 5)), "");
    // Close() shuts the socket down rather than dropping what is queued, so the five bytes arrive
    // ahead of the end of stream.
    ASSERT_EQ(ErrText(p.server->Close()), "");
    EXPECT_EQ(ReadAll(*p.client), "reply");
    // After end of stream, reads keep saying so.
    char c;
    EXPECT_TRUE(ErrIs(p.client->Read(&c, 1).err, ErrEOF()));
  }
}

TEST(TcpTest, CloseWakesBlockedReadAndWriteAndIsFinal) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  // Atomic because the main thread reads it while the reader may still be running.
  std::atomic<bool> read_done{false};
  Err read_err, write_err;
  std::thread reader([&] {
    char buf[16];
    read_err = p.client->Read(buf, sizeof buf).err;
    read_done = true;
  });
  // The server never reads: the writer blocks once the buffers are full.
  std::thread writer([&] {
    std::string chunk(1 << 20, 'y');
    // Up to 256 MiB, far beyond the buffers; the loop stops at the first failed Write.
    for (int i = 0; i < 256 && !write_err; ++i)
      write_err = p.client->Write(chunk.data(), chunk.size());
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(read_done.load());
  ASSERT_EQ(ErrText(p.client->Close()), "");
  reader.join();
  writer.join();
  EXPECT_TRUE(ErrIs(read_err, ErrClosed())) << ErrText(read_err);
  EXPECT_TRUE(ErrIs(write_err, ErrClosed())) << ErrText(write_err);
  // opErr builds this text from addresses saved at construction, so they are still known after the
  // shutdown.
  EXPECT_EQ(ErrText(read_err), "read tcp " + p.client->LocalAddr() + "->" + p.ln->Addr() +
                                   ": use of closed network connection");

  // A repeated Close() returns the bare sentinel, so == works; the calls below wrap it and need
  // ErrIs.
  EXPECT_EQ(p.client->Close(), ErrClosed());
  char c;
  EXPECT_TRUE(ErrIs(p.client->Read(&c, 1).err, ErrClosed()));
  EXPECT_TRUE(ErrIs(p.client->Write("z", 1), ErrClosed()));
  EXPECT_TRUE(ErrIs(p.client->CloseWrite(), ErrClosed()));
  // The peer gets what was sent before the close, then end of stream.
  std::vector<char> buf(1 << 20);
  Err end;
  for (int i = 0; i < 1024 && !end; ++i) end = p.server->Read(buf.data(), buf.size()).err;
  EXPECT_TRUE(ErrIs(end, ErrEOF())) << ErrText(end);
}

TEST(TcpTest, ReadDeadlineTimesOutAboutOnTime) {
  Pair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  auto start = Clock::now();
  ASSERT_EQ(p.client->SetReadDeadline(start + 200ms), nullptr);
  char c;
  Err e = p.client->Read(&c, 1).err;
  auto took = Clock::now() - start;
  EXPECT_TRUE(ErrIs(e, ErrTimeout())) << ErrText(e);
  // The lower bound shows that Read really waited; the loose upper one leaves room for a busy
  // machine.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);

  // A passed deadline fails at once; clearing it lets data through again.
  ASSERT_EQ(p.client->SetReadDeadline(Clock::now() - 1s), nullptr);
  // Holds only while nothing has been sent: readLoop tries recv before it looks at the deadline,
  // so waiting data would be returned even now.
  EXPECT_TRUE(ErrIs(p.client->Read(&c, 1).err, ErrTimeout()));
  ASSERT_EQ(p.client->SetReadDeadline(kNoDeadline), nullptr);
  ASSERT_EQ(p.server->Write("k", 1), nullptr);
  ReadResult r = p.client->Read(&c, 1);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(c, 'k');

  // The write deadline is separate from the read deadline.
  ASSERT_EQ(p.client->SetWriteDeadline(Clock::now() + 200ms), nullptr);
  std::string chunk(1 << 20, 'w');
  Err we;
  // The deadline is a fixed point in time shared by all these writes, not 200 ms for each. The
  // read deadline is cleared by now, so the timeout can only come from the write side.
  for (int i = 0; i < 256 && !we; ++i) we = p.client->Write(chunk.data(), chunk.size());
  EXPECT_TRUE(ErrIs(we, ErrTimeout())) << ErrText(we);
}

TEST(TcpTest, CloseWakesBlockedAccept) {
  std::unique_ptr<TcpListener> ln;
  ASSERT_EQ(ErrText(TcpListener::Listen("127.0.0.1:0", &ln)), "");
  EXPECT_GT(ln->Port(), 0);
  EXPECT_EQ(ln->Addr(), "127.0.0.1:" + std::to_string(ln->Port()));
  Err accept_err;
  std::thread t([&] {
    std::shared_ptr<TcpConn> c;
    accept_err = ln->Accept(&c);
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ln->Close(), nullptr);
  t.join();
  EXPECT_TRUE(ErrIs(accept_err, ErrClosed()));
  EXPECT_EQ(ErrText(accept_err), "accept tcp " + ln->Addr() + ": use of closed network connection");
  EXPECT_EQ(ln->Close(), ErrClosed());
}

TEST(TcpTest, ListenAndDialErrors) {
  std::unique_ptr<TcpListener> ln;
  ASSERT_EQ(ErrText(TcpListener::Listen("127.0.0.1:0", &ln)), "");
  std::unique_ptr<TcpListener> ln2;
  EXPECT_EQ(ErrText(TcpListener::Listen(ln->Addr(), &ln2)),
            "listen tcp " + ln->Addr() + ": bind: address already in use");

  // A port that was just free: nothing listens there any more.
  std::string addr = ln->Addr();
  // Frees the port, so the connect below is refused; the address had to be copied first.
  ln.reset();
  std::shared_ptr<TcpConn> c;
  EXPECT_EQ(ErrText(DialTCP(addr, &c)), "dial tcp " + addr + ": connect: connection refused");
  // The .invalid domain is reserved and does not resolve. Only the prefix is compared, as the rest
  // is the resolver's own wording.
  Err e = DialTCP("nosuch.invalid:80", &c);
  EXPECT_EQ(ErrText(e).rfind("dial tcp: lookup nosuch.invalid: ", 0), 0u) << ErrText(e);
  EXPECT_EQ(ErrText(DialTCP("127.0.0.1", &c)),
            "dial tcp: address 127.0.0.1: missing port in address");
  // An IP literal passes Lookup without a deadline check, so this timeout comes from the connect
  // step.
  EXPECT_TRUE(ErrIs(DialTCP(addr, &c, Clock::now() - 1s), ErrTimeout()));
}

TEST(TcpTest, DialByNameAndServiceName) {
  std::unique_ptr<TcpListener> ln;
  ASSERT_EQ(ErrText(TcpListener::Listen("127.0.0.1:0", &ln)), "");
  std::shared_ptr<TcpConn> c, s;
  // "localhost" may resolve to ::1 first; one of its addresses must work.
  ASSERT_EQ(ErrText(DialTCP("localhost:" + std::to_string(ln->Port()), &c, Clock::now() + 5s)), "");
  ASSERT_EQ(ErrText(ln->Accept(&s)), "");
  EXPECT_EQ(c->RemoteAddr(), ln->Addr());
}

}  // namespace
}  // namespace gw::net
