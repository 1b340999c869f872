// TcpConn::SpliceToPipe / SpliceFromPipe and SplicePipe.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/net/listener.h"
#include "internal/net/tcp.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

// Dialing before accepting works on one thread because the kernel completes the handshake into the
// listen backlog. Failures use EXPECT, since ASSERT cannot stand in a function that returns a
// value.
Pair Connect() {
  Pair p;
  EXPECT_EQ(ErrText(TcpListener::Listen("127.0.0.1:0", &p.ln)), "");
  if (!p.ln) return p;
  EXPECT_EQ(ErrText(DialTCP(p.ln->Addr(), &p.client)), "");
  EXPECT_EQ(ErrText(p.ln->Accept(&p.server)), "");
  return p;
}

std::unique_ptr<SplicePipe> OpenPipe(size_t capacity = 1 << 20) {
  std::unique_ptr<SplicePipe> pipe;
  EXPECT_EQ(ErrText(SplicePipe::Open(capacity, &pipe)), "");
  return pipe;
}

// a.client -> a.server =splice=> b.client -> b.server, byte exact, then the
// end of stream.
TEST(SpliceTest, MovesBytesExactlyAndReportsTheEnd) {
  Pair a = Connect(), b = Connect();
  ASSERT_TRUE(a.server && b.client);
  auto pipe = OpenPipe();
  ASSERT_TRUE(pipe);
  EXPECT_GE(pipe->Capacity(), 4096u);

  std::string data(5 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; i / 4099 shifts the pattern, so a lost or swapped block
  // shows. Offset 0 holds 0, offset 8192 holds 57344 + 1, which is 1 modulo 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
  std::thread writer([&] {
    EXPECT_EQ(ErrText(a.client->Write(data.data(), data.size())), "");
    EXPECT_EQ(ErrText(a.client->CloseWrite()), "");
  });
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ReadResult r = b.server->Read(buf, sizeof buf);
      if (r.err) {
        EXPECT_TRUE(ErrIs(r.err, ErrEOF())) << ErrText(r.err);
        return;
      }
      got.append(buf, r.n);
    }
  });
  // SpliceFromPipe moves exactly r.n bytes or fails, so the pipe is empty again before the next
  // round. With a full pipe splice would report EAGAIN, which readOnce takes for a socket with no
  // data.
  for (;;) {
    ReadResult r = a.server->SpliceToPipe(pipe->WriteFd(), pipe->Capacity());
    if (r.err) {
      EXPECT_EQ(r.err, ErrEOF()) << ErrText(r.err);
      break;
    }
    ASSERT_EQ(ErrText(b.client->SpliceFromPipe(pipe->ReadFd(), r.n)), "");
  }
  // Passes the end of stream on; without it the reader thread would not finish and its join would
  // hang.
  ASSERT_EQ(ErrText(b.client->CloseWrite()), "");
  writer.join();
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(SpliceTest, CloseWakesABlockedSpliceAndDeadlinesApply) {
  Pair p = Connect();
  ASSERT_TRUE(p.server);
  auto pipe = OpenPipe();
  ASSERT_TRUE(pipe);

  ASSERT_EQ(p.server->SetReadDeadline(Clock::now() + 50ms), nullptr);
  ReadResult r = p.server->SpliceToPipe(pipe->WriteFd(), pipe->Capacity());
  EXPECT_TRUE(ErrIs(r.err, ErrTimeout())) << ErrText(r.err);
  // Cleared so that Close(), not a timeout, ends the next call; readLoop loads the deadline once,
  // at its start.
  ASSERT_EQ(p.server->SetReadDeadline(kNoDeadline), nullptr);

  // Should Close() run before the splice starts, readOnce sees the closed flag and the outcome is
  // the same.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.server->Close(), nullptr);
  });
  r = p.server->SpliceToPipe(pipe->WriteFd(), pipe->Capacity());
  closer.join();
  EXPECT_TRUE(ErrIs(r.err, ErrClosed())) << ErrText(r.err);
  EXPECT_EQ(ErrText(r.err).rfind("read tcp ", 0), 0u) << ErrText(r.err);
}

// Writing into a connection that can no longer send raises SIGPIPE with
// splice; it must not reach the process, whose default action would end the
// test program here.
TEST(SpliceTest, BrokenConnectionIsAnErrorNotASignal) {
  Pair src = Connect(), dst = Connect();
  ASSERT_TRUE(src.server && dst.client);
  auto pipe = OpenPipe();
  ASSERT_TRUE(pipe);
  ASSERT_EQ(ErrText(src.client->Write("payload", 7)), "");
  ReadResult r = src.server->SpliceToPipe(pipe->WriteFd(), pipe->Capacity());
  ASSERT_EQ(ErrText(r.err), "");
  // Its sending side is shut behind its back, so the write meets EPIPE.
  ASSERT_EQ(::shutdown(dst.client->Fd(), SHUT_WR), 0);
  // splice fails with EPIPE here; SpliceOut notes it, and the SigpipeGuard destructor takes the
  // signal back before restoring the mask.
  Err err = dst.client->SpliceFromPipe(pipe->ReadFd(), r.n);
  EXPECT_EQ(ErrText(err).rfind("write tcp ", 0), 0u) << ErrText(err);
  EXPECT_NE(ErrText(err).find("broken pipe"), std::string::npos) << ErrText(err);
  // Catches a SIGPIPE left pending because the thread's mask blocks it, which would not end the
  // program.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace gw::net
