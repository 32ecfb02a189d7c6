/*
 * Runs the consolidation worker: messages from the consolidate topic are parsed into events and
 * buffered per episode, and each time the debounce deadline passes the whole buffer goes to the
 * consolidator as one pass. A QueueReader feeds one loop coroutine, which alone touches the
 * buffer. Each buffered event carries its queue hold. A successful or no-op pass acknowledges the
 * holds, a failed pass keeps its events for the next one, and events over the cap or left at exit
 * are released. On shutdown the loop flushes, drains the stream for drain_ms, then flushes again.
 */
#include <algorithm>
#include <numeric>

#include "queue_reader.hpp"
#include "quorvel/consolidate/audits.hpp"
#include "quorvel/core/env.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/pipelines.hpp"
#include "quorvel/engine/workers.hpp"

namespace quorvel {

namespace workers {

namespace {

constexpr std::string_view kTarget = "quorvel_consolidate::worker";

// A missing or unparsable value gives the fallback, and the result is raised to at least 1, so a
// setting of 0 yields 1 ms rather than a zero interval.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  auto raw = env::utf8(name);
  std::optional<std::uint64_t> parsed = raw ? env::parse_unsigned(*raw) : std::nullopt;
  return std::max<std::uint64_t>(parsed.value_or(fallback), 1);
}

// Renders the scope for logs as Some(...) around the quoted name, or None when unset.
std::string scope_text(const std::optional<std::string>& scope) {
  return scope ? "Some(" + debug_quote(*scope) + ")" : "None";
}

std::size_t total_events(const EpisodeBuffer& buffer) {
  std::size_t n = 0;
  for (const auto& [id, events] : buffer) n += events.size();
  return n;
}

// Puts a failed pass's events back ahead of anything newer, keeping at most
// kMaxRetainedEvents of them (the newest), still held; returns the holds of
// those it dropped.
std::vector<SharedQueueHold> keep_for_next_pass(EpisodeBuffer& buffer, std::vector<ConsolidateEvent> events,
                                                std::vector<SharedQueueHold> holds) {
  // Works on indexes so that events and holds, which share positions, are picked together;
  // holds[i] must belong to events[i].
  std::vector<std::size_t> kept(events.size());
  std::iota(kept.begin(), kept.end(), 0);
  std::vector<SharedQueueHold> dropped;
  if (kept.size() > kMaxRetainedEvents) {
    // Newest first by wall time, then by counter for equal wall times; were the cap two, events at
    // wall times 5, 9 and 7 would keep 9 and 7 and drop the hold of 5.
    auto newer = [&](std::size_t a, std::size_t b) {
      return std::tie(events[a].lsn_wall_ms, events[a].lsn_counter) >
             std::tie(events[b].lsn_wall_ms, events[b].lsn_counter);
    };
    std::ranges::nth_element(kept, kept.begin() + kMaxRetainedEvents, newer);
    for (auto it = kept.begin() + kMaxRetainedEvents; it != kept.end(); ++it) dropped.push_back(std::move(holds[*it]));
    kept.resize(kMaxRetainedEvents);
    std::ranges::sort(kept);  // the pass list holds each episode in arrival order
  }
  // Regrouped by episode first, so each episode's kept events go in as one block at the front of
  // that episode's list.
  EpisodeBuffer earlier;
  for (std::size_t i : kept)
    earlier[events[i].episode_id].push_back(HeldEvent{std::move(events[i]), std::move(holds[i])});
  for (auto& [id, older] : earlier) {
    auto& list = buffer[id];
    list.insert(list.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  }
  return dropped;
}

// Empties the buffer into the pass list (episodes in the map's order, each
// episode's events in arrival order) and the holds beside it.
std::vector<ConsolidateEvent> take_all(EpisodeBuffer& buffer, std::vector<SharedQueueHold>& holds) {
  std::vector<ConsolidateEvent> events;
  events.reserve(total_events(buffer));
  for (auto& [id, list] : buffer)
    for (HeldEvent& held : list) {
      events.push_back(std::move(held.event));
      // holds stays index-aligned with events, which keep_for_next_pass relies on.
      holds.push_back(std::move(held.hold));
    }
  buffer.clear();
  return events;
}

rt::Task<void> acknowledge_all(const std::vector<SharedQueueHold>& holds) {
  // Acknowledges one hold at a time; pipelines::acknowledge skips empty holds.
  for (const SharedQueueHold& hold : holds) co_await pipelines::acknowledge(hold, kTarget, kConsolidateTopic);
}

// Hands back what this worker will not handle; returns how many had no
// hold and are lost with it.
rt::Task<std::size_t> release_all(const std::vector<SharedQueueHold>& holds) {
  std::size_t lost = 0;
  for (const SharedQueueHold& hold : holds) {
    if (!hold) {
      ++lost;
      continue;
    }
    co_await pipelines::release(hold, kTarget, kConsolidateTopic);
  }
  co_return lost;
}

// A message joins the buffer, or, not being an event, is settled at once.
rt::Task<void> take_message(EpisodeBuffer& buffer, const QueueMsg& msg) {
  // A payload that fails to parse is acknowledged so the backend does not hand it out again.
  if (!ingest_into_buffer(buffer, msg.payload.view(), msg.hold)) co_await pipelines::acknowledge(msg, kTarget);
}

}  // namespace

// Both settings are read once when the worker starts: 60 s of debounce and 5 s of drain by
// default.
std::uint64_t debounce_ms_from_env() { return setting("QUORVEL_CONSOLIDATE_DEBOUNCE_MS", 60000); }
std::uint64_t drain_ms_from_env() { return setting("QUORVEL_WORKER_DRAIN_MS", 5000); }

// Returns false and leaves the buffer untouched when the payload is not a valid ConsolidateEvent;
// the hold passed in is then dropped, and the caller settles the message.
bool ingest_into_buffer(EpisodeBuffer& buffer, std::string_view payload, SharedQueueHold hold) {
  auto event = ConsolidateEvent::from_json(payload);
  if (!event) {
    diag::warn(kTarget, "consolidate_worker_payload_deserialize_failed; dropping", {{"err", event.error()}});
    return false;
  }
  // The id is copied out before *event is moved into the buffer.
  const Ulid id = event->episode_id;
  buffer[id].push_back(HeldEvent{std::move(*event), std::move(hold)});
  return true;
}

rt::Task<void> flush(EpisodeBuffer& buffer, std::shared_ptr<Consolidator> consolidator, SharedStorage storage,
                     std::optional<std::string> scope) {
  // An empty buffer returns before the span opens, so idle deadlines log nothing.
  if (buffer.empty()) co_return;
  // Counted before take_all empties the buffer; total later gives how many events a failed pass
  // kept.
  const std::size_t episodes = buffer.size();
  const std::size_t total = total_events(buffer);
  diag::Span span(diag::Level::Info, kTarget, "quorvel.consolidator_pipeline.process_message",
                  {{"correlation_id", diag::unset}, {"buffered_episodes", episodes}, {"total_events", total}});
  std::vector<SharedQueueHold> holds;
  holds.reserve(total);
  std::vector<ConsolidateEvent> events = take_all(buffer, holds);
  // A consolidator that does not apply discards the batch: every hold is acknowledged, so nothing
  // is retried.
  if (!consolidator->applies()) {
    span.debug("consolidate_worker_noop_flush; clearing buffer", {{"buffered_episodes", episodes}});
    co_await acknowledge_all(holds);
    co_return;
  }

  std::optional<std::string_view> scope_view;
  if (scope) scope_view = *scope;
  // The span views events, which must stay in place until the pass finishes; events is moved into
  // keep_for_next_pass only after the await.
  const std::span<const ConsolidateEvent> pass_events(events);
  rt::Task<Result<ConsolidationReport>> pass = consolidator->consolidate_scoped(storage, pass_events, scope_view);
  // run_apart tells two failures apart: an outer error string when the pass panicked, and an inner
  // error Result when it returned one.
  std::expected<Result<ConsolidationReport>, std::string> outcome = co_await pipelines::run_apart(std::move(pass));
  if (outcome && *outcome) {
    // Holds are acknowledged only after the audits are published.
    co_await publish_per_event_audits(storage, **outcome);
    co_await acknowledge_all(holds);
    co_return;
  }
  // Both failure kinds keep the events; those over the cap are released, so with 12 events and 2
  // dropped, kept_events is 10.
  const std::vector<SharedQueueHold> dropped = keep_for_next_pass(buffer, std::move(events), std::move(holds));
  const std::size_t kept = total - dropped.size();
  if (outcome)
    span.warn("consolidate_worker_returned_error; events kept for the next pass",
              {{"err", outcome->error().message()}, {"kept_events", kept}});
  else
    span.error("consolidate_worker_panicked; loop continues", {{"err", outcome.error()}, {"kept_events", kept}});
  if (!dropped.empty()) {
    span.warn("consolidate_worker_retained_events_dropped", {{"dropped_events", dropped.size()}});
    co_await release_all(dropped);
  }
}

namespace {

// After a shutdown: what the stream still delivers within the window joins
// the buffer, which the caller flushes once more.
rt::Task<void> drain_loop(pipelines::QueueReader& reader, EpisodeBuffer& buffer, std::uint64_t drain_ms) {
  // deadline_after saturates, so a huge drain_ms waits until the stream ends or fails.
  const pipelines::Clock::time_point end = pipelines::deadline_after(drain_ms);
  for (;;) {
    if (auto item = reader.take()) {
      if (!*item || !**item) co_return;  // the stream ended or failed
      co_await take_message(buffer, ***item);
      continue;
    }
    // Checked only when nothing is ready, so while messages keep arriving ready the window is not
    // tested.
    if (pipelines::Clock::now() >= end) co_return;
    co_await reader.wait(end);
  }
}

rt::Task<void> consolidate_loop(QueueStream stream, SharedStorage storage, std::shared_ptr<Consolidator> consolidator,
                                SharedShutdown shutdown, std::optional<std::string> scope, std::uint64_t debounce_ms,
                                std::uint64_t drain_ms) {
  const std::string shown_scope = scope_text(scope);
  diag::info(kTarget, "consolidate_worker_started",
             {{"consumer_group", kConsolidateGroup},
              {"topic", kConsolidateTopic},
              {"debounce_ms", debounce_ms},
              {"drain_ms", drain_ms},
              {"scope", shown_scope}});
  // Messages the reader receives after it is closed are put back under the dev scope through
  // requeue_late.
  pipelines::QueueReader reader(std::move(stream),
                                pipelines::requeue_late(storage, Scope::dev(), std::string(kConsolidateTopic),
                                                        std::string(kTarget), "consolidate_worker"));
  // Registers the reader's waker with the shutdown signal, so a shutdown interrupts reader.wait
  // instead of waiting for a message or the deadline.
  pipelines::ListenGuard<ShutdownSignal> listening(shutdown, reader.waker());
  EpisodeBuffer buffer;
  // The deadline moves only after a flush, so arriving messages never postpone a pass; flushes run
  // every debounce_ms.
  pipelines::Clock::time_point deadline = pipelines::deadline_after(debounce_ms);
  for (;;) {
    if (shutdown->try_take()) {
      diag::info(kTarget, "consolidate_worker_shutdown_requested; flushing buffer + draining",
                 {{"drain_ms", drain_ms}, {"buffered_episodes", buffer.size()}, {"scope", shown_scope}});
      // A failed first flush is retried by the second together with the drained events; a failed
      // second flush leaves events for the release below.
      co_await flush(buffer, consolidator, storage, scope);
      co_await drain_loop(reader, buffer, drain_ms);
      co_await flush(buffer, consolidator, storage, scope);
      break;
    }
    if (auto item = reader.take()) {
      // An inner nullopt means the stream ended.
      if (!*item) {
        diag::info(kTarget, "consolidate_worker_stream_closed; flushing + exiting", {{"scope", shown_scope}});
        co_await flush(buffer, consolidator, storage, scope);
        break;
      }
      if (**item) {
        co_await take_message(buffer, ***item);
      } else {
        diag::warn(kTarget, "consolidate_worker_stream_error; continuing", {{"err", (**item).error().message()}});
        // The pause keeps a failing stream from being polled in a tight loop.
        co_await rt::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (pipelines::Clock::now() >= deadline) {
      co_await flush(buffer, consolidator, storage, scope);
      deadline = pipelines::deadline_after(debounce_ms);
      continue;
    }
    // Returns on a ready message, a poke from shutdown, or the deadline.
    co_await reader.wait(deadline);
  }
  // Only a final pass that failed leaves events behind: another worker gets
  // them where the backend holds them.
  if (const std::size_t left = total_events(buffer); left > 0) {
    std::vector<SharedQueueHold> holds;
    (void)take_all(buffer, holds);
    const std::size_t lost = co_await release_all(holds);
    diag::warn(kTarget, "consolidate_worker_exiting_with_unflushed_events; released",
               {{"events", left}, {"released", left - lost}, {"lost", lost}});
  }
  diag::info(kTarget, "consolidate_worker_exited", {{"scope", shown_scope}});
}

}  // namespace

}  // namespace workers

rt::Task<Result<TaskHandle>> run_consolidate_worker(SharedStorage storage, std::shared_ptr<Consolidator> consolidator,
                                                    SharedShutdown shutdown, std::optional<std::string> scope) {
  // Subscribing before spawning means a subscribe failure goes back to the caller rather than
  // ending the loop.
  auto stream = co_await storage->subscribe(Scope::dev(), workers::kConsolidateGroup, workers::kConsolidateTopic, 0);
  if (!stream) co_return std::unexpected(QuorvelError(std::move(stream.error())));
  const std::uint64_t debounce_ms = workers::debounce_ms_from_env();
  const std::uint64_t drain_ms = workers::drain_ms_from_env();
  co_return TaskHandle::spawn(workers::consolidate_loop(std::move(*stream), std::move(storage), std::move(consolidator),
                                                        std::move(shutdown), std::move(scope), debounce_ms, drain_ms));
}

}  // namespace quorvel
