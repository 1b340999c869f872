#include "pkg/socks5/http_connect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/socks5/fake_conn_test.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::Bytes;
using testing::FakeConn;

constexpr const char* kBareCR = "http-connect: bare CR in request head";
constexpr const char* kControlByte = "http-connect: control byte in request head";
constexpr const char* kMalformed = "http-connect: malformed request line";

struct HeadCase {
  std::string_view head;
  int status;
  uint8_t atyp;
  const char* host;
  uint16_t port;
  const char* why = nullptr;  // the refusal's exact text, where it matters
};

TEST(HttpConnectHead, RequestsAndRefusals) {
  const HeadCase cases[] = {
      {"CONNECT 10.1.2.3:443 HTTP/1.1\r\nHost: 10.1.2.3:443\r\n\r\n", 200, kATYPIPv4, "10.1.2.3",
       443},
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", 200, kATYPIPv6, "2001:db8::1", 8443},
      {"CONNECT example.org:80 HTTP/1.0\n\n", 200, kATYPDomain, "example.org", 80},
      {"CONNECT example.org:65535 HTTP/1.1\r\nX-A:\r\n\r\n", 200, kATYPDomain, "example.org",
       65535},
      {"GET / HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"connect a:1 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"GET https://a/ HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"GET http://a HTTP/1.1\r\n\r\n", 200, kATYPDomain, "a", 80},
      {"PUT HTTP://[::1]:8080/x?y HTTP/1.0\r\n\r\n", 200, kATYPIPv6, "::1", 8080},
      {"GET http://u@a/ HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"GET http:///x HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a:1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a:1 HTTP/2\r\n\r\n", 400, 0, "", 0},
      {"CONNECT  a:1 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a:0 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a:65536 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a:+80 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT :80 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT [a.b]:80 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT u@a:80 HTTP/1.1\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a:80 HTTP/1.1\r\nBad Header: x\r\n\r\n", 400, 0, "", 0},
      {"CONNECT a:80 HTTP/1.1\r\nno colon\r\n\r\n", 400, 0, "", 0},
      // Line ends mixed within one head; tab and bytes from 0x80 up are not
      // control bytes.
      {"CONNECT a:1 HTTP/1.1\nHost: a\r\n\n", 200, kATYPDomain, "a", 1},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\n\r\n", 200, kATYPDomain, "a", 1},
      {"CONNECT a:1 HTTP/1.1\r\nX-A:\tb\t\r\nX-B: caf\xc3\xa9\r\n\r\n", 200, kATYPDomain, "a", 1},
      {"CONNECT a:1 HTTP/1.1\r\nX-A: b\0c\r\n\r\n"sv, 400, 0, "", 0, kControlByte},
      {"CONNECT a:1 HTTP/1.\0\r\n\r\n"sv, 400, 0, "", 0, kControlByte},
      {"CONNECT a\x1b:1 HTTP/1.1\r\n\r\n", 400, 0, "", 0, kControlByte},
      {"CONNECT a:1 HTTP/1.1\r\nX-A: \x1f\r\n\r\n", 400, 0, "", 0, kControlByte},
      {"CONNECT a:1 HTTP/1.1\r\nX-\x7f: b\r\n\r\n", 400, 0, "", 0, kControlByte},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400, 0, "", 0, kControlByte},  // before the method
      {"CONNECT a:1 HTTP/1.zzz\r\n\r\n", 400, 0, "", 0, kMalformed},
      {"CONNECT a:1 HTTP/1.2\r\n\r\n", 400, 0, "", 0, kMalformed},
      {"CONNECT a:1 HTTP/1.10\r\n\r\n", 400, 0, "", 0, kMalformed},
      {"CONNECT a:1 HTTP/1.\r\n\r\n", 400, 0, "", 0, kMalformed},
      {"CONNECT a:1 HTTP/1.1\r\r", 400, 0, "", 0, kBareCR},
      {"CONNECT a:1 HTTP/1.1\r\nX-A: b\rc\r\n\r\n", 400, 0, "", 0, kBareCR},
      {"CONNECT a:1 HTTP/1.1\r\n\r\r\n", 400, 0, "", 0, kBareCR},
      // Past the empty line the bytes are the tunnel's, not the head's.
      {"CONNECT a:1 HTTP/1.1\r\n\r\n\r\r\0"sv, 200, kATYPDomain, "a", 1},
      // Peer bytes stay as they came in these texts; the logger escapes them.
      {"CONNECT a\\b:0 HTTP/1.1\r\n\r\n", 400, 0, "", 0, "http-connect: bad target a\\b:0"},
      {"CONNECT caf\xc3\xa9 HTTP/1.1\r\n\r\n", 400, 0, "", 0,
       "http-connect: bad target caf\xc3\xa9"},
      {"GE\\T / HTTP/1.1\r\n\r\n", 400, 0, "", 0,
       "http-connect: request target not in absolute form"},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.head)));
    HttpHeadResult r = ParseHttpConnectHead(c.head, "", "");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Why == nullptr, c.status == 200);
    if (c.why != nullptr) {
      EXPECT_EQ(ErrText(r.Why), c.why);
    }
    if (c.status != 200) continue;
    EXPECT_EQ(r.Request.Atyp, c.atyp);
    EXPECT_EQ(r.Request.Host, c.host);
    EXPECT_EQ(r.Request.Port, c.port);
  }
  std::string longName(256, 'a');
  EXPECT_EQ(ParseHttpConnectHead("CONNECT " + longName + ":1 HTTP/1.1\r\n\r\n", "", "").Status,
            400);
}

TEST(HttpConnectHead, BasicCredentials) {
  // "alice:pa:ss" and variants, base64.
  struct {
    const char* header;
    int status;
  } cases[] = {
      {"Proxy-Authorization: Basic YWxpY2U6cGE6c3M=\r\n", 200},
      {"proxy-authorization:   basic   YWxpY2U6cGE6c3M=  \r\n", 200},
      {"Proxy-Authorization: Basic YWxpY2U6cGE6c3Q=\r\n", 407},  // alice:pa:st
      {"Proxy-Authorization: Basic YWxpY2VwYTpzcw==\r\n", 407},  // alicepa:ss
      {"Proxy-Authorization: Basic YWxpY2U=\r\n", 407},          // alice, no colon
      {"Proxy-Authorization: Basic YWxpY2U6cGE6c3M\r\n", 407},   // padding cut
      {"Proxy-Authorization: Basic ****\r\n", 407},
      {"Proxy-Authorization: Bearer YWxpY2U6cGE6c3M=\r\n", 407},
      {"Authorization: Basic YWxpY2U6cGE6c3M=\r\n", 407},
      {"", 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string head = std::string("CONNECT a:1 HTTP/1.1\r\n") + c.header + "\r\n";
    EXPECT_EQ(ParseHttpConnectHead(head, "alice", "pa:ss").Status, c.status);
  }
  // Method and form come before credentials.
  EXPECT_EQ(ParseHttpConnectHead("GET / HTTP/1.1\r\n\r\n", "alice", "pa:ss").Status, 400);
}

// Reads a head from `in`, its first byte passed as already read (as the
// server does to tell HTTP from SOCKS5), the rest handed out at most `chunk`
// bytes a read. `stream` gets the early bytes and then whatever the reader
// left in the connection.
struct ReadOutcome {
  HttpHeadResult result;
  std::string head;
  std::string stream;
};
ReadOutcome ReadFrom(std::string_view in, size_t chunk) {
  FakeConn c(Bytes(in.begin() + 1, in.end()), chunk);
  ReadOutcome out;
  out.result = ReadHttpHead(c, std::string(in.substr(0, 1)), &out.head, &out.stream);
  char buf[64];
  for (;;) {
    net::ReadResult rr = c.Read(buf, sizeof buf);
    if (rr.err) break;
    out.stream.append(buf, rr.n);
  }
  return out;
}

TEST(HttpConnectHead, EachHeadEndingAcrossReads) {
  // After the head: a bare CR, a NUL and a second empty line, which the head
  // must neither be judged by nor run on to.
  const std::string tail = "\r\rx\0\n\n\r\n\r\nend"s;
  for (const char* ending : {"\r\n\r\n", "\n\n", "\r\n\n", "\n\r\n"}) {
    const std::string head = "CONNECT a:1 HTTP/1.1\r\nHost: a:1" + std::string(ending);
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::PrintToString(std::string(ending)) + " in reads of " +
                   std::to_string(chunk));
      ReadOutcome got = ReadFrom(head + tail, chunk);
      EXPECT_EQ(got.result.Status, kHttpOK) << ErrText(got.result.Why);
      EXPECT_EQ(got.head, head);
      EXPECT_EQ(got.stream, tail);
      HttpHeadResult parsed = ParseHttpConnectHead(got.head, "", "");
      EXPECT_EQ(parsed.Status, kHttpOK) << ErrText(parsed.Why);
      EXPECT_EQ(parsed.Request.Host, "a");
      EXPECT_EQ(parsed.Request.Port, 1);
    }
  }
}

TEST(HttpConnectHead, BareCRRefusedWithoutWaiting) {
  // The scripted connection ends after these bytes: a reader still waiting
  // for an empty line would see the end (status 0, nobody to answer).
  struct {
    std::string_view in;
    int status;
    const char* why;
  } cases[] = {
      {"CONNECT a:1 HTTP/1.1\r\r", kHttpBadRequest, kBareCR},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\rb", kHttpBadRequest, kBareCR},
      {"CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\r\n", kHttpBadRequest, kBareCR},
      // A CR that came last may yet be followed by its LF.
      {"CONNECT a:1 HTTP/1.1\r", 0, "EOF"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::PrintToString(std::string(c.in)) + " in reads of " +
                   std::to_string(chunk));
      ReadOutcome got = ReadFrom(c.in, chunk);
      EXPECT_EQ(got.result.Status, c.status);
      EXPECT_EQ(ErrText(got.result.Why), c.why);
    }
  }
}

TEST(HttpConnectHead, ForwardedInOriginFormWithoutHopByHopHeaders) {
  HttpHeadResult r = ParseHttpConnectHead(
      "GET http://Example.org:8080/a/b?c=1#frag HTTP/1.1\r\nHost: example.org:8080\r\n"
      "Proxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\n"
      "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
      "Trailer: X\r\nUpgrade: h2c\r\nX-Kept: 2\n\r\n",
      "", "");
  ASSERT_EQ(r.Status, 200) << ErrText(r.Why);
  EXPECT_TRUE(r.Request.Forward);
  EXPECT_EQ(r.Request.Host, "Example.org");
  EXPECT_EQ(r.Request.Port, 8080);
  // Host comes from the target, whatever the client sent in it.
  EXPECT_EQ(r.Request.Head,
            "GET /a/b?c=1 HTTP/1.1\r\nHost: Example.org:8080\r\nX-Kept: 2\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(
      ParseHttpConnectHead("GET http://a/ HTTP/1.1\r\nHost: other:1\r\n\r\n", "", "").Request.Head,
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Credentials are checked as for CONNECT.
  EXPECT_EQ(ParseHttpConnectHead("GET http://a/ HTTP/1.1\r\n\r\n", "u", "p").Status, 407);
  EXPECT_FALSE(ParseHttpConnectHead("CONNECT a:1 HTTP/1.1\r\n\r\n", "", "").Request.Forward);
}

TEST(HttpConnectHead, Replies) {
  EXPECT_EQ(HttpReply(200), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(HttpReply(405),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(HttpReply(407),
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
            "realm=\"gateway-client\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HttpReply(502),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace gw::socks5
