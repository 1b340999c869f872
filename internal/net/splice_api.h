// Kernel-side copying between a socket and a pipe (splice(2)), where the
// system has it: Linux (splice_api_posix.cc). Elsewhere (splice_api_win.cc)
// no pipe opens, so relays copy through their buffers instead.
#pragma once

#include <cstddef>

namespace gw::net::os {

// Opens a non-blocking pipe with room for about `capacity` bytes. Returns 0
// with the ends and the room granted, or an errno value (ENOSYS: no splice
// on this system).
int OpenSplicePipe(size_t capacity, int* rd, int* wr, size_t* granted);
void CloseSplicePipe(int rd, int wr);

// One non-blocking move of up to `len` bytes from `from` to `to` (one of them
// the pipe). Returns what moved, or -1 with errno set. Moving into a socket
// whose peer has gone raises no SIGPIPE.
long SpliceOnce(int from, int to, size_t len);

}  // namespace gw::net::os
