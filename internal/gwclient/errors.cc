/*
 * Builds coded errors and their texts, a wrapped cause's text following after a colon.
 */
#include "internal/gwclient/errors.h"

namespace gw::gwclient {

std::string String(ErrCode code) {
  std::string_view text = FixedText(code);
  if (!text.empty()) return std::string(text);
  // Known codes with an empty text land here too.
  return std::string(kFallbackTextPrefix) + std::to_string(code);
}

std::string Error::Text() const {
  // Null when built by makeErrByCode: nothing to append.
  if (!Raw) return String(Code);
  return String(Code) + ": " + Raw->Text();
}

Err makeErrByCode(ErrCode code) { return std::make_shared<Error>(code, nullptr); }

Err makeErr(ErrCode code, Err raw) { return std::make_shared<Error>(code, std::move(raw)); }

}  // namespace gw::gwclient
