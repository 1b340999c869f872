/*
 * Runs real client handshakes against TLS servers started inside the test process, and checks
 * verification, default trust, protocol choice, deadlines, end of stream, the hand-over to plain
 * TCP, full-duplex traffic and session resumption. Each test gives its server a handler that plays
 * the peer's side of the connection, while the test body plays the client, usually through one
 * helper that dials and shakes hands. Handlers run on the server's threads, so the results they
 * record are guarded by a mutex and declared before the server, whose end joins those threads.
 * Many checks rely on message order: a reply the client has read proves that the handler got past
 * the steps before it.
 */
#include "internal/net/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "test/cpp/test_certs.h"
#include "test/cpp/tls_test_helpers.h"
#include "test/cpp/tls_test_server.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;
using gw::test::CertAndKey;
using gw::test::Certs;
using gw::test::Serving;
using gw::test::TestCerts;
using gw::test::TlsServerConn;
using gw::test::TlsTestServer;
using gw::test::TrustTestCa;

// Dials `srv` and runs the handshake, verifying `host`.
Err Open(const TlsTestServer& srv, const std::string& host,
         std::shared_ptr<const TlsClientConfig> cfg, std::shared_ptr<TlsConn>* out,
         Deadline deadline = kNoDeadline, std::shared_ptr<TlsSessionCache> sessions = nullptr) {
  std::shared_ptr<TcpConn> tcp;
  if (Err e = DialTCP(srv.Addr(), &tcp)) return e;
  Err e = TlsClientHandshake(tcp, std::move(cfg), host, deadline, out, std::move(sessions));
  // A failed handshake leaves the TCP connection open, so it is closed here; on success the
  // TlsConn shares it.
  if (e) tcp->Close();
  return e;
}

// Gathers everything up to the first error and hands that error back through `end`. A normal end
// of stream also arrives as an error (ErrEOF), so callers must look at `end` to tell a complete
// stream from a broken one.
std::string ReadToEnd(Reader& r, Err* end) {
  std::string out;
  char buf[4096];
  for (;;) {
    ReadResult res = r.Read(buf, sizeof buf);
    if (res.err) {
      *end = res.err;
      return out;
    }
    out.append(buf, res.n);
  }
}

TEST(TlsTest, HandshakeVerifiesChainAndHost) {
  struct Case {
    const CertAndKey* served;
    const char* bind_ip;
    const char* host;
    const char* sni;    // what the server must see; "" for none
    const char* error;  // "" for success
  };
  const TestCerts& c = Certs();
  // The expected error depends on the kind of host as well as on the certificate: wrong_name gives
  // "hostname mismatch" for localhost but "IP address mismatch" for 127.0.0.1. Rows with an IP
  // literal expect no SNI, with or without brackets.
  const Case cases[] = {
      {&c.server, "127.0.0.1", "127.0.0.1", "", ""},
      {&c.server, "127.0.0.1", "localhost", "localhost", ""},
      {&c.server, "::1", "::1", "", ""},
      {&c.server, "::1", "[::1]", "", ""},
      {&c.other_server, "127.0.0.1", "127.0.0.1", "",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {&c.other_server, "127.0.0.1", "localhost", "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {&c.wrong_name, "127.0.0.1", "localhost", "localhost",
       "tls: certificate verify failed: hostname mismatch"},
      {&c.wrong_name, "127.0.0.1", "127.0.0.1", "",
       "tls: certificate verify failed: IP address mismatch"},
      {&c.server, "127.0.0.1", "other.example", "other.example",
       "tls: certificate verify failed: hostname mismatch"},
      // A subject CN is no name to match: only subjectAltName counts.
      {&c.cn_only, "127.0.0.1", "localhost", "localhost",
       "tls: certificate verify failed: hostname mismatch"},
  };
  auto cfg = TrustTestCa();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.bind_ip) + " as " + k.host + " expecting '" + k.error + "'");
    // The handler refers to both variables from a server thread, so they must be declared before
    // the server and outlive it.
    std::mutex mu;
    // Differs from "" so that a handler that never ran cannot pass for a client that sent no SNI.
    std::string seen_sni = "(no connection)";
    TlsTestServer srv(Serving(*k.served, TlsTestServer::Version::kAny, k.bind_ip),
                      [&](TlsServerConn& s) {
                        const char* sni = SSL_get_servername(s.ssl(), TLSEXT_NAMETYPE_host_name);
                        {
                          std::lock_guard<std::mutex> lk(mu);
                          // SSL_get_servername returns null when the client sent no name, and a
                          // std::string must not be assigned a null pointer.
                          seen_sni = sni ? sni : "";
                        }
                        // Echoing starts only after the lock is released. It goes on while the
                        // client is connected, and the client takes the same lock before it
                        // disconnects, so holding it here would block both.
                        TlsTestServer::Echo()(s);
                      });
    std::shared_ptr<TlsConn> tls;
    Err e = Open(srv, k.host, cfg, &tls, Clock::now() + 10s);
    EXPECT_EQ(ErrText(e), k.error);
    if (e) continue;
    EXPECT_EQ(tls->Version(), "TLSv1.3");
    ASSERT_EQ(ErrText(tls->Write("ping", 4)), "");
    char buf[4];
    ASSERT_EQ(ErrText(ReadFull(*tls, buf, 4)), "");
    EXPECT_EQ(std::string(buf, 4), "ping");
    // The handler stored the name before it echoed anything, so after reading "ping" back the
    // client is sure to find it set.
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen_sni, k.sni);
  }
}

TEST(TlsTest, CaTextParsing) {
  const std::string& ca = Certs().ca.cert_pem;
  // Same block with the body damaged: still PEM, no longer a certificate.
  std::string damaged = ca;
  // The first character behind the BEGIN line. The replacement covers characters 40 to 59 of the
  // body, within its first line, and has the length of what it replaces, so the PEM framing stays
  // intact.
  size_t body = damaged.find('\n') + 1;
  damaged.replace(body + 40, 20, "AAAAAAAAAAAAAAAAAAAA");

  std::shared_ptr<const TlsClientConfig> cfg;
  // The only usable certificate comes last, behind a damaged one and a private key. The handshake
  // below succeeds only if both were skipped without ending the search.
  ASSERT_EQ(ErrText(TlsClientConfig::FromPem(damaged + Certs().server.key_pem + ca, &cfg)), "");
  TlsTestServer srv(Serving(Certs().server), TlsTestServer::Echo());
  std::shared_ptr<TlsConn> tls;
  EXPECT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)), "");

  // Only the other CA trusted: our server is refused.
  ASSERT_EQ(ErrText(TlsClientConfig::FromPem("junk\n" + Certs().other_ca.cert_pem, &cfg)), "");
  EXPECT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)),
            "tls: certificate verify failed: unable to get local issuer certificate");

  // Each input yields no certificate for a different reason: no PEM at all, a certificate that
  // does not parse, a PEM block of another kind, and a block without its END line.
  for (const std::string& bad : {std::string("garbage"), damaged, Certs().ca.key_pem,
                                 std::string("-----BEGIN CERTIFICATE-----\nno end")}) {
    SCOPED_TRACE(bad);
    std::shared_ptr<const TlsClientConfig> none;
    EXPECT_EQ(ErrText(TlsClientConfig::FromPem(bad, &none)), "failed to parse CA Certificate");
    EXPECT_EQ(none, nullptr);
  }
}

TEST(TlsTest, DefaultRootsAreLoadedOnceAndShared) {
  TlsTestServer srv(Serving(Certs().server), TlsTestServer::Echo());
  std::shared_ptr<const TlsClientConfig> a, b;
  ASSERT_EQ(ErrText(TlsClientConfig::DefaultRoots(&a)), "");
  ASSERT_EQ(ErrText(TlsClientConfig::DefaultRoots(&b)), "");
  // Compares the pointers, so two equal but separately loaded configs would fail.
  EXPECT_EQ(a, b);
  // Without platform roots the handshake below would fail with a different text; this check makes
  // that cause visible.
  EXPECT_TRUE(a->HasRoots());
  // The system roots do not know the test CA.
  std::shared_ptr<TlsConn> tls;
  EXPECT_EQ(ErrText(Open(srv, "127.0.0.1", a, &tls)),
            "tls: certificate verify failed: unable to get local issuer certificate");
}

// What a handshake offers is set in code: TLS 1.2 or 1.3, and X25519 as the
// key share, whatever the host's OpenSSL configuration says.
TEST(TlsTest, ProtocolSettingsAreOurOwn) {
  for (auto v : {TlsTestServer::Version::kTls13, TlsTestServer::Version::kTls12}) {
    std::mutex mu;
    int group = 0;
    std::string cipher;
    {
      TlsTestServer srv(Serving(Certs().server, v), [&](TlsServerConn& s) {
        {
          std::lock_guard<std::mutex> lk(mu);
          group = static_cast<int>(SSL_get_negotiated_group(s.ssl()));
          cipher = SSL_get_cipher_name(s.ssl());
        }
        // Waits for the client to close, so that the handler does not end the connection while the
        // client is still checking it.
        char c;
        (void)s.Read(&c, 1);
      });
      std::shared_ptr<TlsConn> tls;
      ASSERT_EQ(ErrText(Open(srv, "127.0.0.1", TrustTestCa(), &tls)), "");
      EXPECT_EQ(tls->Version(), v == TlsTestServer::Version::kTls13 ? "TLSv1.3" : "TLSv1.2");
      tls->Close();
    }  // the server's threads are joined here
    // A TLS 1.3 client finishes its handshake before the server does, so the handler may record
    // its values after Open has returned. Only the join above makes them certain to be there.
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(group, NID_X25519);
    EXPECT_NE(cipher.find("GCM"), std::string::npos) << cipher;
  }
}

TEST(TlsTest, HandshakeDeadlineAndClose) {
  // A server that accepts TCP and never speaks TLS.
  TlsTestServer::Options o;
  o.tls = false;
  TlsTestServer srv(o, [](TlsServerConn& s) {
    char buf[256];
    // Discards what the client sends and never answers, until the client closes; the handshake is
    // left waiting for a reply.
    while (s.ReadRaw(buf, sizeof buf) > 0) {
    }
  });
  auto cfg = TrustTestCa();
  std::shared_ptr<TlsConn> tls;
  auto start = Clock::now();
  Err e = Open(srv, "127.0.0.1", cfg, &tls, start + 200ms);
  auto took = Clock::now() - start;
  EXPECT_TRUE(ErrIs(e, ErrTimeout())) << ErrText(e);
  // The lower bound leaves 10 ms for clock and timer rounding; the upper one shows that the
  // deadline ended the wait.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);

  // Without a deadline, closing the TCP connection aborts the handshake.
  std::shared_ptr<TcpConn> tcp;
  ASSERT_EQ(ErrText(DialTCP(srv.Addr(), &tcp)), "");
  // std::launch::async forces a separate thread. A deferred task would not start until get(), and
  // wait_for would report `deferred` instead of `timeout`.
  auto pending = std::async(std::launch::async, [&] {
    return TlsClientHandshake(tcp, cfg, "127.0.0.1", kNoDeadline, &tls);
  });
  // A timeout is the wanted result: the handshake must still be waiting, or the Close() below
  // would interrupt nothing.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(tcp->Close(), nullptr);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  e = pending.get();
  EXPECT_TRUE(ErrIs(e, ErrClosed())) << ErrText(e);
}

TEST(TlsTest, EndOfStreamAndHalfClose) {
  auto cfg = TrustTestCa();
  // The client half-closes; the server reads to the end, then answers.
  {
    TlsTestServer srv(Serving(Certs().server), [](TlsServerConn& s) {
      // Returns only once the client's close_notify has arrived, so the answer is written after
      // the client has closed its sending side.
      std::string got = s.ReadAll();
      s.Write("got " + got);
      s.SendCloseNotify();
    });
    std::shared_ptr<TlsConn> tls;
    ASSERT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)), "");
    ASSERT_EQ(ErrText(tls->Write("request", 7)), "");
    ASSERT_EQ(ErrText(tls->CloseWrite()), "");
    // Nothing may follow our close_notify.
    EXPECT_NE(tls->Write("x", 1), nullptr);
    Err end;
    // Reading must still work after CloseWrite: the 7 bytes "request" come back as "got request".
    EXPECT_EQ(ReadToEnd(*tls, &end), "got request");
    EXPECT_EQ(end, ErrEOF()) << ErrText(end);
  }
  // The server ends TCP without close_notify: still a clean end of stream.
  for (auto v : {TlsTestServer::Version::kTls12, TlsTestServer::Version::kTls13}) {
    TlsTestServer srv(Serving(Certs().server, v), [](TlsServerConn& s) {
      s.Write("bye");
      s.CloseWriteTcp();
      char c;
      // Keeps the connection until the client closes, so that the client meets the half-close
      // above and not the handler's exit.
      s.ReadRaw(&c, 1);
    });
    std::shared_ptr<TlsConn> tls;
    ASSERT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)), "");
    Err end;
    EXPECT_EQ(ReadToEnd(*tls, &end), "bye");
    EXPECT_EQ(end, ErrEOF()) << ErrText(end);
  }
}

TEST(TlsTest, WritingToAVanishedPeerFailsWithoutSigpipe) {
  auto cfg = TrustTestCa();
  // The handler returns at once, which leaves the client with a peer that is gone right after the
  // handshake.
  TlsTestServer srv(Serving(Certs().server), [](TlsServerConn&) {});
  std::shared_ptr<TlsConn> tls;
  ASSERT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)), "");
  // The first writes may still be taken by the kernel; once the reset has
  // come back, writing must fail (a SIGPIPE would end this process).
  std::string chunk(16384, 'p');
  Err e;
  // Stops at the first error. The bound of 1000 rounds, about 16 MB in all, keeps a write that
  // never fails from looping forever.
  for (int i = 0; i < 1000 && !e; ++i) {
    e = tls->Write(chunk.data(), chunk.size());
    if (!e) std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(e, nullptr);
}

TEST(TlsTest, CloseWakesBlockedReadAndDeadlinesApply) {
  auto cfg = TrustTestCa();
  // The server only reads, so the client's reads below find no data and have to wait.
  TlsTestServer srv(Serving(Certs().server), [](TlsServerConn& s) { s.ReadAll(); });
  std::shared_ptr<TlsConn> tls;
  ASSERT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)), "");

  auto start = Clock::now();
  ASSERT_EQ(tls->SetReadDeadline(start + 200ms), nullptr);
  char c;
  Err e = tls->Read(&c, 1).err;
  EXPECT_TRUE(ErrIs(e, ErrTimeout())) << ErrText(e);
  EXPECT_GE(Clock::now() - start, 190ms);
  // The old deadline has passed and would end the next read at once; that read has to block until
  // Close().
  ASSERT_EQ(tls->SetReadDeadline(kNoDeadline), nullptr);

  auto reader = std::async(std::launch::async, [&] { return tls->Read(&c, 1).err; });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(tls->Close(), nullptr);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  e = reader.get();
  EXPECT_TRUE(ErrIs(e, ErrClosed())) << ErrText(e);
  // The second Close() must return the ErrClosed() value itself, while a failed read or write need
  // only satisfy ErrIs.
  EXPECT_EQ(tls->Close(), ErrClosed());
  EXPECT_TRUE(ErrIs(tls->Write("x", 1), ErrClosed()));
}

class ReleasePlainTest : public ::testing::TestWithParam<TlsTestServer::Version> {};

TEST_P(ReleasePlainTest, PlainBytesBehindTheLastRecordSurvive) {
  auto cfg = TrustTestCa();
  std::mutex mu;
  std::string server_got;
  TlsTestServer srv(Serving(Certs().server, GetParam()), [&](TlsServerConn& s) {
    char req[4];
    if (!s.ReadFull(req, sizeof req)) return;
    // The answer record and the first plain bytes share one segment.
    if (!s.WriteRecordThenPlain("answer", "plain-from-server")) return;
    char buf[64];
    size_t n = s.ReadRaw(buf, sizeof buf);
    {
      // Stored before "ok" is sent, so the client finds it set once it has read "ok".
      std::lock_guard<std::mutex> lk(mu);
      server_got.assign(buf, n);
    }
    s.WriteRaw("ok");
  });
  std::shared_ptr<TlsConn> tls;
  ASSERT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)), "");
  EXPECT_EQ(tls->Version(), GetParam() == TlsTestServer::Version::kTls12 ? "TLSv1.2" : "TLSv1.3");
  ASSERT_EQ(ErrText(tls->Write("ping", 4)), "");

  char buf[32];
  // Takes "ans" and leaves "wer" decrypted inside the SSL object.
  ASSERT_EQ(ErrText(ReadFull(*tls, buf, 3)), "");
  // Half of the record is still buffered: leaving now would lose it.
  std::shared_ptr<TcpConn> plain;
  EXPECT_NE(tls->ReleasePlain(&plain), nullptr);
  EXPECT_EQ(plain, nullptr);
  // The refused release must have changed nothing: "wer" still arrives through TLS, and after it
  // no TLS bytes are buffered.
  ASSERT_EQ(ErrText(ReadFull(*tls, buf + 3, 3)), "");
  EXPECT_EQ(std::string(buf, 6), "answer");

  ASSERT_EQ(ErrText(tls->ReleasePlain(&plain)), "");
  ASSERT_NE(plain, nullptr);
  const std::string want = "plain-from-server";
  // These bytes came in the same segment as the last record. They are still in the socket only
  // because OpenSSL read no further than that record.
  ASSERT_EQ(ErrText(ReadFull(*plain, buf, want.size())), "");
  EXPECT_EQ(std::string(buf, want.size()), want);
  ASSERT_EQ(ErrText(plain->Write("plain-from-client", 17)), "");
  ASSERT_EQ(ErrText(ReadFull(*plain, buf, 2)), "");
  EXPECT_EQ(std::string(buf, 2), "ok");
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(server_got, "plain-from-client");
  }

  // The TLS object is spent, and closing it leaves the plain stream alone.
  EXPECT_TRUE(ErrIs(tls->Read(buf, 1).err, ErrClosed()));
  EXPECT_EQ(tls->Close(), ErrClosed());
  // Destroying the object is tested as well as closing it: neither may shut the socket that
  // `plain` now uses.
  tls.reset();
  EXPECT_FALSE(plain->Closed());
  ASSERT_EQ(ErrText(plain->Write("x", 1)), "");
}

INSTANTIATE_TEST_SUITE_P(Versions, ReleasePlainTest,
                         ::testing::Values(TlsTestServer::Version::kTls12,
                                           TlsTestServer::Version::kTls13),
                         [](const ::testing::TestParamInfo<TlsTestServer::Version>& p) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the version is written without its dot.
                           return p.param == TlsTestServer::Version::kTls12 ? "Tls12" : "Tls13";
                         });

// One byte stream whose content depends only on the position.
char PatternAt(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

TEST(TlsTest, OneReaderAndOneWriterThreadAtOnce) {
  auto cfg = TrustTestCa();
  for (auto v : {TlsTestServer::Version::kTls12, TlsTestServer::Version::kTls13}) {
    TlsTestServer srv(Serving(Certs().server, v), TlsTestServer::Echo());
    std::shared_ptr<TlsConn> tls;
    ASSERT_EQ(ErrText(Open(srv, "localhost", cfg, &tls)), "");
    std::atomic<uint64_t> sent{0};
    // Belongs to the writer thread until join(); the test body reads it only after that, so it
    // needs no lock.
    Err write_err;
    std::thread writer([&] {
      auto stop = Clock::now() + 1s;
      std::string chunk;
      uint64_t pos = 0;
      size_t size = 1;
      while (Clock::now() < stop && !write_err) {
        // Runs through 8, 57, 400, 2801, 19608, 17257 and so on. The result lies between 1 and
        // 40000, so no chunk is empty and the largest need three records of at most 16384 bytes.
        size = size * 7 % 40000 + 1;  // sizes from 1 byte to a few records
        chunk.resize(size);
        for (size_t i = 0; i < size; ++i) chunk[i] = PatternAt(pos + i);
        write_err = tls->Write(chunk.data(), chunk.size());
        pos += size;
      }
      sent = pos;
      // Ends the stream towards the server, whose echo then ends too; without it the read loop
      // below would keep waiting.
      if (!write_err) write_err = tls->CloseWrite();
    });
    uint64_t got = 0;
    bool same = true;
    Err end;
    char buf[16384];
    // Has to run while the writer does. If nobody read the echo, the buffers in both directions
    // would fill up and the writer would block.
    for (;;) {
      ReadResult r = tls->Read(buf, sizeof buf);
      if (r.err) {
        end = r.err;
        break;
      }
      // Compares by position in the whole stream, so lost, repeated or swapped bytes show up.
      // After the first difference only the comparing stops; reading goes on so that the writer
      // can finish.
      for (size_t i = 0; i < r.n && same; ++i) same = buf[i] == PatternAt(got + i);
      got += r.n;
    }
    writer.join();
    EXPECT_EQ(ErrText(write_err), "");
    EXPECT_EQ(end, ErrEOF()) << ErrText(end);
    EXPECT_TRUE(same);
    EXPECT_EQ(got, sent.load());
    // Guards against a run that passes with hardly any traffic; the first ten chunks already add
    // up to 120197 bytes.
    EXPECT_GT(got, 100000u);
  }
}

// One echoed byte over a new connection through `sessions`: "resumed",
// "full", or the handshake's error.
std::string Handshake(const TlsTestServer& srv, const std::string& host,
                      std::shared_ptr<const TlsClientConfig> cfg,
                      std::shared_ptr<TlsSessionCache> sessions) {
  std::shared_ptr<TlsConn> tls;
  if (Err e = Open(srv, host, std::move(cfg), &tls, Clock::now() + 10s, std::move(sessions))) {
    return ErrText(e);
  }
  // Reading takes in the tickets a TLS 1.3 server sends after the handshake.
  char c = 0;
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_EQ(ErrText(tls->Write("x", 1)), "");
  EXPECT_EQ(ErrText(ReadFull(*tls, &c, 1)), "");
  tls->Close();
  return tls->Resumed() ? "resumed" : "full";
}

TEST(TlsTest, SessionsResumeOnlyForTheirHostNameAndAddress) {
  for (auto v : {TlsTestServer::Version::kTls12, TlsTestServer::Version::kTls13}) {
    SCOPED_TRACE(v == TlsTestServer::Version::kTls12 ? "TLS 1.2" : "TLS 1.3");
    TlsTestServer srv(Serving(Certs().server, v), TlsTestServer::Echo());
    // A second server listens at an address of its own, so the same host name leads to a different
    // cache key.
    TlsTestServer wrong(Serving(Certs().wrong_name, v), TlsTestServer::Echo());
    auto cfg = TrustTestCa();
    auto sessions = std::make_shared<TlsSessionCache>();
    EXPECT_EQ(Handshake(srv, "localhost", cfg, sessions), "full");
    EXPECT_EQ(Handshake(srv, "localhost", cfg, sessions), "resumed");
    // A third run shows that resuming leaves a usable session behind for the next handshake.
    EXPECT_EQ(Handshake(srv, "localhost", cfg, sessions), "resumed");
    // The same server under another name is verified again, and fails when
    // its certificate does not carry that name: a session of "localhost" is
    // never offered to "other.example".
    EXPECT_EQ(Handshake(srv, "127.0.0.1", cfg, sessions), "full");
    EXPECT_EQ(Handshake(srv, "other.example", cfg, sessions),
              "tls: certificate verify failed: hostname mismatch");
    // The key is the host name, a space and the dialed address. Nothing may be stored under it,
    // since this handshake never passed verification.
    EXPECT_EQ(sessions->Count("other.example " + srv.Addr()), 0u);
    // Another server under the same name, too; it fails verification and
    // keeps nothing.
    EXPECT_EQ(Handshake(wrong, "localhost", cfg, sessions),
              "tls: certificate verify failed: hostname mismatch");
    EXPECT_EQ(sessions->Count("localhost " + wrong.Addr()), 0u);
    // New trust settings come with a cache of their own: a full handshake.
    EXPECT_EQ(Handshake(srv, "localhost", TrustTestCa(), std::make_shared<TlsSessionCache>()),
              "full");
    // The same settings and server resumed above, but without a cache there is no session to
    // offer.
    EXPECT_EQ(Handshake(srv, "localhost", cfg, nullptr), "full");
    // The verified handshakes must have left at least one session for this key, however many the
    // server issued, and no more than the limit of 4.
    EXPECT_GE(sessions->Count("localhost " + srv.Addr()), 1u);
    EXPECT_LE(sessions->Count("localhost " + srv.Addr()), TlsSessionCache::kPerServer);
  }
}

}  // namespace
}  // namespace gw::net
