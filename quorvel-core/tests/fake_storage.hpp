// A storage port that keeps every default and refuses everything else;
// tests override what they need.
#pragma once

#include "quorvel/core/storage/port.hpp"

namespace quorvel::fake {

// Every required StoragePort operation fails with not_supported("fake"), and capabilities are the
// defaults, so a test subclass overrides only the calls it exercises and any unplanned call fails.
// Inherited fallbacks built on these calls fail the same way: read_last_version goes through
// read_as_of, scan_last_versions through scan_range, and atomic_write_from through atomic_write.
// Fallbacks that return constants, such as health_check and the dedupe pair, still succeed.
class FakeStorage : public StoragePort {
 public:
  static StorageError refused() { return StorageError::not_supported("fake"); }

  rt::Task<StorageResult<Lsn>> atomic_write(const Scope&, std::span<const WriteOp>) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope&, std::string_view, std::span<const float>,
                                                                std::size_t, const Filter*, std::optional<Hlc>,
                                                                bool) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope&, const GraphQuery&, std::optional<Hlc>) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope&, std::string_view, std::optional<Hlc>) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope&, std::string_view, Hlc) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<std::uint64_t>> publish(const Scope&, std::string_view, std::uint16_t, SharedBytes) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<QueueStream>> subscribe(const Scope&, std::string_view, std::string_view,
                                                 std::uint16_t) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope&, std::string_view, std::uint16_t) override {
    co_return std::unexpected(refused());
  }
  rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view>, std::size_t,
                                                 std::optional<std::string_view>) override {
    co_return std::unexpected(refused());
  }
  StorageCapabilities capabilities() const override { return {}; }
};

}  // namespace quorvel::fake
