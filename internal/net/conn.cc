#include "internal/net/conn.h"

#include "internal/base/no_destroy.h"

namespace gw::net {

const Err& ErrEOF() {
  static const base::NoDestroy<Err> e(NewErr("EOF"));
  return *e;
}
const Err& ErrUnexpectedEOF() {
  static const base::NoDestroy<Err> e(NewErr("unexpected EOF"));
  return *e;
}
const Err& ErrClosed() {
  static const base::NoDestroy<Err> e(NewErr("use of closed network connection"));
  return *e;
}
const Err& ErrTimeout() {
  static const base::NoDestroy<Err> e(NewErr("i/o timeout"));
  return *e;
}

Err ReadFull(Reader& r, void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  // Read may return fewer bytes than asked, hence the loop; a `len` of 0 succeeds without calling
  // Read.
  while (got < len) {
    ReadResult res = r.Read(p + got, len - got);
    if (res.err) {
      if (ErrIs(res.err, ErrEOF()) && got > 0) return ErrUnexpectedEOF();
      return res.err;
    }
    got += res.n;
  }
  return nullptr;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// *host and *port are written only on success; the port is not checked, so "gw:" yields an empty
// one.
Err SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  auto bad = [&](const char* why) { return NewErr("address " + hostport + ": " + why); };
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    // The last colon must directly follow the bracket: in "[::1]:80" `end` is 4 and `colon` 5,
    // while "[::1]" has its last colon inside, at 2.
    if (end + 1 != colon) {
      return bad(end + 1 == hostport.size() ? "missing port in address"
                                            : "unexpected ']' in address");
    }
    h = hostport.substr(1, end - 1);
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string::npos) return bad("too many colons in address");
    if (h.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  }
  *host = h;
  *port = hostport.substr(colon + 1);
  return nullptr;
}

}  // namespace gw::net
