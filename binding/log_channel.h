// LogChannel: carries one client's engine log lines to its `onLog` function
// on the JavaScript thread.
//
// Engine threads hand lines in through OnLine without waiting: the queue of
// the thread-safe function is bounded, and a line that finds it full is
// dropped and counted; the count goes with the next line delivered. The
// channel does not keep the process alive. The engine calls OnRelease once,
// on any thread, when no line can come any more.
//
// Environment teardown: Node finalizes the thread-safe function itself; from
// then on lines are dropped and the release touches nothing of JavaScript.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace gwbind {

class LogChannel {
 public:
  // Lines waiting for the JavaScript thread, at most.
  static constexpr size_t kQueueLimit = 1024;

  // Opens the channel to `onLog` and returns the userData to give
  // GWClient_NewWithOptions with OnLine and OnRelease. JavaScript thread.
  static void* Open(Napi::Env env, Napi::Function onLog);

  // The engine's callbacks (see GWLogLineCb, GWLogReleaseCb).
  static void OnLine(int level, const char* message, long long unixTimeMs, void* userData);
  static void OnRelease(void* userData);

  struct Line {
    int level;
    std::string message;
    long long unixTimeMs;
  };

 private:
  struct Shared;
  static void CallJs(Napi::Env env, Napi::Function onLog, Shared* shared, Line* line);
};

}  // namespace gwbind
