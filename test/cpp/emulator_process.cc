/*
 * Runs a gateway emulator under Node.js as a child process and drives it with one JSON object per
 * line, commands going over a socket pair and replies coming back through a pipe. Start spawns the
 * child and waits for its ready line. Call sends a numbered command and reads until the reply with
 * that number; the per-gateway methods build on it through CallOk. `io_mutex_` is held for a whole
 * exchange, so concurrent callers take turns. Failures are thrown as std::runtime_error, and the
 * destructor shuts the child down.
 */
#include "test/cpp/emulator_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace gw::test {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kExitTimeout = std::chrono::seconds(5);

// Reads errno, so it must follow the failed call before anything else can change it.
std::runtime_error SysError(const std::string& what) {
  return std::runtime_error("emulator process: " + what + ": " + std::strerror(errno));
}

// Resetting to -1 makes a repeated call harmless; Shutdown relies on this for `to_child_`.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<EmulatorProcess> EmulatorProcess::Start() {
  const std::string script = std::string(GW_SOURCE_DIR) + "/test/emulator/cli.js";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) throw SysError("cannot find " + script);

  // Made before spawning so that every failure below cleans up through the
  // destructor.
  std::unique_ptr<EmulatorProcess> p(new EmulatorProcess());

  // The command channel is a socket pair so that writing to a child that died
  // gives EPIPE from send(MSG_NOSIGNAL) instead of killing the test with
  // SIGPIPE. Every descriptor is close-on-exec; dup2 into 0 and 1 clears it
  // for the child's own copies only.
  int cmd_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cmd_pair) != 0) {
    throw SysError("socketpair");
  }
  p->to_child_ = cmd_pair[0];
  int child_stdin = cmd_pair[1];
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(child_stdin);
    throw SysError("pipe2");
  }
  p->from_child_ = out_pipe[0];
  // The parent closes its copies of the child's two ends right after the spawn. If it kept this
  // write end, ReadLine would never see end of file when the child dies.
  int child_stdout = out_pipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_stdin, 0);
  posix_spawn_file_actions_adddup2(&actions, child_stdout, 1);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the test opened without close-on-exec (listeners, sockets of
  // the code under test) must not live on in node, or closing them in the
  // test would not close them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  std::string arg0 = "node";
  std::vector<char*> argv = {arg0.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_stdin);
  ::close(child_stdout);
  if (rc != 0) {
    // posix_spawnp returns its error code instead of setting errno, which SysError reads.
    errno = rc;
    throw SysError("cannot run node from PATH");
  }
  // Set only after a successful spawn; until then Shutdown has no process to stop and just closes
  // the descriptors.
  p->pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(p->io_mutex_);
    line = p->ReadLine(deadline);
  }
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next check.
  nlohmann::json ready = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!ready.is_object() || !ready.value("ready", false)) {
    throw std::runtime_error("emulator process: unexpected first line: " + line);
  }
  p->ca_pem_ = ready.value("caPem", "");
  p->other_ca_pem_ = ready.value("otherCaPem", "");
  return p;
}

EmulatorProcess::~EmulatorProcess() { Shutdown(); }

// Asks the child to quit, closes its input, polls for its exit for up to five seconds and then
// kills it. May be called more than once, since `pid_` and the descriptors are reset.
void EmulatorProcess::Shutdown() {
  if (pid_ > 0) {
    try {
      std::lock_guard<std::mutex> lock(io_mutex_);
      WriteLine(R"({"cmd":"quit"})");
    } catch (const std::exception&) {
      // Already gone or not listening: the end of its input stops it too.
    }
    CloseFd(to_child_);
    const auto deadline = std::chrono::steady_clock::now() + kExitTimeout;
    int status = 0;
    pid_t r = 0;
    // waitpid gives 0 while the child still runs; its pid or an error ends the loop.
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      // Even a killed child has to be waited for, or it stays behind as a zombie.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  CloseFd(to_child_);
  CloseFd(from_child_);
}

// send may take only part of the data, so the loop goes on from what was accepted. The caller
// holds `io_mutex_`, which keeps lines from interleaving.
void EmulatorProcess::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(to_child_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError("write to the emulator");
    }
    done += static_cast<size_t>(n);
  }
}

// Returns one line without its newline. A single read can bring more than that: from "a\nb" the
// call returns "a" and leaves "b" in `read_buffer_` for the next one. The caller holds
// `io_mutex_`.
std::string EmulatorProcess::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t nl = read_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = read_buffer_.substr(0, nl);
      read_buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("emulator process: no reply in time");
    pollfd pfd{from_child_, POLLIN, 0};
    // The cast above rounds down, so 7.6 ms left becomes 7; waiting 8 makes a timeout land past
    // the deadline instead of just short of it.
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      throw SysError("poll");
    }
    if (pr == 0) continue;  // the deadline check above reports it
    char buf[65536];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw SysError("read from the emulator");
    }
    if (n == 0) throw std::runtime_error("emulator process: it closed its output (exited?)");
    read_buffer_.append(buf, static_cast<size_t>(n));
  }
}

// The timeout starts once the command is written and covers all the lines read, so skipped replies
// do not extend it. After a timeout the late reply is still to come, and its old id keeps a later
// call from taking it for its own.
nlohmann::json EmulatorProcess::Call(nlohmann::json cmd, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(io_mutex_);
  const long long id = next_id_++;
  cmd["id"] = id;
  WriteLine(cmd.dump());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string line = ReadLine(deadline);
    nlohmann::json reply = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Replies to earlier calls that timed out may still arrive: skip them.
    if (reply.is_object() && reply.contains("id") && reply["id"] == id) return reply;
  }
}

nlohmann::json EmulatorProcess::CallOk(nlohmann::json cmd) {
  // Taken before `cmd` is moved from, as the error message needs it afterwards.
  const std::string what = cmd.value("cmd", "?") + " " + cmd.value("name", "");
  nlohmann::json reply = Call(std::move(cmd));
  if (!reply.value("ok", false)) {
    throw std::runtime_error("emulator command " + what +
                             " failed: " + reply.value("error", reply.dump()));
  }
  return reply;
}

std::string EmulatorProcess::StartGateway(const std::string& name, const nlohmann::json& script,
                                          const std::string& cert, int port) {
  nlohmann::json cmd = {
      {"cmd", "start"}, {"name", name}, {"cert", cert}, {"host", "127.0.0.1"}, {"script", script}};
  // Port 0 is left out of the command; either way the address returned is the one in the reply.
  if (port != 0) cmd["port"] = port;
  return CallOk(std::move(cmd)).value("address", "");
}

void EmulatorProcess::SetScript(const std::string& name, const nlohmann::json& script) {
  CallOk({{"cmd", "script"}, {"name", name}, {"script", script}});
}

nlohmann::json EmulatorProcess::Requests(const std::string& name) {
  return CallOk({{"cmd", "requests"}, {"name", name}})["requests"];
}

int EmulatorProcess::MaxConcurrentStatus(const std::string& name) {
  // The fallback of -1 tells a reply without the field from a true count of 0; the getters below
  // do the same.
  return CallOk({{"cmd", "requests"}, {"name", name}}).value("maxConcurrentStatus", -1);
}

int EmulatorProcess::Connections(const std::string& name) {
  return CallOk({{"cmd", "requests"}, {"name", name}}).value("connections", -1);
}

int EmulatorProcess::ResumedHandshakes(const std::string& name) {
  return CallOk({{"cmd", "requests"}, {"name", name}}).value("resumedHandshakes", -1);
}

int EmulatorProcess::Waiting(const std::string& name) {
  return CallOk({{"cmd", "requests"}, {"name", name}}).value("waiting", -1);
}

void EmulatorProcess::CloseWaiting(const std::string& name) {
  CallOk({{"cmd", "closeWaiting"}, {"name", name}});
}

void EmulatorProcess::ResetRecords(const std::string& name) {
  CallOk({{"cmd", "reset"}, {"name", name}});
}

void EmulatorProcess::StopGateway(const std::string& name) {
  CallOk({{"cmd", "stop"}, {"name", name}});
}

}  // namespace gw::test
