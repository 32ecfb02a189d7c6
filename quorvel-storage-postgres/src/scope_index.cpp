// Graph indexes of one scope each, built in the background beside writers.
#include "scope_index.hpp"

#include <openssl/sha.h>

#include "pool.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::postgres {

namespace {

// A build may take minutes on a scope that grew large before it had its own
// index (an upgraded database); it still ends.
constexpr std::chrono::hours kBuildTimeout{2};
constexpr std::chrono::seconds kRetryAfter{10};

}  // namespace

std::string scope_index_name(std::string_view table, const Scope& scope) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const auto s = scope.as_str();
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = std::string(table) + "_hnsw_";
  for (int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

std::string scope_index_ddl(const VectorTable& t, const Scope& scope) {
  std::string literal;
  for (char c : scope.as_str()) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  return "CREATE INDEX CONCURRENTLY IF NOT EXISTS " + scope_index_name(t.table, scope) + " ON " +
         std::string(t.table) + " USING hnsw (" + std::string(t.column) +
         " vector_cosine_ops) WITH (m = 16, ef_construction = 128) WHERE scope = '" + literal + "'";
}

void ScopeIndexes::request(const VectorTable& t, const Scope& scope) {
  std::string name = scope_index_name(t.table, scope);
  std::lock_guard lock(mu_);
  if (refused_ || queued_.contains(name)) return;
  if (auto f = failed_.find(name); f != failed_.end() && std::chrono::steady_clock::now() - f->second < kRetryAfter)
    return;
  queued_.insert(name);
  queue_.push_back(Build{&t, scope, std::move(name)});
  if (running_) return;
  running_ = true;
  rt::asio::post(pg_threads(), [self = shared_from_this()] { self->drain(); });
}

void ScopeIndexes::drain() {
  for (;;) {
    std::optional<Build> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || refused_) {
        running_ = false;
        return;
      }
      next.emplace(std::move(queue_.front()));
      queue_.erase(queue_.begin());
    }
    const bool built = build(*next);
    std::lock_guard lock(mu_);
    queued_.erase(next->name);
    if (built)
      failed_.erase(next->name);
    else
      failed_[next->name] = std::chrono::steady_clock::now();
  }
}

bool ScopeIndexes::build(const Build& b) {
  auto fail = [&](const PgError& e) {
    diag::debug(kTarget, "scope vector index not built", {{"index", b.name}, {"error", e.message}});
    if (e.sqlstate == "42501") {
      std::lock_guard lock(mu_);
      if (!refused_)
        diag::warn(kTarget,
                   "this role may not create indexes; large scopes are searched through the shared graph index",
                   {{"index", b.name}});
      refused_ = true;
    }
    return false;
  };
  auto conn = Conn::open(url_);
  if (!conn) return fail(conn.error());
  Conn& c = **conn;
  Params table;
  table.text("quorvel scope index " + std::string(b.table->table));
  // Another process building an index on this table holds this lock until
  // its session ends; this build comes again later.
  auto locked = c.query("SELECT pg_try_advisory_lock(hashtextextended($1, 0))", table);
  if (!locked) return fail(locked.error());
  if (locked->text(0, 0) != "t") return false;
  Params name;
  name.text(b.name);
  auto state = c.query("SELECT indisvalid FROM pg_index WHERE indexrelid = to_regclass($1)", name);
  if (!state) return fail(state.error());
  if (state->size() == 1) {
    if (state->text(0, 0) == "t") return true;
    // A build cut short (a process that exited, a dropped connection)
    // leaves an invalid index behind.
    if (auto r = c.script("DROP INDEX CONCURRENTLY IF EXISTS " + b.name, kBuildTimeout); !r) return fail(r.error());
  }
  if (auto r = c.script(scope_index_ddl(*b.table, b.scope), kBuildTimeout); !r) return fail(r.error());
  diag::info(kTarget, "scope vector index built", {{"index", b.name}, {"table", std::string(b.table->table)}});
  return true;
}

}  // namespace quorvel::postgres
