#include "quorvel/engine/working_memory.hpp"

#include <set>

#include "pipelines/queue_reader.hpp"
#include "quorvel/consolidate/audits.hpp"
#include "quorvel/diag.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kTarget = "quorvel::working_memory";

// Puts another scope's message back for that scope's readers.
rt::Task<void> leave_for_its_scope(StoragePort& storage, const Scope& scope, const QueueMsg& msg) {
  auto put = co_await pipelines::put_back(storage, scope, workers::kConsolidateTopic, msg, kTarget);
  if (!put)
    diag::warn(kTarget, "consolidate: failed to put back another scope's event; it is lost",
               {{"scope", msg.scope.value_or("")}, {"error", put.error().message()}});
}

// Hands an event this pass does not handle back to the queue: released
// where the backend holds its message, else published anew under `scope`
// (the backend acknowledged it on delivery).
rt::Task<StorageResult<void>> put_event_back(StoragePort& storage, const Scope& scope, const workers::HeldEvent& e) {
  if (e.hold) {
    co_await pipelines::release(e.hold, kTarget, workers::kConsolidateTopic);
    co_return StorageResult<void>{};
  }
  SharedBytes payload(e.event.to_json());
  auto published = co_await storage.publish(scope, workers::kConsolidateTopic, 0, payload);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return StorageResult<void>{};
}

}  // namespace

rt::Task<StorageResult<std::vector<workers::HeldEvent>>> drain_consolidate_events(SharedStorage storage, Scope scope) {
  auto stream = co_await storage->subscribe(scope, workers::kConsolidateGroup, workers::kConsolidateTopic, 0);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<workers::HeldEvent> events;
  events.reserve(64);
  // Other scopes' messages that the backend holds stay held until the
  // drain ends, so that it reads past them rather than meeting them again.
  std::vector<QueueMsg> others;
  {
    pipelines::QueueReader reader(std::move(*stream),
                                  pipelines::requeue_late(storage, scope, std::string(workers::kConsolidateTopic),
                                                          std::string(kTarget), "working_memory"));
    // Those published again at once (the backend keeps no hold): meeting
    // one again means the queue holds nothing new for this scope.
    std::set<std::pair<std::string, std::string>> left;
    while (events.size() < kDrainMaxEvents && others.size() < kDrainMaxEvents) {
      const pipelines::Clock::time_point deadline = pipelines::deadline_after(kDrainWaitMs);
      std::optional<std::optional<QueueStream::Item>> item;
      while (!(item = reader.take()) && pipelines::Clock::now() < deadline) co_await reader.wait(deadline);
      if (!item || !*item || !**item) break;  // quiet, ended, or failed (the error is dropped)
      QueueMsg msg = std::move(***item);
      if (msg.scope && *msg.scope != scope.as_str()) {
        if (msg.hold) {
          others.push_back(std::move(msg));
          continue;
        }
        co_await leave_for_its_scope(*storage, scope, msg);
        if (!left.emplace(*msg.scope, msg.payload.str()).second) break;
        continue;
      }
      if (auto event = ConsolidateEvent::from_json(msg.payload.view()))
        events.push_back(workers::HeldEvent{std::move(*event), std::move(msg.hold)});
      else
        co_await pipelines::acknowledge(msg, kTarget);  // not an event: gone without a word
    }
  }
  for (const QueueMsg& msg : others) co_await leave_for_its_scope(*storage, scope, msg);
  co_return events;
}

rt::Task<Result<ConsolidationReport>> WorkingMemory::consolidate() const {
  const SharedStorage storage = engine->storage();
  const std::shared_ptr<ConsolidatorPipelineHandle> pipeline = engine->consolidator_pipeline();
  const Scope queue_scope = scope;
  const std::string prefix = scope_prefix;

  StorageResult<std::vector<workers::HeldEvent>> drained = co_await drain_consolidate_events(storage, queue_scope);
  if (!drained) co_return std::unexpected(QuorvelError(std::move(drained.error())));

  std::vector<workers::HeldEvent> kept, foreign;
  for (workers::HeldEvent& e : *drained) (e.event.source.starts_with(prefix) ? kept : foreign).push_back(std::move(e));

  std::size_t lost = 0;
  for (const workers::HeldEvent& e : foreign) {
    auto put = co_await put_event_back(*storage, queue_scope, e);
    if (!put) {
      diag::warn(kTarget, "consolidate: failed to re-queue foreign event; it will be lost for this scope's pass",
                 {{"source", e.event.source}, {"error", put.error().message()}});
      ++lost;
    }
  }
  if (lost > 0)
    diag::warn(kTarget,
               "consolidate: " + std::to_string(lost) + " foreign event(s) could not be re-queued and will be lost",
               {{"lost", lost}, {"scope_prefix", prefix}});

  // Kept events that no pass handled go back to the queue rather than with
  // the failure.
  auto put_kept_back = [&]() -> rt::Task<void> {
    for (const workers::HeldEvent& e : kept) {
      auto put = co_await put_event_back(*storage, queue_scope, e);
      if (!put)
        diag::warn(kTarget, "consolidate: failed to re-queue an event of a failed pass; it is lost",
                   {{"source", e.event.source}, {"error", put.error().message()}});
    }
  };
  std::shared_ptr<Consolidator> consolidator = pipeline->snapshot_consolidator();
  if (!consolidator) {
    // Nothing handled them: released where held, for a later pass.
    for (const workers::HeldEvent& e : kept)
      if (e.hold) co_await put_event_back(*storage, queue_scope, e);
    co_return ConsolidationReport{};
  }
  std::vector<ConsolidateEvent> events;
  events.reserve(kept.size());
  for (const workers::HeldEvent& e : kept) events.push_back(e.event);
  const std::span<const ConsolidateEvent> pass_events(events);
  rt::Task<Result<ConsolidationReport>> pass = consolidator->consolidate_scoped(storage, pass_events, std::nullopt);
  std::expected<Result<ConsolidationReport>, std::string> outcome = co_await pipelines::run_apart(std::move(pass));
  if (!outcome || !*outcome) {
    co_await put_kept_back();
    if (!outcome) co_return std::unexpected(QuorvelError(ConsolError::backend("consolidator panicked: " + outcome.error())));
    co_return std::unexpected(std::move(outcome->error()));
  }
  co_await publish_per_event_audits(storage, **outcome);
  for (const workers::HeldEvent& e : kept) co_await pipelines::acknowledge(e.hold, kTarget, workers::kConsolidateTopic);
  co_return std::move(**outcome);
}

}  // namespace quorvel
