#include "internal/gwclient/gateway-client.h"

#include <set>

#include "internal/gwclient/gwclientconn/gateway_client_conn.h"
#include "internal/gwclient/utils.h"

namespace gw::gwclient {

GatewayClient::GatewayClient(std::shared_ptr<llog::Logger> log, Options opts)
    : log_(std::move(log)), opts_(std::move(opts)) {}

GatewayClient::~GatewayClient() = default;

std::shared_ptr<gwselect::GatewaySelector> GatewayClient::selector() {
  std::lock_guard<std::mutex> lock(mt_);
  return gwSelector_;
}

Err GatewayClient::getGatewaySelector(std::shared_ptr<gwselect::GatewaySelector>* out) {
  *out = selector();
  if (!*out) return makeErrByCode(ErrGatewayNotConnected);
  return nullptr;
}

namespace {

std::chrono::nanoseconds millis(int64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

Err buildGatewayConns(const std::shared_ptr<llog::Logger>& log,
                      const std::vector<GatewayOptions>& gateways,
                      const std::shared_ptr<const net::TlsClientConfig>& tls,
                      gwselect::GatewayConns* out) {
  gwselect::GatewayConns conns;
  for (const auto& g : gateways) {
    if (g.Name.empty() || conns.count(g.Name) != 0) {
      return makeErr(ErrBadArgs, NewErr("bad gateway name '" + g.Name + "'"));
    }
    conns.emplace(g.Name,
                  std::make_shared<gwclientconn::GatewayClientConn>(log, g.Name, g.Address, tls));
  }
  *out = std::move(conns);
  return nullptr;
}

Err GatewayClient::initGWSelector(const std::vector<GatewayOptions>& gateways,
                                  const std::string& caPem, int64_t pingTimeoutMs,
                                  int64_t reselectIntervalMs, int64_t pingThresholdMs,
                                  std::shared_ptr<gwselect::GatewaySelector>* created) {
  std::lock_guard<std::mutex> lock(mt_);
  if (gwSelector_) return makeErrByCode(ErrGatewayConnected);
  std::shared_ptr<const net::TlsClientConfig> tls;
  if (Err err = createTLSConfig(caPem, &tls)) return makeErr(ErrInvalidCerts, err);
  gwselect::GatewayConns conns;
  if (Err err = buildGatewayConns(log_, gateways, tls, &conns)) return err;
  gwSelector_ = std::make_shared<gwselect::GatewaySelector>(
      log_, std::move(conns), millis(reselectIntervalMs), millis(pingTimeoutMs),
      millis(pingThresholdMs));
  *created = gwSelector_;
  return nullptr;
}

Err GatewayClient::ConnectGateways(const std::vector<GatewayOptions>& gateways,
                                   const std::string& caPem, int64_t pingTimeoutMs,
                                   int64_t reselectIntervalMs, int64_t pingThresholdMs,
                                   gwselect::StateChangeCb cb) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = initGWSelector(gateways, caPem, pingTimeoutMs, reselectIntervalMs,
                               pingThresholdMs, &sel)) {
    return err;
  }
  // The first selection always allows the default 3 s and 10 ms.
  sel->SelectActive();
  if (!sel->Start(std::move(cb))) {
    // A disconnect ran while the first selection was under way: it stopped
    // this selector, which therefore never runs a loop.
    return NewErr("gateway-client: connect interrupted by disconnect");
  }
  return nullptr;
}

Err GatewayClient::DisconnectGateways() {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  {
    std::lock_guard<std::mutex> lock(mt_);
    sel = std::move(gwSelector_);
    gwSelector_.reset();
  }
  if (sel) sel->Stop();
  return nullptr;
}

Err GatewayClient::LockGateway(const std::string& name) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  return sel->LockGateway(name);
}

Err GatewayClient::SetGatewayToken(const std::string& token) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  sel->SetToken(token);
  return nullptr;
}

}  // namespace gw::gwclient
