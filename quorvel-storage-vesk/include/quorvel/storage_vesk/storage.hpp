// The storage and keyword ports over the vesk server, on one multiplexed
// connection of the veskdb client library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quorvel/core/storage/keyword.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/retrieve/hybrid_search.hpp"
#include "quorvel/veskdb.hpp"

namespace quorvel::storage_vesk {

enum class Quantization : std::uint8_t { TQ1, TQ2, TQ3, TQ4, SQ8 };
StorageResult<Quantization> quantization_from_str(std::string_view text);
std::string_view as_wire(Quantization q);

namespace keyspace {
inline constexpr const char* kKinds[] = {"chunks", "entities", "facts", "communities"};
std::string ft_index_name(const Scope& scope, std::string_view kind);  // "quorvel_{scope}_{kind}_idx"
std::string graph_key(const Scope& scope);                             // "quorvel_{scope}_graph"
std::string mq_topic(const Scope& scope, std::string_view topic);      // "quorvel:{scope}:{topic}"
std::string hex(std::string_view bytes);                               // lower case, two digits a byte
}  // namespace keyspace

namespace client {

struct VeskUrl {
  std::string host;
  std::uint16_t port = 6380;
  std::optional<std::string> ws;
  std::optional<Quantization> quant;
  std::optional<std::string> user;
  std::optional<std::string> password;
};
// The scheme must be "vesk" and a host present; `dim` is checked between.
StorageResult<VeskUrl> parse_url(std::string_view url, std::size_t dim);

std::chrono::seconds vesk_op_timeout();
// How far apart the clocks of processes writing through one server may be
// (`QUORVEL_VESK_CLOCK_SKEW`, whole seconds, 300 by default).
std::chrono::seconds vesk_clock_skew();
StorageError vesk_err(const veskdb::VeskError& e);
StorageError redis_err(const veskdb::RespError& e);

// The backend's connection record.
struct VeskClient {
  veskdb::VeskClient client;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> ws;
  std::optional<Quantization> quant;
  std::size_t dim = 0;
  // Sent with AUTH on every connection; never put into a message.
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::chrono::milliseconds op_timeout{};
  std::chrono::seconds clock_skew{};

  static rt::Task<StorageResult<VeskClient>> connect_with_dim(std::string url, std::size_t dim);
  rt::Task<StorageResult<void>> assert_existing_index_dims_match(std::size_t dim) const;
  rt::Task<StorageResult<void>> ensure_indexes(std::size_t dim, std::optional<Quantization> quant) const;
  rt::Task<StorageResult<void>> ping() const;
};

// The deadline for making a connection.
inline constexpr int kConnectDeadlineSecs = 300;
// A new connection, authenticated when the URL carries credentials.
rt::Task<StorageResult<veskdb::VeskClient>> connect_new(
    std::string host, std::uint16_t port, std::optional<std::string> user, std::optional<std::string> password,
    std::chrono::milliseconds op_timeout,
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(kConnectDeadlineSecs));

// One index; true when it existed already ("already exists" is no error).
rt::Task<StorageResult<bool>> create_quorvel_index_named(veskdb::VeskClient client, std::string name,
                                                         std::string prefix, std::string kind, std::size_t dim,
                                                         std::optional<Quantization> quant);
// An existing index of another vector dimension is the mismatch error.
rt::Task<StorageResult<void>> check_index_dim(veskdb::VeskClient client, std::string name, std::size_t dim);

}  // namespace client

namespace kv {
// A record's stamps from its "bt" field: zero stamps when absent, an error
// naming the key when unreadable.
StorageResult<BiTemporal> stamps_of(std::string_view key, const std::optional<std::string>& text);
// Whether a record with these stamps held at `at`.
bool live_at(const BiTemporal& bt, Hlc at);
// A glob matching keys that begin with `prefix`, its glob characters escaped.
std::string scan_pattern(std::string_view prefix);
// A scan ends with an error after this many pages (at most 1000 keys each).
inline constexpr std::size_t kMaxScanPages = 1'000'000;
// The cursor of one scan, from "0" until the server hands back "0"; more
// pages than kMaxScanPages are an error.
class ScanCursor {
 public:
  const std::string& at() const { return at_; }
  bool done() const { return at_ == "0"; }
  StorageResult<void> advance(std::string next);

 private:
  std::string at_ = "0";
  std::size_t pages_ = 0;
};
// One SCAN page: the next cursor and the keys.
rt::Task<StorageResult<std::pair<std::string, std::vector<std::string>>>> scan_page(veskdb::VeskClient client,
                                                                                     std::string cursor,
                                                                                     std::string pattern);
}  // namespace kv

namespace vector {
// What the server is asked for a filter: its query text (nullopt when the
// filter can match nothing) and whether that text is the whole filter. The
// server indexes only the fields the index declares; a condition on any
// other field is left to the check in process.
struct ServerFilter {
  std::optional<std::string> text;
  bool exact = true;
  bool operator==(const ServerFilter&) const = default;
};
ServerFilter filter_to_vesk(const Filter& filter, std::string_view index);
// A filter the server answers only in part: its hits are narrowed here and
// the server is asked for more candidates (x4, from at least 64) until k
// pass, it has no more, or the cap is reached; then what passed is
// returned, so no filter makes a search read the whole index.
inline constexpr std::size_t kCandidatesPerHit = 16;
inline constexpr std::size_t kMinCandidateCap = 1024;
inline constexpr std::size_t kMaxCandidates = 4096;
// max(k, min(max(16 k, 1024), 4096)): k itself when k is larger.
std::size_t candidate_cap(std::size_t k);
std::size_t first_fetch(std::size_t k, bool exact);
std::size_t next_fetch(std::size_t fetch, std::size_t k);
}  // namespace vector

namespace atomic {
// The positions handed out by every process writing through the server, one
// hash per second of wall time; never under "quorvel:", so no scope sees them.
inline constexpr std::string_view kPositionsKey = "quorvel_positions:";
inline constexpr std::size_t kMaxPositionClaims = 100'000;
// The next position of this process that no other process holds yet.
rt::Task<StorageResult<Lsn>> claim_position(const veskdb::VeskClient& c);
// The hash of a second's claims, and the second of such a key.
std::string claim_key(std::uint64_t second);
std::optional<std::uint64_t> claim_second(std::string_view key);
// Claim hashes of seconds older than the clock-skew allowance are deleted:
// by each writer, at most this many per write, and all of them at open.
inline constexpr std::size_t kMaxClaimDeletes = 4;
// At open: every claim hash older than the allowance, whoever left it; a
// failure is a warning.
rt::Task<void> sweep_claims(const veskdb::VeskClient& c, std::chrono::seconds skew);
}  // namespace atomic

namespace graph {
json::Value redis_to_json(const veskdb::resp::Value& v);
StorageResult<GraphResult> parse_graph_reply(const veskdb::resp::Value& reply);
}  // namespace graph

namespace hotkeys {
StorageResult<std::vector<HotKey>> parse_hotkeys_reply(const veskdb::resp::Value& reply);
}  // namespace hotkeys

class VeskStorage final : public StoragePort, public KeywordPort, public HybridSearchClient {
 public:
  static rt::Task<StorageResult<std::shared_ptr<VeskStorage>>> connect_with_dim(std::string url, std::size_t dim);

  rt::Task<StorageResult<Lsn>> atomic_write(const Scope& scope, std::span<const WriteOp> ops) override;
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope& scope, std::string_view index,
                                                                std::span<const float> query, std::size_t k,
                                                                const Filter* filter, std::optional<Hlc> as_of,
                                                                bool rerank) override;
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope& scope, const GraphQuery& query,
                                                      std::optional<Hlc> as_of) override;
  rt::Task<StorageResult<GraphResult>> graph_traverse_decayed(const Scope& scope, const GraphQuery& query,
                                                              std::optional<Hlc> as_of,
                                                              const DecaySettings* decay) override;
  rt::Task<StorageResult<std::vector<NavigateHit>>> vector_navigate(const Scope& scope, std::string_view index,
                                                                    std::span<const float> query, std::size_t k,
                                                                    const NavigateOptions& options) override;
  rt::Task<StorageResult<std::vector<HotKey>>> hot_keys(std::size_t count) override;
  rt::Task<StorageResult<void>> health_check() override;
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope& scope, std::string_view prefix,
                                                 std::optional<Hlc> as_of) override;
  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope& scope, std::string_view key,
                                                         Hlc as_of) override;
  rt::Task<StorageResult<std::optional<Row>>> read_last_version(const Scope& scope, std::string_view key) override;
  rt::Task<StorageResult<ScanStream>> scan_last_versions(const Scope& scope, std::string_view prefix) override;
  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue,
                                                 std::uint16_t partition, SharedBytes payload) override;
  rt::Task<StorageResult<QueueStream>> subscribe(const Scope& scope, std::string_view group, std::string_view queue,
                                                 std::uint16_t partition) override;
  rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope& scope, std::string_view queue,
                                                     std::uint16_t partition) override;
  rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view> prefix, std::size_t page_size,
                                                 std::optional<std::string_view> cursor) override;
  rt::Task<StorageResult<std::uint64_t>> invalidate_range(const Scope& scope, std::string_view index,
                                                          std::string_view a, std::string_view b, std::string_view c,
                                                          std::int64_t from, std::int64_t to) override;
  StorageCapabilities capabilities() const override;

  rt::Task<StorageResult<std::vector<KeywordHit>>> keyword_search(const Scope& scope, std::string_view index,
                                                                  std::string_view query, std::size_t k,
                                                                  const Filter* filter,
                                                                  std::optional<Hlc> as_of) override;

  rt::Task<std::expected<std::vector<TextSearchHit>, std::string>> hybrid_search(
      const HybridSearchRequest& request) override;

  // The per-scope bootstrap of indexes and graph, once per scope.
  rt::Task<StorageResult<void>> ensure_scope(const Scope& scope);

  const client::VeskClient& connection() const { return client_; }
  bool native_queue() const { return native_queue_; }

 private:
  // Without a stamp: the stored record, current or closed.
  rt::Task<StorageResult<std::optional<Row>>> read_one(const Scope& scope, std::string_view key,
                                                       std::optional<Hlc> as_of);
  rt::Task<StorageResult<ScanStream>> scan(const Scope& scope, std::string_view prefix, std::optional<Hlc> moment);
  VeskStorage(client::VeskClient c, bool native_queue) : client_(std::move(c)), native_queue_(native_queue) {}

  client::VeskClient client_;
  bool native_queue_ = false;
  std::mutex scopes_mu_;
  std::set<std::string> scopes_;
  // Writes: one at a time, on their own connection (made on first use).
  rt::Semaphore write_lock_{1};
  std::optional<veskdb::VeskClient> writer_;
  bool txn_open_ = false;
  // Seconds whose claim hash this writer has added to and not yet deleted.
  std::set<std::uint64_t> claim_seconds_;
  // The committed batch's position; never an error.
  // Replaces the writer connection with a new one; with the write lock held.
  rt::Task<StorageResult<void>> connect_writer();
  rt::Task<Lsn> position_after_commit();
};

namespace queue {
rt::Task<StorageResult<bool>> supports_native_queue(const client::VeskClient& c);
}  // namespace queue

}  // namespace quorvel::storage_vesk
