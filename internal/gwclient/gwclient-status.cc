// Status of the client and testing of gateway lists.
#include "internal/gwclient/gateway-client.h"

namespace gw::gwclient {

ClientStatus GatewayClient::GetStatus() {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  ClientStatus st;
  {
    std::lock_guard<std::mutex> lock(mt_);
    sel = gwSelector_;
    st.proxyRunning = socksProxy_ != nullptr;
  }
  st.connected = sel != nullptr;
  if (sel) sel->GetCachedStatus(&st.statuses, &st.activeGateway);
  return st;
}

}  // namespace gw::gwclient
