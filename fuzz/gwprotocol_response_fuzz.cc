// RecvResponseFull with each answer record.
//
// Input: a settings byte (bits 0-1: the answer record, ConnectResp,
// StatusResp, RadiusLoginResp or ErrorResp; bit 2: the stream fails with a
// deadline after its bytes instead of ending), a byte choosing the read
// sizes (see ChunkLimit), then the stream: a response frame and whatever
// follows it. Type-3 frames take the error path with any record.
//
// Checked: the reader is never asked for a byte behind the frame (header
// plus announced length), and never reaches the end of the stream when the
// frame is complete; the header's failures are the documented ones; the
// outcome does not depend on how the bytes are split into reads; a read
// error is reported as itself; the record is untouched on any failure; and
// a complete body that is one JSON value gives what decoding that value
// directly gives.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "pkg/gwprotocol/connect.h"
#include "pkg/gwprotocol/error.h"
#include "pkg/gwprotocol/protocol.h"
#include "pkg/gwprotocol/radius.h"
#include "pkg/gwprotocol/status.h"

using namespace gw;
using gwprotocol::ConnectResp;
using gwprotocol::ErrorResp;
using gwprotocol::RadiusLoginResp;
using gwprotocol::StatusResp;

namespace {

// Records filled with values no decode produces from an empty start, so
// that "left unchanged" can be told from "decoded to empty".
template <class R>
R Sentinel();

template <>
ConnectResp Sentinel() {
  ConnectResp r;
  r.StopTLS = true;
  r.AuthError = "sentinel";
  r.ConnectError = "";
  return r;
}
template <>
StatusResp Sentinel() {
  StatusResp r;
  r.RadiusSettings = gwprotocol::StatusRespRadiusSettings{"u", "p", "pre", "suf"};
  return r;
}
template <>
RadiusLoginResp Sentinel() {
  RadiusLoginResp r;
  r.Result = 77;
  r.GWToken = "token";
  r.ReplyMessage = "";
  r.State = std::vector<uint8_t>{1, 2, 3};
  r.RadiusServerId = "id";
  return r;
}
template <>
ErrorResp Sentinel() {
  ErrorResp r;
  r.Message = "sentinel";
  r.Code = 42;
  return r;
}

bool Same(const ConnectResp& a, const ConnectResp& b) {
  return a.StopTLS == b.StopTLS && a.AuthError == b.AuthError && a.ConnectError == b.ConnectError;
}
bool Same(const StatusResp& a, const StatusResp& b) { return a.RadiusSettings == b.RadiusSettings; }
bool Same(const RadiusLoginResp& a, const RadiusLoginResp& b) {
  return a.Result == b.Result && a.GWToken == b.GWToken && a.ErrorMsg == b.ErrorMsg &&
         a.ReplyMessage == b.ReplyMessage && a.State == b.State &&
         a.RadiusServerId == b.RadiusServerId;
}
bool Same(const ErrorResp& a, const ErrorResp& b) {
  return a.Message == b.Message && a.Code == b.Code;
}

void CheckRecord(const ConnectResp& r) {
  std::string msg;
  if (r.AuthError) msg += "AuthError: " + *r.AuthError + "\n";
  if (r.ConnectError) msg += "ConnectError: " + *r.ConnectError + "\n";
  FUZZ_CHECK(r.GetErrorMsg() == msg);
  FUZZ_CHECK(r.Failed() == (r.AuthError || r.ConnectError));
}
template <class R>
void CheckRecord(const R&) {}

template <class R>
void FuzzWith(std::span<const uint8_t> stream, uint8_t selector, const Err& end) {
  const R sentinel = Sentinel<R>();
  R rec = sentinel;
  fuzz::ScriptedReader r(stream, selector, end);
  const Err e = gwprotocol::RecvResponseFull(r, rec);

  // The same outcome when every read is served in full.
  R rec2 = sentinel;
  fuzz::ScriptedReader r2(stream, 0, end);
  const Err e2 = gwprotocol::RecvResponseFull(r2, rec2);
  FUZZ_CHECK(fuzz::SameErr(e, e2));
  FUZZ_CHECK(Same(rec, rec2));

  if (e) FUZZ_CHECK(Same(rec, sentinel));
  const bool eof = end == net::ErrEOF();
  const uint64_t n = stream.size();
  if (n < gwprotocol::kHeaderSize) {
    FUZZ_CHECK(e == (!eof ? end : n == 0 ? net::ErrEOF() : net::ErrUnexpectedEOF()));
    FUZZ_CHECK(r.AskedEnd() == gwprotocol::kHeaderSize);
    return;
  }
  const auto type = static_cast<uint16_t>(stream[0] << 8 | stream[1]);
  const uint64_t len = uint64_t{stream[2]} << 24 | uint64_t{stream[3]} << 16 |
                       uint64_t{stream[4]} << 8 | uint64_t{stream[5]};
  const uint64_t frameEnd = gwprotocol::kHeaderSize + len;

  FUZZ_CHECK(r.AskedEnd() <= frameEnd);
  if (type >= gwprotocol::kResponseFirstInvalid) {
    FUZZ_CHECK(e == gwprotocol::ErrBadResponse());
    FUZZ_CHECK(r.AskedEnd() == gwprotocol::kHeaderSize);
    return;
  }
  if (len == 0) {
    FUZZ_CHECK(e == net::ErrEOF());
    FUZZ_CHECK(r.AskedEnd() == gwprotocol::kHeaderSize);
    return;
  }
  const bool complete = n >= frameEnd;
  if (complete) FUZZ_CHECK(!r.EndReported());
  if (r.EndReported() && !eof) FUZZ_CHECK(e == end);

  const auto* er = ErrAs<ErrorResp>(e);
  if (er) {
    FUZZ_CHECK(type == gwprotocol::kResponseError);
    FUZZ_CHECK(er->Text() == er->Message);
  }
  if (!e) CheckRecord(rec);

  // A complete body that is one JSON value, blanks around it allowed.
  if (!complete) return;
  const auto body = stream.subspan(gwprotocol::kHeaderSize, static_cast<size_t>(len));
  const nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return;
  if (type == gwprotocol::kResponseError) {
    ErrorResp want;
    if (Err de = want.DecodeJSON(j)) {
      FUZZ_CHECK(fuzz::SameErr(e, de));
    } else {
      FUZZ_CHECK(er && Same(*er, want));
    }
    return;
  }
  R want = sentinel;
  const Err de = want.DecodeJSON(j);
  FUZZ_CHECK(fuzz::SameErr(e, de));
  FUZZ_CHECK(Same(rec, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Err& end = (data[0] & 4) ? net::ErrTimeout() : net::ErrEOF();
  const std::span<const uint8_t> stream(data + 2, size - 2);
  switch (data[0] & 3) {
    case 0:
      FuzzWith<ConnectResp>(stream, data[1], end);
      break;
    case 1:
      FuzzWith<StatusResp>(stream, data[1], end);
      break;
    case 2:
      FuzzWith<RadiusLoginResp>(stream, data[1], end);
      break;
    default:
      FuzzWith<ErrorResp>(stream, data[1], end);
      break;
  }
  return 0;
}
