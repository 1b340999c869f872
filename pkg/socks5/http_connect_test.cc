#include "pkg/socks5/http_connect.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/socks5/util.h"

namespace gw::socks5 {
namespace {

struct HeadCase {
  const char* head;
  int status;
  uint8_t atyp;
  const char* host;
  uint16_t port;
};

TEST(HttpConnectHead, RequestsAndRefusals) {
  const HeadCase cases[] = {
      {"CONNECT 10.1.2.3:443 HTTP/1.1\r\nHost: 10.1.2.3:443\r\n\r\n", 200, kATYPIPv4, "10.1.2.3",
       443},
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", 200, kATYPIPv6, "2001:db8::1", 8443},
      {"CONNECT example.org:80 HTTP/1.0\n\n", 200, kATYPDomain, "example.org", 80},
      {"CONNECT example.org:65535 HTTP/1.1\r\nX-A:\r\n\r\n", 200, kATYPDomain, "example.org",
       65535},
      {"GET / HTTP/1.1\r\n\r\n", 405, 0, "", 0},
      {"connect a:1 HTTP/1.1\r\n\r\n", 405, 0, "", 0},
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
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.head);
    HttpHeadResult r = ParseHttpConnectHead(c.head, "", "");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Why == nullptr, c.status == 200);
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
  EXPECT_EQ(ParseHttpConnectHead("GET / HTTP/1.1\r\n\r\n", "alice", "pa:ss").Status, 405);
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
