// A small layer over libpq: connections, bound parameters, typed column
// reads, and the connection pool. Every call waits on the server a bounded
// time, on threads of this backend's own (`pg_threads`), never on the pool
// that SQLite and model inference share.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/json.hpp"
#include "quorvel/rt_on_pool.hpp"

namespace quorvel::postgres {

inline constexpr std::string_view kTarget = "quorvel_storage_postgres";

struct PgError {
  std::string message;
  std::string sqlstate;  // empty when the server sent none
};
template <class T>
using PgResult = std::expected<T, PgError>;

// What a call gets when no connection came within its bound.
inline constexpr std::string_view kPoolTimedOut = "postgres: pool timed out while waiting for an open connection";
// What a connection refused for one of the server's limits (SQLSTATE 53300)
// fails with once retried for the operation time-out; the limit's words
// follow.
inline constexpr std::string_view kRefusedConnection = "the server refused a connection: ";

// "postgres: {}"
StorageError backend(const PgError& e);

// `v` as JSON text for a statement; a tree nested deeper than the writer
// takes is an error value, "postgres: {what}: {why}".
StorageResult<std::string> json_text(const json::Value& v, std::string_view what);

// Statement parameters: text, or bytes sent in binary form (bytea).
class Params {
 public:
  Params& text(std::string v);
  Params& bytes(std::string v);
  Params& int64(std::int64_t v);
  std::size_t size() const { return values_.size(); }

  const char* const* values() const { return ptrs_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void push(std::string v, int format);
  std::vector<std::string> values_;
  std::vector<const char*> ptrs_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// The rows of a statement, read in text form.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r, PQclear) {}
  int size() const { return PQntuples(r_.get()); }
  int column(const char* name) const { return PQfnumber(r_.get(), name); }
  bool null(int row, int col) const;
  std::optional<std::string_view> text(int row, int col) const;
  std::optional<std::string> bytea(int row, int col) const;
  std::optional<std::int64_t> int64(int row, int col) const;
  std::optional<double> float8(int row, int col) const;
  std::optional<json::Value> json(int row, int col) const;

 private:
  std::shared_ptr<PGresult> r_;
};

// OpenSSL keeps its state until the process ends (no exit-time cleanup).
void keep_openssl_past_exit();

// How long any one wait on the server may last (connect, reply):
// QUORVEL_PG_OP_TIMEOUT whole seconds, 30 by default.
std::chrono::milliseconds op_timeout();

// How long a pooled connection stays open unused before it goes back to
// the server: QUORVEL_PG_IDLE_TIMEOUT whole seconds, 10 by default.
std::chrono::seconds idle_timeout();

// How long an open waits for another process's migration (and a script's
// statement may run): QUORVEL_PG_MIGRATION_WAIT whole seconds, an hour by
// default.
std::chrono::milliseconds migration_wait();

// How long a session of this engine may idle inside a transaction before
// the server ends it: a quarter of its operation time-out, at least 1 s.
inline std::chrono::milliseconds idle_bound(std::chrono::milliseconds op) {
  return std::max(std::chrono::milliseconds(1000), op / 4);
}

// The threads that wait on servers; a server that stops answering holds
// only these.
rt::asio::thread_pool& pg_threads();

struct PgUrl;
class Wakes;

class Conn {
 public:
  Conn(PGconn* c, std::shared_ptr<const PgUrl> url);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection on the URL, with a connect time-out and TCP
  // keepalives unless the URL sets its own; no message holds its user
  // information. The server bounds each statement by `timeout` and a
  // transaction's idle pauses by a quarter of it (a tighter setting of the
  // URL's own stays), and ends a statement whose client has gone; replies
  // are awaited a little longer, so the server's own cancel comes first.
  static PgResult<std::unique_ptr<Conn>> open(const std::string& url,
                                              std::chrono::milliseconds timeout = op_timeout());
  // Another session on this one's URL, with the same bounds. With
  // `wait_for_slot`, one the server refuses for one of its limits is opened
  // again, as the pool's are, until the operation time-out has passed; the
  // calling thread waits.
  PgResult<std::unique_ptr<Conn>> another(bool wait_for_slot = false) const;

  PgResult<Rows> query(const std::string& sql, const Params& params = {});
  // The rows of `sql` as they come, a few at a time (libpq's chunked or
  // single-row mode), each batch handed to `batch`; an error it returns
  // stops the read and is the result, and the session, with the rest of
  // the reply unread, is given up (closed when it goes back, which ends
  // the statement on the server).
  PgResult<void> query_rows(const std::string& sql, const Params& params,
                            const std::function<std::optional<PgError>(const Rows&)>& batch);
  PgResult<void> run(const std::string& sql, const Params& params = {}) {
    auto r = query(sql, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // Several statements in one text (a migration script), no parameters;
  // the reply may take up to `timeout` when given, on the server too.
  PgResult<void> script(const std::string& sql, std::optional<std::chrono::milliseconds> timeout = {});

  bool healthy() const;
  // Never lent again: the pool closes it when it comes back.
  void discard() { discarded_ = true; }
  // The server closed the connection or stopped answering on it.
  bool broken() const;
  // It stopped answering (as opposed to closing the connection), the
  // server cancelled a statement on it, or its call was cancelled (`cut`):
  // either way it is abandoned.
  bool timed_out() const { return timed_out_ || cut_; }

  // Its call was cancelled: from any thread, ends the statement it runs by
  // shutting its socket (the server ends the session, rolling back its
  // transaction, within its client check), and it takes nothing more. A
  // COMMIT already sent is left to end, since its outcome would be unknown.
  // Only while armed, by the thread that runs its statements.
  void cut();
  void arm();
  void disarm();
  // COMMIT, unless the connection was cut first.
  PgResult<void> commit();
  // A statement failed inside its transaction: it takes nothing more, not
  // even the ROLLBACK, and is closed when it goes back to the pool.
  bool spent() const { return spent_; }
  std::chrono::milliseconds reply_timeout() const { return timeout_; }
  // The deployment's idle_session_timeout in this session (0: none).
  std::chrono::milliseconds idle_session_bound() const { return idle_session_; }
  // The session's temp_file_limit in kB, -1 for none: the role's setting
  // as it was when the session opened (or the engine's, set by a superuser).
  std::int64_t temp_file_limit_kb() const { return temp_file_limit_kb_; }
  PGconn* raw() { return c_; }
  // The schema of the engine's tables, as the URL names it (see PgUrl).
  const std::string& schema() const;
  std::uint64_t generation = 0;  // the pool's generation when it opened
  bool age_loaded = false;       // Apache AGE's library is loaded in this session
  // A failed transaction of this session is rolled back and the session
  // kept, as psql does: a test's client only; the engine's sessions never.
  bool keep_after_failure = false;

  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_used = created;

 private:
  static PgResult<std::unique_ptr<Conn>> open(std::shared_ptr<const PgUrl> target, std::chrono::milliseconds timeout);
  PgError error_of(PGresult* r) const;
  // Sends nothing itself: `sent` tells whether the send call succeeded;
  // then flushes and collects the results, waiting a little past the
  // time-out (the server's own bound).
  PgResult<PGresult*> collect(bool sent, std::chrono::milliseconds timeout);
  // The server's own bound on this session's statements (milliseconds).
  // The server's own bounds on this session's statements and lock waits
  // (milliseconds; 0 is none).
  PgResult<void> bound_statements(std::chrono::milliseconds limit, std::chrono::milliseconds lock);
  PgError timeout_error(PgError e, std::chrono::milliseconds limit);
  PgResult<void> usable() const;
  // What a statement that lost its connection fails with.
  PgError lost_error() const;
  // A statement failed inside a transaction block: see `spent`.
  void spend_if_failed();
  PGconn* c_;
  std::shared_ptr<const PgUrl> url_;  // its secrets are scrubbed from every message
  std::chrono::milliseconds timeout_ = op_timeout();
  std::chrono::milliseconds bound_{0};  // the server's statement bound, when set
  // The deployment's bounds in force (0: none): named in the errors they cause.
  std::chrono::milliseconds lock_bound_{0}, idle_session_{0}, idle_in_transaction_{0};
  std::int64_t temp_file_limit_kb_ = -1;
  bool timed_out_ = false;
  bool spent_ = false;
  bool unsettled_ = false;  // a raised statement bound could not be put back
  bool discarded_ = false;
  std::mutex cut_mu_;
  std::atomic<bool> cut_ = false;
  bool committing_ = false;
  int cut_fd_ = -1;  // a duplicate of the socket, which libpq may close meanwhile
};

// What a caller's cancel does to the step it waits for on the server
// threads: cuts the connection the step runs on (`Conn::cut`), or, before
// the step has one, keeps it from starting.
class StepCut {
 public:
  // From the caller's executor.
  void cancel();
  bool cancelled() const { return cancelled_; }
  // Runs `body(c)`, unless the caller cancelled first.
  template <class F>
  auto run(Conn& c, F& body) -> std::invoke_result_t<F&, Conn&> {
    using R = std::invoke_result_t<F&, Conn&>;
    if (!attach(c)) return R(std::unexpected(backend(PgError{"the call was cancelled", "57014"})));
    struct Detach {
      StepCut& cut;
      ~Detach() { cut.detach(); }
    } detach{*this};
    return body(c);
  }

 private:
  bool attach(Conn& c);
  void detach();
  std::mutex mu_;
  Conn* conn_ = nullptr;
  std::atomic<bool> cancelled_ = false;
};

// What a call holds its connection for, which decides the part of the pool
// it may take (DESIGN.md, "The pool and its fair queue"): a call (a read, a search, a
// traversal, a wait's ask) holds it briefly and never waits for a writer;
// a write may wait for other writers' locks; a batch holds it for as long
// as its many statements take.
enum class Use { call, write, batch };

// A write of more operations than this is a batch.
inline constexpr std::size_t kBatchOps = 256;

struct PoolOptions {
  std::size_t max = 8;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::seconds lifetime{1800};
  std::chrono::seconds idle = idle_timeout();
  std::chrono::milliseconds op_timeout = postgres::op_timeout();
};

// Connections lent to calls, shared fairly by any number of tenants
// (scopes). Writes together hold at most `writers()` connections and
// batches at most `batches()`, so calls and small writes always find room;
// a scope holds at most `share()` for calls and `write_share()` for writes,
// each counted apart, so its own blocked writers never hold up its reads. A
// freed connection goes to the waiting call whose scope holds the fewest,
// the earliest of that scope first: a quiet tenant's call is served next
// however many tenants are busy.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string url, PoolOptions options);
  ~Pool();

  // A place in the pool, given back when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept { swap(o); }
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        swap(o);
      }
      return *this;
    }
    ~Hold() { release(); }
    void release();
    explicit operator bool() const { return pool_ != nullptr; }

   private:
    friend class Pool;
    void swap(Hold& o) noexcept {
      std::swap(pool_, o.pool_);
      std::swap(scope_, o.scope_);
      std::swap(scoped_, o.scoped_);
      std::swap(use_, o.use_);
    }
    std::shared_ptr<Pool> pool_;
    std::string scope_;
    bool scoped_ = false;
    Use use_ = Use::call;
  };

  // A permit for one connection. The connection itself is opened (or taken
  // from the idle ones and tested) by `conn`, which blocks.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    PgResult<Conn*> conn();
    // Gives up the current connection; the next `conn` opens another.
    void drop();

   private:
    friend class Pool;
    Hold hold_;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Waits for a place its use and its scope may take (fewest held by the
  // scope first, then arrival order), at most the acquire time-out or
  // `within` when that is shorter. A cancel while it waits takes it out of
  // the queue.
  rt::Task<StorageResult<Lease>> acquire(const Scope* scope = nullptr,
                                         std::optional<std::chrono::milliseconds> within = std::nullopt,
                                         Use use = Use::call);

  // Runs `body(Conn&)` on the server threads with a leased connection. A
  // write is never repeated: a batch never continues on a new connection.
  template <class F>
  rt::Task<std::invoke_result_t<F&, Conn&>> with_conn(F body) {
    co_return co_await run(std::move(body), false, nullptr);
  }
  // As `with_conn`, for a call of one tenant, within its share of the pool;
  // `within` bounds the wait for a connection when shorter than the pool's.
  template <class F>
  rt::Task<std::invoke_result_t<F&, Conn&>> with_conn(const Scope& scope, F body,
                                                      std::optional<std::chrono::milliseconds> within = std::nullopt) {
    co_return co_await run(std::move(body), false, &scope, within);
  }
  // As `with_conn`, for bodies that only read: one whose connection turns out
  // to have been closed by the server runs once more on a fresh one.
  template <class F>
  rt::Task<std::invoke_result_t<F&, Conn&>> with_read(F body) {
    co_return co_await run(std::move(body), true, nullptr);
  }
  template <class F>
  rt::Task<std::invoke_result_t<F&, Conn&>> with_read(const Scope& scope, F body) {
    co_return co_await run(std::move(body), true, &scope);
  }
  // As `with_conn`, for a write of `ops` operations of one tenant: within
  // the writers' part of the pool, a batch (over kBatchOps) within theirs.
  template <class F>
  rt::Task<std::invoke_result_t<F&, Conn&>> with_write(const Scope& scope, F body, std::size_t ops) {
    co_return co_await run(std::move(body), false, &scope, std::nullopt, ops > kBatchOps ? Use::batch : Use::write);
  }

  std::chrono::milliseconds op_timeout() const { return options_.op_timeout; }
  std::size_t size() const { return options_.max; }
  // How many connections one scope may hold at once for calls.
  std::size_t share() const { return std::max<std::size_t>(1, options_.max / 2); }
  // How many writes may hold connections at once: an eighth of the pool
  // (at least one connection) stays free of them.
  std::size_t writers() const { return std::max<std::size_t>(1, options_.max - kept_for_calls()); }
  // How many batches may: as many fewer again, left to small writes.
  std::size_t batches() const { return std::max<std::size_t>(1, writers() - kept_for_calls()); }
  // How many connections one scope may hold at once for writes.
  std::size_t write_share() const { return std::max<std::size_t>(1, writers() / 2); }

  // Closes the idle connections; leased ones close when they come back.
  void close();

  // What wakes the waits for this store's writers (wake.hpp), made on first use.
  Wakes& wakes();

 private:
  template <class F>
  rt::Task<std::invoke_result_t<F&, Conn&>> run(F body, bool retry_read, const Scope* scope,
                                                std::optional<std::chrono::milliseconds> within = std::nullopt,
                                                Use use = Use::call) {
    using R = std::invoke_result_t<F&, Conn&>;
    auto lease = co_await acquire(scope, within, use);
    if (!lease) co_return R(std::unexpected(std::move(lease.error())));
    // A connection the server refuses for one of its limits is opened
    // again after a pause, off the server's threads, while the operation
    // time-out lasts: another session may end meanwhile.
    const auto since = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(10);
    // A cancel of the caller ends the statement the step runs, so the step,
    // which the caller still waits for, ends at once.
    auto cut = std::make_shared<StepCut>();
    std::function<void()> stop = [cut] { cut->cancel(); };
    auto go = [&]() -> std::optional<R> {
      auto c = lease->conn();
      if (!c) {
        auto failed = give_up(std::move(c.error()), since, pause);
        if (!failed) return std::nullopt;
        return R(std::unexpected(backend(*failed)));
      }
      R first = cut->run(**c, body);
      if (first || !retry_read || !(*c)->broken() || (*c)->timed_out()) return first;
      lease->drop();
      c = lease->conn();
      if (!c) return first;
      return cut->run(**c, body);
    };
    auto once = [&go] { return go(); };
    for (;;) {
      auto out = co_await rt::blocking_on(pg_threads(), once, stop);
      // What a cut step failed with is the cancel's doing: the call ends
      // cancelled, as at any other suspension.
      if (cut->cancelled() && out && !*out)
        throw boost::system::system_error(rt::asio::error::operation_aborted, "co_await");
      if (out) co_return std::move(*out);
      co_await rt::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
  }
  // Nothing when `e` is the server's refusal for one of its limits (SQLSTATE
  // 53300) and the operation time-out since `since` leaves room for another
  // try after `pause`; else what the call fails with, which for a refusal
  // names the limit and how long it was tried.
  std::optional<PgError> give_up(PgError e, std::chrono::steady_clock::time_point since,
                                 std::chrono::milliseconds pause) const;
  std::size_t kept_for_calls() const { return std::max<std::size_t>(1, options_.max / 8); }
  void put(std::unique_ptr<Conn> c);
  // Under mu_: arms the timer that closes connections idle past the bound,
  // for the first one to pass it, unless it is armed.
  void sweep_later();
  // Closes the connections idle past the bound (or past their lifetime).
  void sweep();
  // A connection the server closed: every connection opened before it is
  // suspect too (a restarted server closed them all), so the idle ones go.
  void retire(const Conn& c);

  // What a scope (or the calls made for none) holds and awaits.
  struct Held {
    std::size_t calls = 0, writes = 0, waiting = 0;
  };
  struct Waiter;
  enum class Outcome { granted, timed_out, cancelled };
  struct Turn {
    Outcome outcome = Outcome::timed_out;
    Hold hold;
  };
  rt::Task<Turn> take_turn(const Scope* scope, Use use, std::chrono::milliseconds limit);
  // Under mu_: the holdings of a scope (or of unscoped calls), made on
  // first use, and whether a call of `use` fits beside them now.
  Held& held_by(bool scoped, const std::string& scope);
  bool fits(const Held& h, bool scoped, Use use) const;
  Hold take(Held& h, bool scoped, const std::string& scope, Use use);
  void forget_if_idle(bool scoped, const std::string& scope);
  // Under mu_: every waiter that fits now, best first, taken out of the queue.
  void serve(std::vector<std::shared_ptr<Waiter>>& ready);
  void finish(std::vector<std::shared_ptr<Waiter>>& ready);
  // A waiter that gave up (time-out or cancel), unless served meanwhile.
  void abandon(const std::shared_ptr<Waiter>& w, Outcome why);
  void give_back(Hold& h);

  std::uint64_t generation_ = 0;
  std::string url_;
  PoolOptions options_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::shared_ptr<rt::asio::steady_timer> sweeper_;  // armed while connections idle
  std::size_t held_ = 0, writes_held_ = 0, batches_held_ = 0;
  Held unscoped_;
  std::map<std::string, Held, std::less<>> scopes_;
  std::vector<std::shared_ptr<Waiter>> waiting_;  // in arrival order
  std::once_flag wakes_once_;
  std::shared_ptr<Wakes> wakes_;
};

// Runs `body(Conn&)` inside BEGIN .. COMMIT with quorvel.scope set for the
// transaction; a failure rolls back, or ends with its session when that
// takes nothing more (`Conn::spent`). `before_scope` runs between BEGIN and
// the scope setting.
template <class F>
auto in_scope(Conn& c, const Scope& scope, F body, const std::vector<std::string>& before_scope = {})
    -> decltype(body(c)) {
  using R = decltype(body(c));
  auto fail = [&](PgError e) -> R {
    (void)c.run("ROLLBACK");
    return R(std::unexpected(backend(e)));
  };
  if (auto r = c.run("BEGIN"); !r) return R(std::unexpected(backend(r.error())));
  for (const auto& stmt : before_scope)
    if (auto r = c.run(stmt); !r) return fail(std::move(r.error()));
  Params p;
  p.text(std::string(scope.as_str()));
  if (auto r = c.run("SELECT set_config('quorvel.scope', $1, true)", p); !r) return fail(std::move(r.error()));
  R out = body(c);
  if (!out) {
    (void)c.run("ROLLBACK");
    return out;
  }
  if (auto r = c.commit(); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace quorvel::postgres
