/*
 * Runs the verify pipeline's consumer. run_verify_worker subscribes to the verify queue under the
 * dev scope and spawns verify_loop. That loop takes items from a QueueReader and passes each
 * message to VerifyWorker::handle, which runs process_one and acknowledges the message only when
 * process_one returns true. A shutdown wakes the loop through the reader's waker, and the loop
 * then keeps handling messages for drain_ms before it exits. process_one decides each message's
 * fate: true settles it (handled, dropped or skipped), while false leaves it unacknowledged so the
 * backend delivers it again.
 */
#include "queue_reader.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/pipelines.hpp"
#include "quorvel/engine/workers.hpp"
#include "quorvel/verify/envelope.hpp"
#include "quorvel/verify/supersede.hpp"

namespace quorvel {

namespace workers {

namespace {

constexpr std::string_view kTarget = "quorvel_verify::worker";

}  // namespace

// Returns whether the message is settled. It is true for inapplicable, malformed or
// verifier-thrown payloads and for handled ones, so all of these are acknowledged and not retried.
// It is false only for a verifier error or a failed supersede write.
rt::Task<bool> process_one(SharedStorage storage, std::shared_ptr<Verifier> verifier, SharedClock clock, Scope scope,
                           SharedBytes payload) {
  diag::Span span(diag::Level::Info, kTarget, "quorvel.verify_pipeline.process_message",
                  {{"correlation_id", diag::unset}, {"payload_bytes", payload.size()}});
  // A verifier that does not apply settles every message without reading its payload.
  if (!verifier->applies()) co_return true;
  auto envelope = VerifyEnvelope::from_json(payload.view());
  if (!envelope) {
    span.warn("verify_worker_payload_deserialize_failed; dropping", {{"err", envelope.error()}});
    co_return true;
  }
  // kind is copied before the envelope is moved into the item, because apply_supersede needs it
  // afterwards.
  const std::string kind = envelope->kind;
  auto item = std::move(*envelope).into_needs_review();
  if (!item) {
    span.warn("verify_worker_envelope_to_item_failed; dropping", {{"err", item.error()}});
    co_return true;
  }
  rt::Task<Result<VerifyDecision>> verifying = verifier->verify(std::move(*item));
  // run_apart turns a throw inside the verifier into an error string, so one bad message cannot
  // end the loop; such a message is settled rather than retried.
  std::expected<Result<VerifyDecision>, std::string> decided = co_await pipelines::run_apart(std::move(verifying));
  if (!decided) {
    span.error("verify_worker_verifier_panicked; loop continues", {{"err", decided.error()}});
    co_return true;
  }
  if (!*decided) {
    span.warn("verify_worker_verifier_returned_error; nack", {{"err", decided->error().message()}});
    co_return false;
  }
  const VerifyDecision& decision = **decided;
  if (!decision.applies()) co_return true;
  Result<Lsn> written = co_await apply_supersede(*storage, decision, *clock, kind, scope);
  if (!written) {
    span.warn("verify_worker_atomic_write_failed; broker will redeliver", {{"err", written.error().message()}});
    co_return false;
  }
  // The audit is published only after the supersede write succeeded, and its failure still returns
  // true because the decision is already committed.
  Result<void> audited = co_await publish_arbitration_audit(storage, decision);
  if (!audited)
    span.warn("verify_worker_audit_publish_failed; decision committed but audit lost",
              {{"err", audited.error().message()}});
  co_return true;
}

namespace {

struct VerifyWorker {
  SharedStorage storage;
  std::shared_ptr<Verifier> verifier;
  SharedClock clock;
  // Defaults to the dev scope; run_verify_worker passes the scope it subscribed under.
  Scope scope = Scope::dev();

  // A message that should come again is left unacknowledged: its hold,
  // dropped here, lets it come back after the backend's time-out.
  rt::Task<void> handle(const QueueMsg& msg) {
    const bool settled = co_await process_one(storage, verifier, clock, scope, msg.payload);
    if (settled) co_await pipelines::acknowledge(msg, kTarget);
  }
};

// After a shutdown, messages are still handled until the window closes.
rt::Task<void> drain_loop(VerifyWorker& worker, pipelines::QueueReader& reader, std::uint64_t drain_ms) {
  // deadline_after saturates, so a very large drain_ms cannot overflow the deadline.
  const pipelines::Clock::time_point end = pipelines::deadline_after(drain_ms);
  while (pipelines::Clock::now() < end) {
    // take gives nothing when no read has finished. Inside it, nullopt marks the stream's end, and
    // an error item ends the drain, unlike the main loop, which retries.
    if (auto item = reader.take()) {
      if (!*item) co_return;
      if (!**item) {
        diag::warn(kTarget, "verify_worker_drain_stream_error", {{"err", (**item).error().message()}});
        co_return;
      }
      co_await worker.handle(***item);
      continue;
    }
    // wait may return early on a waker or at the deadline, so the loop checks the clock and take
    // again.
    co_await reader.wait(end);
  }
}

rt::Task<void> verify_loop(QueueStream stream, VerifyWorker worker, SharedShutdown shutdown, std::uint64_t drain_ms) {
  diag::info(kTarget, "verify_worker_started", {{"consumer_group", kVerifyGroup}, {"topic", kVerifyQueue}});
  // Messages that a read takes after the reader is closed are put back on the verify queue for
  // another reader of the group.
  pipelines::QueueReader reader(std::move(stream),
                                pipelines::requeue_late(worker.storage, worker.scope, std::string(kVerifyQueue),
                                                        std::string(kTarget), "verify_worker"));
  // Registers the reader's waker with the shutdown signal, so a pending wait returns when shutdown
  // is signalled. Declared after the reader, the guard is destroyed first, so it unlistens while
  // the reader still exists.
  pipelines::ListenGuard<ShutdownSignal> listening(shutdown, reader.waker());
  for (;;) {
    // Shutdown is checked before each take, so a signalled shutdown enters the drain even while
    // items keep arriving.
    if (shutdown->try_take()) {
      diag::info(kTarget, "verify_worker_shutdown_requested; entering drain", {{"drain_ms", drain_ms}});
      co_await drain_loop(worker, reader, drain_ms);
      break;
    }
    if (auto item = reader.take()) {
      if (!*item) {
        diag::info(kTarget, "verify_worker_stream_closed; exiting");
        break;
      }
      if (**item) {
        co_await worker.handle(***item);
      } else {
        diag::warn(kTarget, "verify_worker_stream_error; continuing", {{"err", (**item).error().message()}});
        // The pause keeps a stream that keeps failing from spinning the loop.
        co_await rt::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // No deadline here: the wait ends on a finished read or a waker, and the loop then looks
    // again.
    co_await reader.wait(std::nullopt);
  }
  diag::info(kTarget, "verify_worker_exited");
}

}  // namespace

}  // namespace workers

rt::Task<Result<TaskHandle>> run_verify_worker(SharedStorage storage, std::shared_ptr<Verifier> verifier,
                                               SharedShutdown shutdown, SharedClock clock) {
  const Scope scope = Scope::dev();
  // Subscribing before the spawn returns a failed subscription to the caller instead of ending
  // inside a spawned task.
  auto stream = co_await storage->subscribe(scope, kVerifyGroup, kVerifyQueue, 0);
  if (!stream) co_return std::unexpected(QuorvelError(std::move(stream.error())));
  const std::uint64_t drain_ms = workers::drain_ms_from_env();
  workers::VerifyWorker worker{std::move(storage), std::move(verifier), std::move(clock), scope};
  co_return TaskHandle::spawn(workers::verify_loop(std::move(*stream), std::move(worker), std::move(shutdown), drain_ms));
}

}  // namespace quorvel
