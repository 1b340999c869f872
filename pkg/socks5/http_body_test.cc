#include "pkg/socks5/http_body.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/socks5/http_connect.h"

namespace gw::socks5 {
namespace {

// How much of `in` a body framed as the head says belongs to the body, fed
// in pieces of `step` bytes.
size_t BodyLength(std::string_view head, std::string_view in, size_t step) {
  HttpHeadResult r = ParseHttpConnectHead(head, "", "");
  EXPECT_EQ(r.Status, 200) << ErrText(r.Why);
  HttpBodyEnd body = r.Request.Body;
  size_t taken = 0;
  for (size_t at = 0; at < in.size(); at += step) {
    std::string_view piece = in.substr(at, step);
    size_t k = body.Take(piece.data(), piece.size());
    taken += k;
    if (k < piece.size()) {
      EXPECT_TRUE(body.Ended());
      break;
    }
  }
  return taken;
}

TEST(HttpBody, EndsWhereItsFramingSaysWhateverFollows) {
  const std::string next = "GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n";
  struct Case {
    const char* head;
    std::string body;  // the body as sent, which `next` follows
  };
  const Case cases[] = {
      {"GET http://a/ HTTP/1.1\r\n\r\n", ""},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "abcde"},
      {"POST http://a/ HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\n", "abc"},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"},
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
       "A;ext=1\r\n0123456789\r\n1\r\nx\r\n00\r\nX-T: 1\r\nX-U: 2\r\n\r\n"},
      // LF-only line ends, as in heads.
      {"POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "2\nab\n0\n\n"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.head) + c.body + " by " + std::to_string(step));
      EXPECT_EQ(BodyLength(c.head, c.body + next, step), c.body.size());
    }
  }
  // A malformed chunked body ends where it goes wrong, so that what follows
  // is never passed on as if it were the body.
  const char* chunked = "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::string_view bad : {"zz\r\n", "3\r\nabcX\r\n", "3\r\r\n", "1234567890123456\r\n"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_LE(BodyLength(chunked, std::string(bad) + next, 1), bad.size());
  }
}

TEST(HttpBody, FramingAnOriginCouldReadOtherwiseIsRefused) {
  for (const char* head : {
           "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
           "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
           "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
           "POST http://a/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
           "POST http://a/ HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n",
           "POST http://a/ HTTP/1.1\r\nContent-Length:\r\n\r\n",
       }) {
    SCOPED_TRACE(head);
    EXPECT_EQ(ParseHttpConnectHead(head, "", "").Status, kHttpBadRequest);
  }
}

}  // namespace
}  // namespace gw::socks5
