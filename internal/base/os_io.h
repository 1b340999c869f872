// The few C library calls outside sockets whose names differ by platform,
// one file per platform (os_io_posix.cc, os_io_win.cc).
#pragma once

#include <cstddef>
#include <ctime>

namespace gw::base::os {

// The local time of `t`, thread-safe (localtime_r, localtime_s).
std::tm LocalTime(std::time_t t);

// One write(2) of up to `len` bytes to standard error: what it wrote, or -1
// with errno set (EINTR: try again).
long WriteStderr(const char* p, size_t len);

// The limit of open descriptors of the process (RLIMIT_NOFILE); false when
// there is none (unlimited, or no such limit on this system).
bool OpenFileLimit(size_t* out);

// A descriptor held in reserve (of /dev/null), so that one can be freed for a
// moment when the process has run out; -1 where sockets do not count
// against such a limit (Windows). Released with CloseSpareDescriptor.
int OpenSpareDescriptor();
void CloseSpareDescriptor(int fd);

}  // namespace gw::base::os
