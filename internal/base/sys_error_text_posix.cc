#include <cstring>

#include "internal/base/sys_error_text.h"

namespace gw::base::os {

std::string SysErrorText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be `buf`.
  return strerror_r(errnum, buf, sizeof buf);
}

}  // namespace gw::base::os
