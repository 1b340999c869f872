/*
 * Runs the frame protocol over in-memory streams and checks exact bytes, decoded records and
 * returned errors. ScriptReader plays the gateway: it serves a prepared frame in small reads and
 * then a chosen error, so split reads, early ends and leftover bytes need no socket.
 * RecordingWriter captures the sending side write by write. The Show overloads flatten a received
 * record into one line of text, which ExpectRecv compares for each read size from one byte up to
 * the whole frame.
 */
#include "pkg/gwprotocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/gwprotocol/connect.h"
#include "pkg/gwprotocol/error.h"
#include "pkg/gwprotocol/radius.h"
#include "pkg/gwprotocol/status.h"

namespace gw::gwprotocol {
namespace {

using namespace std::string_literals;

// Hands out `data` in reads of at most `chunk` bytes, then fails every read
// with `end`. Remembers the largest read it was asked for and how often a read
// hit the end.
class ScriptReader : public net::Reader {
 public:
  // With the default `chunk` a read is bounded only by the caller's length and the data left. A
  // `chunk` of 0 must not be used: reads would then return no bytes and no error.
  explicit ScriptReader(std::string data, size_t chunk = SIZE_MAX, Err end = net::ErrEOF())
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  // The end error comes in a read of its own with zero bytes, never together with the last data.
  net::ReadResult Read(void* buf, size_t len) override {
    max_asked = std::max(max_asked, len);
    if (pos_ == data_.size()) {
      ++end_reads;
      return {0, end_};
    }
    size_t n = std::min({len, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }
  // What no read has taken yet.
  std::string Rest() const { return data_.substr(pos_); }

  size_t max_asked = 0;
  int end_reads = 0;

 private:
  std::string data_;
  size_t chunk_;
  Err end_;
  size_t pos_ = 0;
};

// Records every Write call; the write with index `fail_at` fails.
class RecordingWriter : public net::Writer {
 public:
  // `attempts` counts failed calls too, while `writes` holds only the successful ones. The value
  // before the increment is the index of the current call.
  Err Write(const void* buf, size_t len) override {
    if (attempts++ == fail_at) return fail_err;
    writes.emplace_back(static_cast<const char*>(buf), len);
    return nullptr;
  }
  std::vector<std::string> writes;
  int attempts = 0;
  // Indexes start at 0, so -1 matches no write and nothing fails by default.
  int fail_at = -1;
  // Kept as a member so that a test can compare the error it gets back with this one.
  Err fail_err = NewErr("write failed");
};

// Big-endian like the real header: Header(0, 17) gives 00 00 00 00 00 11. The braces build the
// string from single chars, so zero bytes are kept.
std::string Header(uint16_t type, uint32_t len) {
  return {static_cast<char>(type >> 8), static_cast<char>(type),     static_cast<char>(len >> 24),
          static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len)};
}
// The announced length is the true body size here; tests that need a false length call Header
// themselves.
std::string Frame(uint16_t type, const std::string& body) {
  return Header(type, static_cast<uint32_t>(body.size())) + body;
}

// compare() cuts the range at the end of `s`, so a text shorter than the prefix gives false and
// does not throw.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Keeps absent and empty apart: "-" for no value, '' for an empty text.
std::string Show(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }
// An absent value shows as "-", an empty one as "[]", and the bytes 00 ff as "[00 ff]".
std::string Show(const std::optional<std::vector<uint8_t>>& b) {
  if (!b) return "-";
  std::string out = "[";
  for (uint8_t c : *b) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", c);
    // Only the opening bracket is there before the first byte, so a size above 1 means a space is
    // needed.
    out += (out.size() > 1 ? " " : "") + std::string(hex);
  }
  return out + "]";
}
std::string Show(const ConnectResp& r) {
  return "stop_tls=" + std::to_string(r.StopTLS) + " auth=" + Show(r.AuthError) +
         " connect=" + Show(r.ConnectError);
}
// "none" means no settings object at all; an object whose four texts are empty shows as "|||".
std::string Show(const StatusResp& r) {
  if (!r.RadiusSettings) return "none";
  const auto& s = *r.RadiusSettings;
  return s.LabelUser + "|" + s.LabelPass + "|" + s.RealmPrefix + "|" + s.RealmSuffix;
}
// Also used for RadiusChallengeResp, with which ExpectRecv is instantiated below.
std::string Show(const RadiusLoginResp& r) {
  return "type=" + std::to_string(r.Result) + " token=" + Show(r.GWToken) +
         " err=" + Show(r.ErrorMsg) + " reply=" + Show(r.ReplyMessage) + " state=" + Show(r.State) +
         " server='" + r.RadiusServerId + "'";
}

// Receives `frame` split into reads of every size and checks the outcome:
// `want` is the record's Show() text, or "ERR:" and a prefix of the error.
template <class Resp>
void ExpectRecv(const std::string& frame, const std::string& want) {
  // Each size gets a fresh reader and record, so no state carries over. Size 1 splits the header
  // and every JSON token; the last size can deliver the frame in one piece.
  for (size_t chunk = 1; chunk <= frame.size(); ++chunk) {
    ScriptReader r(frame, chunk);
    Resp resp;
    Err e = RecvResponseFull(r, resp);
    std::string got = e ? "ERR:" + e->Text() : Show(resp);
    // Errors are matched by prefix because the JSON library's text may go on with details. A
    // record must match in full, and an unexpected error fails there too, since its text starts
    // with "ERR:".
    if (StartsWith(want, "ERR:")) {
      EXPECT_TRUE(StartsWith(got, want))
          << "got " << got << "\nwant " << want << "\nchunk " << chunk;
    } else {
      EXPECT_EQ(got, want) << "chunk " << chunk;
    }
  }
}

// ---- sending -------------------------------------------------------------------

TEST(SendRequestFull, StatusRequestIsHeaderWriteThenBodyWrite) {
  RecordingWriter w;
  ASSERT_EQ(SendRequestFull(w, StatusReq{}), nullptr);
  ASSERT_EQ(w.writes.size(), 2u);
  // The s suffix is needed: without it the literal would be taken as a C string and end at its
  // first zero byte.
  EXPECT_EQ(w.writes[0],
            "\x00\x02"             // type 2
            "\x00\x00\x00\x02"s);  // length 2
  EXPECT_EQ(w.writes[1], "{}");
}

TEST(SendRequestFull, BodiesAndHeaders) {
  ConnectReq plain;
  plain.DstAdr = "example.com";
  plain.DstPort = 443;

  ConnectReq withToken;
  withToken.DstAdr = "2001:db8::1";
  withToken.DstPort = 65535;
  withToken.GWToken = "tok";

  // A token that is set but empty is still sent as "token":"", whereas `plain`, with none set,
  // leaves the key out.
  ConnectReq emptyToken;
  emptyToken.DstAdr = "10.0.0.1";
  emptyToken.DstPort = 0;
  emptyToken.GWToken = "";

  ConnectReq escaped;
  escaped.DstAddrType = 255;
  escaped.DstAdr = "a\"b\\c\n\x01\xc3\xa9/";
  escaped.DstPort = 80;

  RadiusLoginReq login;
  login.Login = "user";
  login.Pass = "p\"w";

  RadiusChallengeReq noState;
  noState.RadiusServerId = "srv-1";
  noState.Login = "user";
  noState.Challenge = "123456";

  // Unlike the connect token, a state that is not set is written as null, so empty bytes, written
  // as "", stay distinct from it.
  RadiusChallengeReq emptyState = noState;
  emptyState.State = std::vector<uint8_t>{};

  RadiusChallengeReq state = noState;
  // Five bytes make one full group and a group of two, hence eight characters with one "=". The
  // values ff fe bring out the "/" of the standard alphabet.
  state.State = std::vector<uint8_t>{0x00, 0x01, 0x02, 0xff, 0xfe};

  struct Case {
    // A reference, because IRequest is abstract; the records above must outlive the table.
    const IRequest& req;
    uint16_t type;
    std::string body;
  } cases[] = {
      {plain, 0, R"({"dst_addr_type":0,"dst_addr":"example.com","dst_port":443})"},
      {withToken, 0,
       R"({"dst_addr_type":0,"dst_addr":"2001:db8::1","dst_port":65535,"token":"tok"})"},
      {emptyToken, 0, R"({"dst_addr_type":0,"dst_addr":"10.0.0.1","dst_port":0,"token":""})"},
      {escaped, 0,
       "{\"dst_addr_type\":255,\"dst_addr\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9/\",\"dst_port\":80}"},
      {login, 3, R"({"login":"user","pass":"p\"w"})"},
      {noState, 4,
       R"({"radius_server_id":"srv-1","login":"user","challenge":"123456","state":null})"},
      {emptyState, 4,
       R"({"radius_server_id":"srv-1","login":"user","challenge":"123456","state":""})"},
      {state, 4,
       R"({"radius_server_id":"srv-1","login":"user","challenge":"123456","state":"AAEC//4="})"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    ASSERT_EQ(SendRequestFull(w, c.req), nullptr) << c.body;
    ASSERT_EQ(w.writes.size(), 2u) << c.body;
    // The length counts bytes, not characters: c3 a9 in the escaped case adds two.
    EXPECT_EQ(w.writes[0], Header(c.type, static_cast<uint32_t>(c.body.size())));
    EXPECT_EQ(w.writes[1], c.body);
  }
}

TEST(SendRequestFull, Failures) {
  RadiusLoginReq req;
  req.Login = "u";

  // The header write fails: its error, and the body is not attempted.
  RecordingWriter w0;
  w0.fail_at = 0;
  EXPECT_EQ(SendRequestFull(w0, req), w0.fail_err);
  EXPECT_EQ(w0.attempts, 1);

  RecordingWriter w1;
  // Index 1 is the body write, so the header has already gone out when this fails.
  w1.fail_at = 1;
  EXPECT_EQ(SendRequestFull(w1, req), w1.fail_err);
  EXPECT_EQ(w1.attempts, 2);

  // Text that cannot be serialised: the JSON library's error, nothing written.
  ConnectReq bad;
  // The byte ff occurs in no valid UTF-8 text, so the strict dump throws.
  bad.DstAdr = "\xff";
  RecordingWriter w2;
  Err e = SendRequestFull(w2, bad);
  EXPECT_TRUE(StartsWith(ErrText(e), "[json.exception.type_error.316]")) << ErrText(e);
  // Serialising comes before the header write, so a request that cannot be encoded leaves the
  // stream untouched.
  EXPECT_EQ(w2.attempts, 0);
}

// ---- headers and framing ---------------------------------------------------------

TEST(ResponseDecode, HeaderBytesAndShortStreams) {
  for (size_t chunk = 1; chunk <= 6; ++chunk) {
    // Four different length bytes would expose a wrong byte order, and "rest" shows that no more
    // than the six header bytes are taken.
    ScriptReader ok("\x00\x02\x01\x02\x03\x04rest"s, chunk);
    Response h;
    ASSERT_EQ(h.Decode(ok), nullptr);
    EXPECT_EQ(h.Type, 2);
    EXPECT_EQ(h.Length, 0x01020304u);
    EXPECT_EQ(ok.Rest(), "rest");
  }
  ScriptReader empty("");
  EXPECT_EQ(Response{}.Decode(empty), net::ErrEOF());
  // Three of six bytes arrive, so this is a cut header and not the plain end of stream that the
  // empty input gives.
  ScriptReader partial("\x00\x00\x00"s, 1);
  EXPECT_EQ(Response{}.Decode(partial), net::ErrUnexpectedEOF());
  // A failure other than end of stream must keep its identity even after part of the header was
  // read.
  ScriptReader timeout("\x00\x00"s, 6, net::ErrTimeout());
  EXPECT_EQ(Response{}.Decode(timeout), net::ErrTimeout());
}

TEST(RecvResponseFull, BadTypeLeavesBodyUnread) {
  // 4 is the lowest refused type. 0x8000 has a zero low byte, so it would pass for type 0 if the
  // high byte were dropped.
  for (uint16_t type : {4, 5, 0x8000, 65535}) {
    ScriptReader r(Frame(type, R"({"stop_tls":true})"));
    ConnectResp resp;
    Err e = RecvResponseFull(r, resp);
    EXPECT_EQ(e, ErrBadResponse()) << type;
    EXPECT_EQ(ErrText(e), "bad response");
    EXPECT_EQ(r.Rest(), R"({"stop_tls":true})");
  }
}

TEST(RecvResponseFull, OrdinaryTypesAreAllAccepted) {
  for (uint16_t type : {0, 1, 2}) {
    ExpectRecv<StatusResp>(Frame(type, R"({"radius_settings":{"label_user":"U"}})"), "U|||");
  }
}

TEST(RecvResponseFull, EmptyAndBlankBodiesAreEndOfStream) {
  // The second body holds all four characters that JSON treats as blank. The end comes from the
  // announced length, since "next" is still waiting on the stream.
  for (const std::string body : {"", " \r\n\t "}) {
    ScriptReader r(Frame(0, body) + "next", 1);
    ConnectResp resp;
    EXPECT_EQ(RecvResponseFull(r, resp), net::ErrEOF()) << "'" << body << "'";
    EXPECT_EQ(r.Rest(), "next");
  }
}

TEST(RecvResponseFull, BytesAfterTheFrameStayOnTheStream) {
  const std::string body = R"({"stop_tls":true})";
  const std::string frame = Frame(0, body) + "TUNNEL-DATA";
  for (size_t chunk = 1; chunk <= frame.size(); ++chunk) {
    // Once `chunk` exceeds the body size, only the limit kept by BodyReader stops a read from
    // running into the tunnel data.
    ScriptReader r(frame, chunk);
    ConnectResp resp;
    ASSERT_EQ(RecvResponseFull(r, resp), nullptr) << chunk;
    EXPECT_TRUE(resp.StopTLS);
    EXPECT_EQ(r.Rest(), "TUNNEL-DATA") << chunk;
  }
  // A length that ends inside the value: the JSON error, and still nothing
  // beyond the announced length is taken.
  for (size_t chunk = 1; chunk <= frame.size(); ++chunk) {
    // The five announced bytes are {"sto, so the parser runs out inside the key although the
    // stream holds more.
    ScriptReader r(Header(0, 5) + body + "TAIL", chunk);
    ConnectResp resp;
    Err e = RecvResponseFull(r, resp);
    EXPECT_TRUE(StartsWith(ErrText(e), "[json.exception.parse_error")) << ErrText(e);
    EXPECT_EQ(r.Rest(), body.substr(5) + "TAIL") << chunk;
  }
}

TEST(RecvResponseFull, HugeAnnouncedLength) {
  // A short body under a 4 GiB length: bounded reads, the JSON error.
  ScriptReader cut(Header(0, 0xffffffff) + R"({"stop_tls":tr)");
  ConnectResp resp;
  Err e = RecvResponseFull(cut, resp);
  EXPECT_TRUE(StartsWith(ErrText(e), "[json.exception.parse_error")) << ErrText(e);
  // Guards against a read sized by the announced length; the bound leaves room above the 4096
  // bytes that ReadJSONValue asks for.
  EXPECT_LE(cut.max_asked, 16384u);

  // A complete value under a 4 GiB length: decoding stops at its end and
  // does not wait for the rest of the announced body.
  Err readAgain = NewErr("read past the value");
  const std::string frame = Header(0, 0xffffffff) + R"({"stop_tls":true})";
  for (size_t chunk = 1; chunk <= frame.size(); ++chunk) {
    // Any read after the closing brace would bring back `readAgain` and fail the receive, so
    // success proves that the parser stopped there.
    ScriptReader r(frame, chunk, readAgain);
    ConnectResp ok;
    EXPECT_EQ(RecvResponseFull(r, ok), nullptr) << chunk;
    EXPECT_TRUE(ok.StopTLS);
  }
}

TEST(RecvResponseFull, TransportErrorsInsideTheBodyComeBackAsThemselves) {
  // The empty part fails while blanks are skipped, before parsing starts. "123" fails too: a bare
  // number has no closing mark, so the parser must read on to find its end.
  for (const std::string part : {"", "{", R"({"stop_tls":)", "123"}) {
    // substr keeps just the six header bytes, which announce 17 bytes; `part` is shorter, so the
    // reader's timeout is hit inside the body.
    ScriptReader r(Frame(0, R"({"stop_tls":true})").substr(0, 6) + part, 3, net::ErrTimeout());
    ConnectResp resp;
    EXPECT_EQ(RecvResponseFull(r, resp), net::ErrTimeout()) << part;
    EXPECT_EQ(r.end_reads, 1) << "a failed stream is not read again";
  }
  // End of stream inside the body is a JSON error.
  ScriptReader closed(Header(0, 17) + R"({"stop_tls":)");
  ConnectResp resp;
  Err e = RecvResponseFull(closed, resp);
  EXPECT_TRUE(StartsWith(ErrText(e), "[json.exception.parse_error.101]")) << ErrText(e);
  // Only 12 of the 17 bytes arrive, so the end comes from the stream and not from the length
  // limit. It too must be read just once.
  EXPECT_EQ(closed.end_reads, 1);
}

// ---- answer records ---------------------------------------------------------

TEST(RecvResponseFull, ConnectResp) {
  // `want` follows the rules of ExpectRecv. A body of null and an empty object both give the empty
  // record.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"null", "stop_tls=0 auth=- connect=-"},
      {"{}", "stop_tls=0 auth=- connect=-"},
      {R"({"stop_tls":true})", "stop_tls=1 auth=- connect=-"},
      {R"({"stop_tls":null,"auth_error":null,"connect_error":"unreachable"})",
       "stop_tls=0 auth=- connect='unreachable'"},
      // Unknown keys of any shape are skipped; keys match without case.
      {R"({"x":[1,{"y":[]}],"STOP_TLS":true,"Auth_Error":""})", "stop_tls=1 auth='' connect=-"},
      // The exact key wins over a case-insensitive one, wherever it stands.
      {R"({"Stop_TLS":false,"stop_tls":true})", "stop_tls=1 auth=- connect=-"},
      {R"({"stop_tls":true,"STOP_TLS":false})", "stop_tls=1 auth=- connect=-"},
      // Decoding stops at the end of the first value.
      {" \n{\"stop_tls\":true} {garbage", "stop_tls=1 auth=- connect=-"},
      {R"({"stop_tls":"yes"})",
       "ERR:[json.exception.type_error.302] type must be boolean, but is string"},
      {R"({"auth_error":5})", "ERR:[json.exception.type_error.302] type must be string"},
      {"[true]", "ERR:[json.exception.type_error.302] type must be object, but is array"},
      {"true", "ERR:[json.exception.type_error.302] type must be object, but is boolean"},
      {R"({"stop_tls":tru})", "ERR:[json.exception.parse_error.101]"},
      {R"({"stop_tls":true)", "ERR:[json.exception.parse_error.101]"},
      {R"({"stop_tls")", "ERR:[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRecv<ConnectResp>(Frame(0, c.body), c.want);
  }
}

TEST(RecvResponseFull, StatusResp) {
  // The raw literal's double backslash is a JSON escape for one backslash, and the expected text,
  // an ordinary literal, also holds one.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{}", "none"},
      {R"({"radius_settings":null})", "none"},
      {R"({"radius_settings":{}})", "|||"},
      {R"({"radius_settings":{"label_user":"User","label_password":"Pass",)"
       R"("realm_prefix":"pre\\","realm_suffix":"@realm"}})",
       "User|Pass|pre\\|@realm"},
      {R"({"Radius_Settings":{"LABEL_USER":"U","label_password":null}})", "U|||"},
      {R"({"radius_settings":"yes"})",
       "ERR:[json.exception.type_error.302] type must be object, but is string"},
      {R"({"radius_settings":{"realm_suffix":1}})",
       "ERR:[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRecv<StatusResp>(Frame(2, c.body), c.want);
  }
}

TEST(RecvResponseFull, RadiusLoginResp) {
  // A number such as 1.0e0 counts as an integer because its value is whole; 1.5 does not.
  // 9223372036854775808 is 2^63, one more than int64_t can hold. "AAE" is reported at byte 0,
  // where its incomplete group starts, and "AA=A" at byte 2, where "=" stands before the end.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"null", "type=0 token=- err=- reply=- state=- server=''"},
      {R"({"type":3,"token":"t","error_msg":"e","server_reply":"r","state":"AAEC//4=",)"
       R"("radius_server_id":"srv"})",
       "type=3 token='t' err='e' reply='r' state=[00 01 02 ff fe] server='srv'"},
      {R"({"type":2,"state":""})", "type=2 token=- err=- reply=- state=[] server=''"},
      {R"({"type":7,"state":null,"radius_server_id":null})",
       "type=7 token=- err=- reply=- state=- server=''"},
      {R"({"type":-1})", "type=-1 token=- err=- reply=- state=- server=''"},
      {R"({"type":1.0e0})", "type=1 token=- err=- reply=- state=- server=''"},
      {R"({"type":1.5})", "ERR:[json.exception.type_error.302]"},
      {R"({"type":1e300})", "ERR:[json.exception.out_of_range.406]"},
      {R"({"type":9223372036854775808})", "ERR:[json.exception.out_of_range.406]"},
      {R"({"type":"1"})", "ERR:[json.exception.type_error.302] type must be number, but is string"},
      {R"({"state":"AAE"})", "ERR:illegal base64 data at input byte 0"},
      {R"({"state":"AA=A"})", "ERR:illegal base64 data at input byte 2"},
      {R"({"state":3})", "ERR:[json.exception.type_error.302] type must be string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectRecv<RadiusChallengeResp>(Frame(1, c.body), c.want);
  }
}

TEST(RecvResponseFull, DecodeFailureLeavesTheRecordUnchanged) {
  ConnectResp resp;
  resp.AuthError = "kept";
  // The first key is valid and the second is not, so a decoder that filled fields one by one would
  // leave stop_tls set.
  ScriptReader r(Frame(0, R"({"stop_tls":true,"connect_error":1})"));
  EXPECT_NE(RecvResponseFull(r, resp), nullptr);
  EXPECT_EQ(Show(resp), "stop_tls=0 auth='kept' connect=-");
}

TEST(RecvResponseFull, ErrorResponseIsTheError) {
  // The third row has no code key, so Code must be 0, and its exact "Message" wins although the
  // lower-case key comes first.
  struct Case {
    std::string body, message;
    int64_t code;
  } cases[] = {
      {R"({"Message":"access denied","Code":5})", "access denied", 5},
      {R"({"message":"lower case","code":-2})", "lower case", -2},
      {R"({"message":"loses","Message":"exact"})", "exact", 0},
      {"{}", "", 0},
      {"null", "", 0},
  };
  for (const auto& c : cases) {
    const std::string frame = Frame(3, c.body);
    for (size_t chunk = 1; chunk <= frame.size(); ++chunk) {
      ScriptReader r(frame, chunk);
      ConnectResp resp;
      // Set to a value other than the default, so that a decode into the caller's record would
      // show.
      resp.StopTLS = true;
      Err e = RecvResponseFull(r, resp);
      ASSERT_NE(e, nullptr) << c.body;
      const ErrorResp* er = ErrAs<ErrorResp>(e);
      ASSERT_NE(er, nullptr) << c.body;
      EXPECT_EQ(e->Text(), c.message);
      EXPECT_EQ(er->Code, c.code);
      EXPECT_TRUE(resp.StopTLS) << "the caller's record is not touched";
    }
  }
  // An error body that does not decode: the decoding error, not an ErrorResp.
  ScriptReader r(Frame(3, R"({"Message":1})"));
  ConnectResp resp;
  Err e = RecvResponseFull(r, resp);
  // Callers can thus tell a message from the gateway from a body that was malformed.
  EXPECT_EQ(ErrAs<ErrorResp>(e), nullptr);
  EXPECT_TRUE(StartsWith(ErrText(e), "[json.exception.type_error.302]")) << ErrText(e);
}

TEST(ConnectResp, GetErrorMsg) {
  // The second row has an empty auth text: being present is enough to count as failed and to print
  // its line.
  struct Case {
    std::optional<std::string> auth, connect;
    bool failed;
    std::string msg;
  } cases[] = {
      {std::nullopt, std::nullopt, false, ""},
      {"", std::nullopt, true, "AuthError: \n"},
      {std::nullopt, "no route", true, "ConnectError: no route\n"},
      {"bad token", "refused", true, "AuthError: bad token\nConnectError: refused\n"},
  };
  for (const auto& c : cases) {
    ConnectResp r;
    r.AuthError = c.auth;
    r.ConnectError = c.connect;
    EXPECT_EQ(r.Failed(), c.failed) << c.msg;
    EXPECT_EQ(r.GetErrorMsg(), c.msg);
  }
}

// ---- base64 -------------------------------------------------------------------

TEST(Base64, RoundTripsAcrossGroupAndChunkSizes) {
  // Base64Encode works in chunks of 49152 bytes, so the sizes fall one below, on and one above
  // that edge, and 200000 needs five chunks. The small sizes cover each padding length.
  for (size_t n : {0, 1, 2, 3, 4, 5, 49151, 49152, 49153, 200000}) {
    std::vector<uint8_t> data(n);
    // i * 7 alone repeats every 256 bytes; adding i / 256 makes neighbouring blocks differ, so a
    // swapped or repeated piece is noticed.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    std::string text = Base64Encode(data);
    // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    // Starts non-empty to check that decoding replaces the old content, which matters most for n =
    // 0.
    std::vector<uint8_t> back{1};
    ASSERT_EQ(Base64Decode(text, &back), nullptr) << n;
    EXPECT_EQ(back, data) << n;
  }
  EXPECT_EQ(Base64Encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

TEST(Base64, RejectsWhatIsNotStrictStandardBase64) {
  // Covers wrong lengths, padding that is too long or stands too early, blanks, and the "-" and
  // "_" of the URL alphabet. "AAAA=" has a complete group, but its length of 5 is not a multiple
  // of 4.
  for (const char* bad : {"A", "AA", "AAA", "AA=", "AAAAA", "AAA==", "A===", "====", "AA=A", "=AAA",
                          "AB\nC", " ABC", "AB C", "ABC\n", "-_AA", "AAAA=", "AA==AA=="}) {
    // The 9 is a marker: a failed decode must leave it in place.
    std::vector<uint8_t> out{9};
    Err e = Base64Decode(bad, &out);
    EXPECT_TRUE(StartsWith(ErrText(e), "illegal base64 data at input byte ")) << bad;
    EXPECT_EQ(out, std::vector<uint8_t>{9}) << bad;
  }
}

}  // namespace
}  // namespace gw::gwprotocol
