// A real Icecast2 server for tests: its own config in a temporary folder, loopback only, on a
// free port P (P + 1 takes SHOUTcast v1 sources for the mount /stream), and when asked a
// second listen socket that speaks TLS. Started and stopped by process id, every wait bounded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace qv::test {

class IcecastServer {
 public:
  static constexpr int kStartTimeoutMs = 10000;
  static constexpr int kStopTimeoutMs = 5000;
  static constexpr const char* kProgram = "/usr/bin/icecast2";

  IcecastServer();
  ~IcecastServer();  // stops the server and removes the folder
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;

  // Why the server cannot run on this machine (not installed), or empty.
  static std::string Unavailable();

  // Before the first Start: also listen with TLS on tlsPort(), presenting this certificate
  // (PEM, the certificate followed by its key). The plain port stays, for the status page and
  // the tests' listeners. False when the file cannot be written.
  bool UseTls(const std::string& certificateAndKey);

  // Starts the server and waits until its status page answers. The first start picks free
  // ports; a later start (after Stop) uses the same ones. False when it did not come up.
  bool Start();
  // Terminates the server by its process id (SIGTERM, then SIGKILL after kStopTimeoutMs).
  void Stop();
  bool running() const { return process_.running(); }

  int port() const { return port_; }
  int shoutcastPort() const { return port_ + 1; }
  // 0 without UseTls.
  int tlsPort() const { return tlsPort_; }
  static std::string shoutcastMount() { return "/stream"; }
  const std::string& sourcePassword() const { return sourcePassword_; }
  const std::string& adminPassword() const { return adminPassword_; }

  // Body of GET path on the server (HTTP/1.0), or nullopt when no complete answer came
  // within timeoutMs.
  std::optional<std::string> HttpGet(const std::string& path, int timeoutMs = 3000,
                                     const std::string& extraHeaders = "") const;
  // Asks the server (as its admin) to drop the source on mount, as an operator's "kill source"
  // does: the source's connection closes and it must reconnect. False when not done.
  bool KillSource(const std::string& mount) const;
  std::optional<std::string> FetchStatusJson(int timeoutMs = 3000) const { return HttpGet("/status-json.xsl", timeoutMs); }
  // The value of one field of the source on `mount` (e.g. "/live.aac") in the status JSON:
  // strings unescaped, numbers as their text. nullopt when the mount or the field is absent.
  static std::optional<std::string> SourceField(const std::string& statusJson, const std::string& mount,
                                                const std::string& field);
  // Polls the status until the field of the mount equals `expected` or timeoutMs passes;
  // returns the last value seen.
  std::optional<std::string> WaitForSourceField(const std::string& mount, const std::string& field,
                                                const std::string& expected, int timeoutMs) const;
  // Listens on mount and returns what arrived after the reply headers, at most maxBytes,
  // stopping after timeoutMs.
  std::vector<unsigned char> Listen(const std::string& mount, size_t maxBytes, int timeoutMs) const;

  // The server's error log, for failure messages.
  std::string ErrorLog() const;

 private:
  bool PickPorts();
  bool WriteConfig() const;
  bool Launch();

  TempDir dir_;
  int port_ = 0;
  bool tls_ = false;
  int tlsPort_ = 0;
  ChildProcess process_;
  std::string sourcePassword_ = "hackme-src";
  std::string adminPassword_ = "hackme-admin";
};

}  // namespace qv::test
