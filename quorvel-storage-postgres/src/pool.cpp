#include "pool.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cstring>

#include "quorvel/diag.hpp"
#include "quorvel/storage_postgres/storage.hpp"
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

}  // namespace

StorageError backend(const PgError& e) { return StorageError::backend("postgres: " + e.message); }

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
Conn::~Conn() { PQfinish(c_); }

void keep_openssl_past_exit() {
  // Runtime threads are never joined: a queue poll may still open a
  // connection while the process exits, and OpenSSL's exit-time cleanup would
  // free the locks it takes. Asked before libpq or our checksums first use it.
  static const bool kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)kept;
}

PgResult<std::unique_ptr<Conn>> Conn::open(const std::string& url) {
  keep_openssl_past_exit();
  auto parsed = check_url(url);
  if (!parsed) return std::unexpected(PgError{parsed.error().detail(), {}});
  auto target = std::make_shared<const PgUrl>(std::move(*parsed));
  // libpq reads the URL without its user information; the user name and
  // password follow as parameters of their own, which override the URL's.
  const char* keys[4] = {"dbname", nullptr, nullptr, nullptr};
  const char* values[4] = {target->rest.c_str(), nullptr, nullptr, nullptr};
  int n = 1;
  if (!target->user.empty()) {
    keys[n] = "user";
    values[n++] = target->user.c_str();
  }
  if (!target->password.empty()) {
    keys[n] = "password";
    values[n++] = target->password.c_str();
  }
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    std::string m = c ? trim_message(PQerrorMessage(c)) : "out of memory";
    if (c) PQfinish(c);
    return std::unexpected(PgError{scrub(std::move(m), *target), {}});
  }
  return std::make_unique<Conn>(c, std::move(target));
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

PgResult<Rows> Conn::query(const std::string& sql, const Params& params) {
  last_used = std::chrono::steady_clock::now();
  PGresult* r = PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.values(),
                             params.lengths(), params.formats(), 0);
  auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    PgError e = error_of(r);
    PQclear(r);
    return std::unexpected(std::move(e));
  }
  return Rows(r);
}

PgResult<void> Conn::script(const std::string& sql) {
  last_used = std::chrono::steady_clock::now();
  PGresult* r = PQexec(c_, sql.c_str());
  auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
    PgError e = error_of(r);
    PQclear(r);
    return std::unexpected(std::move(e));
  }
  PQclear(r);
  return {};
}

bool Conn::healthy() const { return PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE; }

// -------------------------------------------------------------------- pool

Pool::Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options), sem_(options.max) {}

Pool::Lease::~Lease() {
  if (conn_ && pool_) pool_->put(std::move(conn_));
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
    // Tested before lending: a connection idle for a while may have been
    // closed by the server.
    if (!c->healthy()) continue;
    if (now - c->last_used > std::chrono::seconds(5) && !c->script("")) continue;
    conn_ = std::move(c);
    return conn_.get();
  }
  auto c = Conn::open(pool_->url_);
  if (!c) return std::unexpected(std::move(c.error()));
  conn_ = std::move(*c);
  return conn_.get();
}

void Pool::put(std::unique_ptr<Conn> c) {
  if (!c->healthy()) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  idle_.push_back(std::move(c));
}

void Pool::close() {
  std::vector<std::unique_ptr<Conn>> gone;
  std::lock_guard lock(mu_);
  closed_ = true;
  gone.swap(idle_);
}

rt::Task<StorageResult<Pool::Lease>> Pool::acquire() {
  Lease lease;
  lease.pool_ = shared_from_this();
  if (auto p = sem_.try_acquire()) {
    lease.permit_ = std::move(*p);
    co_return std::move(lease);
  }
  // Contended: race the permit against the time-out. Whichever arrives first
  // is taken; a permit that arrives later is dropped, which releases it.
  using Got = std::expected<rt::Permit, bool>;
  auto [tx, rx] = rt::channel<rt::Permit, bool>(2);
  auto sender = std::make_shared<rt::Sender<rt::Permit, bool>>(std::move(tx));
  auto self = shared_from_this();
  rt::spawn([self, sender]() -> rt::Task<void> {
    rt::Permit p = co_await self->sem_.acquire();
    Got got(std::move(p));
    co_await sender->send(std::move(got));
  });
  const auto limit = options_.acquire_timeout;
  rt::spawn([sender, limit]() -> rt::Task<void> {
    co_await rt::sleep_for(limit);
    Got late(std::unexpected(true));
    co_await sender->send(std::move(late));
  });
  auto first = co_await rx.next();
  if (!first || !*first)
    co_return std::unexpected(StorageError::backend("postgres: pool timed out while waiting for an open connection"));
  lease.permit_ = std::move(**first);
  co_return std::move(lease);
}

}  // namespace quorvel::postgres
