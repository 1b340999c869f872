#include "internal/gwclient/errors.h"

#include <map>

namespace gw::gwclient {
namespace {

// Built once on first use and only read afterwards; never destroyed so that
// threads running at exit can still format errors.
const std::map<ErrCode, std::string>& Table() {
  static const auto* table = new std::map<ErrCode, std::string>{
      {ErrProxyRunning, "proxy already running"},
      {ErrProxyListen, "faield to listen proxy address"},
      {ErrGatewayNotConnected, "gateway not connected"},
      {ErrGatewayConnected, "gateway already connected"},
      {ErrInvalidCerts, "invalid tls certificates"},
      {ErrSelectGateway, "faield to select gateway"},
      {ErrCancelled, "call cancelled"},
  };
  return *table;
}

}  // namespace

std::string String(ErrCode code) {
  auto it = Table().find(code);
  if (it != Table().end()) return it->second;
  return "gatway client error code " + std::to_string(code);
}

std::string Error::Text() const {
  if (!Raw) return String(Code);
  return String(Code) + ": " + Raw->Text();
}

Err makeErrByCode(ErrCode code) { return std::make_shared<Error>(code, nullptr); }

Err makeErr(ErrCode code, Err raw) { return std::make_shared<Error>(code, std::move(raw)); }

}  // namespace gw::gwclient
