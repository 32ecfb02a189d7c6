// The test server that the ctest fixture started: its URLs, fresh databases
// and statements run as its administrator.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pool.hpp"
#include "quorvel/json.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace pgtest {

struct Server {
  std::string host;
  int port = 0;
  std::string admin_password, app_password, norights_password, bypass_password;
  std::string log;  // the server's log file
  std::string problem;  // why there is no server

  std::string url(std::string_view role, std::string_view db) const {
    const std::string& pw = role == "admin"  ? admin_password
                            : role == "app"  ? app_password
                            : role == "bypass" ? bypass_password
                                               : norights_password;
    return "postgresql://quorvel_" + std::string(role) + ":" + pw + "@" + host + ":" + std::to_string(port) + "/" +
           std::string(db);
  }
};

inline const Server& server() {
  static const Server s = [] {
    Server s;
    const char* path = std::getenv("QUORVEL_PG_TEST_SERVER");
    if (!path) {
      s.problem = "QUORVEL_PG_TEST_SERVER is not set (run through ctest, whose fixture starts the server)";
      return s;
    }
    std::ifstream in(path);
    if (!in) {
      s.problem = std::string("no test server description at ") + path + " (the server did not start)";
      return s;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto v = quorvel::json::Value::parse(text.str());
    s.host = v["host"];
    s.port = v["port"];
    s.admin_password = v["admin_password"];
    s.app_password = v["app_password"];
    s.norights_password = v["norights_password"];
    s.log = v["log"];
    s.bypass_password = v["bypass_password"];
    return s;
  }();
  return s;
}

// A session as an operator's client has it: on the search path the role
// and the database give it (the engine's own sessions start on pg_catalog's).
inline quorvel::postgres::PgResult<std::unique_ptr<quorvel::postgres::Conn>> client_session(
    const std::string& url, std::chrono::milliseconds timeout = quorvel::postgres::op_timeout()) {
  auto c = quorvel::postgres::Conn::open(url, timeout);
  // It rolls back its failed transactions and goes on, as psql does.
  if (c) (*c)->keep_after_failure = true;
  if (c)
    if (auto r = (*c)->run("RESET search_path"); !r) return std::unexpected(r.error());
  return c;
}

// Runs SQL (several statements allowed) as the administrator.
inline void admin_exec(const std::string& db, const std::string& sql) {
  auto c = client_session(server().url("admin", db));
  ASSERT_TRUE(c) << c.error().message;
  auto r = (*c)->script(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

inline quorvel::postgres::Rows admin_query(const std::string& db, const std::string& sql) {
  auto c = client_session(server().url("admin", db));
  if (!c) throw std::runtime_error(c.error().message);
  auto r = (*c)->query(sql);
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// An empty database owned by the administrator, as a user creates one: no
// other role is granted anything in it.
inline void fresh_database(const std::string& name) {
  admin_exec("postgres", "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)");
  admin_exec("postgres", "CREATE DATABASE \"" + name + "\"");
}

// Whether the server has Apache AGE, which no package provides: the test
// set-up builds it when QUORVEL_AGE_SOURCE names its source tarball.
inline bool age_installed() {
  static const bool installed =
      admin_query("postgres", "SELECT count(*) FROM pg_available_extensions WHERE name = 'age'").int64(0, 0) == 1;
  return installed;
}

inline constexpr const char* kAgeHow =
    "Apache AGE is not installed in the test server: set QUORVEL_AGE_SOURCE to the Apache AGE 1.8.0 source tarball "
    "for PostgreSQL 18 (age-PG18-1.8.0.tar.gz; bison and flex installed) and run scripts/test.sh again";

}  // namespace pgtest

// A graph test skips without AGE, saying how to run it, unless the set-up was
// asked to build AGE: then its absence fails the test.
#define PGTEST_REQUIRE_AGE()                                          \
  do {                                                                \
    if (!pgtest::age_installed()) {                                   \
      if (std::getenv("QUORVEL_AGE_SOURCE")) FAIL() << pgtest::kAgeHow; \
      GTEST_SKIP() << pgtest::kAgeHow;                                \
    }                                                                 \
  } while (0)

namespace pgtest {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server().problem.empty()) << server().problem; }
};

}  // namespace pgtest
