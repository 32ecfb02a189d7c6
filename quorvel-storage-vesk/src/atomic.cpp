#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

rt::Task<StorageResult<Lsn>> VeskStorage::atomic_write(const Scope& scope, std::span<const WriteOp> ops) {
  (void)scope;
  (void)ops;
  co_return std::unexpected(StorageError::not_supported("vesk atomic_write"));
}

}  // namespace quorvel::storage_vesk
