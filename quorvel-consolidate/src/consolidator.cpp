#include "quorvel/consolidate/consolidator.hpp"

#include <vector>

namespace quorvel {

rt::Task<Result<ConsolidationReport>> Consolidator::consolidate_scoped(SharedStorage storage,
                                                                      std::span<const ConsolidateEvent> events,
                                                                      std::optional<std::string_view> scope) {
  if (!scope) co_return co_await consolidate(std::move(storage), events);
  std::vector<ConsolidateEvent> kept;
  for (const ConsolidateEvent& e : events)
    if (e.source.starts_with(*scope)) kept.push_back(e);
  co_return co_await consolidate(std::move(storage), kept);
}

rt::Task<Result<ConsolidationReport>> NoopConsolidator::consolidate(SharedStorage, std::span<const ConsolidateEvent>) {
  co_return ConsolidationReport{};
}

rt::Task<Result<ConsolidationReport>> ActRConsolidator::consolidate(SharedStorage, std::span<const ConsolidateEvent>) {
  co_return std::unexpected(QuorvelError(ConsolError::backend("activation model not available yet")));
}

}  // namespace quorvel
