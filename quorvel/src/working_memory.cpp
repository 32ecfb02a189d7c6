#include "quorvel/engine/working_memory.hpp"

#include "pipelines/queue_reader.hpp"
#include "quorvel/consolidate/audits.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/workers.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel::working_memory";

}  // namespace

rt::Task<StorageResult<std::vector<ConsolidateEvent>>> drain_consolidate_events(SharedStorage storage, Scope scope) {
  auto stream = co_await storage->subscribe(scope, workers::kConsolidateGroup, workers::kConsolidateTopic, 0);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  pipelines::QueueReader reader(std::move(*stream),
                                pipelines::requeue_late(storage, scope, std::string(workers::kConsolidateTopic),
                                                        std::string(kTarget), "working_memory"));
  std::vector<ConsolidateEvent> events;
  events.reserve(64);
  while (events.size() < kDrainMaxEvents) {
    const pipelines::Clock::time_point deadline = pipelines::deadline_after(kDrainWaitMs);
    std::optional<std::optional<QueueStream::Item>> item;
    while (!(item = reader.take()) && pipelines::Clock::now() < deadline) co_await reader.wait(deadline);
    if (!item || !*item || !**item) break;  // quiet, ended, or failed (the error is dropped)
    if (auto event = ConsolidateEvent::from_json((**item)->payload.view())) events.push_back(std::move(*event));
  }
  co_return events;
}

rt::Task<Result<ConsolidationReport>> WorkingMemory::consolidate() const {
  const SharedStorage storage = engine->storage();
  const std::shared_ptr<ConsolidatorPipelineHandle> pipeline = engine->consolidator_pipeline();
  const Scope queue_scope = scope;
  const std::string prefix = scope_prefix;

  StorageResult<std::vector<ConsolidateEvent>> drained = co_await drain_consolidate_events(storage, queue_scope);
  if (!drained) co_return std::unexpected(QuorvelError(std::move(drained.error())));

  std::vector<ConsolidateEvent> kept, foreign;
  for (ConsolidateEvent& e : *drained) (e.source.starts_with(prefix) ? kept : foreign).push_back(std::move(e));

  std::size_t lost = 0;
  for (const ConsolidateEvent& e : foreign) {
    SharedBytes payload(e.to_json());
    auto published = co_await storage->publish(queue_scope, workers::kConsolidateTopic, 0, payload);
    if (!published) {
      diag::warn(kTarget, "consolidate: failed to re-queue foreign event; it will be lost for this scope's pass",
                 {{"source", e.source}, {"error", published.error().message()}});
      ++lost;
    }
  }
  if (lost > 0)
    diag::warn(kTarget,
               "consolidate: " + std::to_string(lost) + " foreign event(s) could not be re-queued and will be lost",
               {{"lost", lost}, {"scope_prefix", prefix}});

  std::shared_ptr<Consolidator> consolidator = pipeline->snapshot_consolidator();
  if (!consolidator) co_return ConsolidationReport{};
  const std::span<const ConsolidateEvent> events(kept);
  rt::Task<Result<ConsolidationReport>> pass = consolidator->consolidate_scoped(storage, events, std::nullopt);
  std::expected<Result<ConsolidationReport>, std::string> outcome = co_await pipelines::run_apart(std::move(pass));
  if (!outcome || !*outcome) {
    // The kept events go back to the queue rather than with the failure.
    for (const ConsolidateEvent& e : kept) {
      SharedBytes payload(e.to_json());
      auto published = co_await storage->publish(queue_scope, workers::kConsolidateTopic, 0, payload);
      if (!published)
        diag::warn(kTarget, "consolidate: failed to re-queue an event of a failed pass; it is lost",
                   {{"source", e.source}, {"error", published.error().message()}});
    }
    if (!outcome) co_return std::unexpected(QuorvelError(ConsolError::backend("consolidator panicked: " + outcome.error())));
    co_return std::unexpected(std::move(outcome->error()));
  }
  co_await publish_per_event_audits(storage, **outcome);
  co_return std::move(**outcome);
}

}  // namespace quorvel
