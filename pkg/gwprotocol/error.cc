/*
 * Decodes a type 3 error body into locals first, so a wrongly typed key leaves the record
 * unchanged.
 */
#include "pkg/gwprotocol/error.h"

#include <nlohmann/json.hpp>

namespace gw::gwprotocol {

void ErrorResp::decodeJSON(const nlohmann::json& j) {
  std::string message;
  ErrorRespCode code = 0;
  if (jsonfield::ObjectOrNull(j)) {
    message = jsonfield::String(j, "Message");
    code = jsonfield::Int(j, "Code");
  }
  Message = std::move(message);
  Code = code;
}

}  // namespace gw::gwprotocol
