/*
 * Turns an errno value into text by searching a fixed table of number and message pairs from the
 * top. A number the table lacks gets a generic message that carries the number. The table is
 * constant and the result is a fresh string, so calls from several threads share nothing that
 * changes.
 */
#include <cerrno>
#include <cstring>

#include "internal/base/sys_error_text.h"

namespace gw::base::os {
namespace {

// One table row; `text` points at a string literal, which lives as long as the program.
struct Text {
  int errnum;
  const char* text;
};

// glibc's wording for the numbers the engine meets. The C runtime's own
// texts differ ("Unknown error" for the socket ones), and the socket layer
// maps Winsock's codes to these numbers (internal/net/socket_api_win.cc).
constexpr Text kTexts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {EBADF, "Bad file descriptor"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ENOSPC, "No space left on device"},
    {EPIPE, "Broken pipe"},
    {ENAMETOOLONG, "File name too long"},
    {ENOSYS, "Function not implemented"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EALREADY, "Operation already in progress"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EDESTADDRREQ, "Destination address required"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {EISCONN, "Transport endpoint is already connected"},
    {ELOOP, "Too many levels of symbolic links"},
    {EMSGSIZE, "Message too long"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOBUFS, "No buffer space available"},
    {ENOPROTOOPT, "Protocol not available"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EOPNOTSUPP, "Operation not supported"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {EPROTOTYPE, "Protocol wrong type for socket"},
    {ETIMEDOUT, "Connection timed out"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
};

}  // namespace

std::string SysErrorText(int errnum) {
  for (const Text& t : kTexts) {
    // The first match wins, so two names that shared one value would be harmless here, where a
    // switch would not compile. The literal is copied into the returned string: ECONNREFUSED gives
    // "Connection refused".
    if (t.errnum == errnum) return t.text;
  }
  // Keeps the number visible for a code outside the table: 9999 gives "Unknown error 9999".
  return "Unknown error " + std::to_string(errnum);
}

}  // namespace gw::base::os
