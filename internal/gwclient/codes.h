// The engine's error codes and their texts, from codes.def. No dependencies,
// so that the C interface and the binding can name codes too.
#pragma once

#include <string_view>

namespace gw::gwclient {

using ErrCode = int;

#define GW_ENGINE_CODE(code, id, name, text, meaning) inline constexpr ErrCode id = code;
#define GW_ENGINE_CODE_RESERVED(code, id, name, text, meaning) inline constexpr ErrCode id = code;
#include "internal/gwclient/codes.def"

// The code's own text; empty for a code without one, known or not.
constexpr std::string_view FixedText(ErrCode code) {
  switch (code) {
#define GW_ENGINE_CODE(code, id, name, text, meaning) \
  case id:                                            \
    return text;
#define GW_ENGINE_CODE_RESERVED(code, id, name, text, meaning) \
  case id:                                                     \
    return text;
#include "internal/gwclient/codes.def"
  }
  return {};
}

// What a code without a text of its own reads as, before the code.
#define GW_ENGINE_TEXT_FALLBACK(prefix) \
  inline constexpr std::string_view kFallbackTextPrefix = prefix;
#include "internal/gwclient/codes.def"

}  // namespace gw::gwclient
