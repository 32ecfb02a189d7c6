/*
 * Turns an applying decision into one atomic batch of two puts, loser first and winner second, and
 * separately publishes the matching audit event. apply_supersede resolves the key function from
 * `kind` before any read. It then takes a single clock tick and reads both current rows. Next it
 * rewrites each row's JSON with a new "bt" member through restamp, or builds a synthetic row when
 * none is stored. Every read and encode step returns early on error, so the write happens only
 * when both texts exist.
 */
#include "quorvel/verify/supersede.hpp"

#include <vector>

#include "quorvel/core/audit.hpp"
#include "quorvel/core/keyspace.hpp"

namespace quorvel {

namespace {

// The text becomes a backend storage error; the tests show these messages starting "storage:
// backend: ".
std::unexpected<QuorvelError> backend_error(std::string text) {
  return std::unexpected(QuorvelError(StorageError::backend(std::move(text))));
}

// An interval is written as [start, end], with JSON null for an open end.
json::Value interval_value(const Interval& i) {
  return json::Value::array({hlc::to_value(i.start), i.end ? hlc::to_value(*i.end) : json::Value()});
}

// BiTemporal as a value tree, so its keys (and the stamps') come out sorted.
json::Value bt_value(const BiTemporal& bt) {
  json::Value v = json::Value::object();
  v["sys"] = interval_value(bt.sys);
  v["valid"] = interval_value(bt.valid);
  return v;
}

// The stored row with its "bt" member set, or the error text.
std::expected<std::string, std::string> restamp(const Row& row, const BiTemporal& bt, std::string_view side) {
  // The stored bytes must be exactly one JSON value; "1 2" or "{oops" fails here, and the side
  // name prefixes the error.
  auto value = json::read_all(row.value.view(), [](json::Reader& r) { return r.read_value(); });
  if (!value) return std::unexpected(std::string(side) + " payload parse: " + value.error());
  // Only an object (or null, which becomes one) can take the member.
  if (!value->is_object() && !value->is_null())
    return std::unexpected(std::string(side) + " payload parse: stored value is " + value->type_name() +
                           ", not a JSON object");
  (*value)["bt"] = bt_value(bt);
  // Re-dumping sorts every existing key, nested ones too, and replaces any old "bt" member
  // whatever its type.
  return json::dump(*value);
}

}  // namespace

rt::Task<Result<Lsn>> apply_supersede(StoragePort& storage, const VerifyDecision& decision, HlcClock& clock,
                                      std::string_view kind, const Scope& scope) {
  // Both optionals are dereferenced unchecked, so decision.applies() is a precondition.
  const Ulid winner = *decision.winner;
  const Ulid loser = *decision.loser;
  // An unknown kind returns before the clock ticks or storage is read.
  std::string (*key_of)(const Scope&, const Ulid&) = nullptr;
  if (kind == "entity") key_of = keyspace::entity_key;
  else if (kind == "relation") key_of = keyspace::relation_key;
  else if (kind == "fact") key_of = keyspace::fact_key;
  else co_return backend_error("unknown envelope kind: " + std::string(kind));
  const std::string winner_key = key_of(scope, winner);
  const std::string loser_key = key_of(scope, loser);

  // One tick serves both rows, so the loser's system time closes at exactly the instant the
  // winner's intervals open.
  const Hlc now = clock.tick();
  // The rows current now, whichever clock stamped them: the store's clock
  // may run ahead of this one.
  auto winner_row = co_await storage.read_as_of(scope, winner_key, Hlc::latest());
  // A failed read returns its storage error unchanged; the loser is not read after a winner
  // failure.
  if (!winner_row) co_return std::unexpected(QuorvelError(std::move(winner_row.error())));
  auto loser_row = co_await storage.read_as_of(scope, loser_key, Hlc::latest());
  if (!loser_row) co_return std::unexpected(QuorvelError(std::move(loser_row.error())));

  std::string loser_text;
  if (*loser_row) {
    const Row& row = **loser_row;
    // BiTemporal takes valid first, then sys. With a stored sys of [c, open] and a valid of [a,
    // b], the result is sys [c, now] and valid [a, b].
    const BiTemporal bt{row.bt.valid, Interval{row.bt.sys.start, now}};
    auto text = restamp(row, bt, "loser");
    if (!text) co_return backend_error(std::move(text.error()));
    loser_text = std::move(*text);
  } else {
    json::Value synthetic = json::Value::object();
    // Valid time opens now and stays open, while sys is the empty [now, now], so the synthetic
    // loser is already closed in system time.
    synthetic["bt"] = bt_value(BiTemporal{Interval{now, std::nullopt}, Interval{now, now}});
    synthetic["decided_at_iso"] = decision.decided_at_iso;
    synthetic["superseded_by"] = winner.to_string();
    synthetic["ulid"] = loser.to_string();
    synthetic["verifier_decision"] = "loser_superseded_no_prior_row";
    loser_text = json::dump(synthetic);
  }

  std::string winner_text;
  // BiTemporal::at(now) opens both intervals at now with no end, discarding whatever the winner
  // had before.
  const BiTemporal fresh = BiTemporal::at(now);
  if (*winner_row) {
    auto text = restamp(**winner_row, fresh, "winner");
    if (!text) co_return backend_error(std::move(text.error()));
    winner_text = std::move(*text);
  } else {
    json::Value synthetic = json::Value::object();
    synthetic["bt"] = bt_value(fresh);
    synthetic["decided_at_iso"] = decision.decided_at_iso;
    synthetic["reason"] = decision.reason;
    synthetic["ulid"] = winner.to_string();
    synthetic["verifier_decision"] = "winner";
    winner_text = json::dump(synthetic);
  }

  // Loser before winner. When winner and loser are the same ULID both puts target one key, and the
  // winner's put comes second.
  std::vector<WriteOp> ops;
  ops.reserve(2);
  ops.emplace_back(write_op::KvPut{loser_key, std::move(loser_text)});
  ops.emplace_back(write_op::KvPut{winner_key, std::move(winner_text)});
  const std::span<const WriteOp> batch(ops);
  auto lsn = co_await storage.atomic_write(scope, batch);
  // lift converts the storage result into the crate-wide Result.
  co_return lift(std::move(lsn));
}

// Winner and loser are dereferenced, so this too needs a decision that applies.
rt::Task<Result<void>> publish_arbitration_audit(SharedStorage storage, const VerifyDecision& decision) {
  // The publisher logs its own failures and reports none, so success is all
  // that comes back here.
  AuditEvent event{audit::VerifierArbitration{decision.winner->to_string(), decision.loser->to_string(),
                                              decision.reason, std::string(backend_name(decision.backend)),
                                              decision.decided_at_iso}};
  co_await publish_audit_event(std::move(storage), std::move(event));
  co_return Result<void>{};
}

}  // namespace quorvel
