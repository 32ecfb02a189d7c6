// Reads as of a write position: what makes a position handed out final.
#pragma once

#include "names.hpp"
#include "pool.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/scope.hpp"

namespace quorvel::postgres {

// What a read as of a position fails with while a writer of its scope that
// took a smaller position is still running: its answer could still change.
inline constexpr std::string_view kPositionNotFinal =
    "postgres: the read as of this position waits for an earlier write of its scope that is still running; try "
    "again once that write has ended";

// Run before a read of `scope` as of `as_of`, outside the read's own
// transaction: returns once every writer of the scope that took a position
// at or below it has ended, waiting at most half the pool's operation
// time-out in all (holding a connection only while it asks), and fails with
// `kPositionNotFinal` past that. A stamp beyond every position, or none (a
// live read), waits for nothing and costs no statement.
rt::Task<StorageResult<void>> await_position(Pool& pool, const Names& names, const Scope& scope,
                                             std::optional<Hlc> as_of);

}  // namespace quorvel::postgres
