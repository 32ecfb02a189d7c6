/*
 * Sends TEMPORAL.SNAPSHOT_AT with no arguments, keeping only success or error.
 */
#include "quorvel/veskdb/modules.hpp"

namespace quorvel::veskdb {

rt::Task<VeskResult<void>> TemporalClient::snapshot_at() const {
  std::vector<std::string> args{"TEMPORAL.SNAPSHOT_AT"};
  co_return co_await client_.call_ignored(std::move(args));
}

}  // namespace quorvel::veskdb
