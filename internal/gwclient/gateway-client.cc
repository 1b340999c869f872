#include "internal/gwclient/gateway-client.h"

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

}  // namespace gw::gwclient
