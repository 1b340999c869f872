// The operations through which gateway selection uses one gateway. The
// selector holds gateways through this interface; GatewayClientConn is the
// implementation that talks to a real gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/gwclient/gateway_status.h"
#include "internal/gwclient/radius_login.h"
#include "internal/net/conn.h"

namespace gw::gwclient::gwclientconn {

// The client's first bytes for a tunnel whose success the client was told of
// before the gateway answered. They go right behind the tunnel request when
// the gateway is known to keep its tunnels inside TLS; otherwise (and when
// `sent` stays false) the caller writes them once the tunnel is open, as for
// any tunnel. Used by one tunnel set-up at a time, on its thread.
struct EarlyData {
  net::Conn* client = nullptr;  // read briefly for more first bytes (may be null)
  std::string bytes;            // what the client sent so far
  bool sent = false;            // `bytes` went out behind the request
  // Set by the selector when it binds a dial function: whether that dial
  // takes these bytes at all (see GatewayConn::TakesEarlyData). When not,
  // the client is not told early either: its reply waits for the answer.
  bool taken = false;
};

// One tunnel to open through a gateway.
struct DialRequest {
  std::string host;  // the destination: a name or an address literal
  uint16_t port = 0;
  // Keep up to this many TLS connections to the gateway open and ready for
  // the next tunnels; implementations without spares ignore it.
  int spares = 0;
  // The client's first bytes, or null (see EarlyData); implementations
  // without early data leave them to the caller.
  EarlyData* early = nullptr;
};

// Implementations are called from many threads at once (pings, tunnels,
// logins, token updates); each call uses its own connection to the gateway.
class GatewayConn {
 public:
  virtual ~GatewayConn() = default;
  // Opens the tunnel `req` asks for through the gateway; the caller owns
  // `out`.
  virtual Err Dial(const DialRequest& req, net::ConnPtr* out) = 0;
  // Whether Dial would send a request's early bytes behind the tunnel
  // request now. A gateway may answer "stop_tls" and read what follows its
  // answer in plain, so this holds only once a tunnel of this gateway has
  // stayed inside TLS; bytes sent inside TLS would otherwise reach the
  // destination as garbage.
  virtual bool TakesEarlyData() const { return false; }
  // Closes the connections Dial keeps ready; for a gateway
  // that is no longer the one in use.
  virtual void DropSpares() {}
  // Opens up to `n` of those connections ahead of any tunnel; for a gateway
  // that has just come into use.
  virtual void PrimeSpares(int /*n*/) {}
  virtual std::string GetAddress() const = 0;
  virtual std::string GetName() const = 0;
  // `state` receives a login state exactly when the result is a challenge.
  // Cancelling `cancel` (null for none) closes this login's own connection,
  // which makes it fail; other operations on the gateway go on.
  virtual Err LoginRadius(const std::string& login, const std::string& password,
                          RadiusLoginResult* result, std::optional<RadiusLoginState>* state,
                          const base::CancelToken* cancel) = 0;
  // Updates `state` in place when the gateway challenges again; `cancel` as
  // for LoginRadius.
  virtual Err LoginRadiusChallenge(const std::string& answer, RadiusLoginState& state,
                                   RadiusLoginResult* result, const base::CancelToken* cancel) = 0;
  virtual void SetToken(const std::string& token) = 0;
  // Pings the gateway: on success fills the ping time and the RADIUS
  // settings of `result` (reset first); its address and error are the
  // caller's to set.
  virtual Err Status(std::chrono::nanoseconds timeout, GatewayStatus* result) = 0;
  // Closes the connection of every operation in progress (which wakes it and
  // makes it fail) and makes every later operation fail at once. For
  // connections that are to be dropped; tunnels already handed over are not
  // touched.
  virtual void CancelAll() {}
};

}  // namespace gw::gwclient::gwclientconn
