// The storage port: the asynchronous interface every backend implements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

struct StorageCapabilities {
  std::uint64_t figure = 0;
  std::uint32_t max_vector_dim = 0;
  bool flag_1 = false;
  bool flag_2 = false;
  bool flag_3 = false;
  bool flag_4 = false;
  bool queues = false;         // flag 5: the backend offers queues
  bool native_fusion = false;  // flag 6: the backend fuses ranks itself
  bool flag_7 = false;
  bool flag_8 = false;
  bool operator==(const StorageCapabilities&) const = default;
};

using KeyValue = std::pair<SharedBytes, SharedBytes>;
using ScanStream = rt::Stream<KeyValue, StorageError>;
using QueueStream = rt::Stream<QueueMsg, StorageError>;

// A delivered message stays on its queue, hidden from every other reader
// for as long as its hold lives, until the consumer settles it: `ack` once
// it is handled removes it; `release` makes it visible again at once,
// behind the messages already waiting. A hold dropped unsettled, like one whose process died, lets the
// message come again after the backend's visibility time-out. Settling a
// second time does nothing. A failed settle leaves the message to come
// again: a duplicate, never a loss.
class QueueHold {
 public:
  virtual ~QueueHold() = default;
  virtual rt::Task<StorageResult<void>> ack() = 0;
  virtual rt::Task<StorageResult<void>> release() = 0;
};
using SharedQueueHold = std::shared_ptr<QueueHold>;

struct ScopePage {
  std::vector<Scope> scopes;
  std::optional<std::string> next_cursor;
};

// The ops of one atomic write, made as the backend takes them, so that a
// large batch (an ingest's records, vectors and their texts) never exists
// whole. `next` is called in order, one call at a time on any thread, until
// it gives nothing; an error it gives ends the write with that error and
// nothing is written.
class WriteSource {
 public:
  virtual ~WriteSource() = default;
  virtual StorageResult<std::optional<WriteOp>> next() = 0;
};

// Every operation but `capabilities` is a coroutine; arguments passed by
// reference or view are borrowed until the returned task completes.
class StoragePort {
 public:
  virtual ~StoragePort() = default;

  virtual rt::Task<StorageResult<Lsn>> atomic_write(const Scope& scope, std::span<const WriteOp> ops) = 0;

  // The same write from a source. Default: takes every op, then
  // `atomic_write`; a backend that writes op by op holds only a few.
  virtual rt::Task<StorageResult<Lsn>> atomic_write_from(const Scope& scope, WriteSource& source);

  virtual rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(
      const Scope& scope, std::string_view index, std::span<const float> query, std::size_t k,
      const Filter* filter, std::optional<Hlc> as_of, bool rerank) = 0;

  // Runs the query on the scope's graph. On PostgreSQL (Apache AGE, whose
  // tables have no row-level security) the query may only read, and every
  // node and relationship pattern must carry `{scope: $scope}`; $scope is
  // always the call's scope, and any other query is refused before it
  // reaches the server.
  virtual rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope& scope, const GraphQuery& query,
                                                              std::optional<Hlc> as_of) = 0;

  // Default: with decay settings not supported, without them the same as
  // graph_traverse.
  virtual rt::Task<StorageResult<GraphResult>> graph_traverse_decayed(const Scope& scope, const GraphQuery& query,
                                                                      std::optional<Hlc> as_of,
                                                                      const DecaySettings* decay);

  virtual rt::Task<StorageResult<std::vector<NavigateHit>>> vector_navigate(const Scope& scope, std::string_view index,
                                                                            std::span<const float> query,
                                                                            std::size_t k,
                                                                            const NavigateOptions& options);

  virtual rt::Task<StorageResult<std::vector<HotKey>>> hot_keys(std::size_t count);

  virtual rt::Task<StorageResult<void>> health_check();

  virtual rt::Task<StorageResult<ScanStream>> scan_range(const Scope& scope, std::string_view prefix,
                                                         std::optional<Hlc> as_of) = 0;

  virtual rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope& scope, std::string_view key,
                                                                 Hlc as_of) = 0;

  // The newest stored version of each key, whether it is current or was
  // closed by a delete, so a hard forget finds what a soft one closed.
  // Defaults: the current versions only.
  virtual rt::Task<StorageResult<std::optional<Row>>> read_last_version(const Scope& scope, std::string_view key);
  virtual rt::Task<StorageResult<ScanStream>> scan_last_versions(const Scope& scope, std::string_view prefix);
  // Every stored version of a key, oldest first, current or closed; each
  // closed one carries in `bt.sys.end` the stamp of the write that closed it
  // (a later version or a delete). Default: the newest version alone, for a
  // backend that keeps one version per key (`keeps_versions` false).
  virtual rt::Task<StorageResult<std::vector<Row>>> read_versions(const Scope& scope, std::string_view key);
  // The keys k with `from` <= k < `to`, in key order: their current
  // versions, or with `closed_too` their last ones. Default: the scan of the
  // prefix `from` and `to` share, filtered.
  virtual rt::Task<StorageResult<ScanStream>> scan_key_range(const Scope& scope, std::string_view from,
                                                             std::string_view to, bool closed_too);
  virtual bool keeps_versions() const { return false; }

  virtual rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue,
                                                         std::uint16_t partition, SharedBytes payload) = 0;

  virtual rt::Task<StorageResult<QueueStream>> subscribe(const Scope& scope, std::string_view group,
                                                         std::string_view queue, std::uint16_t partition) = 0;

  virtual rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope& scope, std::string_view queue,
                                                             std::uint16_t partition) = 0;

  virtual rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view> prefix,
                                                         std::size_t page_size,
                                                         std::optional<std::string_view> cursor) = 0;

  virtual rt::Task<StorageResult<std::uint64_t>> invalidate_range(const Scope& scope, std::string_view index,
                                                                  std::string_view a, std::string_view b,
                                                                  std::string_view c, std::int64_t from,
                                                                  std::int64_t to);

  virtual StorageCapabilities capabilities() const = 0;

  // Defaults: nothing is kept, so a lookup never finds anything.
  virtual rt::Task<StorageResult<std::optional<Lsn>>> lookup_by_dedupe_key(const Scope& scope,
                                                                           std::string_view key);
  virtual rt::Task<StorageResult<void>> insert_dedupe_key(const Scope& scope, std::string_view key, Lsn lsn);
};

using SharedStorage = std::shared_ptr<StoragePort>;

}  // namespace quorvel
