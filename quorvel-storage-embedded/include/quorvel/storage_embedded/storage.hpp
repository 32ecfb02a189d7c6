// The embedded backend: all memory of an engine in one SQLite database, in a
// file or in a private in-memory database, with the history of every record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/core/bitemporal.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/keyword.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

namespace embedded {

// Connection settings taken from a storage URL.
struct ConnectSettings {
  std::string path;  // the database file; empty for a private in-memory database
  bool in_memory = false;
  bool create_if_missing = true;
  std::string journal_mode = "WAL";
  std::chrono::milliseconds busy_timeout{5000};
  std::string synchronous = "NORMAL";
};

// "memory://..." or "sqlite:" + path (leading "//" pairs removed); touches
// nothing.
StorageResult<ConnectSettings> parse_url(std::string_view url);

// The 37-character clock text of a stamp; text order equals stamp order.
std::string hlc_key(const Hlc& stamp);
// The inverse of hlc_key; nullopt for any other text.
std::optional<Hlc> parse_hlc_key(std::string_view text);
// Both intervals open from `stamp`.
BiTemporal bt_open(const Hlc& stamp);
// The exclusive upper bound of the keys that start with `prefix`; nullopt when
// there is none (empty prefix, or only 0xFF bytes).
std::optional<std::string> prefix_upper_bound(std::string_view prefix);
// "quorvel_{scope}_{index}_idx". Two scopes can give the same text
// (a_b + c, a + b_c); rows also carry their scope, so they never mix.
std::string scoped_idx(const Scope& scope, std::string_view index);

}  // namespace embedded

class EmbeddedStorage;

namespace embedded {
// Runs SQL on the store's write connection under its writer lock and drops
// the decoded vector indexes; for tests that prepare or damage stored rows.
rt::Task<StorageResult<void>> exec_raw(EmbeddedStorage& store, std::string sql);
// For tests: how long any operation waits for the writer or a connection
// before it fails (30 s); set before the store is used.
void set_wait_bound(EmbeddedStorage& store, std::chrono::milliseconds bound);
// For tests: the store's writer lock, held until the permit is let go.
rt::Task<rt::Permit> hold_writer_lock(EmbeddedStorage& store);
// For tests: runs on the thread that loads a vector index, once the commit
// it reads is pinned and before its rows are read; set before the store is
// used.
void on_load_pinned(EmbeddedStorage& store, std::function<void()> hook);
// For tests: runs on the thread that loads a vector index, once the search
// that made the load is answered and before the copy is built; set before
// the store is used.
void on_answered_early(EmbeddedStorage& store, std::function<void()> hook);
// For benchmarks: false makes the store's batches write each vector's floats
// into its own row of the binary copy and lay no pack, as the build before
// packs did: the reference packing is measured against. Set before use.
void set_packing(EmbeddedStorage& store, bool on);
}  // namespace embedded

class EmbeddedStorage final : public StoragePort, public KeywordPort {
 public:
  // Parses the URL, opens the database and lays down the schema.
  static rt::Task<StorageResult<std::shared_ptr<EmbeddedStorage>>> connect(std::string url);

  ~EmbeddedStorage() override;
  EmbeddedStorage(const EmbeddedStorage&) = delete;
  EmbeddedStorage& operator=(const EmbeddedStorage&) = delete;

  rt::Task<StorageResult<Lsn>> atomic_write(const Scope& scope, std::span<const WriteOp> ops) override;
  // Op by op, a window of them and of their texts at a time.
  rt::Task<StorageResult<Lsn>> atomic_write_from(const Scope& scope, WriteSource& source) override;
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope& scope, std::string_view index,
                                                                std::span<const float> query, std::size_t k,
                                                                const Filter* filter, std::optional<Hlc> as_of,
                                                                bool rerank) override;
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope& scope, const GraphQuery& query,
                                                      std::optional<Hlc> as_of) override;
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope& scope, std::string_view prefix,
                                                 std::optional<Hlc> as_of) override;
  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope& scope, std::string_view key,
                                                         Hlc as_of) override;
  rt::Task<StorageResult<std::optional<Row>>> read_last_version(const Scope& scope, std::string_view key) override;
  rt::Task<StorageResult<ScanStream>> scan_last_versions(const Scope& scope, std::string_view prefix) override;
  rt::Task<StorageResult<std::vector<Row>>> read_versions(const Scope& scope, std::string_view key) override;
  // One indexed range read.
  rt::Task<StorageResult<ScanStream>> scan_key_range(const Scope& scope, std::string_view from, std::string_view to,
                                                     bool closed_too) override;
  bool keeps_versions() const override { return true; }
  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue,
                                                 std::uint16_t partition, SharedBytes payload) override;
  rt::Task<StorageResult<QueueStream>> subscribe(const Scope& scope, std::string_view group,
                                                 std::string_view queue, std::uint16_t partition) override;
  rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope& scope, std::string_view queue,
                                                     std::uint16_t partition) override;
  rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view> prefix, std::size_t page_size,
                                                 std::optional<std::string_view> cursor) override;
  StorageCapabilities capabilities() const override;
  rt::Task<StorageResult<std::optional<Lsn>>> lookup_by_dedupe_key(const Scope& scope,
                                                                   std::string_view key) override;
  rt::Task<StorageResult<void>> insert_dedupe_key(const Scope& scope, std::string_view key, Lsn lsn) override;

  rt::Task<StorageResult<std::vector<KeywordHit>>> keyword_search(const Scope& scope, std::string_view index,
                                                                  std::string_view query, std::size_t k,
                                                                  const Filter* filter,
                                                                  std::optional<Hlc> as_of) override;

  const SharedClock& clock() const;
  bool in_memory() const;

  struct Impl;

 private:
  // No stamp: the newest version, current or closed.
  rt::Task<StorageResult<std::optional<Row>>> read_one(const Scope& scope, std::string_view key,
                                                       std::optional<Hlc> as_of);
  // The keys in [from, to), or from `from` on without `to`.
  rt::Task<StorageResult<ScanStream>> scan(const Scope& scope, std::string from, std::optional<std::string> to,
                                           std::optional<Hlc> as_of, bool closed_too);
  friend rt::Task<StorageResult<void>> embedded::exec_raw(EmbeddedStorage&, std::string);
  friend void embedded::set_wait_bound(EmbeddedStorage&, std::chrono::milliseconds);
  friend rt::Task<rt::Permit> embedded::hold_writer_lock(EmbeddedStorage&);
  friend void embedded::on_load_pinned(EmbeddedStorage&, std::function<void()>);
  friend void embedded::on_answered_early(EmbeddedStorage&, std::function<void()>);
  friend void embedded::set_packing(EmbeddedStorage&, bool);
  explicit EmbeddedStorage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
