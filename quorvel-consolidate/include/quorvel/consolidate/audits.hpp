// The audit events of a consolidation pass: one per promotion and one per
// archive, published on the audit queue.
#pragma once

#include "quorvel/consolidate/records.hpp"
#include "quorvel/core/audit.hpp"
#include "quorvel/core/storage/port.hpp"
#include "quorvel/rt.hpp"

namespace quorvel {

AuditEvent promotion_event(const PromotionEvent& row);
AuditEvent archive_event(const ArchiveEvent& row);

// Promotions in report order, then archives; a failed publish is logged by
// the publisher and the others go on, so this never fails.
rt::Task<void> publish_per_event_audits(SharedStorage storage, const ConsolidationReport& report);

}  // namespace quorvel
