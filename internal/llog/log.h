// The leveled logger shared by every engine object of one client.
//
// Lines go through a process-wide line logger: it queues them for one writer
// thread (line_writer.h), which prefixes the local date and time of the call
// and writes each line with one write(2), so lines never interleave and a
// blocked standard error never blocks the thread that logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"

namespace gw::llog {

using LogLevel = int;
inline constexpr LogLevel kLevelDebug = 0;
inline constexpr LogLevel kLevelInfo = 1;
inline constexpr LogLevel kLevelWarn = 2;
inline constexpr LogLevel kLevelError = 3;

using Duration = std::chrono::nanoseconds;

// The text form of a time span: "1h0m0s", "1.5s", "12.345678ms", "250µs",
// "15ns", "0s"; negative spans get a leading minus sign.
std::string FormatDuration(Duration d);

// One argument of a log call. It keeps a reference to the caller's value and
// turns it into text only when the line is admitted.
class Arg {
 public:
  Arg(const std::string& s) : kind_(kStr), p_(&s) {}
  Arg(const char* s) : kind_(kCStr), p_(s) {}
  Arg(const Err& e) : kind_(kErr), p_(&e) {}
  Arg(const Duration& d) : kind_(kDur), p_(&d) {}
  Arg(int v) : kind_(kInt), i_(v) {}
  Arg(long v) : kind_(kInt), i_(v) {}
  Arg(long long v) : kind_(kInt), i_(v) {}
  Arg(unsigned v) : kind_(kInt), i_(v) {}
  Arg(unsigned long v) : kind_(kInt), i_(static_cast<int64_t>(v)) {}
  Arg(unsigned short v) : kind_(kInt), i_(v) {}
  Arg(unsigned char v) : kind_(kInt), i_(v) {}

  // "%s" form: strings unchanged, errors as their text, spans as durations.
  std::string Text() const;
  // "%d" form.
  std::string Decimal() const;

 private:
  enum Kind { kStr, kCStr, kErr, kDur, kInt } kind_;
  const void* p_ = nullptr;
  int64_t i_ = 0;
};

// printf-style formatting with "%s", "%d" and "%%" over Args.
std::string Format(const std::string& fmt, std::initializer_list<Arg> args);

// Where finished lines go. The process-wide standard line logger is one.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // An untagged line.
  virtual void WriteLine(const std::string& text) = 0;
  // A line of `level`; by default its tag joined to the message.
  virtual void Write(LogLevel level, const std::string& message);
};

// The process-wide standard line logger: queues lines for the writer thread
// (each escaped once there, whatever its source, see EnqueueLine),
// which hands them to the line output (standard error unless SetLineOutput
// chose another). Never destroyed, so threads still running at process exit
// can keep logging; never blocks on output.
LineSink& StdLineLogger();
// Queues one line for the standard line logger (no tag, any level).
void Println(const std::string& text);
// Waits, at most `timeout`, until the lines queued so far are written.
bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

class Logger {
 public:
  virtual ~Logger() = default;
  template <class... A>
  void Debug(const char* fmt, const A&... a) {
    Log(kLevelDebug, fmt, {Arg(a)...});
  }
  template <class... A>
  void Error(const char* fmt, const A&... a) {
    Log(kLevelError, fmt, {Arg(a)...});
  }
  template <class... A>
  void Info(const char* fmt, const A&... a) {
    Log(kLevelInfo, fmt, {Arg(a)...});
  }
  template <class... A>
  void Warn(const char* fmt, const A&... a) {
    Log(kLevelWarn, fmt, {Arg(a)...});
  }
  virtual bool Enabled(LogLevel which) const = 0;
  // A line without date tag or level, written at every level: the proxy's
  // own report lines. A sink receives it as an error line.
  virtual void Untagged(const std::string& text) = 0;

 protected:
  virtual void Log(LogLevel which, const char* fmt, std::initializer_list<Arg> args) = 0;
};

// Writes tagged lines to a line sink when its level admits them. Immutable
// after creation; safe to use from any thread.
class StdLogger : public Logger {
 public:
  explicit StdLogger(LogLevel level, LineSink* sink = nullptr);
  bool Enabled(LogLevel which) const override;
  void Untagged(const std::string& text) override;

 protected:
  void Log(LogLevel which, const char* fmt, std::initializer_list<Arg> args) override;

 private:
  LineSink* std_;
  LogLevel level_;
};

std::shared_ptr<Logger> NewStdLoggerWithLevel(LogLevel level);

// Where an application takes a client's lines instead of standard error: each
// admitted line as its level, its message without date or tag, and the time
// it was made. Called on the logging thread, any thread; it must not block.
// The message comes escaped as the standard line logger's lines are
// (EscapeLine in escape.h), so a sink never sees a peer's raw bytes.
class LevelSink {
 public:
  virtual ~LevelSink() = default;
  virtual void Write(LogLevel level, const std::string& message,
                     std::chrono::system_clock::time_point time) = 0;
};

// A logger with StdLogger's admission rule that hands lines to `sink`. The
// sink lives as long as the logger and every copy of it.
std::shared_ptr<Logger> NewSinkLoggerWithLevel(LogLevel level, std::shared_ptr<LevelSink> sink);

}  // namespace gw::llog
