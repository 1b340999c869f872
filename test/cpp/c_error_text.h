// The text of a C interface error record, for the tests of that interface.
#pragma once

#include <string>

#include "cmd/libgwclient/libgwclient.h"

namespace gw::test {

// "code msg" of the error record in `err`, which is released and cleared;
// "no error" when there is none.
inline std::string Take(GWClientErr_t*& err) {
  if (!err) return "no error";
  std::string s = std::to_string(err->code) + " " + err->msg;
  GWClientErr_Free(err);
  err = nullptr;
  return s;
}

}  // namespace gw::test
