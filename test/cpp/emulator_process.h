// Drives the gateway emulator (test/emulator/cli.js) as a child process for
// C++ tests: scripted TLS gateways on loopback, each started under a name.
//
//   auto emu = gw::test::EmulatorProcess::Start();
//   std::string addr = emu->StartGateway("gw1", {{"status", {{"delayMs", 50}}}});
//   ... point the client at addr, trusting emu->CaPem() ...
//   nlohmann::json reqs = emu->Requests("gw1");   // [{type, body, at, servername, tlsVersion,
//   resumed}] emu->StopGateway("gw1");                      // the gateway goes down
//
// The script format is the one of test/emulator/gateway-emulator.js.
//
// Failures of the driver itself (node missing, no ready line, a reply that
// does not come in time, a command the emulator refuses in a helper) throw
// std::runtime_error with the reason; gtest reports it as the test's failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace gw::test {

class EmulatorProcess {
 public:
  // Spawns `node <GW_SOURCE_DIR>/test/emulator/cli.js` (node from PATH) and
  // waits up to 20 s for its ready line. Throws std::runtime_error on failure.
  static std::unique_ptr<EmulatorProcess> Start();

  // Sends "quit", waits up to 5 s for the process to exit, then kills it.
  ~EmulatorProcess();

  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Sends one command (an "id" is added) and returns the emulator's reply,
  // {"ok":false,"error":...} included. Throws when no reply arrives within
  // `timeout` or the process is gone. Thread-safe: calls are serialised.
  nlohmann::json Call(nlohmann::json cmd,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Starts a gateway on 127.0.0.1 and returns its address "127.0.0.1:port".
  // `cert` is "default", "other-ca" or "wrong-host"; `port` 0 takes a free
  // port, another value brings a stopped gateway back on its old address.
  std::string StartGateway(const std::string& name,
                           const nlohmann::json& script = nlohmann::json::object(),
                           const std::string& cert = "default", int port = 0);
  // Replaces the gateway's script (RADIUS answer lists start from the top).
  void SetScript(const std::string& name, const nlohmann::json& script);
  // Every request received since start or the last ResetRecords, in order.
  nlohmann::json Requests(const std::string& name);
  // Greatest number of status requests in progress at once on the gateway.
  int MaxConcurrentStatus(const std::string& name);
  // Number of TCP connections the gateway accepted.
  int Connections(const std::string& name);
  // Number of those whose TLS handshake resumed a session.
  int ResumedHandshakes(const std::string& name);
  // Connections open now that have sent no request yet.
  int Waiting(const std::string& name);
  // Ends those connections, as a gateway tired of waiting would.
  void CloseWaiting(const std::string& name);
  void ResetRecords(const std::string& name);
  // Closes the gateway's listener and every connection and tunnel it holds.
  void StopGateway(const std::string& name);

  // The CA that signs the "default" and "wrong-host" gateway certificates.
  const std::string& CaPem() const { return ca_pem_; }
  // An unrelated CA that signs only the "other-ca" certificate.
  const std::string& OtherCaPem() const { return other_ca_pem_; }

 private:
  EmulatorProcess() = default;

  // Both throw std::runtime_error; callers hold io_mutex_ (or are Start).
  void WriteLine(const std::string& line);
  std::string ReadLine(std::chrono::steady_clock::time_point deadline);
  // Call() that throws when the emulator answers "ok": false.
  nlohmann::json CallOk(nlohmann::json cmd);
  void Shutdown();

  pid_t pid_ = -1;
  int to_child_ = -1;    // the child's stdin
  int from_child_ = -1;  // the child's stdout
  std::string ca_pem_;
  std::string other_ca_pem_;

  std::mutex io_mutex_;  // guards the two descriptors, read_buffer_ and next_id_
  std::string read_buffer_;
  long long next_id_ = 1;
};

}  // namespace gw::test
