/*
 * Thin POSIX calls for local time, raw stderr writes, the open-file limit and a spare descriptor
 * on /dev/null that occupies a slot until closed.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "internal/base/os_io.h"

namespace gw::base::os {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

long WriteStderr(const char* p, size_t len) { return ::write(STDERR_FILENO, p, len); }

bool OpenFileLimit(size_t* out) {
  rlimit rl{};
  // An unlimited soft limit also returns false, leaving `*out` untouched.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  *out = static_cast<size_t>(rl.rlim_cur);
  return true;
}

int OpenSpareDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void CloseSpareDescriptor(int fd) { ::close(fd); }

}  // namespace gw::base::os
