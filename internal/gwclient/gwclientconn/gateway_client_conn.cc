#include "internal/gwclient/gwclientconn/gateway_client_conn.h"

#include "internal/gwclient/failure_kind.h"
#include "internal/net/tcp.h"
#include "pkg/gwprotocol/connect.h"
#include "pkg/gwprotocol/error.h"
#include "pkg/gwprotocol/protocol.h"
#include "pkg/gwprotocol/status.h"

namespace gw::gwclient::gwclientconn {

using Clock = std::chrono::steady_clock;

namespace {

std::string HostOf(const std::string& address) {
  std::string host, port;
  if (net::SplitHostPort(address, &host, &port)) return std::string();
  return host;
}

}  // namespace

GatewayClientConn::GatewayClientConn(std::shared_ptr<llog::Logger> log, std::string name,
                                     std::string address,
                                     std::shared_ptr<const net::TlsClientConfig> tlsConfig,
                                     std::string token)
    : Log(std::move(log)),
      Name(std::move(name)),
      Address(std::move(address)),
      TLSConfig(std::move(tlsConfig)),
      Spares(std::make_shared<SpareConns>(Address, HostOf(Address), TLSConfig, Sessions)),
      ActiveGWToken(std::move(token)) {}

GatewayClientConn::~GatewayClientConn() { Spares->Stop(); }

void GatewayClientConn::DropSpares() { Spares->Drop(); }

void GatewayClientConn::PrimeSpares(int n) { Spares->Prime(n); }

void GatewayClientConn::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(tokenMu_);
  ActiveGWToken = token;
}

std::string GatewayClientConn::token() const {
  std::lock_guard<std::mutex> lock(tokenMu_);
  return ActiveGWToken;
}

namespace {

Err ErrCancelled() {
  return WithKind(FailureKind::Cancelled, NewErr("gateway-client-conn: cancelled"));
}

}  // namespace

GatewayClientConn::InFlight::~InFlight() {
  if (!tcp_) return;
  std::lock_guard<std::mutex> lock(owner_.liveMu_);
  owner_.live_.erase(tcp_);
}

void GatewayClientConn::CancelAll() {
  std::set<std::shared_ptr<net::TcpConn>> live;
  {
    std::lock_guard<std::mutex> lock(liveMu_);
    cancelled_ = true;
    live = live_;
  }
  Spares->Stop();
  // Closing wakes the operation's blocked read, write or handshake; the
  // operation itself still closes and forgets its connection.
  for (const auto& tcp : live) (void)tcp->Close();
}

Err GatewayClientConn::connect(net::Deadline deadline, InFlight& flight,
                               std::shared_ptr<net::TlsConn>* out) {
  std::string host, port;
  if (Err err = net::SplitHostPort(Address, &host, &port)) {
    return WithKind(FailureKind::GatewayUnreachable, err);
  }
  if (cancelled(flight)) return ErrCancelled();
  std::shared_ptr<net::TcpConn> tcp;
  if (Err err = net::DialTCP(Address, &tcp, deadline)) {
    return WithKind(FailureKind::GatewayUnreachable, err);
  }
  if (!track(flight, tcp)) return ErrCancelled();
  if (Err err = net::TlsClientHandshake(tcp, TLSConfig, host, deadline, out, Sessions,
                                        /*holdLastFlight=*/true)) {
    tcp->Close();
    if (ErrAs<net::TlsVerifyError>(err)) return WithKind(FailureKind::VerificationFailed, err);
    return exchangeFailure(err, flight);
  }
  return nullptr;
}

bool GatewayClientConn::cancelled(const InFlight& flight) {
  {
    std::lock_guard<std::mutex> lock(liveMu_);
    if (cancelled_) return true;
  }
  return flight.cancel_ && flight.cancel_->Cancelled();
}

Err GatewayClientConn::exchangeFailure(Err err, const InFlight& flight) {
  if (!err) return nullptr;
  // An error answer is decoded into the receive's error: the gateway spoke.
  if (ErrAs<gwprotocol::ErrorResp>(err)) return WithKind(FailureKind::GatewayRefused, err);
  // Cancelling closes the connection under the operation, which then fails
  // as any closed connection would; the flag tells the two apart.
  if (cancelled(flight)) return WithKind(FailureKind::Cancelled, err);
  return WithKind(FailureKind::GatewayUnreachable, err);
}

bool GatewayClientConn::track(InFlight& flight, const std::shared_ptr<net::TcpConn>& tcp) {
  bool tracked = false;
  {
    std::lock_guard<std::mutex> lock(liveMu_);
    if (!cancelled_) {
      live_.insert(tcp);
      flight.tcp_ = tcp;
      tracked = true;
    }
  }
  if (!tracked) {
    tcp->Close();
    return false;
  }
  if (!flight.cancel_) return true;
  // Only this operation's connection: the gateway's other operations and
  // the tunnels it handed over are none of its token's business. Outside
  // liveMu_, since a token already cancelled runs the hook right here.
  flight.onCancel_ = flight.cancel_->Register([tcp] { (void)tcp->Close(); });
  return !flight.cancel_->Cancelled();
}

void GatewayClientConn::setConnTimeout(net::Conn& conn, net::Deadline deadline) {
  if (Err err = conn.SetDeadline(deadline)) {
    Log->Debug("gateway-client-conn: set deadline for %s failed with error: %s", Name, err);
  }
}

void GatewayClientConn::closeConn(net::Conn& conn) {
  if (Err err = conn.Close()) {
    Log->Debug("gateway-client-conn: close connection for %s failed with error: %s", Name, err);
  }
}

Err GatewayClientConn::Status(std::chrono::nanoseconds timeout, GatewayStatus* result) {
  result->PingTime = std::chrono::nanoseconds::zero();
  result->Radius.reset();
  Clock::time_point start = Clock::now();
  // A zero timeout leaves connect and handshake unbounded; the exchange's
  // deadline then lies at the start and fails at once.
  net::Deadline dialDeadline = timeout == std::chrono::nanoseconds::zero()
                                   ? net::kNoDeadline
                                   : start + std::chrono::duration_cast<Clock::duration>(timeout);
  InFlight flight(*this);
  std::shared_ptr<net::TlsConn> conn;
  if (Err err = connect(dialDeadline, flight, &conn)) return err;
  setConnTimeout(*conn, start + std::chrono::duration_cast<Clock::duration>(timeout));
  gwprotocol::StatusReq req;
  if (Err err = gwprotocol::SendRequestFull(*conn, req)) {
    closeConn(*conn);
    return exchangeFailure(err, flight);
  }
  Clock::time_point sent = Clock::now();
  gwprotocol::StatusResp resp;
  Err err = gwprotocol::RecvResponseFull(*conn, resp);
  Clock::time_point got = Clock::now();
  closeConn(*conn);
  if (err) return exchangeFailure(err, flight);
  result->PingTime = std::chrono::duration_cast<std::chrono::nanoseconds>(got - sent);
  if (const auto& rs = resp.RadiusSettings) {
    result->Radius = RadiusSettings{rs->LabelUser, rs->LabelPass, rs->RealmPrefix, rs->RealmSuffix};
  }
  return nullptr;
}

Err GatewayClientConn::Dial(const DialRequest& req, net::ConnPtr* out) {
  net::Deadline bound = Clock::now() + kExchangeBound;
  if (SpareConns::Ready spare; Spares->Take(req.spares, &spare)) {
    InFlight flight(*this);
    if (!track(flight, spare.tcp)) return ErrCancelled();
    bool answered = false;
    Err err = openTunnel(spare.tls, flight, bound, req, out, &answered);
    // The gateway may have let an unused connection go in the meantime; the
    // request is then made again on a connection of its own.
    if (!err || answered) return err;
    Log->Debug("gateway-client-conn: spare connection to %s unusable, dialing again: %s", Name,
               err);
  }
  InFlight flight(*this);
  std::shared_ptr<net::TlsConn> conn;
  if (Err err = connect(bound, flight, &conn)) return err;
  bool answered = false;
  return openTunnel(conn, flight, bound, req, out, &answered);
}

Err GatewayClientConn::sendEarly(net::TlsConn& conn, EarlyData& early) {
  // A gateway that answers "stop_tls" reads what follows its answer in
  // plain: bytes sent inside TLS before it would reach the destination as
  // garbage. Until a tunnel here has stayed inside TLS, they wait.
  if (!TakesEarlyData()) return nullptr;
  if (early.client) {
    std::string more(16 * 1024, '\0');
    const Clock::time_point start = Clock::now();
    (void)early.client->SetReadDeadline(start + kEarlyHold);
    net::ReadResult r = early.client->Read(more.data(), more.size());
    if (r.err && ErrIs(r.err, net::ErrTimeout())) {
      conn.Flush();
      (void)early.client->SetReadDeadline(start + kEarlyWait);
      r = early.client->Read(more.data(), more.size());
    }
    (void)early.client->SetReadDeadline(net::kNoDeadline);
    // A time-out or the client's end of stream is the relay's to see.
    if (!r.err) early.bytes.append(more.data(), r.n);
  }
  if (early.bytes.empty()) return nullptr;
  if (Err err = conn.Write(early.bytes.data(), early.bytes.size())) return err;
  early.sent = true;
  return nullptr;
}

Err GatewayClientConn::openTunnel(const std::shared_ptr<net::TlsConn>& conn, const InFlight& flight,
                                  net::Deadline bound, const DialRequest& dial, net::ConnPtr* out,
                                  bool* answered) {
  EarlyData* early = dial.early;
  *answered = false;
  // A retry on a connection of its own sends the first bytes again: the
  // gateway that did not answer did not open the tunnel.
  if (early) early->sent = false;
  setConnTimeout(*conn, bound);
  // The request's header and body, and the first bytes behind them, leave
  // together when the answer is read; a spare has nothing held yet.
  conn->HoldWrites();
  gwprotocol::ConnectReq req;
  // The gateway reads the destination as a name or an address literal: the
  // type is always 0.
  req.DstAddrType = 0;
  req.DstAdr = dial.host;
  req.DstPort = dial.port;
  if (std::string tok = token(); !tok.empty()) req.GWToken = std::move(tok);
  if (Err err = gwprotocol::SendRequestFull(*conn, req)) {
    conn->Close();
    return exchangeFailure(err, flight);
  }
  if (early) {
    if (Err err = sendEarly(*conn, *early)) {
      conn->Close();
      return exchangeFailure(err, flight);
    }
  }
  gwprotocol::ConnectResp resp;
  if (Err err = gwprotocol::RecvResponseFull(*conn, resp)) {
    err = exchangeFailure(err, flight);
    *answered = KindOf(err) == FailureKind::GatewayRefused;
    conn->Close();
    return err;
  }
  *answered = true;
  if (resp.Failed()) {
    conn->Close();
    return WithKind(FailureKind::GatewayRefused, NewErr("gw-conn-failed: " + resp.GetErrorMsg()));
  }
  keepsTls_.store(!resp.StopTLS, std::memory_order_relaxed);
  if (resp.StopTLS && early && early->sent) {
    conn->Close();
    return WithKind(
        FailureKind::GatewayRefused,
        NewErr("gw-conn-failed: the gateway left TLS after the client's first bytes were sent"));
  }
  // The tunnel runs as long as its peers hold it open: no deadline stays.
  if (resp.StopTLS) {
    std::shared_ptr<net::TcpConn> plain;
    if (Err err = conn->ReleasePlain(&plain)) {
      conn->Close();
      return exchangeFailure(err, flight);
    }
    plain->SetDeadline(net::kNoDeadline);
    *out = std::move(plain);
    return nullptr;
  }
  conn->SetDeadline(net::kNoDeadline);
  *out = std::move(conn);
  return nullptr;
}

}  // namespace gw::gwclient::gwclientconn
