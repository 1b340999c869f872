#include "pkg/socks5/http_connect.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "pkg/socks5/secret.h"
#include "pkg/socks5/server.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {
namespace {

// Replays bytes already read from a connection before reading on from it,
// so that the SOCKS5 parser sees the byte taken to tell the protocols apart.
class ReplayConn final : public net::Conn {
 public:
  ReplayConn(net::Conn& inner, std::string replay) : in_(inner), replay_(std::move(replay)) {}

  net::ReadResult Read(void* buf, size_t len) override {
    if (off_ < replay_.size()) {
      size_t n = std::min(len, replay_.size() - off_);
      std::memcpy(buf, replay_.data() + off_, n);
      off_ += n;
      return {n, nullptr};
    }
    return in_.Read(buf, len);
  }
  Err Write(const void* buf, size_t len) override { return in_.Write(buf, len); }
  Err CloseWrite() override { return in_.CloseWrite(); }
  Err Close() override { return in_.Close(); }
  std::string LocalAddr() const override { return in_.LocalAddr(); }
  std::string RemoteAddr() const override { return in_.RemoteAddr(); }
  Err SetDeadline(net::Deadline d) override { return in_.SetDeadline(d); }
  Err SetReadDeadline(net::Deadline d) override { return in_.SetReadDeadline(d); }
  Err SetWriteDeadline(net::Deadline d) override { return in_.SetWriteDeadline(d); }

 private:
  net::Conn& in_;
  const std::string replay_;
  size_t off_ = 0;
};

HttpHeadResult Refuse(int status, std::string why) {
  HttpHeadResult r;
  r.Status = status;
  r.Why = NewErr("http-connect: " + why);
  return r;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the head into lines without their line ends; the blank line ending
// the head is not among them.
std::vector<std::string_view> Lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return lines;
}

bool DecodeBase64(std::string_view in, std::string* out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::string buf(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return false;
  // The decoder counts the padding as zero bytes.
  size_t pad = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
  buf.resize(static_cast<size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

bool CredentialsMatch(std::string_view value, const std::string& user,
                      const std::string& password) {
  value = Trim(value);
  size_t sp = value.find(' ');
  if (sp == std::string_view::npos || !EqualNoCase(value.substr(0, sp), "Basic")) return false;
  std::string decoded;
  if (!DecodeBase64(Trim(value.substr(sp + 1)), &decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  // Both compared, whatever the first gives, so timing tells nothing of which.
  bool userOK = SameSecret(std::string_view(decoded).substr(0, colon), user);
  bool passOK = SameSecret(std::string_view(decoded).substr(colon + 1), password);
  return userOK && passOK;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Reads until the blank line ending the head, within the size cap and the
// time-out. Bytes read past the head are left in `early`.
HttpHeadResult ReadHead(net::Conn& c, std::string first, std::string* head, std::string* early) {
  std::string buf = std::move(first);
  if (Err e = c.SetReadDeadline(net::Clock::now() + kHttpHeadTimeout)) {
    return Refuse(kHttpBadRequest, ErrText(e));
  }
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    size_t endLen = 4;
    if (size_t lf = buf.find("\n\n"); lf != std::string::npos && lf < end) {
      end = lf;
      endLen = 2;
    }
    if (end != std::string::npos && end + endLen <= kHttpHeadMax) {
      *head = buf.substr(0, end + endLen);
      *early = buf.substr(end + endLen);
      break;
    }
    if (buf.size() >= kHttpHeadMax) {
      return Refuse(kHttpHeadTooLarge, "request head larger than 8 KiB");
    }
    char chunk[2048];
    net::ReadResult rr = c.Read(chunk, std::min(sizeof chunk, kHttpHeadMax - buf.size()));
    if (rr.err) {
      if (ErrIs(rr.err, net::ErrTimeout())) {
        return Refuse(kHttpRequestTimeout, "request head not complete in time");
      }
      HttpHeadResult r;
      r.Status = 0;  // nobody to answer
      r.Why = rr.err;
      return r;
    }
    buf.append(chunk, rr.n);
  }
  if (Err e = c.SetReadDeadline(net::kNoDeadline)) return Refuse(kHttpBadRequest, ErrText(e));
  return HttpHeadResult{};
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case kHttpOK:
      return "Connection established";
    case kHttpBadRequest:
      return "Bad Request";
    case kHttpMethodNotAllowed:
      return "Method Not Allowed";
    case kHttpProxyAuthRequired:
      return "Proxy Authentication Required";
    case kHttpRequestTimeout:
      return "Request Timeout";
    case kHttpHeadTooLarge:
      return "Request Header Fields Too Large";
    case kHttpBadGateway:
      return "Bad Gateway";
    case kHttpServiceUnavailable:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

HttpHeadResult ParseHttpConnectHead(std::string_view head, const std::string& user,
                                    const std::string& password) {
  std::vector<std::string_view> lines = Lines(head);
  if (lines.empty()) return Refuse(kHttpBadRequest, "empty request");
  std::string_view line = lines[0];
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refuse(kHttpBadRequest, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || !version.starts_with("HTTP/1.")) {
    return Refuse(kHttpBadRequest, "malformed request line");
  }
  if (method != "CONNECT") {
    return Refuse(kHttpMethodNotAllowed, "method " + std::string(method) + " not allowed");
  }

  bool authorized = user.empty();
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    std::string_view name = lines[i].substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        name.find_first_of(" \t") != std::string_view::npos) {
      return Refuse(kHttpBadRequest, "malformed header line");
    }
    if (!authorized && EqualNoCase(name, "Proxy-Authorization")) {
      authorized = CredentialsMatch(lines[i].substr(colon + 1), user, password);
    }
  }
  if (!authorized) return Refuse(kHttpProxyAuthRequired, "proxy credentials missing or wrong");

  std::string host, portText;
  HttpConnectRequest req;
  if (net::SplitHostPort(std::string(target), &host, &portText) ||
      !ParsePort(portText, &req.Port) || host.empty() || host.size() > 255) {
    return Refuse(kHttpBadRequest, "bad target " + std::string(target));
  }
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f || ch == '/' || ch == '@') {
      return Refuse(kHttpBadRequest, "bad target " + std::string(target));
    }
  }
  unsigned char addr[16];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req.Atyp = kATYPIPv4;
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req.Atyp = kATYPIPv6;
  } else if (target.starts_with('[') || host.find(':') != std::string::npos) {
    return Refuse(kHttpBadRequest, "bad target " + std::string(target));
  } else {
    req.Atyp = kATYPDomain;
  }
  req.Host = std::move(host);
  HttpHeadResult r;
  r.Request = std::move(req);
  return r;
}

std::string HttpReply(int status) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  if (status == kHttpOK) return out + "\r\n";
  if (status == kHttpMethodNotAllowed) out += "Allow: CONNECT\r\n";
  if (status == kHttpProxyAuthRequired) {
    out += "Proxy-Authenticate: Basic realm=\"gateway-client\"\r\n";
  }
  return out + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

Err WriteHttpReply(net::Writer& w, int status) {
  std::string reply = HttpReply(status);
  return w.Write(reply.data(), reply.size());
}

Err ServeSocksOrHttp(Server& s, Handler& h, const net::ConnPtr& c,
                     const std::function<Err()>& handshakeDone) {
  uint8_t first = 0;
  if (Err e = net::ReadFull(*c, &first, 1)) return e;
  if (first == kVer) {
    ReplayConn replay(*c, std::string(1, static_cast<char>(first)));
    if (Err e = s.Negotiate(replay)) return e;
    Request r;
    if (Err e = s.GetRequest(replay, &r)) return e;
    if (Err e = handshakeDone()) return e;
    return h.TCPHandle(s, c, r);
  }
  std::string head;
  std::string early;
  HttpHeadResult got = ReadHead(*c, std::string(1, static_cast<char>(first)), &head, &early);
  if (got.Status == kHttpOK) {
    bool auth = s.Method == kMethodUserPass;
    got = ParseHttpConnectHead(head, auth ? s.UserName : "", auth ? s.Password : "");
  }
  if (got.Status == 0) return got.Why;
  if (got.Status != kHttpOK) {
    if (Err e = WriteHttpReply(*c, got.Status)) return e;
    return got.Why;
  }
  got.Request.Early = std::move(early);
  if (Err e = handshakeDone()) return e;
  return h.HTTPHandle(s, c, got.Request);
}

Err Handler::HTTPHandle(Server& /*s*/, net::ConnPtr client, const HttpConnectRequest& /*r*/) {
  if (Err e = WriteHttpReply(*client, kHttpBadGateway)) return e;
  return NewErr("http-connect: this server serves no HTTP CONNECT");
}

}  // namespace gw::socks5
