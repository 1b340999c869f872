// Where the proxy's own untagged report lines go: the client's logger when
// the server has one, else the process's standard line logger. Many lines
// carry bytes a peer chose (a host name, a request target); the logger's
// sinks escape every line, so they are passed here as they came.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/llog/log.h"

namespace gw::socks5 {

using ReportFunc = std::function<void(const std::string&)>;

// Writes `text` to `log`, or to the standard line logger when null. Line ends
// at its end (some engine texts end in one) are the line's own end and are
// dropped, not escaped.
inline void ReportTo(const std::shared_ptr<llog::Logger>& log, const std::string& text) {
  std::string_view body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  std::string line(body);
  if (log) {
    log->Untagged(line);
  } else {
    llog::Println(line);
  }
}

// `report`, or the standard line logger when empty.
inline void Report(const ReportFunc& report, const std::string& text) {
  if (report) {
    report(text);
  } else {
    ReportTo(nullptr, text);
  }
}

}  // namespace gw::socks5
