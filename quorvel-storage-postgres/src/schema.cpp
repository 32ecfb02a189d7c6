// The shipped schema scripts and the runner that applies them.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <thread>

#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "schema.hpp"

namespace quorvel::postgres {

namespace {

// Any fixed number: the advisory lock every runner takes on the database.
constexpr std::int64_t kRunnerLock = 0x71756f7276656c;  // "quorvel"

constexpr const char* kBookkeeping =
    "CREATE TABLE IF NOT EXISTS _quorvel_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
    "installed_on TIMESTAMPTZ NOT NULL DEFAULT now(), success BOOLEAN NOT NULL, checksum BYTEA NOT NULL, "
    "execution_time BIGINT NOT NULL)";

constexpr std::string_view kNoTransaction = "-- no-transaction\n";

// A script may rebuild large tables or build indexes beside writers: each
// statement gets far longer than an ordinary one, as long as others wait
// for the migration.
std::chrono::milliseconds script_timeout(const Conn& c) {
  return std::max({c.reply_timeout(), migration_wait(), std::chrono::milliseconds(std::chrono::minutes(15))});
}

PgResult<void> apply_in_transaction(Conn& c, const Migration& m, const std::function<PgResult<void>()>& record) {
  if (auto r = c.run("BEGIN"); !r) return r;
  auto applied = c.script(std::string(m.script), script_timeout(c));
  if (applied) applied = record();
  if (applied) applied = c.run("COMMIT");
  if (!applied) (void)c.run("ROLLBACK");
  return applied;
}

// A failure leaves what earlier statements did and no bookkeeping row: such
// scripts are written to run again from the start.
PgResult<void> apply_statements(Conn& c, const Migration& m, const std::function<PgResult<void>()>& record) {
  for (const auto& statement : split_statements(m.script))
    if (auto r = c.script(statement, script_timeout(c)); !r) return r;
  return record();
}

}  // namespace

std::vector<std::string> split_statements(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  bool meaningful = false;
  auto finish = [&] {
    if (meaningful) out.push_back(current);
    current.clear();
    meaningful = false;
  };
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end) {
    const std::size_t stop = s.find(end, i);
    const std::size_t to = stop == std::string_view::npos ? s.size() : stop + end.size();
    current.append(s.substr(i, to - i));
    i = to;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (s.substr(i).starts_with("--")) {
      const std::size_t eol = s.find('\n', i);
      i = eol == std::string_view::npos ? s.size() : eol + 1;
      current.push_back('\n');
    } else if (s.substr(i).starts_with("/*")) {
      const std::size_t stop = s.find("*/", i + 2);
      i = stop == std::string_view::npos ? s.size() : stop + 2;
      current.push_back(' ');
    } else if (c == '\'' || c == '"') {
      // A doubled quote inside closes and reopens: the same text either way.
      meaningful = true;
      current.push_back(c);
      ++i;
      copy_until(std::string_view(&s[i - 1], 1));
    } else if (c == '$') {
      meaningful = true;
      std::size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      if (j < s.size() && s[j] == '$' && !std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
        const std::string tag(s.substr(i, j + 1 - i));
        current.append(tag);
        i = j + 1;
        copy_until(tag);
      } else {
        current.append(s.substr(i, j - i));
        i = j;
      }
    } else if (c == ';') {
      finish();
      ++i;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) meaningful = true;
      current.push_back(c);
      ++i;
    }
  }
  finish();
  for (auto& statement : out) {
    const auto first = statement.find_first_not_of(" \t\r\n");
    const auto last = statement.find_last_not_of(" \t\r\n");
    statement = statement.substr(first, last + 1 - first);
  }
  return out;
}

std::array<unsigned char, 48> sha384(std::string_view text) {
  keep_openssl_past_exit();
  std::array<unsigned char, 48> out{};
  SHA384(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::span<const Migration> migrations() {
  static const std::vector<Migration> all = [] {
    std::vector<Migration> v;
    for (const auto& s : shipped_scripts())
      v.push_back({s.version, s.description, s.script, sha384(s.script), s.script.starts_with(kNoTransaction)});
    return v;
  }();
  return all;
}

PgResult<void> with_runner_lock(Conn& c, const std::function<PgResult<void>()>& body) {
  Params lock;
  lock.int64(kRunnerLock);
  // Another process may hold the lock for as long as its scripts take; wait
  // for it a bounded time, without a server-side wait that outlives us (a
  // waiting statement would also hold a snapshot, which CREATE INDEX
  // CONCURRENTLY in the holder's script waits for).
  using Clock = std::chrono::steady_clock;
  const auto limit = migration_wait();
  const auto started = Clock::now();
  auto next_note = started;
  auto pause = std::chrono::milliseconds(100);
  for (;;) {
    auto got = c.query("SELECT pg_try_advisory_lock($1)", lock);
    if (!got) return std::unexpected(std::move(got.error()));
    if (got->text(0, 0) == "t") break;
    const auto now = Clock::now();
    const auto waited = std::chrono::floor<std::chrono::seconds>(now - started).count();
    const auto limit_s = std::chrono::ceil<std::chrono::seconds>(limit).count();
    if (now - started >= limit)
      return std::unexpected(PgError{
          "another session has held the migration lock for " + std::to_string(limit_s) +
              "s (a migration still running, or a session that took the lock and hangs); set "
              "QUORVEL_PG_MIGRATION_WAIT to wait longer, or try again later",
          {}});
    // Said when the wait begins and once a minute after, so a long upgrade
    // shows why the open has not returned.
    if (now >= next_note) {
      diag::info(kTarget, "waiting for another process's migration", {{"waited_s", waited}, {"limit_s", limit_s}});
      next_note = now + std::chrono::minutes(1);
    }
    std::this_thread::sleep_for(std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(started + limit - now)));
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
  auto result = body();
  (void)c.run("SELECT pg_advisory_unlock($1)", lock);
  return result;
}

PgResult<void> run_migrations(Conn& c, std::span<const Migration> set) {
  auto fail = [](std::string m) { return std::unexpected(PgError{std::move(m), {}}); };
  return with_runner_lock(c, [&]() -> PgResult<void> {
    // Created only when missing: a role without DDL rights opens a current
    // schema.
    auto exists = c.query("SELECT to_regclass('_quorvel_migrations') IS NOT NULL");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (exists->text(0, 0) != "t")
      if (auto r = c.run(kBookkeeping); !r) return std::unexpected(std::move(r.error()));
    auto applied = c.query("SELECT version, success, checksum FROM _quorvel_migrations ORDER BY version");
    if (!applied) return std::unexpected(bookkeeping_error(std::move(applied.error())));
    std::map<std::int64_t, const Migration*> shipped;
    for (const auto& m : set) shipped.emplace(m.version, &m);
    std::map<std::int64_t, bool> done;
    for (int i = 0; i < applied->size(); ++i) {
      auto version = applied->int64(i, 0);
      auto ok = applied->text(i, 1);
      auto sum = applied->bytea(i, 2);
      if (!version || !ok || !sum) return fail("unreadable row in _quorvel_migrations");
      if (*ok != "t") return fail("migration " + std::to_string(*version) + " is partially applied; fix and remove row from `_quorvel_migrations` table");
      auto it = shipped.find(*version);
      if (it == shipped.end() && !shipped.empty() && *version > shipped.rbegin()->first)
        return fail("migration " + std::to_string(*version) +
                    " was applied by a newer build of Quorvel; this build knows the schema up to " +
                    std::to_string(shipped.rbegin()->first) + ": open the database with that build or a later one");
      if (it == shipped.end())
        return fail("migration " + std::to_string(*version) + " was previously applied but is missing in the resolved migrations");
      const auto& want = it->second->checksum;
      if (sum->size() != want.size() || !std::equal(want.begin(), want.end(), sum->begin(),
                                                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return fail("migration " + std::to_string(*version) + " was previously applied but has been modified");
      done[*version] = true;
    }
    for (const auto& [version, m] : shipped) {
      if (done.contains(version)) continue;
      const auto started = std::chrono::steady_clock::now();
      auto record = [&]() -> PgResult<void> {
        const auto took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
        Params p;
        p.int64(version).text(std::string(m->description)).bytes(std::string(m->checksum.begin(), m->checksum.end()))
            .int64(took.count());
        return c.run(
            "INSERT INTO _quorvel_migrations (version, description, success, checksum, execution_time) VALUES ($1, $2, "
            "TRUE, $3, $4)",
            p);
      };
      auto applied_one = m->no_transaction ? apply_statements(c, *m, record) : apply_in_transaction(c, *m, record);
      if (!applied_one)
        return fail("while executing migration " + std::to_string(version) + ": " + applied_one.error().message);
      diag::info(kTarget, "migration applied", {{"version", version}, {"description", std::string(m->description)}});
    }
    return {};
  });
}

PgError bookkeeping_error(PgError e) {
  if (e.sqlstate == kInsufficientPrivilege)
    e.message = "this role cannot read the migration bookkeeping table _quorvel_migrations: " + e.message;
  return e;
}

PgResult<std::optional<std::int64_t>> applied_version(Conn& c) {
  auto r = c.query("SELECT max(version) FROM _quorvel_migrations WHERE success");
  if (!r) return std::unexpected(bookkeeping_error(std::move(r.error())));
  if (r->size() == 0) return std::optional<std::int64_t>{};
  return r->int64(0, 0);
}

}  // namespace quorvel::postgres
