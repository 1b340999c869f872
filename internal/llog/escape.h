// Peer bytes made safe to put in a log line.
#pragma once

#include <string>
#include <string_view>

namespace gw::llog {

// `bytes` with every byte below 0x20, 0x7F, the backslash and every byte that
// is not part of a well-formed UTF-8 sequence written as "\xNN" (two
// lowercase hex digits). The C1 controls (U+0080 to U+009F) count as control
// bytes too: some terminals act on them as on ESC sequences. Printable ASCII
// and well-formed UTF-8 are kept as they are. A peer's ESC, CR or LF thus can
// neither end a log line early, forge the next one nor drive the terminal
// that shows it, and because the backslash is escaped too, "\x1b" in a line
// can only come from an ESC byte. Pure; any thread.
std::string EscapeForLog(std::string_view bytes);

// One finished log line made safe: EscapeForLog of all of it except one
// trailing newline, which is the line's own end and stays. The logger's
// sinks apply it to every line once, so callers pass peer text as it came.
std::string EscapeLine(std::string_view line);

}  // namespace gw::llog
