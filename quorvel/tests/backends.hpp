// The backends that engine-level tests run on, for value-parameterised
// tests: the embedded store in memory, PostgreSQL on the server that the
// ctest fixture started, and vesk on this process's stand-in server. Each
// call of `fresh_store_url` hands out an empty store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "env_guard.hpp"
#include "quorvel/veskdb_test/server.hpp"
#include "support.hpp"

namespace quorvel::testing_backends {

enum class Backend { Embedded, Postgres, Vesk };

// Removes a test's directory. A store's last connection may still be closing
// on a pool thread and take its -wal and -shm files away meanwhile.
inline void remove_store_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  for (int tries = 0; tries < 50 && (std::filesystem::remove_all(dir, ec), ec); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

inline constexpr Backend kAll[] = {Backend::Embedded, Backend::Postgres, Backend::Vesk};
inline constexpr Backend kServers[] = {Backend::Postgres, Backend::Vesk};

inline std::string name_of(Backend b) {
  switch (b) {
    case Backend::Embedded: return "embedded";
    case Backend::Postgres: return "postgres";
    case Backend::Vesk: return "vesk";
  }
  return "?";
}

inline void PrintTo(Backend b, std::ostream* os) { *os << name_of(b); }

struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<Backend>& info) const { return name_of(info.param); }
};

inline veskdb_test::TestServer& vesk_server() { return veskdb_test::TestServer::shared(); }

// An engine opened in this test sees no pipeline switch, no embedding
// width and no model directory of the environment.
inline void plain_engine_env(testing_env::EnvGuard& env) {
  for (const char* name : {"QUORVEL_GRAPH_ENABLED", "QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_VERIFY_ENABLED",
                           "QUORVEL_CONSOLIDATE_ENABLED", "QUORVEL_EMBED_DIM"})
    env.unset(name);
  env.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-test-embedder");
  env.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-test-reranker");
}

// The URL of an empty store of the backend. PostgreSQL gets a database of
// its own, opened through the working role (row-level security applies)
// and migrated through the administrator URL set in `env`; vesk gets its
// stand-in server emptied.
inline std::string fresh_store_url(Backend b, testing_env::EnvGuard& env) {
  switch (b) {
    case Backend::Embedded:
      return "memory://";
    case Backend::Postgres: {
      if (!pgtest::server().problem.empty()) throw std::runtime_error(pgtest::server().problem);
      static std::atomic<int> counter{0};
      const std::string db = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
      pgtest::fresh_database(db);
      env.set("QUORVEL_ADMIN_URL", pgtest::server().url("admin", db));
      return pgtest::server().url("app", db);
    }
    case Backend::Vesk:
      vesk_server().reset();
      return vesk_server().vesk_url();
  }
  return {};
}

}  // namespace quorvel::testing_backends
