#include "pkg/gwprotocol/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <utility>

#include "pkg/gwprotocol/error.h"

namespace gw::gwprotocol {
namespace {

using nlohmann::json;

// How much of a body is pulled from the stream at a time. A peer may announce
// up to 4 GiB; memory grows only with the bytes that really arrive.
constexpr size_t kReadChunk = 4096;

// A stream buffer over a Reader, so that the JSON library can pull bytes on
// demand. End of stream and read errors both end the input; a read error other
// than end of stream is kept so that the caller reports it instead of the
// parse error it caused. Nothing is read once the input has ended.
class PullBuf final : public std::streambuf {
 public:
  explicit PullBuf(net::Reader& r) : r_(r) {}
  const Err& ReadErr() const { return err_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    net::ReadResult res = r_.Read(buf_.data(), buf_.size());
    if (res.err || res.n == 0) {
      ended_ = true;
      if (res.err && !ErrIs(res.err, net::ErrEOF())) err_ = res.err;
      return traits_type::eof();
    }
    size_t n = std::min(res.n, buf_.size());
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  net::Reader& r_;
  std::array<char, kReadChunk> buf_{};
  bool ended_ = false;
  Err err_;
};

// Builds a JSON value from the parser's events. Used instead of json::parse
// because that insists on the input ending right after the value, and a frame
// may carry bytes after it.
class DomBuilder final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    open_.push_back(place(json::object()));
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& Error() const { return error_; }
  json Take() { return std::move(root_); }

 private:
  // Stores `v` where the parser is and returns its address. Containers on
  // open_ are only ever appended to while a child of theirs is open, and an
  // object's slots do not move, so the addresses stay valid.
  json* place(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
  std::string error_;
};

bool IsJSONBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Err IllegalBase64(size_t at) { return Errorf("illegal base64 data at input byte %zu", at); }

}  // namespace

const Err& ErrBadResponse() {
  static const Err* e = new Err(NewErr("bad response"));
  return *e;
}

Err Request::Encode(net::Writer& w) const {
  const uint8_t b[kHeaderSize] = {
      static_cast<uint8_t>(Type >> 8),    static_cast<uint8_t>(Type),
      static_cast<uint8_t>(Length >> 24), static_cast<uint8_t>(Length >> 16),
      static_cast<uint8_t>(Length >> 8),  static_cast<uint8_t>(Length),
  };
  return w.Write(b, sizeof b);
}

Err Response::Decode(net::Reader& r) {
  uint8_t b[kHeaderSize];
  if (Err e = net::ReadFull(r, b, sizeof b)) return e;
  Type = static_cast<ResponseType>(b[0] << 8 | b[1]);
  Length = static_cast<uint32_t>(b[2]) << 24 | static_cast<uint32_t>(b[3]) << 16 |
           static_cast<uint32_t>(b[4]) << 8 | static_cast<uint32_t>(b[5]);
  if (Type >= kResponseFirstInvalid) return ErrBadResponse();
  return nullptr;
}

Err IRequest::EncodeJSON(std::string* out) const {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    encodeJSON(j);
    // Strict: text that is not UTF-8 fails here rather than reaching the
    // gateway altered.
    *out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    return nullptr;
  } catch (const nlohmann::ordered_json::exception& e) {
    return NewErr(e.what());
  }
}

Err IResponse::DecodeJSON(const nlohmann::json& j) {
  try {
    decodeJSON(j);
    return nullptr;
  } catch (const json::exception& e) {
    return NewErr(e.what());
  } catch (const jsonfield::FieldError& e) {
    return NewErr(e.what());
  }
}

net::ReadResult BodyReader::Read(void* buf, size_t len) {
  if (remaining_ == 0) return {0, net::ErrEOF()};
  size_t want = static_cast<size_t>(std::min<uint64_t>(len, remaining_));
  net::ReadResult res = r_.Read(buf, want);
  if (!res.err) remaining_ -= std::min<uint64_t>(res.n, remaining_);
  return res;
}

Err ReadJSONValue(net::Reader& r, nlohmann::json* out) {
  PullBuf buf(r);
  // An input with no value at all is end of stream, not a syntax error.
  for (;;) {
    auto c = buf.sgetc();
    if (c == PullBuf::traits_type::eof()) return buf.ReadErr() ? buf.ReadErr() : net::ErrEOF();
    if (!IsJSONBlank(c)) break;
    buf.sbumpc();
  }
  std::istream in(&buf);
  DomBuilder sax;
  bool ok = json::sax_parse(in, &sax, json::input_format_t::json, /*strict=*/false);
  if (buf.ReadErr()) return buf.ReadErr();
  if (!ok) return NewErr(sax.Error());
  *out = sax.Take();
  return nullptr;
}

Err SendRequestFull(net::Writer& w, const IRequest& req) {
  std::string body;
  if (Err e = req.EncodeJSON(&body)) return e;
  if (body.size() > std::numeric_limits<uint32_t>::max()) {
    return NewErr("gwprotocol: request body too long");
  }
  Request hdr{req.Type(), static_cast<uint32_t>(body.size())};
  if (Err e = hdr.Encode(w)) return e;
  return w.Write(body.data(), body.size());
}

Err RecvResponseFull(net::Reader& r, IResponse& resp) {
  Response hdr;
  if (Err e = hdr.Decode(r)) return e;
  BodyReader body(r, hdr.Length);
  json j;
  if (Err e = ReadJSONValue(body, &j)) return e;
  if (hdr.Type == kResponseError) {
    auto er = std::make_shared<ErrorResp>();
    if (Err e = er->DecodeJSON(j)) return e;
    return er;
  }
  return resp.DecodeJSON(j);
}

std::string Base64Encode(const std::vector<uint8_t>& data) {
  // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups.
  constexpr size_t kChunk = 3 * 16384;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::array<unsigned char, kChunk / 3 * 4 + 1> enc;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    int m = EVP_EncodeBlock(enc.data(), data.data() + off, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(enc.data()), static_cast<size_t>(m));
  }
  return out;
}

Err Base64Decode(std::string_view text, std::vector<uint8_t>* out) {
  // EVP_DecodeBlock skips blanks and does not check where "=" stands, so the
  // text is checked here first.
  const size_t n = text.size();
  size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') pad = (n >= 2 && text[n - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < n - pad; ++i) {
    if (Base64Value(text[i]) < 0) return IllegalBase64(i);
  }
  if (n % 4 != 0) return IllegalBase64(n - n % 4);  // the incomplete last group
  std::vector<uint8_t> bytes;
  bytes.reserve(n / 4 * 3);
  constexpr size_t kChunk = 4 * 16384;
  std::array<unsigned char, kChunk / 4 * 3> dec;
  for (size_t off = 0; off < n; off += kChunk) {
    size_t m = std::min(kChunk, n - off);
    int got = EVP_DecodeBlock(dec.data(), reinterpret_cast<const unsigned char*>(text.data() + off),
                              static_cast<int>(m));
    if (got < 0) return IllegalBase64(off);
    bytes.insert(bytes.end(), dec.data(), dec.data() + got);
  }
  bytes.resize(bytes.size() - pad);
  *out = std::move(bytes);
  return nullptr;
}

namespace jsonfield {

const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  const json* v = nullptr;
  if (auto it = obj.find(key); it != obj.end()) {
    v = &*it;
  } else {
    for (auto jt = obj.begin(); jt != obj.end(); ++jt) {
      if (EqualFoldASCII(jt.key(), key)) {
        v = &*jt;
        break;
      }
    }
  }
  return v && !v->is_null() ? v : nullptr;
}

bool ObjectOrNull(const nlohmann::json& j) {
  if (j.is_null()) return false;
  if (j.is_object()) return true;
  throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                 &j);
}

std::string String(const nlohmann::json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  return v ? v->get<std::string>() : std::string();
}

std::optional<std::string> OptString(const nlohmann::json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

bool Bool(const nlohmann::json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  return v ? v->get<bool>() : false;
}

int64_t Int(const nlohmann::json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw json::out_of_range::create(406, "number overflow: " + v->dump(), v);
    }
    return static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    // A cast of a fraction or an out-of-range value would be wrong or
    // undefined, so only whole numbers that fit are taken.
    double d = v->get<double>();
    if (!(std::isfinite(d) && d == std::trunc(d))) {
      throw json::type_error::create(302, "type must be integer, but is number " + v->dump(), v);
    }
    if (!(d >= -0x1p63 && d < 0x1p63)) {
      throw json::out_of_range::create(406, "number overflow: " + v->dump(), v);
    }
    return static_cast<int64_t>(d);
  }
  return v->get<int64_t>();  // throws the type error for non-numbers
}

std::optional<std::vector<uint8_t>> OptBytes(const nlohmann::json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (!v) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (Err e = Base64Decode(v->get<std::string>(), &bytes)) throw FieldError(e->Text());
  return bytes;
}

}  // namespace jsonfield

}  // namespace gw::gwprotocol
