/*
 * Feeds hand-built messages to the client-side parsers and checks the error, the parsed fields
 * and, for the three that read from a stream, the exact number of bytes taken. Stream cases go
 * through CheckParse, which replays each input over a FakeConn and compares its running count with
 * the expected one. A further message per parser is then read once to look at its fields.
 * Datagrams arrive as one buffer, so their cases check only the result and the fields.
 */
#include "pkg/socks5/client_side.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/socks5/fake_conn_test.h"

namespace gw::socks5 {
namespace {

using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::FakeConn;

// One parser input: what it must return and how many bytes it may read.
struct ParseCase {
  const char* name;
  Bytes in;
  Err want;  // null: success; compared by identity
  // On success this is the message length without kTrailer; on failure it is the offset where the
  // parser has to stop.
  size_t consumed;
};

// Runs `parse` over the input whole and split into 1-byte reads: the result
// and the number of bytes read must not depend on how the bytes arrive.
void CheckParse(const ParseCase& c, const std::function<Err(net::Reader&)>& parse) {
  // SIZE_MAX lets a Read return all it is asked for. With 1, each Read returns a single byte, so a
  // parser that took a short read for a complete field would fail here.
  for (size_t chunk : {SIZE_MAX, size_t{1}}) {
    SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? " (1-byte reads)" : ""));
    // Each pass needs its own connection, since the read position only moves forward and is also
    // the count being checked.
    FakeConn conn(c.in, chunk);
    Err got = parse(conn);
    if (c.want) {
      EXPECT_TRUE(ErrIs(got, c.want)) << "got: " << ErrText(got);
    } else {
      EXPECT_EQ(got, nullptr) << ErrText(got);
    }
    // Checked after failures too: a right error with a wrong count means the parser read past the
    // field it refused, or gave up before it.
    EXPECT_EQ(conn.consumed, c.consumed);
  }
}

const Bytes kTrailer = B({0xEE, 0xEE});  // must never be read

TEST(NegotiationRequest, ParsesExactlyItsBytes) {
  // The end-of-stream error depends on where the input stops. Between two fields, as in the empty
  // stream, it is ErrEOF; inside one, as with 1 of 2 header bytes or 2 of 3 methods, it is
  // ErrUnexpectedEOF. Version and method count are judged once both header bytes are in, hence 2
  // for either refusal.
  const ParseCase cases[] = {
      {"one method", Cat(B({5, 1, 0}), kTrailer), nullptr, 3},
      {"two methods", Cat(B({5, 2, 0, 2}), kTrailer), nullptr, 4},
      {"zero methods", B({5, 0, 0}), ErrBadRequest(), 2},
      {"version 4", B({4, 1, 0}), ErrVersion(), 2},
      {"empty stream", B({}), net::ErrEOF(), 0},
      {"ends in header", B({5}), net::ErrUnexpectedEOF(), 1},
      {"ends in methods", B({5, 3, 0, 2}), net::ErrUnexpectedEOF(), 4},
  };
  for (const auto& c : cases) {
    CheckParse(c, [](net::Reader& r) {
      NegotiationRequest rq;
      return NewNegotiationRequestFrom(r, &rq);
    });
  }

  FakeConn conn(Cat(B({5, 2, 0, 2}), kTrailer));
  NegotiationRequest rq;
  ASSERT_EQ(NewNegotiationRequestFrom(conn, &rq), nullptr);
  EXPECT_EQ(rq.Ver, 5);
  EXPECT_EQ(rq.NMethods, 2);
  EXPECT_EQ(rq.Methods, B({0, 2}));
}

TEST(UserPassNegotiationRequest, ParsesExactlyItsBytes) {
  // The full message takes 1 + 1 + 3 + 1 + 2 = 8 bytes. A zero length is refused as soon as its
  // length byte is read: after 2 bytes for the name, after 2 + 3 + 1 = 6 for the password.
  const ParseCase cases[] = {
      {"user and password", Cat(B({1, 3}, "bob", {2}), Cat(B({}, "pw"), kTrailer)), nullptr, 8},
      {"empty user name", B({1, 0, 2}, "pw"), ErrBadRequest(), 2},
      {"empty password", Cat(B({1, 3}, "bob", {0}), kTrailer), ErrBadRequest(), 6},
      {"socks version instead", B({5, 3}, "bob"), ErrUserPassVersion(), 2},
      {"ends in user name", B({1, 3}, "bo"), net::ErrUnexpectedEOF(), 4},
      {"ends before password", B({1, 1}, "u", {4}), net::ErrEOF(), 4},
      {"ends in password", B({1, 1}, "u", {4, 1}), net::ErrUnexpectedEOF(), 5},
  };
  for (const auto& c : cases) {
    CheckParse(c, [](net::Reader& r) {
      UserPassNegotiationRequest rq;
      return NewUserPassNegotiationRequestFrom(r, &rq);
    });
  }

  // The password length is 2, so the password is p and 0xFF; the w after them must stay unread
  // like the trailer. 0xFF cannot occur in UTF-8, which shows that the bytes are kept unchecked.
  FakeConn conn(Cat(B({1, 3}, "bob", {2}), B({}, "p\xffw"), kTrailer));
  UserPassNegotiationRequest rq;
  ASSERT_EQ(NewUserPassNegotiationRequestFrom(conn, &rq), nullptr);
  EXPECT_EQ(rq.Ver, 1);
  EXPECT_EQ(rq.Uname, "bob");
  EXPECT_EQ(rq.Plen, 2);
  EXPECT_EQ(rq.Passwd, "p\xff");
}

TEST(Request, ParsesExactlyItsBytes) {
  // The four fixed bytes are read together before any is judged, so a wrong version or address
  // type stops at 4. The totals are 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6 and 4 + 1 +
  // 3 + 2 = 10 for the name a.b, whose length byte counts as well.
  const ParseCase cases[] = {
      // VER CMD RSV ATYP | address | port
      {"ipv4", Cat(B({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}), kTrailer), nullptr, 10},
      {"ipv6", Cat(Cat(B({5, 1, 0, 4}), Bytes(16, 0xAB)), Cat(B({1, 187}), kTrailer)), nullptr, 22},
      {"domain", Cat(B({5, 1, 0, 3, 3}, "a.b", {1, 187}), kTrailer), nullptr, 10},
      {"cmd 9 and rsv 7 are not examined", B({5, 9, 7, 1, 1, 2, 3, 4, 0, 80}), nullptr, 10},
      {"domain of length 0", B({5, 1, 0, 3, 0, 0, 80}), ErrBadRequest(), 5},
      {"atyp 2", B({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), ErrBadRequest(), 4},
      {"version 4", B({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), ErrVersion(), 4},
      {"ends in address", B({5, 1, 0, 4, 1, 2}), net::ErrUnexpectedEOF(), 6},
      {"ends in port", B({5, 1, 0, 1, 1, 2, 3, 4, 0}), net::ErrUnexpectedEOF(), 9},
      {"ends before port", B({5, 1, 0, 1, 1, 2, 3, 4}), net::ErrEOF(), 8},
  };
  for (const auto& c : cases) {
    CheckParse(c, [](net::Reader& r) {
      Request rq;
      return NewRequestFrom(r, &rq);
    });
  }

  FakeConn conn(B({5, 9, 7, 3, 11}, "example.com", {0x01, 0xBB}));
  Request rq;
  ASSERT_EQ(NewRequestFrom(conn, &rq), nullptr);
  EXPECT_EQ(rq.Cmd, 9);
  EXPECT_EQ(rq.Rsv, 7);
  EXPECT_EQ(rq.Atyp, kATYPDomain);
  EXPECT_EQ(rq.DstAddr, B({11}, "example.com"));  // the length byte stays first
  // The port stays in wire order, high byte first: 0x01BB is 443.
  EXPECT_EQ(rq.DstPort, (PortBytes{0x01, 0xBB}));
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
Request Parsed(const Bytes& in) {
  FakeConn conn(in);
  Request rq;
  EXPECT_EQ(NewRequestFrom(conn, &rq), nullptr);
  return rq;
}

TEST(Request, HostPortAndAddress) {
  struct Case {
    Bytes in;
    std::string host;
    uint16_t port;
    std::string address;
  };
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // An IPv4 address mapped into IPv6, ::ffff:10.0.0.1. It is expected back as plain dotted text,
  // so its Address has no brackets although the request carried 16 address bytes.
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // Ports are big-endian: 0x1F 0x90 is 31 * 256 + 144 = 8080. Brackets depend on a colon in the
  // host text and not on the address type, which is why the name a:b gets them too.
  const Case cases[] = {
      {B({5, 1, 0, 1, 192, 168, 1, 20, 0x1F, 0x90}), "192.168.1.20", 8080, "192.168.1.20:8080"},
      {Cat(Cat(B({5, 1, 0, 4}), v6), B({0x01, 0xBB})), "2001:db8::1", 443, "[2001:db8::1]:443"},
      {Cat(Cat(B({5, 1, 0, 4}), mapped), B({0, 22})), "10.0.0.1", 22, "10.0.0.1:22"},
      {B({5, 1, 0, 3, 11}, "example.com", {0xFF, 0xFF}), "example.com", 65535, "example.com:65535"},
      // A name is taken as it is, colon and all.
      {B({5, 1, 0, 3, 3}, "a:b", {0, 1}), "a:b", 1, "[a:b]:1"},
  };
  for (const auto& c : cases) {
    Request rq = Parsed(c.in);
    auto [host, port] = rq.HostPort();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(rq.Address(), c.address);
  }
}

TEST(Datagram, Parses) {
  struct Case {
    const char* name;
    Bytes in;
    Err want;
  };
  // Truncation gives ErrBadRequest here, not an end-of-stream error, since the whole datagram is
  // already in hand. A header with no data behind it is refused as well. The name cases cover a
  // missing length byte, a zero length, and a length of 9 with only 3 bytes left, which must not
  // lead to a read past the buffer.
  const Case cases[] = {
      // RSV RSV FRAG ATYP | address | port | data
      {"ipv4 with payload", B({0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'x'}), nullptr},
      {"ipv4 ends after port", B({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}), ErrBadRequest()},
      {"ipv4 short address", B({0, 0, 0, 1, 1, 2, 3}), ErrBadRequest()},
      {"ipv6 with payload", Cat(Cat(B({0, 0, 0, 4}), Bytes(16, 1)), B({0, 53, 'x'})), nullptr},
      {"ipv6 ends after port", Cat(Cat(B({0, 0, 0, 4}), Bytes(16, 1)), B({0, 53})),
       ErrBadRequest()},
      {"domain with payload", B({0, 0, 0, 3, 3}, "a.b", {0, 53, 'x'}), nullptr},
      {"domain of length 0", B({0, 0, 0, 3, 0, 0, 53, 'x'}), ErrBadRequest()},
      {"domain cut short", B({0, 0, 0, 3, 9}, "a.b"), ErrBadRequest()},
      {"domain without length", B({0, 0, 0, 3}), ErrBadRequest()},
      {"atyp 2", B({0, 0, 0, 2, 1, 2, 3, 4, 0, 53, 'x'}), ErrBadRequest()},
      {"three bytes", B({0, 0, 0}), ErrBadRequest()},
      {"empty", B({}), ErrBadRequest()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram d;
    Err got = NewDatagramFromBytes(c.in, &d);
    if (c.want) {
      EXPECT_TRUE(ErrIs(got, c.want)) << ErrText(got);
    } else {
      EXPECT_EQ(got, nullptr) << ErrText(got);
      // The accepted cases all end in port 53 and the single data byte x, so one pair of checks
      // serves them whatever the address length.
      EXPECT_EQ(d.Data, B({'x'}));
      EXPECT_EQ(d.DstPort, (PortBytes{0, 53}));
    }
  }
}

TEST(Datagram, FieldsOfFragmentAndDomain) {
  Datagram d;
  // Nonzero reserved bytes and a fragment number are accepted and handed to the caller unchanged.
  ASSERT_EQ(NewDatagramFromBytes(B({0xA, 0xB, 1, 3, 11}, "example.com", {0, 53, 'h', 'i'}), &d),
            nullptr);
  EXPECT_EQ(d.Rsv, (std::array<uint8_t, 2>{0xA, 0xB}));
  EXPECT_EQ(d.Frag, 1);  // fragments parse like whole datagrams
  EXPECT_EQ(d.Atyp, kATYPDomain);
  EXPECT_EQ(d.DstAddr, B({11}, "example.com"));
  EXPECT_EQ(d.Data, B({}, "hi"));
  EXPECT_EQ(d.Address(), "example.com:53");

  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Parses into the same Datagram on purpose of reuse: the 12 address bytes and the data hi from
  // before must be replaced, not appended to.
  ASSERT_EQ(NewDatagramFromBytes(Cat(Cat(B({0, 0, 0, 4}), v6), B({0, 53, 'x', 'y', 'z'})), &d),
            nullptr);
  EXPECT_EQ(d.Address(), "[2001:db8::1]:53");
  EXPECT_EQ(d.Data, B({}, "xyz"));
}

}  // namespace
}  // namespace gw::socks5
