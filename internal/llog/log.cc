#include "internal/llog/log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "internal/base/no_destroy.h"
#include "internal/llog/escape.h"
#include "internal/llog/line_writer.h"

namespace gw::llog {
namespace {

// Fraction digits of v / 10^digits with trailing zeros removed ("" if none).
std::string Fraction(uint64_t v, int digits) {
  std::string s(static_cast<size_t>(digits), '0');
  // Filling from the right keeps leading zeros: v = 50 with 3 digits gives "050", then "05" once
  // trimmed.
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// `unit` must be 10^digits for the fraction to be right: u = 1500, unit 1000 and 3 digits give
// "1.5" and the suffix.
std::string Scaled(uint64_t u, uint64_t unit, int digits, const char* suffix) {
  std::string out = std::to_string(u / unit);
  std::string frac = Fraction(u % unit, digits);
  if (!frac.empty()) out += "." + frac;
  return out + suffix;
}

class QueuedLineLogger final : public LineSink {
 public:
  void WriteLine(const std::string& text) override { EnqueueLine(kLevelUntagged, text); }
  // Keeps the level beside the message; the base class would join the tag to the text and queue it
  // as untagged.
  void Write(LogLevel level, const std::string& message) override { EnqueueLine(level, message); }
};

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work unsigned so that the most negative span still prints.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = Scaled(u, 1000ULL, 3, "µs");
  } else if (u < 1000000000ULL) {
    out = Scaled(u, 1000000ULL, 6, "ms");
  } else {
    // Built from the right: 3661.5 s gives secs 3661 and frac "5", so s grows from "1.5s" to
    // "1m1.5s" to "1h1m1.5s".
    uint64_t secs = u / 1000000000ULL;
    std::string frac = Fraction(u % 1000000000ULL, 9);
    std::string s = std::to_string(secs % 60);
    if (!frac.empty()) s += "." + frac;
    s += "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string Arg::Text() const {
  switch (kind_) {
    case kStr:
      return *static_cast<const std::string*>(p_);
    case kCStr:
      // A null C string prints as empty text.
      return p_ ? static_cast<const char*>(p_) : "";
    case kErr:
      return ErrText(*static_cast<const Err*>(p_));
    case kDur:
      return FormatDuration(*static_cast<const Duration*>(p_));
    case kInt:
      return std::to_string(i_);
  }
  return "";
}

std::string Arg::Decimal() const {
  if (kind_ == kInt) return std::to_string(i_);
  if (kind_ == kDur) return std::to_string(static_cast<const Duration*>(p_)->count());
  // Text or an error under "%d" is not refused but marked, as in "%!d(abc)".
  return "%!d(" + Text() + ")";
}

std::string Format(const std::string& fmt, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A '%' that ends the format has no verb and is copied as it is, which also keeps the ++i
    // below in range.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'v' || verb == 'd') {
      // Too few arguments show up as "%!s(MISSING)" instead of reading past the list; surplus ones
      // are ignored.
      if (next == args.end()) {
        out += "%!";
        out += verb;
        out += "(MISSING)";
      } else {
        out += verb == 'd' ? next->Decimal() : next->Text();
        ++next;
      }
    } else {
      // An unknown verb is copied and uses up no argument, so later verbs still get theirs.
      out += '%';
      out += verb;
    }
  }
  return out;
}

LineSink& StdLineLogger() {
  static base::NoDestroy<QueuedLineLogger> sink;
  return *sink;
}

void Println(const std::string& text) { StdLineLogger().WriteLine(text); }

bool Flush(std::chrono::milliseconds timeout) { return FlushLines(timeout); }

void LineSink::Write(LogLevel level, const std::string& message) {
  WriteLine(LevelTag(level) + message);
}

// The sink is held as a plain pointer and not owned, so a caller's own sink must outlive the
// logger.
StdLogger::StdLogger(LogLevel level, LineSink* sink)
    : std_(sink ? sink : &StdLineLogger()), level_(level) {}

bool StdLogger::Enabled(LogLevel which) const { return level_ <= which; }

void StdLogger::Untagged(const std::string& text) { std_->WriteLine(text); }

void StdLogger::Log(LogLevel which, const char* fmt, std::initializer_list<Arg> args) {
  // Leaving before Format spares a refused line the cost of making its text.
  if (!Enabled(which)) return;
  std_->Write(which, Format(fmt, args));
}

std::shared_ptr<Logger> NewStdLoggerWithLevel(LogLevel level) {
  return std::make_shared<StdLogger>(level);
}

namespace {

class SinkLogger : public Logger {
 public:
  SinkLogger(LogLevel level, std::shared_ptr<LevelSink> sink)
      : sink_(std::move(sink)), level_(level) {}
  bool Enabled(LogLevel which) const override { return level_ <= which; }
  void Untagged(const std::string& text) override {
    sink_->Write(kLevelError, EscapeLine(text), std::chrono::system_clock::now());
  }

 protected:
  void Log(LogLevel which, const char* fmt, std::initializer_list<Arg> args) override {
    if (!Enabled(which)) return;
    sink_->Write(which, EscapeLine(Format(fmt, args)), std::chrono::system_clock::now());
  }

 private:
  const std::shared_ptr<LevelSink> sink_;
  const LogLevel level_;
};

}  // namespace

std::shared_ptr<Logger> NewSinkLoggerWithLevel(LogLevel level, std::shared_ptr<LevelSink> sink) {
  return std::make_shared<SinkLogger>(level, std::move(sink));
}

}  // namespace gw::llog
