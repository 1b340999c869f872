// The exported C interface: the handle registry, error mapping and the
// GWClient_* operations.
#include "cmd/libgwclient/libgwclient.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "cmd/libgwclient/c_utils.h"
#include "internal/gwclient/errors.h"
#include "internal/gwclient/gateway-client.h"
#include "internal/llog/log.h"

namespace gw::capi {
namespace {

using gwclient::GatewayClient;

// Clients live until the process ends, so the registry is never destroyed:
// no static destructor may race threads that still use a client at exit.
struct Registry {
  std::mutex mu;  // guards clients and counter
  std::map<int64_t, std::shared_ptr<GatewayClient>> clients;
  int64_t counter = 0;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::shared_ptr<GatewayClient> getInstance(int handle, GWClientErr_t** err) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.clients.find(static_cast<int64_t>(handle));
    if (it != r.clients.end()) return it->second;
  }
  if (err) *err = makeGWClient_Error(1, "invalid gateway client handle");
  return nullptr;
}

// Stores the record for an engine failure and returns its code: an engine
// code anywhere in the chain gives code + 100 and that error's full text.
int setGWClient_Error(GWClientErr_t** err, int defaultCode, const Err& e) {
  int code = defaultCode;
  std::string msg = ErrText(e);
  if (const auto* coded = ErrAs<gwclient::Error>(e)) {
    code = coded->Code + 100;
    msg = coded->Text();
  }
  if (err) *err = makeGWClient_Error(code, msg);
  return code;
}

}  // namespace
}  // namespace gw::capi

using gw::capi::getInstance;
using gw::capi::setGWClient_Error;

extern "C" {

int GWClient_New(GWClient_NewOpts_t opts, int logLevel) {
  gw::gwclient::Options o;
  o.TCPTimeoutSec = opts.tcpTimeoutSec;
  o.UDPTimeoutSec = opts.udpTimeoutSec;
  auto client = std::make_shared<gw::gwclient::GatewayClient>(
      gw::llog::NewStdLoggerWithLevel(logLevel), std::move(o));
  auto& r = gw::capi::registry();
  std::lock_guard<std::mutex> lock(r.mu);
  int64_t handle = ++r.counter;
  r.clients.emplace(handle, std::move(client));
  return static_cast<int>(handle);
}

GWClientStatus_t* GWClient_GetStatus(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return nullptr;
  gw::gwclient::ClientStatus st = client->GetStatus();
  auto* rec = static_cast<GWClientStatus_t*>(calloc(1, sizeof(GWClientStatus_t)));
  if (!rec) abort();
  rec->proxyRunning = st.proxyRunning ? 1 : 0;
  if (st.connected) {
    gw::capi::cGatewayStatuses(st.statuses, &rec->gatewaysStatus, &rec->nGatewaysStatus);
  } else {
    rec->nGatewaysStatus = -1;
    rec->gatewaysStatus = nullptr;
  }
  rec->activeGateway = st.activeGateway.empty() ? nullptr : gw::capi::CStrDup(st.activeGateway);
  return rec;
}

}  // extern "C"
