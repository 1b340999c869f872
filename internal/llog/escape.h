// Peer bytes made safe to put in a log line.
#pragma once

#include <string>
#include <string_view>

namespace gw::llog {

// `bytes` with every byte below 0x20, 0x7F and the backslash written as
// "\xNN" (two lowercase hex digits); every other byte, printable ASCII and
// bytes from 0x80 up (which may be UTF-8), is kept as it is. A peer's ESC,
// CR or LF thus can neither end a log line early, forge the next one nor
// drive the terminal that shows it, and because the backslash is escaped
// too, "\x1b" in a line can only come from an ESC byte. Pure; any thread.
std::string EscapeForLog(std::string_view bytes);

}  // namespace gw::llog
