// A small layer over libpq: connections, bound parameters, typed column
// reads, and the connection pool. Every libpq call blocks, so callers run
// them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/json.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::postgres {

inline constexpr std::string_view kTarget = "quorvel_storage_postgres";

struct PgError {
  std::string message;
  std::string sqlstate;  // empty when the server sent none
};
template <class T>
using PgResult = std::expected<T, PgError>;

// "postgres: {}"
StorageError backend(const PgError& e);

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

struct PgUrl;

class Conn {
 public:
  Conn(PGconn* c, std::shared_ptr<const PgUrl> url);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection on the URL; no message holds its user information.
  static PgResult<std::unique_ptr<Conn>> open(const std::string& url);

  PgResult<Rows> query(const std::string& sql, const Params& params = {});
  PgResult<void> run(const std::string& sql, const Params& params = {}) {
    auto r = query(sql, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // Several statements in one text (a migration script), no parameters.
  PgResult<void> script(const std::string& sql);

  bool healthy() const;
  PGconn* raw() { return c_; }

  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_used = created;

 private:
  PgError error_of(PGresult* r) const;
  PGconn* c_;
  std::shared_ptr<const PgUrl> url_;  // its secrets are scrubbed from every message
};

struct PoolOptions {
  std::size_t max = 8;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::seconds lifetime{1800};
  std::chrono::seconds idle{600};
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string url, PoolOptions options);

  // A permit for one connection. The connection itself is opened (or taken
  // from the idle ones and tested) by `conn`, which blocks.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    PgResult<Conn*> conn();

   private:
    friend class Pool;
    rt::Permit permit_;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Waits in arrival order, at most the acquire time-out.
  rt::Task<StorageResult<Lease>> acquire();

  // Runs `body(Conn&)` on the blocking pool with a leased connection.
  template <class F>
  rt::Task<std::invoke_result_t<F&, Conn&>> with_conn(F body) {
    using R = std::invoke_result_t<F&, Conn&>;
    auto lease = co_await acquire();
    if (!lease) co_return R(std::unexpected(std::move(lease.error())));
    auto run = [&]() -> R {
      auto c = lease->conn();
      if (!c) return R(std::unexpected(backend(c.error())));
      return body(**c);
    };
    co_return co_await rt::blocking(std::move(run));
  }

  // Closes the idle connections; leased ones close when they come back.
  void close();

 private:
  void put(std::unique_ptr<Conn> c);
  std::string url_;
  PoolOptions options_;
  rt::Semaphore sem_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Runs `body(Conn&)` inside BEGIN .. COMMIT with quorvel.scope set for the
// transaction; a failure rolls back. `before_scope` runs between BEGIN and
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
  if (auto r = c.run("COMMIT"); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace quorvel::postgres
