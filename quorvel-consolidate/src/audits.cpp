/*
 * Turns a consolidation report into audit events and publishes them one at a time, all promotions
 * first and then all archives, awaiting each publish before starting the next. A nonzero
 * communities_rebuilt count is not published; it only produces an info log line.
 */
#include "quorvel/consolidate/audits.hpp"

#include "quorvel/diag.hpp"

namespace quorvel {

AuditEvent promotion_event(const PromotionEvent& row) {
  return AuditEvent{audit::ConsolidatorPromotion{row.episode_id, row.fact_id.bytes, row.activation_score}};
}

AuditEvent archive_event(const ArchiveEvent& row) {
  return AuditEvent{audit::ConsolidatorArchive{row.fact_id.bytes, row.final_activation, row.moved_to}};
}

rt::Task<void> publish_per_event_audits(SharedStorage storage, const ConsolidationReport& report) {
  for (const PromotionEvent& row : report.promotions) {
    AuditEvent event = promotion_event(row);
    co_await publish_audit_event(storage, std::move(event));
  }
  for (const ArchiveEvent& row : report.archives) {
    AuditEvent event = archive_event(row);
    co_await publish_audit_event(storage, std::move(event));
  }
  // Only a positive count logs, so a report with zero rebuilt communities leaves no trace here.
  if (report.communities_rebuilt > 0)
    diag::info("quorvel_consolidate::worker", "consolidate_worker_communities_rebuilt",
               {{"communities_rebuilt", report.communities_rebuilt}});
}

}  // namespace quorvel
