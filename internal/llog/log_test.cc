#include "internal/llog/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "internal/llog/line_writer.h"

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
      {-1, true, true, true},  {0, true, true, true},   {1, false, true, true},
      {2, false, false, true}, {3, false, false, true}, {4, false, false, false},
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
  EXPECT_EQ(sink.lines[0],
            "[   INFO   ] gateway-select: ping for gateway gw faield with error: i/o timeout");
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
  ASSERT_TRUE(Flush());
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

// Collects what the writer hands on; while `blocked`, every Write waits, as
// a write to a full pipe nobody reads would.
class GateOutput : public LineOutput {
 public:
  void Write(const LogLine& l) override {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !blocked; });
    lines.push_back(l);
    cv.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    blocked = false;
    cv.notify_all();
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  std::vector<LogLine> lines;
};

struct OutputScope {
  explicit OutputScope(std::shared_ptr<LineOutput> o) { SetLineOutput(std::move(o)); }
  ~OutputScope() {
    Flush();
    SetLineOutput(nullptr);
  }
};

// Logging threads never wait for a stuck output: what does not fit in the
// queue is dropped and counted in one line, and each thread's lines keep
// their order.
TEST(LineWriter, StuckOutputDropsAndCountsWithoutBlocking) {
  auto gate = std::make_shared<GateOutput>();
  gate->blocked = true;
  OutputScope scope(gate);
  constexpr int kThreads = 4;
  constexpr int kPerThread = static_cast<int>(kQueueMaxLines);  // 4x what fits
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      StdLogger log(0);
      for (int i = 0; i < kPerThread; ++i) log.Info("t%d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();  // would hang if logging blocked
  gate->Open();
  ASSERT_TRUE(Flush());
  // The dropped count comes with the writer's next turn.
  Println("after");
  ASSERT_TRUE(Flush());
  std::vector<std::string> got = gate->Messages();
  long long written = 0, dropped = 0;
  std::vector<int> next(kThreads, -1);
  std::regex line_re("t(\\d) line (\\d+)"), drop_re("llog: dropped (\\d+) lines");
  for (const std::string& m : got) {
    std::smatch mt;
    if (std::regex_match(m, mt, line_re)) {
      int t = std::stoi(mt[1]), i = std::stoi(mt[2]);
      EXPECT_GT(i, next[static_cast<size_t>(t)]) << m;
      next[static_cast<size_t>(t)] = i;
      ++written;
    } else if (std::regex_match(m, mt, drop_re)) {
      dropped += std::stoll(mt[1]);
    }
  }
  EXPECT_EQ(written + dropped, static_cast<long long>(kThreads) * kPerThread);
  EXPECT_GT(dropped, 0);
  // At most the batch the writer took before it stuck, and a full queue.
  EXPECT_LE(written, 2 * static_cast<long long>(kQueueMaxLines));
  EXPECT_EQ(got.back(), "after");
}

// A flood of one line passes a burst, then is summed up once its window has
// passed; other lines are not held back by it.
TEST(LineWriter, RepeatedLinesAreSummedUp) {
  auto out = std::make_shared<GateOutput>();
  OutputScope scope(out);
  for (int i = 0; i < 1000; ++i) Println("Got datagram");
  Println("another line");
  std::string summary = "Got datagram repeated " + std::to_string(1000 - kRepeatBurst) + " times";
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& m : out->Messages()) seen = seen || m == summary;
  }
  EXPECT_TRUE(seen);
  std::vector<std::string> got = out->Messages();
  EXPECT_EQ(std::count(got.begin(), got.end(), "Got datagram"), kRepeatBurst);
  EXPECT_EQ(std::count(got.begin(), got.end(), "another line"), 1);
  for (const auto& l : out->lines) EXPECT_EQ(l.level, kLevelUntagged);
}

// Every way into the logger escapes a line once, whatever its source: the
// standard line logger (tagged or not) and an application's level sink. A
// line's own text (its tag, a duration's "µs", a trailing newline) stays.
TEST(LineEscape, EveryPathEscapesOnce) {
  const std::string hostile = "a\nFAKE\x1b[0m\\x41\x80";
  const std::string shown = "a\\x0aFAKE\\x1b[0m\\x5cx41\\x80";
  auto out = std::make_shared<GateOutput>();
  {
    OutputScope scope(out);
    Println("untagged " + hostile);
    StdLogger(0).Info("tagged %s in %s", hostile, Duration(std::chrono::microseconds(250)));
    StdLogger(0).Untagged("report " + hostile + "\n");
  }
  EXPECT_EQ(out->Messages(),
            (std::vector<std::string>{"untagged " + shown, "tagged " + shown + " in 250µs",
                                      "report " + shown + "\n"}));

  struct Collect : LevelSink {
    void Write(LogLevel level, const std::string& message,
               std::chrono::system_clock::time_point) override {
      got.emplace_back(level, message);
    }
    std::vector<std::pair<LogLevel, std::string>> got;
  };
  auto sink = std::make_shared<Collect>();
  auto log = NewSinkLoggerWithLevel(0, sink);
  log->Debug("tagged %s", hostile);
  log->Untagged("report " + hostile);
  EXPECT_EQ(sink->got, (std::vector<std::pair<LogLevel, std::string>>{
                           {kLevelDebug, "tagged " + shown}, {kLevelError, "report " + shown}}));
}

}  // namespace
}  // namespace gw::llog
