#include "pool.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "quorvel/core/env.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rt_exit.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "cypher_rows.hpp"
#include "url.hpp"

namespace quorvel::postgres {

namespace {

std::string trim_message(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

void forward_notice(void* url, const char* message) {
  diag::debug(kTarget, "server notice", {{"notice", scrub(trim_message(message), *static_cast<const PgUrl*>(url))}});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Clock = std::chrono::steady_clock;

// 1 when the socket is ready, 0 when the deadline passed first, -1 on error.
int wait_socket(PGconn* c, bool for_write, Clock::time_point deadline) {
  pollfd p{PQsocket(c), static_cast<short>(POLLIN | (for_write ? POLLOUT : 0)), 0};
  if (p.fd < 0) return -1;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Drives a connection started by PQconnectStartParams to its end, as
// PQconnectdbParams would: each host (or address) libpq tries gets the
// connection's connect_timeout (at least 2 s; none when 0 or less). One
// that times out ends the connect, where libpq would go on to the next host
// (its own loop is not public). What failed, when the connect did.
std::optional<std::string> connect_within(PGconn* c) {
  std::optional<std::chrono::seconds> limit;
  if (PQconninfoOption* options = PQconninfo(c)) {
    for (auto* o = options; o->keyword; ++o) {
      if (std::string_view(o->keyword) != "connect_timeout" || !o->val) continue;
      int secs = 0;
      const std::string_view v(o->val);
      if (std::from_chars(v.data(), v.data() + v.size(), secs).ec == std::errc() && secs > 0)
        limit = std::chrono::seconds(std::max(2, secs));
    }
    PQconninfoFree(options);
  }
  auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  auto where = [c] {
    return "\"" + std::string(PQhost(c) ? PQhost(c) : "") + "\", port " + (PQport(c) ? PQport(c) : "");
  };
  std::string at = where();
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(c) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    pollfd p{PQsocket(c), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (p.fd < 0) break;
    int n = 0;
    do {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return "connection to server at " + at + " failed: timeout expired";
    if (n < 0) return "connection to server at " + at + " failed: " + std::strerror(errno);
    state = PQconnectPoll(c);
    if (const auto now_at = where(); now_at != at) {
      at = now_at;
      if (limit) deadline = Clock::now() + *limit;
    }
  }
  if (PQstatus(c) == CONNECTION_OK) return std::nullopt;
  return trim_message(PQerrorMessage(c));
}

bool is_error(PGresult* r) {
  const auto st = PQresultStatus(r);
  return st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY;
}

std::string seconds_text(std::chrono::milliseconds t) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(t).count()) + "s";
}

// The client waits a little past the server's bound, so that the server's
// own cancel, which names its cause and leaves the connection usable,
// normally arrives first.
std::chrono::milliseconds past_bound(std::chrono::milliseconds t) {
  using std::chrono::milliseconds;
  return t + std::clamp(t / 10, milliseconds(1000), milliseconds(5000));
}

// Every statement ends on the server once it has run the operation time-out,
// so none outlives the call that gave up on it; a transaction left idle (a
// stopped process) ends after a quarter of it, before the writers whose
// positions it holds back stop waiting; a statement whose client has closed
// the connection ends within a second. A tighter setting already in force
// (the URL's options, the role's or the database's) stays, as do the
// deployment's lock_timeout and idle_session_timeout, which the engine has
// none of its own for (its errors name them). Servers before 14 have no
// client check. It is the first statement of every session, the
// administrator's too, run on whatever search path the database's owner set
// (every name in it is qualified), and it sets the session's path to one no
// other role can add to: the engine's statements name what they use with
// its schema. Its transactions are READ COMMITTED whatever the URL, the role
// or the database sets: a batch's statements must see what committed while
// it waited for its keys (the writers of its scope to list, the nodes and
// edges to merge), which a snapshot of REPEATABLE READ or SERIALIZABLE,
// taken at the batch's first statement, hides.
//
// The settings that change what a statement reads, writes or returns are
// pinned here too, to the values the engine's statements are written for
// (DESIGN.md, "Settings of the deployment", says why each): output formats (floats,
// bytea, dates, intervals, the time zone), string and identifier quoting,
// GIN's result limit, NULL handling, row-level security, read-only and
// deferrable defaults, the client encoding, PL/pgSQL's extra checks, and
// the whole-transaction bound (the engine bounds each statement and each
// pause instead). A setting the server lacks (an older release) is left
// out; lc_messages only where the role may set it (a superuser).
constexpr const char* kSessionBounds =
    "SELECT w.name, v.ms, pg_catalog.set_config(w.name, v.ms::pg_catalog.text, false) FROM (SELECT "
    "pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', false), "
    "pg_catalog.set_config('default_transaction_isolation', 'read committed', false), (SELECT "
    "pg_catalog.count(pg_catalog.set_config(p.name, p.value, false)) FROM (VALUES "
    "('gin_fuzzy_search_limit', '0', false), ('extra_float_digits', '1', false), ('bytea_output', 'hex', false), "
    "('standard_conforming_strings', 'on', false), ('quote_all_identifiers', 'off', false), "
    "('exit_on_error', 'off', false), ('datestyle', 'ISO, MDY', false), ('intervalstyle', 'postgres', false), "
    "('timezone', 'UTC', false), ('array_nulls', 'on', false), ('transform_null_equals', 'off', false), "
    "('row_security', 'on', false), ('transaction_timeout', '0', false), "
    "('default_transaction_read_only', 'off', false), ('default_transaction_deferrable', 'off', false), "
    "('client_encoding', 'UTF8', false), ('plpgsql.extra_errors', 'none', false), ('lc_messages', 'C', true)) "
    "AS p(name, value, superuser) "
    "WHERE (EXISTS (SELECT FROM pg_catalog.pg_settings s WHERE s.name OPERATOR(pg_catalog.=) p.name) OR "
    "p.name OPERATOR(pg_catalog.~~) 'plpgsql.%') AND (NOT p.superuser OR (SELECT r.rolsuper FROM "
    "pg_catalog.pg_roles r WHERE r.rolname OPERATOR(pg_catalog.=) CURRENT_USER)))) AS path, (VALUES "
    "('statement_timeout', $1::bigint), ('idle_in_transaction_session_timeout', $2::bigint), "
    "('client_connection_check_interval', 1000), ('lock_timeout', 0), ('idle_session_timeout', 0)) AS w(name, "
    "want) JOIN pg_catalog.pg_settings s ON s.name OPERATOR(pg_catalog.=) w.name, LATERAL (SELECT CASE WHEN "
    "s.setting::bigint OPERATOR(pg_catalog.>) 0 AND (w.want OPERATOR(pg_catalog.=) 0 OR s.setting::bigint "
    "OPERATOR(pg_catalog.<) w.want) THEN s.setting::bigint ELSE w.want END AS ms) v "
    // The temp files' bound traversals rely on: a superuser's session sets
    // it where none is in force; the others report what they have.
    "UNION ALL SELECT 'temp_file_limit', CASE WHEN t.lift THEN $3::bigint ELSE t.kb END, CASE WHEN t.lift THEN "
    "pg_catalog.set_config('temp_file_limit', $3::pg_catalog.text, false) END FROM (SELECT s.setting::bigint AS kb, "
    "s.setting OPERATOR(pg_catalog.=) '-1' AND (SELECT r.rolsuper FROM pg_catalog.pg_roles r WHERE r.rolname "
    "OPERATOR(pg_catalog.=) CURRENT_USER) AS lift FROM pg_catalog.pg_settings s WHERE s.name OPERATOR(pg_catalog.=) "
    "'temp_file_limit') t";

// The deployment's own bound, named in the error it causes: after the
// message's first line, before the server's detail.
void name_bound(std::string& message, std::string_view name, std::chrono::milliseconds ms) {
  message.insert(std::min(message.find('\n'), message.size()),
                 " (" + std::string(name) + " = " + std::to_string(ms.count()) +
                     "ms, set for the database, the role or in the URL's options)");
}

}  // namespace

std::chrono::milliseconds op_timeout() {
  // A day is far past any sensible wait and keeps the arithmetic small.
  return env::seconds("QUORVEL_PG_OP_TIMEOUT", 30, 86400, kTarget);
}

std::chrono::seconds idle_timeout() {
  // Short: processes sized together for the server's limits may start in
  // any order, and one refused a connection retries for the operation
  // time-out, within which the others' idle ones must go back.
  return env::seconds("QUORVEL_PG_IDLE_TIMEOUT", 10, 86400, kTarget);
}

std::chrono::milliseconds migration_wait() {
  // The index builds of a large database's upgrade: a graph index takes
  // about 34 s per 100,000 rows, several times that once it outgrows
  // maintenance_work_mem, on up to four tables.
  return env::seconds("QUORVEL_PG_MIGRATION_WAIT", 3600, 7 * 86400, kTarget);
}

rt::asio::thread_pool& pg_threads() {
  // Blocked threads use no CPU; enough for several engines' full pools.
  static auto* pool = new rt::asio::thread_pool(32);  // leaked like the runtime's pools
  return *pool;
}

StorageError backend(const PgError& e) { return StorageError::backend("postgres: " + e.message); }

StorageResult<std::string> json_text(const json::Value& v, std::string_view what) {
  try {
    return json::dump(v);
  } catch (const json::WriteError& e) {
    return std::unexpected(StorageError::backend("postgres: " + std::string(what) + ": " + e.what()));
  }
}

// ------------------------------------------------------------------ params

void Params::push(std::string v, int format) {
  values_.push_back(std::move(v));
  formats_.push_back(format);
  // Pointers are rebuilt: the vector of strings may have moved.
  ptrs_.clear();
  lengths_.clear();
  for (const auto& s : values_) {
    ptrs_.push_back(s.data());
    lengths_.push_back(static_cast<int>(s.size()));
  }
}
Params& Params::text(std::string v) {
  push(std::move(v), 0);
  return *this;
}
Params& Params::bytes(std::string v) {
  push(std::move(v), 1);
  return *this;
}
Params& Params::int64(std::int64_t v) {
  push(std::to_string(v), 0);
  return *this;
}

// -------------------------------------------------------------------- rows

bool Rows::null(int row, int col) const {
  return col < 0 || col >= PQnfields(r_.get()) || PQgetisnull(r_.get(), row, col);
}

std::optional<std::string_view> Rows::text(int row, int col) const {
  if (null(row, col)) return std::nullopt;
  return std::string_view(PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
}

std::optional<std::string> Rows::bytea(int row, int col) const {
  auto t = text(row, col);
  if (!t || !t->starts_with("\\x") || t->size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((t->size() - 2) / 2);
  for (std::size_t i = 2; i < t->size(); i += 2) {
    int hi = hex_value((*t)[i]), lo = hex_value((*t)[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::int64_t> Rows::int64(int row, int col) const {
  auto t = text(row, col);
  if (!t) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

std::optional<double> Rows::float8(int row, int col) const {
  auto t = text(row, col);
  if (!t) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

std::optional<json::Value> Rows::json(int row, int col) const {
  auto t = text(row, col);
  if (!t) return std::nullopt;
  auto v = json::Value::parse(*t, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// -------------------------------------------------------------- connection

Conn::Conn(PGconn* c, std::shared_ptr<const PgUrl> url) : c_(c), url_(std::move(url)) {
  PQsetNoticeProcessor(c_, forward_notice, const_cast<PgUrl*>(url_.get()));
}
Conn::~Conn() {
  disarm();
  PQfinish(c_);
}

void keep_openssl_past_exit() {
  // Runtime threads are never joined: a queue poll may still open a
  // connection while the process exits, and OpenSSL's exit-time cleanup would
  // free the locks it takes. Asked before libpq or our checksums first use it;
  // only the process's first initialisation decides, though (in Python,
  // asyncio's), so the exit gate is also registered after it: hooks run in
  // reverse order, so the gate closes before that cleanup.
  static const bool kept = [] {
    const bool ok = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    rt::exit_gate::close_at_exit();
    return ok;
  }();
  (void)kept;
}

PgResult<std::unique_ptr<Conn>> Conn::open(const std::string& url, std::chrono::milliseconds timeout) {
  auto parsed = check_url(url);
  if (!parsed) return std::unexpected(PgError{parsed.error().detail(), {}});
  return open(std::make_shared<const PgUrl>(std::move(*parsed)), timeout);
}

PgResult<std::unique_ptr<Conn>> Conn::open(std::shared_ptr<const PgUrl> target, std::chrono::milliseconds timeout) {
  // Held until the connect ends, so the exit waits for it (within a bound)
  // before the libraries it uses are torn down; none starts after.
  const rt::exit_gate::Pass pass;
  if (!pass) return std::unexpected(PgError{"the process is exiting; no new connection is opened", "08006"});
  keep_openssl_past_exit();
  // Our settings come first, so the URL's own win (libpq keeps the last).
  // libpq reads the URL without its user information; the user name and
  // password follow as parameters of their own, which override the URL's.
  // GSS encryption is off unless asked for (in the URL or PGGSSENCMODE):
  // libpq's "prefer" probes Kerberos on every connect, which aborts once
  // Kerberos' own exit-time destructors have run.
  const std::string connect_secs =
      std::to_string(std::max<long long>(2, std::chrono::ceil<std::chrono::seconds>(timeout).count()));
  const std::string user_ms = std::to_string(timeout.count());
  std::vector<const char*> keys{"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                                "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> values{connect_secs.c_str(), "1", "30", "10", "3", user_ms.c_str()};
  if (!std::getenv("PGGSSENCMODE")) {
    keys.push_back("gssencmode");
    values.push_back("disable");
  }
  keys.push_back("dbname");
  values.push_back(target->rest.c_str());
  if (!target->user.empty()) {
    keys.push_back("user");
    values.push_back(target->user.c_str());
  }
  if (!target->password.empty()) {
    keys.push_back("password");
    values.push_back(target->password.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
  std::optional<std::string> failed;
  if (!c) {
    failed = "out of memory";
  } else {
    // Before the session starts: a database or role set to send debug
    // lines sends some while it does, which libpq's default would print.
    PQsetNoticeProcessor(c, forward_notice, const_cast<PgUrl*>(target.get()));
    failed = connect_within(c);
    if (!failed && PQsetnonblocking(c, 1) != 0) failed = trim_message(PQerrorMessage(c));
  }
  if (failed) {
    if (c) PQfinish(c);
    return std::unexpected(PgError{scrub(std::move(*failed), *target), {}});
  }
  auto conn = std::make_unique<Conn>(c, std::move(target));
  conn->timeout_ = timeout;
  Params bounds;
  bounds.int64(timeout.count()).int64(idle_bound(timeout).count()).int64(graph::kTempFileLimitKb);
  auto set = conn->query(kSessionBounds, bounds);
  if (!set) {
    // Cut short by the deployment's own bound before the engine's was set.
    if (set.error().sqlstate == "57014")
      set.error().message = "statement timed out before the session's settings were made: the statement_timeout "
                            "set for the database, the role or in the URL's options is shorter than the session's "
                            "first statement takes";
    return std::unexpected(std::move(set.error()));
  }
  for (int i = 0; i < set->size(); ++i) {
    const auto name = set->text(i, 0);
    const auto ms = std::chrono::milliseconds(set->int64(i, 1).value_or(0));
    if (name == "statement_timeout") conn->bound_ = ms;
    else if (name == "lock_timeout") conn->lock_bound_ = ms;
    else if (name == "idle_session_timeout") conn->idle_session_ = ms;
    else if (name == "idle_in_transaction_session_timeout") conn->idle_in_transaction_ = ms;
    else if (name == "temp_file_limit") conn->temp_file_limit_kb_ = set->int64(i, 1).value_or(-1);
  }
  return conn;
}

PgResult<void> Conn::bound_statements(std::chrono::milliseconds limit, std::chrono::milliseconds lock) {
  Params p;
  p.int64(limit.count()).int64(lock.count());
  auto r = query("SELECT pg_catalog.set_config('statement_timeout', $1, false), "
                 "pg_catalog.set_config('lock_timeout', $2, false)",
                 p);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

namespace {

// The server cut the statement short: its statement bound, or a lock wait
// past lock_timeout, which ends it by the same interrupt.
bool cut_short(const PgError& e) {
  return e.sqlstate == "57014" || (e.sqlstate == "55P03" && e.message.find("lock timeout") != std::string::npos);
}

}  // namespace

PgError Conn::timeout_error(PgError e, std::chrono::milliseconds limit) {
  if (e.sqlstate == "25P03" && idle_in_transaction_ < idle_bound(timeout_))
    name_bound(e.message, "idle_in_transaction_session_timeout", idle_in_transaction_);
  if (!cut_short(e)) return e;
  if (e.message.find("statement timeout") != std::string::npos) {
    // A statement bound tighter than the engine's is the deployment's.
    e.message = "statement timed out after " +
                (limit.count() % 1000 == 0 ? seconds_text(limit) : std::to_string(limit.count()) + "ms");
    if (limit < timeout_) name_bound(e.message, "statement_timeout", limit);
  } else if (lock_bound_.count() > 0) {
    name_bound(e.message, "lock_timeout", lock_bound_);
  }
  // Nothing more is sent on it, not even the ROLLBACK: once a cancel stopped
  // an Apache AGE traversal, that ROLLBACK failed ("ResourceOwnerEnlarge
  // called after release started") and new sessions of the server then
  // failed to start ("failed to re-find shared lock object"). A closed
  // session ends its transaction cleanly.
  timed_out_ = true;
  return e;
}

PgResult<void> Conn::usable() const {
  if (cut_) return std::unexpected(lost_error());
  if (timed_out_) return std::unexpected(PgError{"connection abandoned after a time-out", "08006"});
  if (spent_) return std::unexpected(PgError{"connection abandoned after a failed statement in its transaction", "25P02"});
  return {};
}

PgError Conn::lost_error() const {
  if (cut_) return PgError{"the call was cancelled; its statement was ended", "57014"};
  return error_of(nullptr);
}

void Conn::arm() {
  std::lock_guard lock(cut_mu_);
  const int fd = PQsocket(c_);
  if (cut_fd_ < 0 && fd >= 0) cut_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void Conn::disarm() {
  std::lock_guard lock(cut_mu_);
  if (cut_fd_ >= 0) ::close(cut_fd_);
  cut_fd_ = -1;
}

void Conn::cut() {
  std::lock_guard lock(cut_mu_);
  cut_ = true;
  // The thread waiting on the socket wakes to its end; the server, whose
  // client check runs each second, ends the session.
  if (!committing_ && cut_fd_ >= 0) ::shutdown(cut_fd_, SHUT_RDWR);
}

PgResult<void> Conn::commit() {
  {
    std::lock_guard lock(cut_mu_);
    if (cut_) return std::unexpected(lost_error());
    committing_ = true;
  }
  auto r = run("COMMIT");
  std::lock_guard lock(cut_mu_);
  committing_ = false;
  return r;
}

PgError Conn::error_of(PGresult* r) const {
  PgError e;
  const char* m = r ? PQresultErrorMessage(r) : nullptr;
  e.message = trim_message(m && *m ? m : PQerrorMessage(c_));
  if (r)
    if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) e.sqlstate = s;
  e.message = scrub(std::move(e.message), *url_);
  return e;
}

PgResult<PGresult*> Conn::collect(bool sent, std::chrono::milliseconds timeout) {
  if (!sent) return std::unexpected(lost_error());
  const auto deadline = Clock::now() + past_bound(timeout);
  enum { kDone, kTimedOut, kLost } state = kDone;
  while (state == kDone) {
    const int f = PQflush(c_);
    if (f == 0) break;
    const int w = f < 0 ? -1 : wait_socket(c_, true, deadline);
    if (w == 0) state = kTimedOut;
    else if (w < 0 || !PQconsumeInput(c_)) state = kLost;
  }
  PGresult* kept = nullptr;
  while (state == kDone) {
    if (PQisBusy(c_)) {
      const int w = wait_socket(c_, false, deadline);
      if (w == 0) state = kTimedOut;
      else if (w < 0 || !PQconsumeInput(c_)) state = kLost;
      continue;
    }
    PGresult* r = PQgetResult(c_);
    if (!r) break;
    // The first error is the one to report; otherwise the last result.
    if (kept && is_error(kept)) {
      PQclear(r);
    } else {
      PQclear(kept);
      kept = r;
    }
  }
  if (state == kTimedOut) {
    // The reply may still come; nothing else can use this connection, so it
    // is closed when it goes back to the pool, which ends the statement on
    // the server (its client check) if it still runs.
    PQclear(kept);
    timed_out_ = true;
    return std::unexpected(PgError{"no reply from the server within " + seconds_text(timeout), "08006"});
  }
  if (state == kLost || !kept) {
    PQclear(kept);
    return std::unexpected(lost_error());
  }
  return kept;
}

PgResult<Rows> Conn::query(const std::string& sql, const Params& params) {
  last_used = std::chrono::steady_clock::now();
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  const bool sent = PQsendQueryParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.values(),
                                      params.lengths(), params.formats(), 0) == 1;
  auto r = collect(sent, timeout_);
  if (!r) return std::unexpected(std::move(r.error()));
  auto st = PQresultStatus(*r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    PgError e = timeout_error(error_of(*r), bound_);
    PQclear(*r);
    spend_if_failed();
    return std::unexpected(std::move(e));
  }
  return Rows(*r);
}

PgResult<void> Conn::query_rows(const std::string& sql, const Params& params,
                                const std::function<std::optional<PgError>(const Rows&)>& batch) {
  last_used = std::chrono::steady_clock::now();
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  if (PQsendQueryParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.values(), params.lengths(),
                        params.formats(), 0) != 1)
    return std::unexpected(error_of(nullptr));
#ifdef LIBPQ_HAS_CHUNK_MODE
  PQsetChunkedRowsMode(c_, 256);
#else
  PQsetSingleRowMode(c_);
#endif
  const auto deadline = Clock::now() + past_bound(timeout_);
  auto lost = [&](int w) -> PgResult<void> {
    timed_out_ = true;
    if (w == 0) return std::unexpected(PgError{"no reply from the server within " + seconds_text(timeout_), "08006"});
    return std::unexpected(lost_error());
  };
  for (int f; (f = PQflush(c_)) != 0;) {
    const int w = f < 0 ? -1 : wait_socket(c_, true, deadline);
    if (w <= 0 || !PQconsumeInput(c_)) return lost(w);
  }
  std::optional<PgError> failed;
  for (;;) {
    if (PQisBusy(c_)) {
      const int w = wait_socket(c_, false, deadline);
      if (w <= 0 || !PQconsumeInput(c_)) return lost(w);
      continue;
    }
    PGresult* r = PQgetResult(c_);
    if (!r) break;
    const auto st = PQresultStatus(r);
#ifdef LIBPQ_HAS_CHUNK_MODE
    const bool part = st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_CHUNK;
#else
    const bool part = st == PGRES_SINGLE_TUPLE;
#endif
    if (!part && is_error(r)) {
      if (!failed) failed = timeout_error(error_of(r), bound_);
      PQclear(r);
      continue;
    }
    Rows rows(r);
    if (failed || rows.size() == 0) continue;
    if (auto stop = batch(rows)) {
      // The rest of the reply stays unread: the session is given up.
      timed_out_ = true;
      return std::unexpected(std::move(*stop));
    }
  }
  if (failed) {
    spend_if_failed();
    return std::unexpected(std::move(*failed));
  }
  return {};
}

PgResult<void> Conn::script(const std::string& sql, std::optional<std::chrono::milliseconds> timeout) {
  last_used = std::chrono::steady_clock::now();
  if (auto ok = usable(); !ok) return std::unexpected(std::move(ok.error()));
  // A longer wait (a migration's statement, an index build) is allowed on
  // the server as well, for this call only.
  const auto limit = timeout.value_or(timeout_);
  const bool raised = limit > timeout_;
  const auto before = PQtransactionStatus(c_);
  // The deployment's lock_timeout is lifted with it: an index build waits
  // for older snapshots as for a lock.
  if (raised)
    if (auto r = bound_statements(limit, std::chrono::milliseconds(0)); !r) return r;
  auto r = collect(PQsendQuery(c_, sql.c_str()) == 1, limit);
  const bool cut = r && is_error(*r) && cut_short(error_of(*r));
  if (raised && !timed_out_ && !cut) {
    // Inside a transaction that failed, its rollback puts the bound back; a
    // transaction the script itself left open might undo ours.
    const auto after = PQtransactionStatus(c_);
    if (before == PQTRANS_IDLE && after != PQTRANS_IDLE) unsettled_ = true;
    else if (before != PQTRANS_INTRANS || after != PQTRANS_INERROR) unsettled_ = !bound_statements(bound_, lock_bound_);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  if (is_error(*r)) {
    PgError e = timeout_error(error_of(*r), raised ? limit : bound_);
    PQclear(*r);
    spend_if_failed();
    return std::unexpected(std::move(e));
  }
  PQclear(*r);
  return {};
}

void Conn::spend_if_failed() {
  // Once Apache AGE is loaded in a session, every statement passes its
  // parse hook, which may read the catalogue (after a cache invalidation
  // that came during the failed statement: another session's DDL, or the
  // server's invalidation queue overflowing under concurrent DDL); in a
  // failed transaction that read fails ("ResourceOwnerEnlarge called after
  // release started"), even for a ROLLBACK, and new sessions of the server
  // then failed to start ("failed to re-find shared lock object"). Closing
  // the session ends its transaction without a statement.
  if (!keep_after_failure && PQtransactionStatus(c_) == PQTRANS_INERROR) spent_ = true;
}

bool Conn::healthy() const {
  return !timed_out() && !spent_ && !unsettled_ && !discarded_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE;
}

const std::string& Conn::schema() const { return url_->schema; }

bool Conn::broken() const { return timed_out_ || PQstatus(c_) == CONNECTION_BAD; }

// --------------------------------------------------------- cancelled steps

void StepCut::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (conn_) conn_->cut();
}

bool StepCut::attach(Conn& c) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  c.arm();
  conn_ = &c;
  return true;
}

void StepCut::detach() {
  std::lock_guard lock(mu_);
  if (conn_) conn_->disarm();
  conn_ = nullptr;
}

// -------------------------------------------------------------------- pool

Pool::Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {}

Pool::~Pool() = default;

void Pool::Hold::release() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  pool->give_back(*this);
}

Pool::Lease::~Lease() {
  if (conn_ && pool_) pool_->put(std::move(conn_));
  // After the connection went back, so the call served next finds it idle.
  hold_.release();
}

PgResult<Conn*> Pool::Lease::conn() {
  if (conn_) return conn_.get();
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(pool_->mu_);
      if (pool_->idle_.empty()) break;
      c = std::move(pool_->idle_.back());
      pool_->idle_.pop_back();
    }
    if (now - c->created > pool_->options_.lifetime || now - c->last_used > pool_->options_.idle) continue;
    // The deployment's idle_session_timeout ends an idle session: one idle
    // for half of it is let go, not lent.
    if (c->idle_session_bound().count() > 0 && now - c->last_used >= c->idle_session_bound() / 2) continue;
    // Tested before lending: a connection idle for a while may have been
    // closed by the server.
    if (!c->healthy()) continue;
    if (now - c->last_used > std::chrono::seconds(5)) {
      if (auto ping = c->script(""); !ping) {
        if (c->timed_out()) return std::unexpected(std::move(ping.error()));  // a new one would wait as long
        pool_->retire(*c);
        continue;
      }
    }
    conn_ = std::move(c);
    return conn_.get();
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(pool_->mu_);
    generation = pool_->generation_;
  }
  auto c = Conn::open(pool_->url_, pool_->options_.op_timeout);
  if (!c) return std::unexpected(std::move(c.error()));
  conn_ = std::move(*c);
  conn_->generation = generation;
  return conn_.get();
}

namespace {

// The server refused a connection for one of its limits (SQLSTATE 53300:
// the role's or the database's CONNECTION LIMIT, max_connections, the
// slots kept for superusers): the limit's own words. libpq gives a refused
// connection no SQLSTATE, only the server's message, in English unless
// the server's lc_messages says otherwise.
std::optional<std::string> limit_refusal(const std::string& message) {
  for (std::string_view words : {"too many connections for", "sorry, too many clients already",
                                 "remaining connection slots are reserved"}) {
    const auto at = message.find(words);
    if (at == std::string::npos) continue;
    return message.substr(at, message.find('\n', at) - at);
  }
  return std::nullopt;
}

// Nothing when `e` is the server's refusal for one of its limits and
// `bound` since `since` leaves room for another try after `pause`; else
// what the caller fails with, which for a refusal names the limit and how
// long it was tried.
std::optional<PgError> refused_past(PgError e, Clock::time_point since, std::chrono::milliseconds pause,
                                    std::chrono::milliseconds bound) {
  const auto refusal = limit_refusal(e.message);
  if (!refusal) return e;
  const auto now = Clock::now();
  if (now + pause < since + bound) return std::nullopt;
  const auto tried = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return PgError{std::string(kRefusedConnection) + *refusal + " (retried for " + std::to_string(tried) + " ms)",
                 "53300"};
}

}  // namespace

std::optional<PgError> Pool::give_up(PgError e, Clock::time_point since, std::chrono::milliseconds pause) const {
  return refused_past(std::move(e), since, pause, options_.op_timeout);
}

PgResult<std::unique_ptr<Conn>> Conn::another(bool wait_for_slot) const {
  const auto since = Clock::now();
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    auto c = open(url_, timeout_);
    if (c || !wait_for_slot) return c;
    if (auto failed = refused_past(std::move(c.error()), since, pause, timeout_))
      return std::unexpected(std::move(*failed));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

void Pool::Lease::drop() {
  if (conn_ && pool_) pool_->put(std::move(conn_));
  conn_.reset();
}

void Pool::put(std::unique_ptr<Conn> c) {
  if (c->broken() && !c->timed_out()) retire(*c);
  if (!c->healthy()) return;
  // Idle from now: a long statement's connection is not let go at once.
  c->last_used = Clock::now();
  std::lock_guard lock(mu_);
  if (closed_ || c->generation < generation_) return;
  idle_.push_back(std::move(c));
  sweep_later();
}

void Pool::sweep_later() {
  if (sweeper_ || idle_.empty()) return;
  auto first = idle_.front()->last_used;
  for (const auto& c : idle_) first = std::min(first, c->last_used);
  sweeper_ = std::make_shared<rt::asio::steady_timer>(pg_threads().get_executor(), first + options_.idle);
  // The timer holds no pool: one dropped meanwhile cancels it.
  sweeper_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

void Pool::sweep() {
  std::vector<std::unique_ptr<Conn>> gone;
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  for (auto& c : idle_)
    if (now - c->last_used >= options_.idle || now - c->created > options_.lifetime) gone.push_back(std::move(c));
  std::erase(idle_, nullptr);
  sweeper_.reset();
  sweep_later();
}

void Pool::retire(const Conn& c) {
  std::vector<std::unique_ptr<Conn>> gone;
  std::lock_guard lock(mu_);
  if (c.generation < generation_) return;  // already retired with an earlier one
  ++generation_;
  gone.swap(idle_);
}

void Pool::close() {
  std::vector<std::unique_ptr<Conn>> gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  gone.swap(idle_);
}

// ------------------------------------------------------------ fair queue

// A call waiting for its place: served (its turn holds the place), timed
// out or cancelled, whichever comes first under the pool's lock (`done`).
struct Pool::Waiter {
  std::string scope;
  bool scoped = false;
  Use use = Use::call;
  bool done = false;
  Turn turn;
  rt::asio::any_io_executor ex;
  rt::asio::cancellation_slot slot;
  std::move_only_function<void(Turn)> resume;
  std::shared_ptr<rt::asio::steady_timer> timer;
};

namespace {

// Resumes the waiter on its own executor, where a cancel is emitted, so
// its cancellation slot is cleared there and never beside an emit.
template <class W>
void wake(const std::shared_ptr<W>& w) {
  rt::asio::post(w->ex, [w] {
    if (w->slot.is_connected()) w->slot.clear();
    w->timer->cancel();
    auto resume = std::move(w->resume);
    resume(std::move(w->turn));
  });
}

}  // namespace

Pool::Held& Pool::held_by(bool scoped, const std::string& scope) { return scoped ? scopes_[scope] : unscoped_; }

bool Pool::fits(const Held& h, bool scoped, Use use) const {
  if (held_ >= options_.max) return false;
  if (use == Use::call) return !scoped || h.calls < share();
  if (writes_held_ >= writers() || (use == Use::batch && batches_held_ >= batches())) return false;
  return !scoped || h.writes < write_share();
}

Pool::Hold Pool::take(Held& h, bool scoped, const std::string& scope, Use use) {
  ++held_;
  if (use == Use::call) {
    ++h.calls;
  } else {
    ++h.writes;
    ++writes_held_;
    if (use == Use::batch) ++batches_held_;
  }
  Hold out;
  out.pool_ = shared_from_this();
  out.scope_ = scope;
  out.scoped_ = scoped;
  out.use_ = use;
  return out;
}

void Pool::forget_if_idle(bool scoped, const std::string& scope) {
  if (!scoped) return;
  auto it = scopes_.find(scope);
  if (it != scopes_.end() && it->second.calls == 0 && it->second.writes == 0 && it->second.waiting == 0)
    scopes_.erase(it);
}

void Pool::serve(std::vector<std::shared_ptr<Waiter>>& ready) {
  for (;;) {
    // The waiter whose scope holds the fewest; the earliest among equals.
    std::size_t best = waiting_.size(), least = 0;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      const auto& w = waiting_[i];
      const Held& h = held_by(w->scoped, w->scope);
      if (!fits(h, w->scoped, w->use)) continue;
      const std::size_t load = h.calls + h.writes;
      if (best == waiting_.size() || load < least) {
        best = i;
        least = load;
        if (load == 0) break;
      }
    }
    if (best == waiting_.size()) return;
    auto w = waiting_[best];
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(best));
    Held& h = held_by(w->scoped, w->scope);
    --h.waiting;
    w->done = true;
    w->turn = Turn{Outcome::granted, take(h, w->scoped, w->scope, w->use)};
    ready.push_back(std::move(w));
  }
}

void Pool::finish(std::vector<std::shared_ptr<Waiter>>& ready) {
  for (const auto& w : ready) wake(w);
  ready.clear();
}

void Pool::abandon(const std::shared_ptr<Waiter>& w, Outcome why) {
  {
    std::lock_guard lock(mu_);
    if (w->done) return;
    w->done = true;
    std::erase(waiting_, w);
    --held_by(w->scoped, w->scope).waiting;
    forget_if_idle(w->scoped, w->scope);
    w->turn.outcome = why;
  }
  wake(w);
}

void Pool::give_back(Hold& hold) {
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mu_);
    --held_;
    Held& h = held_by(hold.scoped_, hold.scope_);
    if (hold.use_ == Use::call) {
      --h.calls;
    } else {
      --h.writes;
      --writes_held_;
      if (hold.use_ == Use::batch) --batches_held_;
    }
    forget_if_idle(hold.scoped_, hold.scope_);
    serve(ready);
  }
  finish(ready);
}

rt::Task<Pool::Turn> Pool::take_turn(const Scope* scope, Use use, std::chrono::milliseconds limit) {
  auto w = std::make_shared<Waiter>();
  w->scoped = scope != nullptr;
  if (scope) w->scope = std::string(scope->as_str());
  w->use = use;
  // Named rather than written inside the co_await (GCC 12).
  auto init = [self = shared_from_this(), w, limit](auto handler) {
    auto slot = rt::asio::get_associated_cancellation_slot(handler);
    auto ex = rt::asio::prefer(rt::asio::get_associated_executor(handler),
                               rt::asio::execution::outstanding_work.tracked);
    std::unique_lock lock(self->mu_);
    Held& h = self->held_by(w->scoped, w->scope);
    // Every waiter that fits was served when the pool last changed, so
    // none that could use this place waits before this call.
    if (self->fits(h, w->scoped, w->use)) {
      Turn turn{Outcome::granted, self->take(h, w->scoped, w->scope, w->use)};
      lock.unlock();
      rt::asio::post(ex, [handler = std::move(handler), turn = std::move(turn)]() mutable {
        std::move(handler)(std::move(turn));
      });
      return;
    }
    ++h.waiting;
    w->ex = ex;
    w->slot = slot;
    w->resume = std::move(handler);
    w->timer = std::make_shared<rt::asio::steady_timer>(ex, limit);
    self->waiting_.push_back(w);
    // Both under the lock, so a waiter served meanwhile is not served
    // before they are set.
    w->timer->async_wait([self, w](const boost::system::error_code& ec) {
      if (!ec) self->abandon(w, Outcome::timed_out);
    });
    if (slot.is_connected())
      slot.assign([self, w](rt::asio::cancellation_type) { self->abandon(w, Outcome::cancelled); });
  };
  co_return co_await rt::asio::async_initiate<const rt::asio::use_awaitable_t<>&, void(Turn)>(
      std::move(init), rt::asio::use_awaitable);
}

rt::Task<StorageResult<Pool::Lease>> Pool::acquire(const Scope* scope, std::optional<std::chrono::milliseconds> within,
                                                   Use use) {
  const auto limit = within ? std::min(*within, options_.acquire_timeout) : options_.acquire_timeout;
  Lease lease;
  lease.pool_ = shared_from_this();
  auto turn = co_await take_turn(scope, use, limit);
  if (turn.outcome == Outcome::cancelled)
    throw boost::system::system_error(rt::asio::error::operation_aborted, "co_await");
  if (turn.outcome != Outcome::granted)
    co_return std::unexpected(StorageError::backend(std::string(kPoolTimedOut)));
  // Owned by the lease before anything else suspends this call.
  lease.hold_ = std::move(turn.hold);
  co_return std::move(lease);
}

}  // namespace quorvel::postgres
