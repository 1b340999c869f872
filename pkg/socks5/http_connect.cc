#include "pkg/socks5/http_connect.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "internal/net/socket_api.h"
#include "pkg/socks5/secret.h"
#include "pkg/socks5/server.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {
namespace {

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

// Where the head in `buf` ends: just past the LF of its first empty line, or
// npos while none has come. Clients end lines with CRLF or a bare LF, even
// mixed in one head, so the empty line is "\n\n" or "\n\r\n" whatever ended
// the line before it; searching from `from` on.
size_t HeadEnd(std::string_view buf, size_t from) {
  size_t end = std::string_view::npos;
  if (size_t lf = buf.find("\n\n", from); lf != std::string_view::npos) end = lf + 2;
  if (size_t crlf = buf.find("\n\r\n", from); crlf != std::string_view::npos) {
    end = std::min(end, crlf + 3);
  }
  return end;
}

// Whether `s` holds, from `from` on, a CR followed by a byte other than LF. A
// CR at the very end is not judged: its LF may be in the next read.
bool HasBareCR(std::string_view s, size_t from) {
  for (size_t i = s.find('\r', from); i != std::string_view::npos; i = s.find('\r', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] != '\n') return true;
  }
  return false;
}

// Control bytes other than tab have no place in a request or header line;
// passed on, they could cut or forge lines of whatever reads them next.
bool HasControlByte(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Splits the head into lines without their line ends; the empty line ending
// the head, and what follows it, are not among them. A CR belongs to a line
// end only right before LF; anywhere else it fails the split (returns
// false), since a parser that took it for a line end would see other lines
// than this one does.
bool Lines(std::string_view head, std::vector<std::string_view>* lines) {
  lines->clear();
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return false;
    if (line.empty()) break;
    lines->push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// The forwarded head: the request line in origin form, the client's headers
// without the hop-by-hop ones (those of this connection, not of the
// request: the proxy's credentials, Connection and what it names,
// Keep-Alive, TE, Trailer, Upgrade), and "Connection: close", since the
// proxy relays one answer and then closes.
std::string OriginFormHead(const std::vector<std::string_view>& lines, std::string_view method,
                           const std::string& path, std::string_view version,
                           std::string_view host) {
  static constexpr std::string_view kHopByHop[] = {"Proxy-Authorization",
                                                   "Proxy-Connection",
                                                   "Connection",
                                                   "Keep-Alive",
                                                   "TE",
                                                   "Trailer",
                                                   "Upgrade"};
  std::vector<std::string_view> named;  // what Connection lists
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (!EqualNoCase(lines[i].substr(0, colon), "Connection")) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view token = Trim(value.substr(0, comma));
      if (!token.empty()) named.push_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  std::string out;
  out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  // The target names the host; a Host the client sent is not what the origin
  // is asked for, so it is replaced.
  out.append("Host: ").append(host).append("\r\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view name = lines[i].substr(0, lines[i].find(':'));
    auto same = [&](std::string_view other) { return EqualNoCase(name, other); };
    if (same("Host") || std::any_of(std::begin(kHopByHop), std::end(kHopByHop), same) ||
        std::any_of(named.begin(), named.end(), same)) {
      continue;
    }
    out.append(lines[i]).append("\r\n");
  }
  return out + "Connection: close\r\n\r\n";
}

// Where the body of a request to forward ends: Transfer-Encoding with
// chunked last, or one Content-Length (repeated only with the same value),
// or no body. Both at once, another coding last, or a bad length are
// refused: an origin could frame the body otherwise than the proxy and read
// the rest as another request.
bool BodyOf(const std::vector<std::string_view>& lines, HttpBodyEnd* out, std::string* why) {
  bool chunked = false, hasCoding = false, hasLength = false;
  uint64_t length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    std::string_view name = lines[i].substr(0, colon);
    std::string_view value = lines[i].substr(colon + 1);
    if (EqualNoCase(name, "Transfer-Encoding")) {
      hasCoding = true;
      std::string_view last =
          value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
      chunked = EqualNoCase(Trim(last), "chunked");
    } else if (EqualNoCase(name, "Content-Length")) {
      if (Trim(value).empty()) {
        *why = "bad Content-Length";
        return false;
      }
      while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view v = Trim(value.substr(0, comma));
        uint64_t n = 0;
        if (v.empty() || v.size() > 18 ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          *why = "bad Content-Length";
          return false;
        }
        for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
        if (hasLength && n != length) {
          *why = "conflicting Content-Length";
          return false;
        }
        hasLength = true;
        length = n;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  if (hasCoding && hasLength) {
    *why = "both Transfer-Encoding and Content-Length";
    return false;
  }
  if (hasCoding && !chunked) {
    *why = "transfer coding other than chunked";
    return false;
  }
  *out = chunked ? HttpBodyEnd::Chunked() : HttpBodyEnd::Length(length);
  return true;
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

// Reads until the empty line ending the head, within the size cap and the
// time-out. Bytes read past the head are left in `early`. A bare CR is
// refused as soon as the byte after it has come: a client ending its lines
// with CR alone would otherwise wait out the time-out for an empty line it
// never sends.
HttpHeadResult readHead(net::Conn& c, std::string first, std::string* head, std::string* early) {
  std::string buf = std::move(first);
  if (Err e = c.SetReadDeadline(net::Clock::now() + kHttpHeadTimeout)) {
    return Refuse(kHttpBadRequest, ErrText(e));
  }
  // Bytes already searched; each search goes two bytes back, as far as a
  // line end or a CR begun in the previous read can reach.
  size_t searched = 0;
  for (;;) {
    size_t from = searched < 2 ? 0 : searched - 2;
    size_t end = HeadEnd(buf, from);
    std::string_view inHead = std::string_view(buf).substr(0, end);
    if (HasBareCR(inHead, from)) return Refuse(kHttpBadRequest, "bare CR in request head");
    if (end != std::string::npos && end <= kHttpHeadMax) {
      *head = buf.substr(0, end);
      *early = buf.substr(end);
      break;
    }
    if (buf.size() >= kHttpHeadMax) {
      return Refuse(kHttpHeadTooLarge, "request head larger than 8 KiB");
    }
    searched = buf.size();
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
    case kHttpForbidden:
      return "Forbidden";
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
  std::vector<std::string_view> lines;
  if (!Lines(head, &lines)) return Refuse(kHttpBadRequest, "bare CR in request head");
  if (std::any_of(lines.begin(), lines.end(), HasControlByte)) {
    return Refuse(kHttpBadRequest, "control byte in request head");
  }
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
  if (method.empty() || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return Refuse(kHttpBadRequest, "malformed request line");
  }
  // Any other method is a request to forward, in absolute form; "https://"
  // there (a client that should have sent CONNECT) and the origin form (a
  // request not addressed to a proxy) are refused.
  bool forward = method != "CONNECT";
  std::string authorityText;
  std::string hostHeader;  // the target's authority as written
  std::string path;
  if (forward) {
    if (StartsWithNoCase(target, "https://")) {
      return Refuse(kHttpBadRequest, "https in absolute form, CONNECT expected");
    }
    if (!StartsWithNoCase(target, "http://")) {
      return Refuse(kHttpBadRequest, "request target not in absolute form");
    }
    std::string_view rest = target.substr(7);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
      return Refuse(kHttpBadRequest, "bad target " + std::string(target));
    }
    authorityText = std::string(authority);
    hostHeader = authorityText;
    // Without a port: 80.
    bool hasPort = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                              : authority.find(':') != std::string_view::npos;
    if (!hasPort) authorityText += ":80";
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
  if (net::SplitHostPort(forward ? authorityText : std::string(target), &host, &portText) ||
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
  if (forward) {
    std::string why;
    if (!BodyOf(lines, &req.Body, &why)) return Refuse(kHttpBadRequest, why);
    req.Forward = true;
    req.Head = OriginFormHead(lines, method, path, version, hostHeader);
  }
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

HttpHeadResult ReadHttpHead(net::Conn& c, std::string first, std::string* head,
                            std::string* early) {
  return readHead(c, std::move(first), head, early);
}

}  // namespace gw::socks5
