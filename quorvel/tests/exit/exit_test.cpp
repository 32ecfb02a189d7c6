// Processes that exit at any moment, on every backend: calls in flight,
// workers polling their queues, pools warm. Each run is a process of its
// own (`exit_child`) that must exit 0, and every write it was told had
// committed must be there afterwards.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "backends.hpp"
#include "env_guard.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/rt_exit.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "quorvel/veskdb/client.hpp"

// Read in store() to copy this process's whole environment, including what env_ set, into each
// child's envp.
extern char** environ;

using namespace quorvel;
using namespace quorvel::testing_backends;
using testing_env::EnvGuard;

namespace {

constexpr int kRuns = 30;
// Runs are split by run % kAtOnce. Of the 30 runs, slots 0 and 1 get 8 (slot 0 runs 0, 4, ..., 28)
// and slots 2 and 3 get 7.
constexpr int kAtOnce = 4;  // processes running together

// Every run of one slot uses the same store.
struct Store {
  std::string url;
  std::vector<std::string> env;  // NAME=value, the whole environment of a run
};

struct Outcome {
  // Stays -1 when posix_spawn fails, because waitpid is then never called.
  int status = -1;
  std::string out, err;
};

// Gives an empty string when the file cannot be opened.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends the child's stdout and stderr to per-run files in dir, spawns it with the store's
// environment, and waits for it. It then returns the exit status and both files' text.
Outcome run_child(const Store& store, const std::string& which, int run, const std::filesystem::path& dir) {
  const auto out = dir / ("run" + std::to_string(run) + ".out"), err = dir / ("run" + std::to_string(run) + ".err");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // O_TRUNC keeps only this run's output in the file.
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{QUORVEL_EXIT_CHILD, store.url, which, std::to_string(run),
                                std::to_string(run % 7)};  // exit at several moments of the calls' lives
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The copy gives posix_spawn writable char buffers, which store's const strings cannot give.
  std::vector<std::string> env = store.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome r;
  // waitpid is retried whenever a signal interrupts it, so the status always comes from the
  // child's real end.
  if (posix_spawn(&pid, QUORVEL_EXIT_CHILD, &files, nullptr, argv.data(), envp.data()) == 0)
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
  posix_spawn_file_actions_destroy(&files);
  // Read only after the child has exited, so the files hold its complete output.
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class ExitTest : public ::testing::TestWithParam<std::tuple<Backend, const char*>> {
 protected:
  void SetUp() override { plain_engine_env(env_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One store per slot of processes running together, so that concurrent
  // opens never race on one fresh database.
  Store store(Backend b, int slot) {
    // Embedded stores are one SQLite file per slot in dir_. Other backends get a fresh store each.
    std::string url = b == Backend::Embedded ? "sqlite://" + (dir_ / ("store" + std::to_string(slot) + ".db")).string()
                                             : fresh_store_url(b, env_);
    // Set in this process before its environment is copied, so every child of the "workers" case
    // inherits them. env_ restores them when the test ends.
    if (std::string(std::get<1>(GetParam())) == "workers") {
      env_.set("QUORVEL_CONSOLIDATE_ENABLED", "1");
      env_.set("QUORVEL_VERIFY_ENABLED", "1");
    }
    Store s{url, {}};
    for (char** e = environ; *e; ++e) s.env.emplace_back(*e);
    return s;
  }

  EnvGuard env_;
  // The pid and test name keep concurrent test processes and cases out of each other's directory.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("quorvel_exit_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_P(ExitTest, EveryProcessExitsCleanlyAndKeepsItsAcknowledgedWrites) {
  const auto [backend, which] = GetParam();
  std::filesystem::create_directories(dir_);
  std::vector<Store> stores;
  for (int slot = 0; slot < kAtOnce; ++slot) stores.push_back(store(backend, slot));

  std::vector<Outcome> runs(kRuns);
  std::vector<std::thread> slots;
  // One thread per slot runs that slot's children one after another. At most kAtOnce children
  // exist at once, none share a store at the same time, and each thread writes only its own
  // entries of runs.
  for (int slot = 0; slot < kAtOnce; ++slot)
    slots.emplace_back([&, slot] {
      for (int run = slot; run < kRuns; run += kAtOnce) runs[run] = run_child(stores[slot], which, run, dir_);
    });
  for (auto& t : slots) t.join();

  int failed = 0;
  for (int run = 0; run < kRuns; ++run) {
    const Outcome& r = runs[run];
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) continue;
    // Every failure is counted, but only the first one's stderr is printed.
    if (failed++ == 0) ADD_FAILURE() << "run " << run << ": " << describe(r.status) << "\n" << r.err;
  }
  EXPECT_EQ(failed, 0) << "of " << kRuns << " runs";

  // Every acknowledged write is there: forgetting its episode finds records
  // to close.
  for (int slot = 0; slot < kAtOnce; ++slot) {
    // Lives for one slot's check. It gives open the admin URL that the slot's store was created
    // under, then restores the variable.
    EnvGuard env;
    for (const auto& e : stores[slot].env)
      if (e.starts_with("QUORVEL_ADMIN_URL=")) env.set("QUORVEL_ADMIN_URL", e.substr(e.find('=') + 1));
    auto q = rt::block_on(Quorvel::open(stores[slot].url));
    ASSERT_TRUE(q) << q.error().message();
    for (int run = slot; run < kRuns; run += kAtOnce) {
      char source[32];
      std::snprintf(source, sizeof source, "exit:%03d", run);
      // The output is exactly "exit:007\n" only when run 7 reached its print after the ingest. The
      // fixed width keeps a prefix forget of run 1 from also matching runs 10 to 19.
      if (runs[run].out != std::string(source) + "\n") continue;  // never acknowledged
      ForgetTarget target{ScopeSpec{ScopeSpec::BySource{std::string(source)}}};
      // A soft, non-dry forget with no token. rows_written counts the records it closed, so zero
      // means the write is gone.
      auto found = rt::block_on(q->forget(ForgetRequest{target, ForgetOptions{false, false, std::nullopt}}));
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_GT(found->rows_written, 0u) << source << " was acknowledged and is gone";
    }
  }
}

struct ParamName {
  std::string operator()(const ::testing::TestParamInfo<std::tuple<Backend, const char*>>& info) const {
    return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
  }
};

// Every backend in kAll crossed with the three cases the child understands.
INSTANTIATE_TEST_SUITE_P(Backends, ExitTest,
                         ::testing::Combine(::testing::ValuesIn(kAll), ::testing::Values("calls", "workers", "idle")),
                         ParamName());

// The gate never opens again, so each case closes it in a process of its
// own (a death test's child, which runs the test afresh). Its text is
// compared whole, not as a regular expression: glibc's regexec hung in the
// sanitized build.
class ExitGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The death test's child is a fresh run of the binary that runs only this test, not a fork of
    // a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    plain_engine_env(env_);
  }
  // Converting a std::string to this matcher gives an equality match.
  static ::testing::Matcher<const std::string&> says(std::string text) { return std::move(text); }
  EnvGuard env_;
};

// The block prints 1 for a backend only when its connect fails with exactly the refusal text;
// vesk's message only has to end with it. std::_Exit skips destructors and atexit handlers after
// the gate has closed.
TEST_F(ExitGate, OnceClosedNoServerConnectionOpens) {
  const std::string pg_url = fresh_store_url(Backend::Postgres, env_);
  const std::string vesk_url = vesk_server().url();
  EXPECT_EXIT(
      {
        rt::exit_gate::close();
        auto pg = postgres::Conn::open(pg_url);
        auto vesk = rt::block_on(veskdb::VeskClient::connect(vesk_url, vesk_server().options(std::chrono::seconds(5))));
        const std::string refused = "the process is exiting; no new connection is opened";
        const bool pg_refused = !pg && pg.error().message == refused;
        const bool vesk_refused = !vesk && vesk.error().message().ends_with(refused);
        std::fprintf(stderr, "postgres refused: %d, vesk refused: %d\n", pg_refused, vesk_refused);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), says("postgres refused: 1, vesk refused: 1\n"));
}

// One event is published and taken. The stream is then replaced while the gate is closed. A depth
// of 1 after 300 ms means the taken message went back to the queue instead of being acknowledged.
TEST_F(ExitGate, APostgresStreamDroppedOnceItClosedLeavesItsMessageToComeBack) {
  const std::string url = fresh_store_url(Backend::Postgres, env_);
  const std::string admin = std::getenv("QUORVEL_ADMIN_URL");
  EXPECT_EXIT(
      {
        const Scope a = Scope::make("a").value();
        const std::string topic = "__quorvel_consolidate__";
        auto store = rt::block_on(PostgresStorage::connect_with_admin(url, admin)).value();
        rt::block_on(store->publish(a, topic, 0, SharedBytes("event"))).value();
        auto stream = rt::block_on(store->subscribe(a, "g", topic, 0)).value();
        auto taken = rt::block_on(stream.next());
        rt::exit_gate::close();
        stream = QueueStream();  // dropping it would acknowledge what it handed over
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto depth = rt::block_on(store->queue_depth(a, topic, 0));
        std::fprintf(stderr, "taken: %d, depth: %lld\n", taken && *taken ? 1 : 0,
                     depth ? static_cast<long long>(*depth) : -1LL);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), says("taken: 1, depth: 1\n"));
}

}  // namespace
