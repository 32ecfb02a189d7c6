/*
 * Spawns the program named by VESK_TEST_PYTHON and VESK_TEST_SERVER_SCRIPT as a child, with its
 * stdin and stdout on pipes. The constructor reads the "PORT n" line the child prints, and the
 * object keeps the write end of the child's stdin open for its whole lifetime. Destruction closes
 * that end, waits briefly for the child to exit, then kills it. Every control method opens a fresh
 * client connection through control(), sends one VESKTEST.* command, and throws when the reply is
 * an error.
 */
#include "quorvel/veskdb_test/server.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace quorvel::veskdb_test {

namespace {

// Reads until the first newline under one 30-second deadline for all reads; a poll timeout or poll
// error just loops to recheck the deadline. A zero or failed read means the child closed its
// stdout, so it is reaped without blocking and startup fails. Bytes after the newline are dropped.
std::string read_port_line(int fd, int pid) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("vesk test server: no port within 30 s");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      int status = 0;
      waitpid(pid, &status, WNOHANG);
      throw std::runtime_error("vesk test server exited before listening");
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

TestServer& TestServer::shared() {
  // A function-local static, built on the first call. If the constructor throws, the next call
  // tries again. It is destroyed at process exit, which runs the destructor's shutdown.
  static TestServer server({"--password", kUser, kPassword});
  return server;
}

std::string TestServer::vesk_url() const {
  // With an empty password the URL carries no user info at all.
  const std::string who = password_.empty() ? std::string() : user_ + ":" + password_ + "@";
  return "vesk://" + who + "127.0.0.1:" + std::to_string(port_);
}

veskdb::ConnectOptions TestServer::options(std::chrono::milliseconds timeout) const {
  veskdb::ConnectOptions o;
  o.reply_timeout = timeout;
  if (!password_.empty()) {
    o.user = user_;
    o.password = password_;
  }
  return o;
}

TestServer::TestServer(const std::vector<std::string>& extra_args) {
  // The bound i + 2 < size ensures both values follow the flag. The loop keeps scanning, so a
  // later --password overrides an earlier one.
  for (std::size_t i = 0; i + 2 < extra_args.size(); ++i)
    if (extra_args[i] == "--password") {
      user_ = extra_args[i + 1];
      password_ = extra_args[i + 2];
    }
  // in carries bytes from this process to the child's stdin; out carries the child's stdout back
  // here.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("vesk test server: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not hold the write end of its own stdin pipe, or closing it here would never
  // give the child end of input.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> argv_s{VESK_TEST_PYTHON, VESK_TEST_SERVER_SCRIPT};
  argv_s.insert(argv_s.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // These ends now belong to the child alone. Closing out[1] here lets a read on out[0] see end of
  // file once the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("vesk test server: cannot start " + argv_s[0]);
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  std::string line;
  try {
    line = read_port_line(out[0], pid);
  } catch (...) {
    close(out[0]);
    close(stdin_fd_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw;
  }
  close(out[0]);
  // Any other first line is passed on in the exception as the server's own words.
  if (!line.starts_with("PORT ")) throw std::runtime_error("vesk test server said: " + line);
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

TestServer::~TestServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    // Closing stdin stops it; a short wait, then make sure.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

veskdb::RespResult TestServer::control(std::vector<std::string> args) {
  // url and args are lambda parameters, not captures, so they live in the coroutine frame for as
  // long as the coroutine runs.
  return rt::block_on([](std::string url, std::vector<std::string> a) -> rt::Task<veskdb::RespResult> {
    auto connecting = veskdb::VeskClient::connect_with_timeout(std::move(url), std::chrono::seconds(10));
    auto c = co_await std::move(connecting);
    // A connect failure is returned as the RESP error inside the connection error, so callers see
    // one error type.
    if (!c) co_return std::unexpected(c.error().resp());
    auto reply = c->command(std::move(a));
    co_return co_await std::move(reply);
  }(url(), std::move(args)));
}

namespace {
void expect_ok(const veskdb::RespResult& r, const std::string& what) {
  if (!r) throw std::runtime_error("vesk test server " + what + ": " + r.error().message());
}
}  // namespace

void TestServer::reset() { expect_ok(control({"VESKTEST.RESET"}), "reset"); }
void TestServer::clear_log() { expect_ok(control({"VESKTEST.CLEARLOG"}), "clear log"); }

std::vector<std::vector<std::string>> TestServer::log(bool with_auth) {
  auto r = control({"VESKTEST.LOG"});
  expect_ok(r, "log");
  std::vector<std::vector<std::string>> out;
  // The log reply is an array of commands, each an array of arguments; only each argument's text
  // is kept.
  for (const auto& cmd : r->items) {
    std::vector<std::string> args;
    for (const auto& a : cmd.items) args.push_back(a.text);
    if (!with_auth && !args.empty() && args[0] == "AUTH") continue;
    out.push_back(std::move(args));
  }
  return out;
}

void TestServer::force(const std::string& command, const std::string& raw, int times, const std::string& first_arg) {
  // first_arg is always sent, as an empty string when no filter on the first argument is wanted.
  expect_ok(control({"VESKTEST.FORCE", command, raw, std::to_string(times), first_arg}), "force");
}
void TestServer::delay(const std::string& command, int ms) {
  expect_ok(control({"VESKTEST.DELAY", command, std::to_string(ms)}), "delay");
}
void TestServer::queues(bool on) { expect_ok(control({"VESKTEST.QUEUES", on ? "on" : "off"}), "queues"); }
std::int64_t TestServer::clients() {
  auto r = control({"VESKTEST.CLIENTS"});
  expect_ok(r, "clients");
  return r->integer;
}

}  // namespace quorvel::veskdb_test
