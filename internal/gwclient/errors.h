// The engine's coded errors. The codes and their texts are in codes.def.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/gwclient/codes.h"

namespace gw::gwclient {

// The code's own text, or the fallback ("gatway client error code %d").
std::string String(ErrCode code);

// A coded engine error, optionally wrapping the error that caused it.
class Error : public ErrorValue {
 public:
  Error(ErrCode code, Err raw) : Code(code), Raw(std::move(raw)) {}
  // The code's text, then ": " and Raw's text when there is one.
  std::string Text() const override;
  Err Unwrap() const override { return Raw; }

  const ErrCode Code;
  const Err Raw;
};

Err makeErrByCode(ErrCode code);
Err makeErr(ErrCode code, Err raw);

}  // namespace gw::gwclient
