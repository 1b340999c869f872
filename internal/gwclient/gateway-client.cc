#include "internal/gwclient/gateway-client.h"

#include <utility>

#include "internal/gwclient/gwclientconn/gateway_client_conn.h"
#include "internal/gwclient/utils.h"

namespace gw::gwclient {

GatewayClient::GatewayClient(std::shared_ptr<llog::Logger> log, Options opts)
    : log_(std::move(log)),
      opts_(std::move(opts)),
      proxy_(std::make_shared<ProxyService>(log_, selector_)) {}

GatewayClient::~GatewayClient() = default;

std::shared_ptr<gwselect::GatewaySelector> GatewayClient::selector() { return selector_->Get(); }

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
  if (selector_->Get()) return makeErrByCode(ErrGatewayConnected);
  std::shared_ptr<const net::TlsClientConfig> tls;
  if (Err err = createTLSConfig(log_, caPem, &tls)) return makeErr(ErrInvalidCerts, err);
  gwselect::GatewayConns conns;
  if (Err err = buildGatewayConns(log_, gateways, tls, &conns)) return err;
  auto sel = std::make_shared<gwselect::GatewaySelector>(
      log_, std::move(conns), millis(reselectIntervalMs), millis(pingTimeoutMs),
      millis(pingThresholdMs));
  // A connect that raced this one got there first.
  if (!selector_->SetIfEmpty(sel)) return makeErrByCode(ErrGatewayConnected);
  *created = std::move(sel);
  return nullptr;
}

Err GatewayClient::ConnectGateways(const std::vector<GatewayOptions>& gateways,
                                   const std::string& caPem, int64_t pingTimeoutMs,
                                   int64_t reselectIntervalMs, int64_t pingThresholdMs,
                                   gwselect::StateChangeCb cb, bool failover,
                                   const base::CancelToken* cancel) {
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = initGWSelector(gateways, caPem, pingTimeoutMs, reselectIntervalMs, pingThresholdMs,
                               &sel)) {
    return err;
  }
  // The hook runs on the canceller's thread, which must not wait for the
  // pass: it only interrupts, and this call stops the selector below. The
  // registration ends before `sel` can go.
  base::CancelToken::Registration onCancel;
  if (cancel) onCancel = cancel->Register([s = sel.get()] { s->Interrupt(); });
  if (failover) sel->EnableFailover();
  // With a proxy running, the first gateway in use opens its spares at once.
  sel->KeepSparesReady(proxy_->SparesWhileRunning());
  // The first selection always allows the default 3 s and 10 ms.
  sel->SelectActive();
  Err err = sel->Start(std::move(cb));
  // Unregistered before the last look: a cancel either is seen here or
  // comes after the call has returned.
  onCancel.Reset();
  if (cancel && cancel->Cancelled()) {
    // Stop joins the loop, so no callback runs once this call has returned.
    dropSelector(sel);
    return makeErrByCode(ErrCancelled);
  }
  if (err) {
    // Either a disconnect stopped this selector while the first selection was
    // under way, or its loop could not start: the client is not connected.
    dropSelector(sel);
    return err;
  }
  return nullptr;
}

void GatewayClient::dropSelector(const std::shared_ptr<gwselect::GatewaySelector>& sel) {
  selector_->ClearIf(sel);
  sel->Stop();
}

Err GatewayClient::DisconnectGateways() {
  if (auto sel = selector_->Take()) sel->Stop();
  return nullptr;
}

Err GatewayClient::LockGateway(const std::string& name) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  return sel->LockGateway(name);
}

Err GatewayClient::UnlockGateway() {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  sel->UnlockGateway();
  return nullptr;
}

Err GatewayClient::SetGatewayToken(const std::string& token) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  sel->SetToken(token);
  return nullptr;
}

Err GatewayClient::Shutdown() {
  // What the proxy's sessions meet from here on (cancelled tunnels, closed
  // spares and relays) is this call's doing, not theirs: no line each.
  proxy_->Quiet();
  Err err = DisconnectGateways();
  if (Err e = StopProxy(); e && !err) err = e;
  // Closing wakes both directions of each relay, which then ends.
  proxy_->CloseAllConnections();
  return err;
}

}  // namespace gw::gwclient
