// Forget: soft or hard removal of episodes of the development scope, with a
// receipt and a Forget audit event.
#pragma once

#include <optional>

#include "quorvel/core/audit.hpp"
#include "quorvel/core/error.hpp"
#include "quorvel/core/storage/port.hpp"

namespace quorvel {

// The request and receipt share their shapes with the audit record.
using ScopeSpec = ScopeSpecData;
using ForgetTarget = ForgetTargetData;
using IndexKind = IndexKindData;
using ForgetReceipt = ForgetReceiptData;

struct ForgetConfirmation {
  Lsn for_audit_lsn;
};

struct ForgetOptions {
  bool hard = false;
  bool dry_run = false;
  std::optional<ForgetConfirmation> confirmation_token;
};

struct ForgetRequest {
  ForgetTarget target;
  ForgetOptions options;
};

struct ForgetMatch {
  Bytes key;
  Bytes value;
};

namespace forget {

bool matches_target(std::string_view key, std::string_view value, const ForgetTarget& target);
std::vector<IndexKind> classify_indices();

// `closed_too`: a hard forget also matches episodes a soft forget closed.
// A target by source, metadata or time reads the episode index
// (`episode_index`) once the store has it, and only the rows it points to;
// a store an older build wrote is scanned until a forget that writes lays
// the index.
rt::Task<Result<std::vector<ForgetMatch>>> scan_matches(SharedStorage storage, const ForgetTarget& target,
                                                        SharedClock clock, bool closed_too = false);

// Every operation that removes the matched episodes and what was stored for
// them at ingest, by every version (outline, chunks and their vectors,
// section records and their vectors): closed for a soft forget, purged for a
// hard one. The records are found through keys derived from the episode (its
// outline, extraction record and the records of its versions, and the older
// versions of these where the store keeps them), so the cost follows the
// episode, not the store.
rt::Task<Result<std::vector<WriteOp>>> removal_ops(SharedStorage storage, const std::vector<ForgetMatch>& matches,
                                                   bool hard);

// Every version this build ingests writes a record of what it stored under
// a key of its own (`version_record`). When the stored newest version of
// the episode `id` was left by a build before, with no such record: the
// write, for the next version's batch, of one that names what it stored
// (where a key keeps one version, the next version's outline and section
// member lists replace its). Nothing otherwise.
rt::Task<Result<std::optional<WriteOp>>> versions_write(SharedStorage storage, Scope scope, Ulid id);

rt::Task<Result<ForgetReceipt>> run(SharedStorage storage, SharedClock clock, ForgetRequest request);

}  // namespace forget
}  // namespace quorvel
