// The codes of the C interface's error records, from the one definition of
// every code (internal/gwclient/codes.def): the interface's own codes, and
// the engine's codes moved up by a fixed offset. The public enum GWClientCode
// is checked against that definition here, at compile time.
#pragma once

#include "cmd/libgwclient/libgwclient.h"
#include "internal/gwclient/codes.h"

namespace gw::capi {

#define GW_ENGINE_CODE_OFFSET(n) inline constexpr int kEngineCodeOffset = n;
#include "internal/gwclient/codes.def"

// The code a C caller sees for engine code `code`: the one place where
// engine codes become C codes.
constexpr int CCodeOf(gwclient::ErrCode code) { return code + kEngineCodeOffset; }

// The fixed text of C code `code`; "" for a code whose message is built from
// the failure (the reason alone, or the engine's text and the reason).
constexpr const char* CodeText(int code) {
  switch (code) {
#define GW_C_CODE(code, name, text, meaning) \
  case GWCLIENT_##name:                      \
    return text;
#define GW_ENGINE_CODE(code, id, name, text, meaning) \
  case GWCLIENT_##name:                               \
    return text;
#include "internal/gwclient/codes.def"
  }
  return "";
}

#define GW_C_CODE(code, name, text, meaning)                                             \
  static_assert(GWCLIENT_##name == (code), "GWCLIENT_" #name " differs from codes.def"); \
  static_assert((code) > 0 && (code) < kEngineCodeOffset, "a C code below the offset");
#define GW_ENGINE_CODE(code, id, name, text, meaning)         \
  static_assert(GWCLIENT_##name == CCodeOf(gwclient::id),     \
                "GWCLIENT_" #name " differs from codes.def"); \
  static_assert((code) > 0 && (code) < kEngineCodeOffset, "an engine code below the offset");
#include "internal/gwclient/codes.def"

}  // namespace gw::capi
