// What the verification worker does with a decision that applies: one
// atomic write that supersedes the loser and makes the winner current, then
// an arbitration audit event.
#pragma once

#include <string_view>

#include "quorvel/core/error.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/scope.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/verify/decision.hpp"

namespace quorvel {

// Both rows get a "bt" member stamped with one tick of `clock`: the loser's
// system time closes there (its valid time is kept), the winner's intervals
// restart there, open. A side without a stored row gets a small synthetic
// row. Everything is read and encoded before the write, so any failure
// leaves storage untouched. Requires `decision.applies()`.
rt::Task<Result<Lsn>> apply_supersede(StoragePort& storage, const VerifyDecision& decision, HlcClock& clock,
                                      std::string_view kind, const Scope& scope);

// One VerifierArbitration event on the audit queue.
rt::Task<Result<void>> publish_arbitration_audit(SharedStorage storage, const VerifyDecision& decision);

}  // namespace quorvel
