#include "quorvel/core/primitives.hpp"
#include "quorvel/engine/handle.hpp"

namespace quorvel {

// Replaced by the ingest pipeline.
rt::Task<Result<Lsn>> Quorvel::ingest(Episode) const {
  co_return std::unexpected(QuorvelError(StorageError::not_supported("ingest is not available yet")));
}

}  // namespace quorvel
