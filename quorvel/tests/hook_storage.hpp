// A storage port over any other that lets a test act between steps: before
// a batch is written (`before_write`, which may run other engine calls to
// their end), and after each call has returned (`after_call`, for instance
// to cancel the caller right there). With `keep_publishes` it holds what is
// published itself, so a backend without queues still shows every event.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quorvel/core/storage/port.hpp"

namespace quorvel::testhook {

class HookStorage : public StoragePort {
 public:
  struct Published {
    std::string queue;
    std::string payload;
  };

  explicit HookStorage(SharedStorage inner, bool keep_publishes = false)
      : inner_(std::move(inner)), keep_(keep_publishes) {}

  std::function<rt::Task<void>(std::span<const WriteOp>)> before_write;
  std::function<void()> after_call;

  const SharedStorage& inner() const { return inner_; }

  std::vector<Published> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }

  rt::Task<StorageResult<Lsn>> atomic_write(const Scope& scope, std::span<const WriteOp> ops) override {
    if (before_write) co_await before_write(ops);
    co_return step(co_await inner_->atomic_write(scope, ops));
  }
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope& scope, std::string_view index,
                                                                std::span<const float> query, std::size_t k,
                                                                const Filter* filter, std::optional<Hlc> as_of,
                                                                bool rerank) override {
    co_return step(co_await inner_->vector_search(scope, index, query, k, filter, as_of, rerank));
  }
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope& scope, const GraphQuery& query,
                                                      std::optional<Hlc> as_of) override {
    co_return step(co_await inner_->graph_traverse(scope, query, as_of));
  }
  rt::Task<StorageResult<GraphResult>> graph_traverse_decayed(const Scope& scope, const GraphQuery& query,
                                                              std::optional<Hlc> as_of,
                                                              const DecaySettings* decay) override {
    co_return step(co_await inner_->graph_traverse_decayed(scope, query, as_of, decay));
  }
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope& scope, std::string_view prefix,
                                                 std::optional<Hlc> as_of) override {
    co_return step(co_await inner_->scan_range(scope, prefix, as_of));
  }
  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope& scope, std::string_view key,
                                                         Hlc as_of) override {
    co_return step(co_await inner_->read_as_of(scope, key, as_of));
  }
  rt::Task<StorageResult<std::optional<Row>>> read_last_version(const Scope& scope, std::string_view key) override {
    co_return step(co_await inner_->read_last_version(scope, key));
  }
  rt::Task<StorageResult<ScanStream>> scan_last_versions(const Scope& scope, std::string_view prefix) override {
    co_return step(co_await inner_->scan_last_versions(scope, prefix));
  }
  rt::Task<StorageResult<std::vector<Row>>> read_versions(const Scope& scope, std::string_view key) override {
    co_return step(co_await inner_->read_versions(scope, key));
  }
  bool keeps_versions() const override { return inner_->keeps_versions(); }
  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue, std::uint16_t partition,
                                                 SharedBytes payload) override {
    if (!keep_) co_return step(co_await inner_->publish(scope, queue, partition, std::move(payload)));
    std::uint64_t offset = 0;
    {
      std::lock_guard lock(mu_);
      published_.push_back({std::string(queue), payload.str()});
      offset = published_.size();
    }
    co_return step(StorageResult<std::uint64_t>(offset));
  }
  rt::Task<StorageResult<QueueStream>> subscribe(const Scope& scope, std::string_view group, std::string_view queue,
                                                 std::uint16_t partition) override {
    if (keep_) co_return std::unexpected(StorageError::backend("the test's store delivers nothing"));
    co_return co_await inner_->subscribe(scope, group, queue, partition);
  }
  rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope& scope, std::string_view queue,
                                                     std::uint16_t partition) override {
    co_return co_await inner_->queue_depth(scope, queue, partition);
  }
  rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view> prefix, std::size_t page_size,
                                                 std::optional<std::string_view> cursor) override {
    co_return co_await inner_->list_scopes(prefix, page_size, cursor);
  }
  StorageCapabilities capabilities() const override {
    StorageCapabilities c = inner_->capabilities();
    c.queues = c.queues || keep_;
    return c;
  }
  rt::Task<StorageResult<std::optional<Lsn>>> lookup_by_dedupe_key(const Scope& scope, std::string_view key) override {
    co_return co_await inner_->lookup_by_dedupe_key(scope, key);
  }
  rt::Task<StorageResult<void>> insert_dedupe_key(const Scope& scope, std::string_view key, Lsn lsn) override {
    co_return co_await inner_->insert_dedupe_key(scope, key, lsn);
  }

 private:
  template <class T>
  T step(T out) {
    if (after_call) after_call();
    return out;
  }

  SharedStorage inner_;
  bool keep_;
  mutable std::mutex mu_;
  std::vector<Published> published_;
};

}  // namespace quorvel::testhook
