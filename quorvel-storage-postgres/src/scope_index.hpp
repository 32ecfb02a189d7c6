// Graph indexes of one scope each: a partial HNSW index over a large
// scope's rows, so its search never walks the other scopes' neighbours.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quorvel/core/scope.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "tables.hpp"

namespace quorvel::postgres {

// "<table>_hnsw_<16 hex digits>": the scope's SHA-256, so any scope name
// makes a short identifier, the same in every process.
std::string scope_index_name(std::string_view table, const Scope& scope);
// CREATE INDEX CONCURRENTLY IF NOT EXISTS of that index, the scope written
// as a quoted literal (a DDL statement binds nothing); with `{s}.` and
// `{v}.` for `Names::sql` to fill.
std::string scope_index_ddl(const VectorTable& t, const Scope& scope);

// Builds the indexes searches ask for, in the background, one at a time:
// two concurrent builds on one table would wait on each other's snapshots.
// Across processes a row per table, locked for the build, keeps builds
// apart.
// The builds go through a URL whose role may create indexes (the
// administrator's when the store was opened with one, else the working
// URL's).
class ScopeIndexes : public std::enable_shared_from_this<ScopeIndexes> {
 public:
  explicit ScopeIndexes(std::string url) : url_(std::move(url)) {}
  // A search found the scope large and its index missing or invalid.
  // Queues a build unless one is queued or running, or one failed in the
  // last seconds, or the role was found unable to create indexes, or the
  // table had its limit of scope indexes lately.
  void request(const VectorTable& t, const Scope& scope);
  void set_limit(std::size_t n);

 private:
  struct Build {
    const VectorTable* table;
    Scope scope;
    std::string name;
  };
  void drain();
  // False when it did not build (its failure is recorded).
  bool build(const Build& b);
  std::string url_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> failed_;
  // Tables found at their limit, and when.
  std::map<std::string, std::chrono::steady_clock::time_point> full_;
  std::size_t limit_ = kMaxScopeIndexes;
  std::vector<Build> queue_;
  std::set<std::string> queued_;
  // Builds that gave up waiting for other sessions, said once each.
  std::set<std::string> gave_up_;
  bool running_ = false;
  bool refused_ = false;
};

}  // namespace quorvel::postgres
