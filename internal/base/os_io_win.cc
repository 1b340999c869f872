#include <io.h>

#include <climits>

#include "internal/base/os_io.h"

namespace gw::base::os {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

long WriteStderr(const char* p, size_t len) {
  const unsigned n = len > INT_MAX ? INT_MAX : static_cast<unsigned>(len);
  return ::_write(2, p, n);
}

// Winsock's sockets are handles, with no per-process count like RLIMIT_NOFILE.
bool OpenFileLimit(size_t* /*out*/) { return false; }

int OpenSpareDescriptor() { return -1; }

void CloseSpareDescriptor(int /*fd*/) {}

}  // namespace gw::base::os
