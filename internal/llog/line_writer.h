// The process-wide line writer behind the standard line logger: a bounded
// queue drained by one writer thread, so that a standard error nobody reads
// (a full pipe) never blocks the thread that logs.
//
// Lines taken in keep their order, per thread and overall. At most one batch
// being written and kQueueMaxLines (kQueueMaxBytes) queued lines are held;
// when the queue is full a line is dropped and counted; the writer later reports the count in
// one line "llog: dropped N lines". A line whose level and text repeat more
// than kRepeatBurst times within kRepeatWindow is held back after that burst
// and summed up once the window has passed, as the text followed by
// " repeated N times".
//
// Output seam: the writer hands every line (level, message, time) to one
// LineOutput, by default the one that writes standard error. SetLineOutput
// replaces it, from any thread; the writer switches at the next line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace gw::llog {

// The level of a line written without a tag (Println): shown at every level.
inline constexpr int kLevelUntagged = -1000;

inline constexpr size_t kQueueMaxLines = 8192;
inline constexpr size_t kQueueMaxBytes = 4 << 20;
inline constexpr int kRepeatBurst = 20;
inline constexpr std::chrono::seconds kRepeatWindow{1};

struct LogLine {
  int level = kLevelUntagged;                  // one of the LogLevel values, or kLevelUntagged
  std::string message;                         // without date, time or tag
  std::chrono::system_clock::time_point time;  // when it was logged
};

// Where the writer thread puts finished lines. Write is called from the
// writer thread only (or, when no writer thread could be started, from the
// logging threads under the writer's output lock), one line at a time.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual void Write(const LogLine& line) = 0;
};

// The default output: "YYYY/MM/DD hh:mm:ss ", the level's tag, the message
// and a newline unless it ends in one, in one write(2) to standard error.
std::shared_ptr<LineOutput> StderrLineOutput();

// The 13-character tag of a level ("" for kLevelUntagged).
const char* LevelTag(int level);

// Queues one line, escaped by EscapeLine (escape.h) so that no byte of it
// can end, forge or colour a line; never blocks on output. Starts the writer
// on first use.
void EnqueueLine(int level, std::string message);

// nullptr restores the standard error output.
void SetLineOutput(std::shared_ptr<LineOutput> out);

// Waits until every line queued before the call has been handed to the
// output, or `timeout` has passed; returns whether everything was written.
// Process exit calls it with a short time-out.
bool FlushLines(std::chrono::milliseconds timeout);

}  // namespace gw::llog
