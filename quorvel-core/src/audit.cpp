/*
 * Turns audit events into one JSON object each and publishes them on the audit queue.
 * AuditEvent::serialize opens the object and hands the writer to EventWriter, which visits the
 * event variant and writes a "kind" tag followed by that kind's fields, using the small write_*
 * helpers for nested values. publish_audit_event sends the bytes through a Publisher, by default a
 * StoragePublisher over shared storage. It turns a publish failure into a logged warning and a
 * result of 0 instead of an error.
 */
#include "quorvel/core/audit.hpp"

#include "quorvel/diag.hpp"

namespace quorvel {

namespace {

// Log target for the warnings emitted here.
constexpr std::string_view kTarget = "quorvel_core::audit";

// A fact id is written as a JSON array holding each of its elements as an unsigned integer.
void write_fact_id(json::Writer& w, const FactIdData& id) {
  w.begin_array();
  for (auto b : id) w.u64(b);
  w.end_array();
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& t) {
  if (t) w.string(*t);
  else w.null();
}

// Writes the scope spec as an object with a single key naming the alternative, e.g.
// {"BySource":source} or {"ByMetadata":[key,value]}.
void write_scope_spec(json::Writer& w, const ScopeSpecData& s) {
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ScopeSpecData::BySource>) {
          w.key("BySource").string(v.source);
        } else if constexpr (std::is_same_v<T, ScopeSpecData::ByMetadata>) {
          w.key("ByMetadata").begin_array().string(v.key).string(v.value).end_array();
        } else {
          w.key("ByEpisode").string(v.id.to_string());
        }
      },
      s.spec);
  w.end_object();
}

// Same single-key shape as the scope spec: {"Id":ulid}, {"Scope":{...}} or {"Before":hlc object}.
void write_target(json::Writer& w, const ForgetTargetData& t) {
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ForgetTargetData::Id>) {
          w.key("Id").string(v.id.to_string());
        } else if constexpr (std::is_same_v<T, ScopeSpecData>) {
          w.key("Scope");
          write_scope_spec(w, v);
        } else {
          w.key("Before");
          hlc::write(w, v.stamp);
        }
      },
      t.target);
  w.end_object();
}

std::string_view index_kind_name(IndexKindData k) {
  switch (k) {
    case IndexKindData::Kv: return "Kv";
    case IndexKindData::Vector: return "Vector";
    case IndexKindData::Graph: return "Graph";
  }
  // Reached only for a value outside the three enumerators; it falls back to "Kv".
  return "Kv";
}

// Visitor for the event variant. Each overload writes into an object that serialize has already
// opened and will close, so none of them begins or ends it.
struct EventWriter {
  json::Writer& w;

  void operator()(const audit::Forget& e) const {
    const auto& r = e.receipt;
    w.key("kind").string("Forget");
    w.key("target");
    write_target(w, r.target);
    w.key("indices_affected").begin_array();
    for (auto k : r.indices_affected) w.string(index_kind_name(k));
    w.end_array();
    w.key("rows_written").u64(r.rows_written);
    w.key("rows_deleted").u64(r.rows_deleted);
    w.key("audit_lsn");
    lsn::write(w, r.audit_lsn);
    w.key("preview").boolean(r.preview);
  }
  void operator()(const audit::VerifierArbitration& e) const {
    w.key("kind").string("VerifierArbitration");
    w.key("winner_id");
    // Absent ids are written as JSON null, so both keys are always present.
    write_optional_text(w, e.winner_id);
    w.key("loser_id");
    write_optional_text(w, e.loser_id);
    w.key("reason").string(e.reason);
    w.key("backend").string(e.backend);
    w.key("decided_at_iso").string(e.decided_at_iso);
  }
  void operator()(const audit::ConsolidatorPromotion& e) const {
    w.key("kind").string("ConsolidatorPromotion");
    w.key("episode_id").string(e.episode_id.to_string());
    w.key("fact_id");
    write_fact_id(w, e.fact_id);
    w.key("activation_score").f64(e.activation_score);
  }
  void operator()(const audit::ConsolidatorArchive& e) const {
    w.key("kind").string("ConsolidatorArchive");
    w.key("fact_id");
    write_fact_id(w, e.fact_id);
    w.key("final_activation").f64(e.final_activation);
    w.key("moved_to").string(e.moved_to);
  }
  void operator()(const audit::ReflectInvalidation& e) const {
    w.key("kind").string("ReflectInvalidation");
    w.key("ulid").string(e.ulid);
    w.key("scope").string(e.scope);
    w.key("invalidated_at_iso").string(e.invalidated_at_iso);
    // Unlike the ids above, a missing turn_id leaves the key out entirely.
    if (e.turn_id) w.key("turn_id").string(*e.turn_id);
  }
};

}  // namespace

std::string AuditEvent::serialize() const {
  json::Writer w(128);
  w.begin_object();
  std::visit(EventWriter{w}, event);
  w.end_object();
  return w.take();
}

std::string PublishError::message() const {
  switch (kind_) {
    case Kind::Backend: return "audit publish backend failed: " + detail_;
    case Kind::Serialize: return "audit serialize failed: " + detail_;
  }
  return detail_;
}

rt::Task<std::expected<std::uint64_t, PublishError>> StoragePublisher::publish(std::string_view queue,
                                                                              SharedBytes payload) {
  // The storage reference stays alive in this frame until the publish ends.
  SharedStorage storage = storage_;
  // Published under the dev scope whatever scope the audited change had. A backend error becomes a
  // PublishError of kind Backend carrying the storage message.
  auto r = co_await storage->publish(Scope::dev(), queue, 0, std::move(payload));
  if (!r) co_return std::unexpected(PublishError::backend(r.error().message()));
  co_return *r;
}

rt::Task<std::uint64_t> publish_audit_event(Publisher& publisher, AuditEvent event) {
  // Writing a well-formed event cannot fail, so the serialize warning of the
  // contract has no path to it here.
  SharedBytes payload(event.serialize());
  auto r = co_await publisher.publish(kAuditQueue, std::move(payload));
  // A failed publish is logged and reported as 0, never as an error, so the audited mutation is
  // not undone by it.
  if (!r) {
    diag::warn(kTarget, "audit publish failed; caller mutation still succeeded", {{"err", r.error().message()}});
    co_return 0;
  }
  co_return *r;
}

rt::Task<std::uint64_t> publish_audit_event(SharedStorage storage, AuditEvent event) {
  // Convenience overload: wraps the storage in a StoragePublisher for this one call.
  StoragePublisher publisher(storage);
  co_return co_await publish_audit_event(publisher, std::move(event));
}

}  // namespace quorvel
