/*
 * Checks the exact bytes of the server's SOCKS5 replies by writing messages to a scripted
 * connection and comparing what it recorded, then checks what a failing write returns.
 */
#include "pkg/socks5/server_side.h"

#include <gtest/gtest.h>

#include "pkg/socks5/fake_conn_test.h"

namespace gw::socks5 {
namespace {

using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FakeConn;

// Sends `w` and returns the single write it must have made.
template <class Msg>
Bytes SentAlone(const Msg& m) {
  FakeConn conn;
  WriteResult wr = m.WriteTo(conn);
  EXPECT_EQ(wr.err, nullptr);
  // A reply sent in two pieces would still match byte for byte, so the number of writes is checked
  // separately.
  EXPECT_EQ(conn.writes.size(), 1u);
  Bytes all = conn.Written();
  EXPECT_EQ(wr.n, all.size());
  return all;
}

TEST(Replies, WireFormsInOneWrite) {
  EXPECT_EQ(SentAlone(NewNegotiationReply(kMethodNone)), B({5, 0}));
  EXPECT_EQ(SentAlone(NewNegotiationReply(kMethodUnsupportAll)), B({5, 0xFF}));
  EXPECT_EQ(SentAlone(NewUserPassNegotiationReply(kUserPassStatusFailure)), B({1, 1}));
  EXPECT_EQ(SentAlone(NewReply(kRepSuccess, kATYPIPv4, B({127, 0, 0, 1}), {0x1F, 0x90})),
            B({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}));
  // A name gets its length byte in front.
  EXPECT_EQ(SentAlone(NewReply(kRepSuccess, kATYPDomain, B({}, "example.com"), {0, 80})),
            B({5, 0, 0, 3, 11}, "example.com", {0, 80}));
  EXPECT_EQ(SentAlone(NewReply(kRepSuccess, kATYPIPv6, Bytes(16, 0xAB), {0, 1})),
            Cat(Cat(B({5, 0, 0, 4}), Bytes(16, 0xAB)), B({0, 1})));
}

TEST(Replies, FailureFormsFollowTheRequestsAddressType) {
  // A request by name gets the IPv4 form too, as a failure has no name to send: 4 header bytes, 4
  // zero address bytes and 2 zero port bytes make 10.
  const Bytes v4form = B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(SentAlone(NewFailReply(kRepCommandNotSupported, kATYPIPv4)), v4form);
  EXPECT_EQ(SentAlone(NewFailReply(kRepCommandNotSupported, kATYPDomain)), v4form);
  Bytes v6form = Cat(Cat(B({5, 4, 0, 4}), Bytes(16, 0)), B({0, 0}));
  EXPECT_EQ(v6form.size(), 22u);
  EXPECT_EQ(SentAlone(NewFailReply(kRepHostUnreachable, kATYPIPv6)), v6form);
}

TEST(Replies, WriteErrorGivesZeroBytes) {
  FakeConn conn;
  conn.writeErr = NewErr("broken pipe");
  WriteResult wr = NewReply(kRepSuccess, kATYPIPv4, B({1, 2, 3, 4}), {0, 1}).WriteTo(conn);
  EXPECT_EQ(wr.n, 0u);
  // The connection's own error has to come back, with a count of 0, so that a caller can tell why
  // the reply failed.
  EXPECT_EQ(wr.err, conn.writeErr);
  wr = NewNegotiationReply(kMethodNone).WriteTo(conn);
  EXPECT_EQ(wr.n, 0u);
  EXPECT_EQ(wr.err, conn.writeErr);
}

}  // namespace
}  // namespace gw::socks5
