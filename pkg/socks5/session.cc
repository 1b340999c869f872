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

// Answers a SOCKS5 CONNECT: REP 0 with the stream's local address, or the
// outcome's failure reply.
class SocksReplier final : public Replier {
 public:
  SocksReplier(net::Writer& w, uint8_t atyp) : w_(w), atyp_(atyp) {}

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
};

// Answers an HTTP CONNECT with the outcome's status. A forwarded request is
// answered by the destination itself once it is connected.
class HttpReplier final : public Replier {
 public:
  HttpReplier(net::Writer& w, bool forward) : w_(w), forward_(forward) {}
  Err Reply(RouteOutcome outcome, const std::string& /*bound*/) override {
    if (forward_ && outcome == RouteOutcome::kConnected) return nullptr;
    return WriteHttpReply(w_, ReplyFor(outcome).httpStatus);
  }

 private:
  net::Writer& w_;
  const bool forward_;
};

bool HasCredentialsHeader(const std::string& head) {
  static constexpr std::string_view kName = "\nproxy-authorization:";
  auto it = std::search(head.begin(), head.end(), kName.begin(), kName.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != head.end();
}

Err ServeSocks(Server& s, Handler& h, const net::ConnPtr& c, net::Conn& in,
               const std::function<Err()>& handshakeDone) {
  // Only credentials need the client's address before the request.
  std::string client = s.Throttle ? c->RemoteAddr() : std::string();
  if (Err e = s.Negotiate(in, client)) return e;
  Request r;
  if (Err e = s.GetRequest(in, &r)) return e;
  // Supported but not served here (UDP ASSOCIATE): the session just ends.
  if (r.Cmd != kCmdConnect) return nullptr;
  if (Err e = handshakeDone()) return e;
  ProxyRequest req;
  req.frontEnd = FrontEnd::kSocks5;
  req.Atyp = r.Atyp;
  std::tie(req.Host, req.Port) = r.HostPort();
  req.Client = client.empty() ? c->RemoteAddr() : std::move(client);
  SocksReplier replier(*c, r.Atyp);
  return h.Serve(s, c, std::move(req), replier);
}

// Not inlined into ServeSession, so that a SOCKS5 relay's thread does not
// keep the HTTP front-end's locals (heads, their parse) in its frame: an idle
// relay's thread should touch as few stack pages as possible.
__attribute__((noinline)) Err ServeHttp(Server& s, Handler& h, const net::ConnPtr& c, char first,
                                        const std::function<Err()>& handshakeDone) {
  std::string head;
  std::string early;
  HttpHeadResult got = ReadHttpHead(*c, std::string(1, first), &head, &early);
  bool auth = s.Method == kMethodUserPass;
  if (got.Status == kHttpOK) {
    got = ParseHttpConnectHead(head, auth ? s.UserName : "", auth ? s.Password : "");
  }
  if (got.Status == 0) return got.Why;
  if (auth && s.Throttle) {
    std::string key = AuthThrottle::KeyOf(c->RemoteAddr());
    // Only a wrong password counts; a client that sent none yet is asked.
    if (got.Status == kHttpProxyAuthRequired && HasCredentialsHeader(head)) {
      WaitOut(*c, s.Throttle->Failed(key));
    } else if (got.Status == kHttpOK) {
      s.Throttle->Succeeded(key);
    }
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
  HttpReplier replier(*c, forward);
  return h.Serve(s, c, std::move(req), replier);
}

}  // namespace

void WaitOut(net::Conn& c, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  net::Deadline until = net::Clock::now() + delay;
  if (c.SetReadDeadline(until)) return;
  char scratch[512];
  while (net::Clock::now() < until) {
    net::ReadResult rr = c.Read(scratch, sizeof scratch);
    if (rr.err) break;  // the time-out, or the client gave up
  }
  (void)c.SetReadDeadline(net::kNoDeadline);
}

Err ServeSession(Server& s, Handler& h, const net::ConnPtr& c,
                 const std::function<Err()>& handshakeDone) {
  if (!s.HTTP) return ServeSocks(s, h, c, *c, handshakeDone);
  uint8_t first = 0;
  if (Err e = net::ReadFull(*c, &first, 1)) return e;
  if (first == kVer) {
    ReplayConn replay(*c, std::string(1, static_cast<char>(first)));
    return ServeSocks(s, h, c, replay, handshakeDone);
  }
  return ServeHttp(s, h, c, static_cast<char>(first), handshakeDone);
}

}  // namespace gw::socks5
