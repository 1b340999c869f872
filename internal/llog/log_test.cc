#include "internal/llog/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <vector>

namespace gw::llog {
namespace {

class CaptureSink : public LineSink {
 public:
  void WriteLine(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

TEST(FormatDuration, Texts) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(15), "15ns"},
      {microseconds(250), "250µs"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(12345678), "12.345678ms"},
      {milliseconds(5), "5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(120), "2m0s"},
      {hours(1), "1h0m0s"},
      {seconds(3661) + milliseconds(500), "1h1m1.5s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(15), "-15ns"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(Format, VerbsAndArguments) {
  Err e = NewErr("boom");
  std::string name = "gw1";
  Duration d = std::chrono::milliseconds(5);
  EXPECT_EQ(Format("a %s b %s c %s d %d %%", {name, e, d, 42}), "a gw1 b boom c 5ms d 42 %");
  EXPECT_EQ(Format("missing %s", {}), "missing %!s(MISSING)");
}

TEST(StdLogger, AdmissionByLevel) {
  struct Case {
    LogLevel level;
    bool debug, info, error;
  } cases[] = {
      {-1, true, true, true},   {0, true, true, true},    {1, false, true, true},
      {2, false, false, true},  {3, false, false, true},  {4, false, false, false},
  };
  for (const auto& c : cases) {
    CaptureSink sink;
    StdLogger log(c.level, &sink);
    log.Debug("d");
    log.Info("i");
    log.Error("e");
    std::vector<std::string> want;
    if (c.debug) want.push_back("[  DEBUG   ] d");
    if (c.info) want.push_back("[   INFO   ] i");
    if (c.error) want.push_back("[  ERROR!  ] e");
    EXPECT_EQ(sink.lines, want) << "level " << c.level;
  }
}

TEST(StdLogger, MessageFormatWithErrorArgument) {
  CaptureSink sink;
  StdLogger log(1, &sink);
  log.Info("gateway-select: ping for gateway %s faield with error: %s", std::string("gw"),
           NewErr("i/o timeout"));
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "[   INFO   ] gateway-select: ping for gateway gw faield with error: i/o timeout");
}

// The process-wide line logger adds the date-and-time prefix and exactly one
// newline; checked on standard error through a pipe.
TEST(StdLineLogger, PrefixAndNewlineRule) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  Println("hello");
  Println("already\n");
  StdLogger(0).Debug("tagged %d", 7);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  std::regex re(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} hello\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} already\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[  DEBUG   \\] tagged 7\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

}  // namespace
}  // namespace gw::llog
