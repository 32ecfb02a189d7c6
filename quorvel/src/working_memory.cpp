#include "quorvel/engine/working_memory.hpp"

#include <set>

#include "pipelines/queue_reader.hpp"
#include "quorvel/consolidate/audits.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/workers.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel::working_memory";

}  // namespace

namespace {

// Puts another scope's message back on the queue under its own scope.
rt::Task<void> leave_for_its_scope(StoragePort& storage, const QueueMsg& msg) {
  auto scope = Scope::make(*msg.scope);
  if (!scope) {
    diag::warn(kTarget, "consolidate: an event of an invalid scope is dropped", {{"scope", *msg.scope}});
    co_return;
  }
  auto published = co_await storage.publish(*scope, workers::kConsolidateTopic, 0, msg.payload);
  if (!published)
    diag::warn(kTarget, "consolidate: failed to put back another scope's event; it is lost",
               {{"scope", *msg.scope}, {"error", published.error().message()}});
}

}  // namespace

rt::Task<StorageResult<std::vector<ConsolidateEvent>>> drain_consolidate_events(SharedStorage storage, Scope scope) {
  auto stream = co_await storage->subscribe(scope, workers::kConsolidateGroup, workers::kConsolidateTopic, 0);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  pipelines::QueueReader reader(std::move(*stream),
                                pipelines::requeue_late(storage, scope, std::string(workers::kConsolidateTopic),
                                                        std::string(kTarget), "working_memory"));
  std::vector<ConsolidateEvent> events;
  events.reserve(64);
  // Other scopes' events put back by this drain: meeting one again means
  // the queue holds nothing new for this scope.
  std::set<std::pair<std::string, std::string>> left;
  while (events.size() < kDrainMaxEvents) {
    const pipelines::Clock::time_point deadline = pipelines::deadline_after(kDrainWaitMs);
    std::optional<std::optional<QueueStream::Item>> item;
    while (!(item = reader.take()) && pipelines::Clock::now() < deadline) co_await reader.wait(deadline);
    if (!item || !*item || !**item) break;  // quiet, ended, or failed (the error is dropped)
    const QueueMsg& msg = ***item;
    if (msg.scope && *msg.scope != scope.as_str()) {
      co_await leave_for_its_scope(*storage, msg);
      if (!left.emplace(*msg.scope, msg.payload.str()).second) break;
      continue;
    }
    if (auto event = ConsolidateEvent::from_json(msg.payload.view())) events.push_back(std::move(*event));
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
