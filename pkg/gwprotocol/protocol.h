// The framed request/response protocol spoken with a gateway.
//
// Every exchange is one request frame from the client and one response frame
// from the gateway. A frame is a 6-byte header (type: 16 bits, length: 32 bits,
// both big-endian) followed by `length` bytes holding one JSON value.
//
// Nothing here keeps state or opens connections: the operations read and
// write one frame on whatever stream they are given. They are reentrant; one
// stream must not carry two exchanges at the same time. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace gw::gwprotocol {

using RequestType = uint16_t;
using ResponseType = uint16_t;
// Destination address type of a tunnel; the client only ever sends 0.
using AddrType = uint8_t;

inline constexpr RequestType kRequestConnect = 0;
inline constexpr RequestType kRequestStatus = 2;
inline constexpr RequestType kRequestRadiusLogin = 3;
inline constexpr RequestType kRequestRadiusChallenge = 4;

// Response types 0, 1 and 2 all carry the answer of the request that was
// sent; the client does not tell them apart.
inline constexpr ResponseType kResponseError = 3;
// Types from here on are refused before their body is read.
inline constexpr ResponseType kResponseFirstInvalid = 4;

inline constexpr size_t kHeaderSize = 6;

// "bad response": the gateway sent a response type the client does not know.
const Err& ErrBadResponse();

// A request header.
struct Request {
  RequestType Type = 0;
  uint32_t Length = 0;

  // Writes the 6 header bytes in one Write and returns that write's error.
  Err Encode(net::Writer& w) const;
};

// A response header.
struct Response {
  ResponseType Type = 0;
  uint32_t Length = 0;

  // Reads exactly 6 bytes and fills the header. A stream that ends before the
  // first byte fails with net::ErrEOF(), one that ends inside the header with
  // net::ErrUnexpectedEOF(). A type of 4 or more fills the header and then
  // fails with ErrBadResponse().
  Err Decode(net::Reader& r);
};

// A request record: its request code and its JSON body.
class IRequest {
 public:
  virtual ~IRequest() = default;
  virtual RequestType Type() const = 0;

  // The compact JSON text of the record, keys in wire order. On failure `out`
  // is left unchanged and the error carries the JSON library's text.
  Err EncodeJSON(std::string* out) const;

 protected:
  // Records are copied and moved as their own type only, never sliced.
  IRequest() = default;
  IRequest(const IRequest&) = default;
  IRequest(IRequest&&) = default;
  IRequest& operator=(const IRequest&) = default;
  IRequest& operator=(IRequest&&) = default;

  // Fills `j` (an empty object) with the record's keys; may throw the JSON
  // library's exceptions, which EncodeJSON turns into errors.
  virtual void encodeJSON(nlohmann::ordered_json& j) const = 0;
};

// An answer record that RecvResponseFull can fill.
class IResponse {
 public:
  virtual ~IResponse() = default;

  // Replaces every field of the record with the value decoded from `j`:
  // unknown keys are ignored, a key is matched exactly first and then without
  // regard to ASCII case, and an absent key or a JSON null leaves its field
  // empty (or absent, for optional fields). A JSON null as a whole gives an
  // empty record. A value of the wrong JSON type fails with the JSON library's
  // error text and leaves the record unchanged.
  Err DecodeJSON(const nlohmann::json& j);

 protected:
  IResponse() = default;
  IResponse(const IResponse&) = default;
  IResponse(IResponse&&) = default;
  IResponse& operator=(const IResponse&) = default;
  IResponse& operator=(IResponse&&) = default;

  // Decodes into a fresh record and assigns it to *this; may throw the JSON
  // library's exceptions or jsonfield::FieldError.
  virtual void decodeJSON(const nlohmann::json& j) = 0;
};

// Yields at most `limit` bytes of the wrapped reader and then end of stream.
// It never asks the wrapped reader for more than what is left of the limit,
// so the bytes behind a frame stay on the stream. A limit of 0 gives end of
// stream at once. Errors of the wrapped reader are passed through unchanged.
class BodyReader final : public net::Reader {
 public:
  BodyReader(net::Reader& r, uint64_t limit) : r_(r), remaining_(limit) {}
  net::ReadResult Read(void* buf, size_t len) override;
  uint64_t Remaining() const { return remaining_; }

 private:
  net::Reader& r_;
  uint64_t remaining_;
};

// Reads one JSON value from `r`, pulling a few KiB at a time and nothing
// after the end of the value. Returns:
//  - net::ErrEOF() when the stream ends before the value begins (an empty or
//    all-blank input);
//  - the reader's own error when a read fails other than by end of stream
//    (a deadline, a closed connection), even if the JSON text was also
//    incomplete;
//  - the JSON library's error text for invalid or incomplete JSON.
Err ReadJSONValue(net::Reader& r, nlohmann::json* out);

// Writes one request frame: the header in one write, the JSON body in a
// second. When serialising fails nothing is written.
Err SendRequestFull(net::Writer& w, const IRequest& req);

// Reads one response frame into `resp`. The body is read through a
// BodyReader, so a response never consumes more of the stream than its frame
// (tunnel bytes that follow a connect answer stay on `r`). Types 0-2 decode
// into `resp`; type 3 decodes into an ErrorResp, which is returned as the
// error (its text is the gateway's message, possibly empty); types 4 and up
// fail with ErrBadResponse() without reading the body. A body of length 0
// fails with net::ErrEOF().
Err RecvResponseFull(net::Reader& r, IResponse& resp);

// Standard base64 with padding.
std::string Base64Encode(const std::vector<uint8_t>& data);
// Strict decoding: the length must be a multiple of 4, only the alphabet is
// allowed and "=" only as the last one or two characters. On failure `out` is
// left unchanged and the error names the offending input offset.
Err Base64Decode(std::string_view text, std::vector<uint8_t>* out);

// Field readers for the answer records' decoders. Each takes a JSON object
// and a key; a wrong JSON type throws the JSON library's type error.
namespace jsonfield {

// A decoding failure that is not the JSON library's own (bad base64 text).
class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value stored under `key`: the exact key if present, else the first key
// equal to it without regard to ASCII case. Null when absent or JSON null.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);
// True for an object, false for null; any other type throws a type error.
bool ObjectOrNull(const nlohmann::json& j);

std::string String(const nlohmann::json& obj, std::string_view key);
std::optional<std::string> OptString(const nlohmann::json& obj, std::string_view key);
bool Bool(const nlohmann::json& obj, std::string_view key);
// Integers, and numbers written with a fraction or exponent whose value is a
// whole number within range; anything else throws.
int64_t Int(const nlohmann::json& obj, std::string_view key);
// Base64 text decoded to bytes; text that is not valid base64 throws
// FieldError.
std::optional<std::vector<uint8_t>> OptBytes(const nlohmann::json& obj, std::string_view key);

}  // namespace jsonfield

}  // namespace gw::gwprotocol
