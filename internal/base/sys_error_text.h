// The text of a system error number, worded as glibc words it on every
// platform, so that "connection refused" reads the same everywhere. One file
// per platform (sys_error_text_posix.cc, sys_error_text_win.cc).
#pragma once

#include <string>

namespace gw::base::os {

// The C library's message for `errnum` (an errno value), as it stands.
std::string SysErrorText(int errnum);

}  // namespace gw::base::os
