// One configured gateway: its name, address, trust settings and token. Every
// operation opens its own TLS connection, performs one exchange and closes
// it, or hands it over as a tunnel; only when asked to keep spares does it
// hold connections open, ready for the next tunnels (see SpareConns). The TLS
// sessions the gateway issues are kept for the object's lifetime (that of
// one connect or test call), so later connections resume them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/gwclient/gwclientconn/gateway_conn.h"
#include "internal/gwclient/gwclientconn/spare_conns.h"
#include "internal/llog/log.h"
#include "internal/net/tls.h"

namespace gw::gwclient::gwclientconn {

// Thread rules: all operations may run concurrently on one object; Name,
// Address and TLSConfig never change, and the token is read and replaced
// under its own lock, so a tunnel request carries the old or the new token.
class GatewayClientConn final : public GatewayConn {
 public:
  GatewayClientConn(std::shared_ptr<llog::Logger> log, std::string name, std::string address,
                    std::shared_ptr<const net::TlsClientConfig> tlsConfig,
                    std::string token = std::string());

  ~GatewayClientConn() override;
  GatewayClientConn(const GatewayClientConn&) = delete;
  GatewayClientConn& operator=(const GatewayClientConn&) = delete;

  // A spare is taken when one is ready. The request's early bytes go right
  // behind the tunnel request once a tunnel of this gateway has been seen
  // to stay inside TLS; with them sent there, a "stop_tls" answer fails the
  // tunnel (those bytes went the wrong way) and the next ones wait for the
  // answer again.
  Err Dial(const DialRequest& req, net::ConnPtr* out) override;
  bool TakesEarlyData() const override { return keepsTls_.load(std::memory_order_relaxed); }
  void DropSpares() override;
  void PrimeSpares(int n) override;
  std::string GetAddress() const override { return Address; }
  std::string GetName() const override { return Name; }
  Err LoginRadius(const std::string& login, const std::string& password, RadiusLoginResult* result,
                  std::optional<RadiusLoginState>* state, const base::CancelToken* cancel) override;
  Err LoginRadiusChallenge(const std::string& answer, RadiusLoginState& state,
                           RadiusLoginResult* result, const base::CancelToken* cancel) override;
  void SetToken(const std::string& token) override;
  Err Status(std::chrono::nanoseconds timeout, GatewayStatus* result) override;
  // Closes the TCP connection of every operation in progress here, and
  // makes every later one fail with "gateway-client-conn: cancelled" (of
  // kind Cancelled).
  // Spares kept ready are closed and no more are opened.
  void CancelAll() override;

  // How long opening a tunnel or running a login step may take, from the TCP
  // connect to the gateway's answer. A gateway that accepts and then stays
  // silent would otherwise hold the caller's thread for ever.
  static constexpr std::chrono::seconds kExchangeBound{30};
  // How long a tunnel request with early data waits for the client's first
  // bytes after the request went out: a client that was just told it is
  // connected sends at once, and one that waits for the server first costs
  // no more than this before the answer is read.
  static constexpr std::chrono::milliseconds kEarlyWait{5};
  // How long of that the request itself waits in the socket for those
  // bytes, to leave in one packet with them: long enough for a client on the
  // same host or network, short enough that one waiting for the server to
  // speak first hardly notices.
  static constexpr std::chrono::milliseconds kEarlyHold{1};

 private:
  // The connection of one operation in progress, known to CancelAll, and to
  // the operation's own cancel token when it has one, from the TCP connect
  // until the operation returns (the destructor forgets it).
  class InFlight {
   public:
    explicit InFlight(GatewayClientConn& owner, const base::CancelToken* cancel = nullptr)
        : owner_(owner), cancel_(cancel) {}
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    friend class GatewayClientConn;
    GatewayClientConn& owner_;
    const base::CancelToken* const cancel_;
    std::shared_ptr<net::TcpConn> tcp_;
    base::CancelToken::Registration onCancel_;  // closes tcp_
  };

  // Opens TCP and TLS to the gateway, bounded by `deadline` when set; the
  // connection stays known to CancelAll for as long as `flight` lives.
  // Nothing is dialled once CancelAll ran or the flight's token is cancelled.
  // Failures carry their kind (cancelled, verification failed, unreachable).
  // Every caller writes its request at once: the handshake's last flight
  // waits for it, so both leave together (see TlsConn::HoldWrites).
  Err connect(net::Deadline deadline, InFlight& flight, std::shared_ptr<net::TlsConn>* out);
  // Makes `tcp` known to CancelAll and to the flight's token for as long as
  // `flight` lives; false (and `tcp` closed) after CancelAll or once the
  // token is cancelled.
  bool track(InFlight& flight, const std::shared_ptr<net::TcpConn>& tcp);
  // Sends the tunnel request over `conn` and reads the answer; on success
  // *out is the tunnel (`conn` itself, or its TCP connection after
  // "stop_tls"). *answered tells whether the gateway answered at all.
  // Failures carry their kind: refused when the gateway answered.
  Err openTunnel(const std::shared_ptr<net::TlsConn>& conn, const InFlight& flight,
                 net::Deadline bound, const DialRequest& dial, net::ConnPtr* out, bool* answered);
  // Sends the client's first bytes behind the request when that is safe.
  Err sendEarly(net::TlsConn& conn, EarlyData& early);
  // `err` (null stays null) with the kind of a failed exchange with the
  // gateway: refused when it gave an error answer, cancelled when CancelAll
  // or the flight's token cut it short, otherwise unreachable.
  Err exchangeFailure(Err err, const InFlight& flight);
  // Whether CancelAll ran or the flight's token is cancelled.
  bool cancelled(const InFlight& flight);
  void setConnTimeout(net::Conn& conn, net::Deadline deadline);
  void closeConn(net::Conn& conn);
  std::string token() const;

  const std::shared_ptr<llog::Logger> Log;
  const std::string Name;
  const std::string Address;
  const std::shared_ptr<const net::TlsClientConfig> TLSConfig;
  // Sessions of this gateway under TLSConfig; they go with it.
  const std::shared_ptr<net::TlsSessionCache> Sessions = std::make_shared<net::TlsSessionCache>();
  // Connections opened ahead of tunnels, with the same settings and sessions.
  const std::shared_ptr<SpareConns> Spares;

  // Whether the last tunnel answer of this gateway kept the tunnel inside TLS.
  std::atomic<bool> keepsTls_{false};

  std::mutex liveMu_;
  bool cancelled_ = false;                        // guarded by liveMu_
  std::set<std::shared_ptr<net::TcpConn>> live_;  // guarded by liveMu_

  mutable std::mutex tokenMu_;
  std::string ActiveGWToken;  // guarded by tokenMu_; empty means none
};

}  // namespace gw::gwclient::gwclientconn
