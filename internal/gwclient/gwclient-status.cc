// Status of the client and testing of gateway lists.
#include "internal/gwclient/gateway-client.h"
#include "internal/gwclient/utils.h"

namespace gw::gwclient {

ClientStatus GatewayClient::GetStatus() {
  ClientStatus st;
  std::shared_ptr<gwselect::GatewaySelector> sel = selector();
  st.proxyRunning = proxy_->Running(&st.proxyAddress);
  st.connected = sel != nullptr;
  if (sel) sel->GetCachedStatus(&st.statuses, &st.activeGateway);
  return st;
}

Err GatewayClient::TestGateways(const std::string& caPem,
                                const std::vector<GatewayOptions>& gateways, int64_t pingTimeoutMs,
                                Statuses* out, const base::CancelToken* cancel) {
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  std::shared_ptr<const net::TlsClientConfig> tls;
  if (Err err = createTLSConfig(log_, caPem, &tls)) return makeErr(ErrInvalidCerts, err);
  gwselect::GatewayConns conns;
  if (Err err = buildGatewayConns(log_, gateways, tls, &conns)) return err;
  // The pass's connections are its own, to be thrown away: a cancel may
  // close all of them. The registration ends before `conns` goes.
  base::CancelToken::Registration onCancel;
  if (cancel) {
    onCancel = cancel->Register([&conns] {
      for (const auto& [name, conn] : conns) conn->CancelAll();
    });
  }
  Statuses statuses = gwselect::PingGateways(conns, std::chrono::milliseconds(pingTimeoutMs));
  onCancel.Reset();
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  *out = std::move(statuses);
  return nullptr;
}

}  // namespace gw::gwclient
