// Starts the vesk stand-in server for a test process and steers it. The
// server is a child of the process and reads its stdin: when the process
// ends, however it ends, the server sees the end of input and stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/veskdb/client.hpp"

namespace quorvel::veskdb_test {

class TestServer {
 public:
  // One server per process, started on first use, that wants AUTH with
  // kUser and kPassword on every connection. A server that does not start
  // throws, which fails the calling test.
  static TestServer& shared();
  static constexpr const char* kUser = "quorvel";
  static constexpr const char* kPassword = "vesk-test-secret";
  // A fresh server of the caller's own, stopped when the object goes.
  explicit TestServer(const std::vector<std::string>& extra_args = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // "vesk://127.0.0.1:{port}", with the credentials when the server wants them.
  std::string vesk_url() const;
  // Options for VeskClient::connect: `timeout` for replies, and the
  // credentials when the server wants them.
  veskdb::ConnectOptions options(std::chrono::milliseconds timeout) const;

  // Control commands on a connection of their own (never logged).
  void reset();
  // The commands received, oldest first; AUTH only when asked.
  std::vector<std::vector<std::string>> log(bool with_auth = false);
  void clear_log();
  // Answers the next `times` commands named `command` with `raw` bytes, or
  // closes the connection for "__DROP__".
  // With `first_arg`, only commands whose first argument begins with it.
  void force(const std::string& command, const std::string& raw, int times = 1, const std::string& first_arg = "");
  void delay(const std::string& command, int ms);
  void queues(bool on);
  std::int64_t clients();
  veskdb::RespResult control(std::vector<std::string> args);

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string user_, password_;  // empty password: no AUTH wanted
};

}  // namespace quorvel::veskdb_test
