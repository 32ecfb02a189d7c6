#include "quorvel/sqlite.hpp"

#include <sqlite3.h>

namespace quorvel::sqlite {

namespace {

// Every code other than the four value classes, SQLITE_NULL included, maps to Null, which is how
// column_type reports NULL values.
Type to_type(int t) {
  switch (t) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

// sqlite3_bind_* treat a null data pointer as SQL NULL even for length 0.
const char kEmpty[1] = {0};

}  // namespace

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Integer: return "INTEGER";
    case Type::Float: return "REAL";
    case Type::Text: return "TEXT";
    case Type::Blob: return "BLOB";
    case Type::Null: return "NULL";
  }
  // Reached only for a value outside the five enumerators, such as one produced by a cast.
  return "NULL";
}

// ------------------------------------------------------------------ Statement

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}

// A moved-from Statement has a null stmt_ and does nothing. Owned copies are finalized because no
// cache entry refers to them. Cached ones are reset and unbound so the next prepare of the same
// text starts before the first row with all parameters NULL, and are then handed back by clearing
// in_use through by_handle_.
Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (auto it = conn_->by_handle_.find(stmt_); it != conn_->by_handle_.end()) it->second->in_use = false;
}

Error Statement::error(int rc) const { return conn_->last_error(rc); }

// Code 0 marks a check made here rather than by SQLite. For example, reading INTEGER column 2
// named i as a blob gives: column 2 ("i"): expected BLOB, found INTEGER.
Error Statement::wrong_type(int col, Type want) const {
  return Error{0, "column " + std::to_string(col) + " (\"" + std::string(column_name(col)) + "\"): expected " +
                      std::string(type_name(want)) + ", found " + std::string(type_name(column_type(col)))};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes, bool borrowed) {
  // An empty view may carry a null data pointer, which SQLite would bind as NULL, so kEmpty
  // supplies a non-null pointer with length 0. SQLITE_TRANSIENT makes SQLite copy the bytes before
  // returning; SQLITE_STATIC lets it keep the caller's pointer.
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? kEmpty : bytes.data(), bytes.size(),
                               borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text, bool borrowed) {
  // Empty values get the same handling as in bind_blob. The explicit length means the text need
  // not be NUL-terminated.
  int rc = sqlite3_bind_text64(stmt_, index, text.empty() ? kEmpty : text.data(), text.size(),
                               borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, SQLITE_BUSY included, becomes an Error; busy() on it tells whether a retry may
  // succeed.
  return std::unexpected(error(rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

Type Statement::column_type(int col) const { return to_type(sqlite3_column_type(stmt_, col)); }

std::string_view Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? std::string_view(n) : std::string_view();
}

Result<std::string_view> Statement::column_blob(int col) const {
  Type t = column_type(col);
  if (t != Type::Blob && t != Type::Text) return std::unexpected(wrong_type(col, Type::Blob));
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // A zero-length value can come back as a null pointer; mapping it to an empty view lets empty
  // blobs read as empty instead of failing.
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::string_view> Statement::column_text(int col) const {
  if (column_type(col) != Type::Text) return std::unexpected(wrong_type(col, Type::Text));
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::int64_t> Statement::column_int64(int col) const {
  if (column_type(col) != Type::Integer) return std::unexpected(wrong_type(col, Type::Integer));
  return sqlite3_column_int64(stmt_, col);
}

// ----------------------------------------------------------------- Connection

Result<std::unique_ptr<Connection>> Connection::open(const OpenOptions& options) {
  // With memory statistics on, every allocation of every connection takes
  // one process-wide mutex, and threads reading through connections of
  // their own wait on each other for it. Nothing here reads the statistics.
  // Only possible before SQLite is first used in the process; later it is
  // refused and changes nothing.
  static const int no_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_statistics;
  // NOMUTEX opens without per-connection locking, which is why one thread at a time must use a
  // Connection. Read-only excludes READWRITE and CREATE, so create_if_missing matters only for
  // read-write opens.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) flags |= SQLITE_OPEN_READONLY;
  else flags |= SQLITE_OPEN_READWRITE | (options.create_if_missing ? SQLITE_OPEN_CREATE : 0);
  std::string path = options.path;
  if (path.empty()) {
    path = ":memory:";
    flags |= SQLITE_OPEN_MEMORY;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // open_v2 may hand back a handle even on failure, carrying the specific message; without a
    // handle only the generic text for rc is available.
    Error e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // Extended codes give errors values such as the forms of SQLITE_BUSY; busy() masks the low byte
  // so it still recognises them.
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db));
  // A zero or negative timeout installs no busy handler, so lock conflicts fail at once.
  if (options.busy_timeout.count() > 0) sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  for (const auto& [name, value] : options.pragmas) {
    if (auto r = conn->exec("PRAGMA " + name + " = " + value); !r) return std::unexpected(std::move(r.error()));
  }
  return conn;
}

Connection::~Connection() {
  // Cached handles are finalized before closing. close_v2 defers the real close while any other
  // statement of the connection is still unfinalized.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

Error Connection::last_error(int rc) const {
  // The connection's message is only about `rc` when its code matches.
  if (sqlite3_extended_errcode(db_) == rc || sqlite3_errcode(db_) == (rc & 0xff)) return Error{rc, sqlite3_errmsg(db_)};
  return Error{rc, sqlite3_errstr(rc)};
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  // Statements in the text run in turn and stop at the first failure, leaving the earlier ones
  // applied. msg is allocated by SQLite and freed with sqlite3_free.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  // A cache hit is reused only when no live Statement holds it; otherwise a fresh handle is
  // prepared below.
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(this, it->second.stmt, false);
  }
  sqlite3_stmt* stmt = nullptr;
  // PERSISTENT is requested only for the first preparation of a text, which stays in the cache;
  // one-off copies are finalized on release.
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // Text holding only whitespace or comments compiles to no statement: SQLITE_OK with a null
  // handle.
  if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, "empty SQL statement"});
  if (it != cache_.end()) return Statement(this, stmt, true);  // the cached one is busy
  auto [pos, inserted] = cache_.emplace(std::move(key), Cached{stmt, true});
  // The stored pointer refers into an unordered_map node, and nodes keep their address through
  // rehashing, so it stays valid while the entry exists.
  by_handle_[stmt] = &pos->second;
  return Statement(this, stmt, false);
}

void Connection::on_wal_commit(std::function<void(int)> hook) {
  wal_hook_ = std::move(hook);
  // The capture-less lambda converts to the C function pointer, and `this` travels as its context.
  // Setting a WAL hook replaces SQLite's automatic checkpoint, which uses the same hook slot.
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) -> int {
        auto* c = static_cast<Connection*>(self);
        if (c->wal_hook_) c->wal_hook_(frames);
        return SQLITE_OK;
      },
      this);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off exactly while a transaction is open; SQLite can switch it back on by itself
// when an error rolls the transaction back.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---------------------------------------------------------------- Transaction

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // BEGIN takes no lock until the first read or write. IMMEDIATE takes the write lock now, so a
  // competing writer fails here, after the busy timeout, rather than partway through.
  auto r = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // in_transaction is checked first because SQLite may already have rolled back after an error;
  // the ROLLBACK result is dropped since a destructor cannot report it.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!conn_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
  auto r = conn_->exec("COMMIT");
  if (!r) return r;  // still open: the destructor rolls it back
  conn_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  if (!conn_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
  // conn_ is cleared before ROLLBACK runs, so the destructor never tries again, even if this
  // rollback fails.
  Connection* c = std::exchange(conn_, nullptr);
  // A transaction SQLite already ended on its own counts as rolled back.
  if (!c->in_transaction()) return {};
  return c->exec("ROLLBACK");
}

}  // namespace quorvel::sqlite
