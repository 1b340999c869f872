#include "pkg/socks5/session.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/socks5/auth_throttle.h"
#include "pkg/socks5/connect.h"
#include "pkg/socks5/http_body.h"
#include "pkg/socks5/http_connect.h"
#include "pkg/socks5/server.h"
#include "pkg/socks5/server_side.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {
namespace {

// Reads a connection in runs of up to a small buffer's size and hands them
// out as asked, so that the greeting, the credentials and the request take
// as many reads as the client made writes, not one per field. It starts with
// the bytes already read to tell the protocols apart, if any; what it holds
// beyond the request belongs to the stream (Rest).
class BufferedConn final : public net::Conn {
 public:
  BufferedConn(net::Conn& inner, const uint8_t* first, size_t n) : in_(inner) {
    if (n > 0) std::memcpy(buf_, first, n);
    end_ = n;
  }

  net::ReadResult Read(void* buf, size_t len) override {
    if (off_ == end_ && len > 0) {
      net::ReadResult rr = in_.Read(buf_, sizeof buf_);
      if (rr.err && rr.n == 0) return rr;
      off_ = 0;
      end_ = rr.n;
    }
    size_t n = std::min(len, end_ - off_);
    std::memcpy(buf, buf_ + off_, n);
    off_ += n;
    return {n, nullptr};
  }
  Err Write(const void* buf, size_t len) override { return in_.Write(buf, len); }
  Err CloseWrite() override { return in_.CloseWrite(); }
  Err Close() override { return in_.Close(); }
  std::string LocalAddr() const override { return in_.LocalAddr(); }
  std::string RemoteAddr() const override { return in_.RemoteAddr(); }
  // For watching the client's leaving (the credential brake); reading it
  // would pass by the bytes held here.
  int PlainFd() const override { return in_.PlainFd(); }
  Err SetDeadline(net::Deadline d) override { return in_.SetDeadline(d); }
  Err SetReadDeadline(net::Deadline d) override { return in_.SetReadDeadline(d); }
  Err SetWriteDeadline(net::Deadline d) override { return in_.SetWriteDeadline(d); }

  std::string Rest() const { return std::string(buf_ + off_, buf_ + end_); }

 private:
  net::Conn& in_;
  // Room for a greeting with every method, or a full request; a client that
  // writes more at once leaves the rest here.
  char buf_[512];
  size_t off_ = 0;
  size_t end_ = 0;
};

// Answers a SOCKS5 CONNECT: REP 0 with the stream's local address, or the
// outcome's failure reply.
class SocksReplier final : public Replier {
 public:
  SocksReplier(net::Writer& w, uint8_t atyp, const std::function<void()>& relaying)
      : w_(w), atyp_(atyp), relaying_(relaying) {}
  void Relaying() override { relaying_(); }

  Err Reply(RouteOutcome outcome, const std::string& bound) override {
    if (outcome == RouteOutcome::kConnected) {
      uint8_t atyp = 0;
      std::vector<uint8_t> addr;
      PortBytes port{};
      if (Err e = ParseAddress(bound, &atyp, &addr, &port)) {
        WriteResult wr =
            NewFailReply(ReplyFor(RouteOutcome::kDialFailed).socksRep, atyp_).WriteTo(w_);
        return wr.err ? wr.err : e;
      }
      // ParseAddress gives a name with its length byte, which NewReply adds.
      if (atyp == kATYPDomain && !addr.empty()) addr.erase(addr.begin());
      return NewReply(kRepSuccess, atyp, std::move(addr), port).WriteTo(w_).err;
    }
    return NewFailReply(ReplyFor(outcome).socksRep, atyp_).WriteTo(w_).err;
  }

 private:
  net::Writer& w_;
  const uint8_t atyp_;
  const std::function<void()>& relaying_;
};

// Answers an HTTP CONNECT with the outcome's status. A forwarded request is
// answered by the destination itself once it is connected.
class HttpReplier final : public Replier {
 public:
  HttpReplier(net::Writer& w, bool forward, const std::function<void()>& relaying)
      : w_(w), forward_(forward), relaying_(relaying) {}
  void Relaying() override { relaying_(); }
  Err Reply(RouteOutcome outcome, const std::string& /*bound*/) override {
    if (forward_ && outcome == RouteOutcome::kConnected) return nullptr;
    return WriteHttpReply(w_, ReplyFor(outcome).httpStatus);
  }

 private:
  net::Writer& w_;
  const bool forward_;
  const std::function<void()>& relaying_;
};

bool HasCredentialsHeader(const std::string& head) {
  static constexpr std::string_view kName = "\nproxy-authorization:";
  auto it = std::search(head.begin(), head.end(), kName.begin(), kName.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != head.end();
}

// The SOCKS5 front-end's reading: greeting, credentials and request. Not
// inlined, so that its buffer is off the stack before the relay starts.
__attribute__((noinline)) Err ReadSocks(Server& s, const net::ConnPtr& c, const uint8_t* first,
                                        size_t firstLen, net::Deadline handshakeEnd, Request* r,
                                        std::string* early) {
  BufferedConn in(*c, first, firstLen);
  if (Err e = s.Negotiate(in, handshakeEnd)) return e;
  if (Err e = s.GetRequest(in, r)) return e;
  *early = in.Rest();
  return nullptr;
}

Err ServeSocks(Server& s, Handler& h, const net::ConnPtr& c, const uint8_t* first, size_t firstLen,
               net::Deadline handshakeEnd, const std::function<Err()>& handshakeDone,
               const std::function<void()>& relaying) {
  Request r;
  std::string early;
  if (Err e = ReadSocks(s, c, first, firstLen, handshakeEnd, &r, &early)) return e;
  // Supported but not served here (UDP ASSOCIATE): the session just ends.
  if (r.Cmd != kCmdConnect) return nullptr;
  if (Err e = handshakeDone()) return e;
  ProxyRequest req;
  req.frontEnd = FrontEnd::kSocks5;
  req.Atyp = r.Atyp;
  std::tie(req.Host, req.Port) = r.HostPort();
  req.Early = std::move(early);
  req.Client = c->RemoteAddr();
  req.ClientFd = c->PlainFd();
  SocksReplier replier(*c, r.Atyp, relaying);
  return h.Serve(s, c, std::move(req), replier);
}

// Not inlined into ServeSession, so that a SOCKS5 relay's thread does not
// keep the HTTP front-end's locals (heads, their parse) in its frame: an idle
// relay's thread should touch as few stack pages as possible.
__attribute__((noinline)) Err ServeHttp(Server& s, Handler& h, const net::ConnPtr& c, char first,
                                        net::Deadline handshakeEnd,
                                        const std::function<Err()>& handshakeDone,
                                        const std::function<void()>& relaying) {
  std::string head;
  std::string early;
  HttpHeadResult got = ReadHttpHead(*c, std::string(1, first), &head, &early);
  bool auth = s.Method == kMethodUserPass;
  if (got.Status == kHttpOK) {
    got = ParseHttpConnectHead(head, auth ? s.UserName : "", auth ? s.Password : "");
  }
  if (got.Status == 0) return got.Why;
  // Whatever answers a head with credentials passes the brake: a 400 for a
  // target checked after them would tell a right password as well as a
  // 200. A client that sent none yet is asked at once; it guessed nothing.
  if (auth && s.Throttle && HasCredentialsHeader(head)) {
    if (Err e = s.Throttle->Pass(*c, got.Status == kHttpOK, handshakeEnd)) return e;
  }
  if (got.Status != kHttpOK) {
    if (Err e = WriteHttpReply(*c, got.Status)) return e;
    return got.Why;
  }
  if (Err e = handshakeDone()) return e;
  ProxyRequest req;
  const bool forward = got.Request.Forward;
  req.frontEnd = forward ? FrontEnd::kHttp : FrontEnd::kHttpConnect;
  req.Atyp = got.Request.Atyp;
  req.Host = std::move(got.Request.Host);
  req.Port = got.Request.Port;
  // A forwarded request opens the stream with its own head, in origin form;
  // its body follows as it came, and nothing after the body's end.
  if (forward) {
    auto body = std::make_shared<HttpBodyEnd>(got.Request.Body);
    early.resize(body->Take(early.data(), early.size()));
    req.UpUntil = [body](const char* data, size_t n) { return body->Take(data, n); };
  }
  req.Early = forward ? std::move(got.Request.Head) + early : std::move(early);
  req.Client = c->RemoteAddr();
  req.ClientFd = c->PlainFd();
  HttpReplier replier(*c, forward, relaying);
  return h.Serve(s, c, std::move(req), replier);
}

}  // namespace

Err ServeSession(Server& s, Handler& h, const net::ConnPtr& c,
                 const std::function<Err()>& handshakeDone, const std::function<void()>& relaying) {
  // The caller has just set the handshake's deadline; the brake's wait
  // ends with it too.
  const net::Deadline handshakeEnd =
      s.HandshakeTimeout.count() > 0 ? net::Clock::now() + s.HandshakeTimeout : net::kNoDeadline;
  if (!s.HTTP) return ServeSocks(s, h, c, nullptr, 0, handshakeEnd, handshakeDone, relaying);
  uint8_t first = 0;
  if (Err e = net::ReadFull(*c, &first, 1)) return e;
  if (first == kVer) return ServeSocks(s, h, c, &first, 1, handshakeEnd, handshakeDone, relaying);
  return ServeHttp(s, h, c, static_cast<char>(first), handshakeEnd, handshakeDone, relaying);
}

}  // namespace gw::socks5
