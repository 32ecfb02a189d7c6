// Graph indexes of one scope each, built in the background beside writers.
#include "scope_index.hpp"


#include "digest.hpp"
#include "names.hpp"
#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "schema.hpp"

namespace quorvel::postgres {

namespace {

// A build may take minutes on a scope that grew large before it had its own
// index (an upgraded database); it still ends.
constexpr std::chrono::hours kBuildTimeout{2};
constexpr std::chrono::seconds kRetryAfter{10};
// A table at its limit is counted again this long after: a scope index may
// have been dropped meanwhile.
constexpr std::chrono::minutes kFullRecountAfter{10};

}  // namespace

std::string scope_index_name(std::string_view table, const Scope& scope) {
  return std::string(table) + "_hnsw_" + sha256_hex16(scope.as_str());
}

std::string scope_index_ddl(const VectorTable& t, const Scope& scope) {
  std::string literal;
  for (char c : scope.as_str()) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  return "CREATE INDEX CONCURRENTLY IF NOT EXISTS " + scope_index_name(t.table, scope) + " ON {s}." +
         std::string(t.table) + " USING hnsw (" + std::string(t.column) +
         " {v}.vector_cosine_ops) WITH (m = 16, ef_construction = 128) WHERE scope = '" + literal + "'";
}

void ScopeIndexes::set_limit(std::size_t n) {
  std::lock_guard lock(mu_);
  limit_ = n;
}

void ScopeIndexes::request(const VectorTable& t, const Scope& scope) {
  std::string name = scope_index_name(t.table, scope);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (refused_ || queued_.contains(name)) return;
  if (auto f = failed_.find(name); f != failed_.end() && now - f->second < kRetryAfter) return;
  if (auto f = full_.find(std::string(t.table)); f != full_.end() && now - f->second < kFullRecountAfter) return;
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
    const auto now = std::chrono::steady_clock::now();
    // Failures past their wait only take room (one per large scope).
    std::erase_if(failed_, [&](const auto& f) { return now - f.second >= kRetryAfter; });
    if (!built) failed_[next->name] = now;
  }
}

bool ScopeIndexes::build(const Build& b) {
  auto fail = [&](const PgError& e) {
    diag::debug(kTarget, "scope vector index not built", {{"index", b.name}, {"error", e.message}});
    if (e.sqlstate == "55P03") {
      std::lock_guard lock(mu_);
      if (gave_up_.insert(b.name).second)
        diag::warn(kTarget, "scope vector index build gave up waiting for other sessions; it is tried again later",
                   {{"index", b.name}, {"error", e.message}});
    }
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
  // Often the administrator's URL: the session's path is pg_catalog's alone,
  // and the schema and the tables are checked before anything there is
  // touched.
  if (auto r = check_store(c, c.schema(), Trust::kStore); !r) {
    diag::warn(kTarget, "scope vector index not built: the tables' schema failed its check",
               {{"index", b.name}, {"error", r.error().message}});
    return false;
  }
  auto names = store_names(c, c.schema());
  if (!names) return fail(names.error());
  // Another process building an index on this table holds the table's row
  // of quorvel_index_builds until its build ends; this build comes again
  // later. Only the tables' owner may lock it.
  auto holder = lock_session(c);
  if (!holder) return fail(holder.error());
  if (auto r = (*holder)->run("BEGIN ISOLATION LEVEL READ COMMITTED"); !r) return fail(r.error());
  if (auto r = (*holder)->script("SELECT 1 FROM " + names->table("quorvel_index_builds") + " WHERE table_name = '" +
                                 std::string(b.table->table) + "' FOR UPDATE NOWAIT");
      !r) {
    if (r.error().sqlstate == "55P03") return false;
    return fail(r.error());
  }
  Params name;
  name.text(names->table(b.name));
  auto state = c.query("SELECT indisvalid FROM pg_index WHERE indexrelid = to_regclass($1)", name);
  if (!state) return fail(state.error());
  if (state->size() == 1) {
    if (state->text(0, 0) == "t") return true;
    // A build cut short (a process that exited, a dropped connection)
    // leaves an invalid index behind.
    if (auto r = build_watched(c, "DROP INDEX CONCURRENTLY IF EXISTS " + names->table(b.name), kBuildTimeout,
                               c.reply_timeout(), "index " + b.name, "QUORVEL_PG_OP_TIMEOUT");
        !r)
      return fail(r.error());
  } else {
    // Counted under the table's lock, so processes building at once stop
    // at the same limit.
    Params others;
    others.text(names->table(b.table->table)).text("^" + std::string(b.table->table) + "_hnsw_[0-9a-f]{16}$");
    auto count = c.query("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                         "WHERE i.indrelid = to_regclass($1) AND c.relname ~ $2",
                         others);
    if (!count) return fail(count.error());
    std::lock_guard lock(mu_);
    if (static_cast<std::size_t>(count->int64(0, 0).value_or(0)) >= limit_) {
      const std::string table(b.table->table);
      if (!full_.contains(table))
        diag::warn(kTarget, "scope vector indexes at their limit; larger scopes are searched without one of their own",
                   {{"table", table}, {"limit", static_cast<std::uint64_t>(limit_)}});
      full_[table] = std::chrono::steady_clock::now();
      return false;
    }
    full_.erase(std::string(b.table->table));
  }
  // Another session's snapshot holds the build no longer than an
  // operation's time-out: it gives up, and is tried again later.
  if (auto r = build_watched(c, names->sql(scope_index_ddl(*b.table, b.scope)), kBuildTimeout, c.reply_timeout(),
                             "index " + b.name, "QUORVEL_PG_OP_TIMEOUT");
      !r)
    return fail(r.error());
  diag::info(kTarget, "scope vector index built", {{"index", b.name}, {"table", std::string(b.table->table)}});
  return true;
}

}  // namespace quorvel::postgres
