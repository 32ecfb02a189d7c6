/*
 * Default bodies for StoragePort operations. Some are built on the port's core calls:
 * atomic_write, read_as_of, scan_range and graph_traverse. Others refuse with a not_supported
 * StorageError whose text names the missing feature, and the dedupe pair does nothing. A backend
 * that cannot do better inherits these, so derived calls behave exactly as well as the core calls
 * beneath them.
 */
#include "quorvel/core/storage/port.hpp"

#include <algorithm>

namespace quorvel {

// Drains the source into memory until next yields an empty optional, then sends everything as one
// atomic_write batch. An error from next returns at once, before anything is written.
rt::Task<StorageResult<Lsn>> StoragePort::atomic_write_from(const Scope& scope, WriteSource& source) {
  std::vector<WriteOp> ops;
  for (;;) {
    StorageResult<std::optional<WriteOp>> op = source.next();
    if (!op) co_return std::unexpected(std::move(op.error()));
    if (!*op) break;
    ops.push_back(std::move(**op));
  }
  const std::span<const WriteOp> batch(ops);
  co_return co_await atomic_write(scope, batch);
}

rt::Task<StorageResult<GraphResult>> StoragePort::graph_traverse_decayed(const Scope& scope, const GraphQuery& query,
                                                                         std::optional<Hlc> as_of,
                                                                         const DecaySettings* decay) {
  // A non-null decay is refused, not ignored, so callers never get undecayed results by mistake.
  // Without decay the call is a plain graph_traverse.
  if (decay) co_return std::unexpected(StorageError::not_supported("graph_decay_unsupported: backend has no native decay traversal"));
  co_return co_await graph_traverse(scope, query, as_of);
}

rt::Task<StorageResult<std::vector<NavigateHit>>> StoragePort::vector_navigate(const Scope&, std::string_view,
                                                                               std::span<const float>, std::size_t,
                                                                               const NavigateOptions&) {
  co_return std::unexpected(StorageError::not_supported("graph_navigate_unsupported: backend has no native navigate"));
}

rt::Task<StorageResult<std::vector<HotKey>>> StoragePort::hot_keys(std::size_t) {
  co_return std::unexpected(StorageError::not_supported("hot_keys_unsupported: backend has no hot-key sketch"));
}

rt::Task<StorageResult<void>> StoragePort::health_check() { co_return StorageResult<void>{}; }

rt::Task<StorageResult<std::uint64_t>> StoragePort::invalidate_range(const Scope&, std::string_view, std::string_view,
                                                                     std::string_view, std::string_view, std::int64_t,
                                                                     std::int64_t) {
  co_return std::unexpected(
      StorageError::not_supported("invalidate_range not implemented for this StoragePort backend"));
}

// Reading at Hlc::latest gives the newest version of the key.
rt::Task<StorageResult<std::optional<Row>>> StoragePort::read_last_version(const Scope& scope, std::string_view key) {
  co_return co_await read_as_of(scope, key, Hlc::latest());
}

rt::Task<StorageResult<ScanStream>> StoragePort::scan_last_versions(const Scope& scope, std::string_view prefix) {
  co_return co_await scan_range(scope, prefix, std::nullopt);
}

// This fallback only knows the last version, so it returns at most one row. A missing key gives an
// empty vector, not an error.
rt::Task<StorageResult<std::vector<Row>>> StoragePort::read_versions(const Scope& scope, std::string_view key) {
  auto last = co_await read_last_version(scope, key);
  if (!last) co_return std::unexpected(std::move(last.error()));
  std::vector<Row> out;
  if (*last) out.push_back(std::move(**last));
  co_return out;
}

rt::Task<StorageResult<ScanStream>> StoragePort::scan_key_range(const Scope& scope, std::string_view from,
                                                                std::string_view to, bool closed_too) {
  const std::string lower(from), upper(to);
  // The scan prefix is the common prefix of the two bounds. For example, from "user:a" and to
  // "user:m" give the prefix "user:", and the loop below trims the results back to the range
  // [from, to).
  const auto differ = std::mismatch(lower.begin(), lower.end(), upper.begin(), upper.end()).first;
  const std::string prefix(lower.begin(), differ);
  StorageResult<ScanStream> stream = std::unexpected(StorageError::not_supported("no scan"));
  // closed_too chooses scan_last_versions; otherwise scan_range runs with no as-of stamp. Either
  // may be overridden by the backend.
  if (closed_too) stream = co_await scan_last_versions(scope, prefix);
  else stream = co_await scan_range(scope, prefix, std::nullopt);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<ScanStream::Item> items;
  while (auto item = co_await stream->next()) {
    // Items that test false carry no key, so they pass through unfiltered and the consumer still
    // sees the error.
    if (*item) {
      const std::string_view key = (*item)->first.view();
      if (key < lower || key >= upper) continue;
    }
    items.push_back(std::move(*item));
  }
  // The whole filtered range is buffered before a new stream is built from it.
  co_return ScanStream::from_items(std::move(items));
}

// No dedupe index: lookup always reports no earlier Lsn and insert discards the key, so every
// write counts as new.
rt::Task<StorageResult<std::optional<Lsn>>> StoragePort::lookup_by_dedupe_key(const Scope&, std::string_view) {
  co_return std::optional<Lsn>{};
}

rt::Task<StorageResult<void>> StoragePort::insert_dedupe_key(const Scope&, std::string_view, Lsn) {
  co_return StorageResult<void>{};
}

}  // namespace quorvel
