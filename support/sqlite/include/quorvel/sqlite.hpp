// A small RAII layer over the SQLite C API: connections with their settings,
// prepared statements cached per connection, typed column reads that refuse a
// value of another storage class, and transactions. Errors are values.
//
// A Connection is used by one thread at a time (it is opened without SQLite's
// own mutex); callers that share one serialise access themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::sqlite {

struct Error {
  int code = 0;         // SQLite's (extended) result code, or 0 for our own checks
  std::string message;  // SQLite's text, or ours for a wrong column type
  bool operator==(const Error&) const = default;
  // Another connection held a lock (SQLITE_BUSY or SQLITE_LOCKED, any
  // extended form): the same step may succeed when tried again.
  bool busy() const { return (code & 0xff) == 5 || (code & 0xff) == 6; }
};

template <class T>
using Result = std::expected<T, Error>;

struct OpenOptions {
  // A file path, or empty for a private in-memory database.
  std::string path;
  bool create_if_missing = true;
  bool read_only = false;
  std::chrono::milliseconds busy_timeout{0};
  // "PRAGMA {name} = {value}" in this order, after the busy timeout. Names and
  // values come from code, never from callers' data.
  std::vector<std::pair<std::string, std::string>> pragmas;
};

// The storage class of a column value.
enum class Type { Integer, Float, Text, Blob, Null };
std::string_view type_name(Type t);

class Connection;

// A prepared statement borrowed from its connection's cache. Destroying it
// resets the statement and clears its bindings, so the next user of the same
// SQL text starts clean. Parameter and column indexes are as in SQL: parameters
// from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Zero-length blobs and texts are bound as empty values, never as NULL.
  // SQLite copies them, unless `borrowed`: then the bytes must live until
  // the statement is reset (this object's end at the latest).
  Result<void> bind_blob(int index, std::string_view bytes, bool borrowed = false);
  Result<void> bind_text(int index, std::string_view text, bool borrowed = false);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_null(int index);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows of interest.
  Result<void> run();

  Type column_type(int col) const;
  // Typed reads fail with a message naming the column and both storage
  // classes when the value is of another class (NULL included). A blob read
  // also accepts TEXT (its bytes). The views live until the next step.
  Result<std::string_view> column_blob(int col) const;
  Result<std::string_view> column_text(int col) const;
  Result<std::int64_t> column_int64(int col) const;
  std::string_view column_name(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool owned) : conn_(conn), stmt_(stmt), owned_(owned) {}
  Error error(int rc) const;
  Error wrong_type(int col, Type want) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool owned_;  // a one-off copy made because the cached one was in use
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const OpenOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text (one or more statements) without parameters.
  Result<void> exec(std::string_view sql);
  // The cached statement for this text, prepared on first use.
  Result<Statement> prepare(std::string_view sql);

  // Called after each commit in WAL mode with the number of frames in the
  // write-ahead log. Setting it replaces SQLite's automatic checkpoints on
  // this connection: the caller takes over checkpointing.
  void on_wal_commit(std::function<void(int frames)> hook);

  std::int64_t changes() const;
  // The rowid of this connection's last successful INSERT.
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  Error last_error(int rc) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<sqlite3_stmt*, Cached*> by_handle_;
  std::function<void(int)> wal_hook_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace quorvel::sqlite
