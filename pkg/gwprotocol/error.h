// The gateway's error response (response type 3).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "pkg/gwprotocol/protocol.h"

namespace gw::gwprotocol {

using ErrorRespCode = int64_t;

// The body of an error response. RecvResponseFull hands it back as the error
// of the receive, so its text is the gateway's message (possibly empty). Once
// returned as an Err it is shared and must not be changed.
//
// Keys: "Message", "Code" (matched without regard to case, like every key).
class ErrorResp final : public ErrorValue, public IResponse {
 public:
  std::string Message;
  ErrorRespCode Code = 0;

  std::string Text() const override { return Message; }

 protected:
  void decodeJSON(const nlohmann::json& j) override;
};

}  // namespace gw::gwprotocol
