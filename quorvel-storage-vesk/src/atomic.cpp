#include <charconv>
#include <chrono>

#include "quorvel/core/bitemporal.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

namespace atomic {

namespace {

// The last position handed out, shared by every backend of the process.
struct LastReturned {
  std::mutex mu;
  std::uint64_t wall = 0;
  std::uint32_t counter = 0;
};

LastReturned& last_returned() {
  static LastReturned last;
  return last;
}

}  // namespace

std::pair<std::uint64_t, std::uint32_t> next_returned_lsn(std::uint64_t now_ms) {
  LastReturned& last = last_returned();
  std::lock_guard lock(last.mu);
  if (now_ms > last.wall) {
    last.wall = now_ms;
    last.counter = 0;
  } else if (last.counter < UINT32_MAX) {
    ++last.counter;
  } else {
    last.wall = last.wall == UINT64_MAX ? last.wall : last.wall + 1;
    last.counter = 0;
  }
  return {last.wall, last.counter};
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> next_fresh_lsn(std::uint64_t now_ms) {
  LastReturned& last = last_returned();
  std::lock_guard lock(last.mu);
  if (now_ms <= last.wall) return std::nullopt;
  last.wall = now_ms;
  last.counter = 0;
  return std::pair{last.wall, last.counter};
}

namespace {

std::string cypher_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out.append("\\\\");
    else if (c == '\'') out.append("\\'");
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string build_set_clause(std::string_view alias, const json::Value& props) {
  if (!props.is_object() || props.empty()) return {};
  std::string out = "SET ";
  bool first = true;
  for (const auto& [key, value] : props.items()) {  // nlohmann keeps keys in byte order
    if (!first) out.append(", ");
    first = false;
    out.append(alias).append(".").append(key).append(" = ");
    if (value.is_null()) out.append("null");
    else if (value.is_boolean()) out.append(value.get<bool>() ? "true" : "false");
    else if (value.is_number()) out.append(json::dump(value));
    else if (value.is_string()) out.append(cypher_quoted(value.get_ref<const std::string&>()));
    else out.append(cypher_quoted(json::dump(value)));
  }
  return out;
}

std::optional<std::string> extract_content_for_index(std::string_view index, const json::Value& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  if (index == "chunks") return text_at("text");
  if (index == "facts") return text_at("fact_text");
  if (index == "communities") return text_at("summary");
  if (index == "entities") {
    auto name = text_at("name"), type = text_at("entity_type");
    if (name && type) return *name + " " + *type;
    if (name) return name;
    return type;
  }
  return std::nullopt;
}

// Labels, relation types and property keys go into Cypher unquoted.
bool identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace atomic

namespace {

using Result = StorageResult<void>;

std::uint64_t now_ms();

}  // namespace

namespace atomic {

// Processes writing through one server each keep their own last position:
// a position is theirs only once the server has recorded it. HSET answers
// how many fields it added, so of two processes setting the same field
// exactly one is answered 1; the other moves on to its next position.
rt::Task<StorageResult<Lsn>> claim_position(const veskdb::VeskClient& c) {
  for (std::size_t tries = 0;; ++tries) {
    const auto [wall, counter] = next_returned_lsn(now_ms());
    auto claiming = c.hset(claim_key(wall / 1000),
                           std::to_string(wall) + ":" + std::to_string(counter), "1");
    auto claimed = co_await std::move(claiming);
    if (!claimed) co_return std::unexpected(client::vesk_err(claimed.error()));
    if (*claimed == 1) co_return Lsn{wall, counter};
    if (tries + 1 >= kMaxPositionClaims)
      co_return std::unexpected(StorageError::backend("vesk: no free commit position after " +
                                                      std::to_string(kMaxPositionClaims) + " tries"));
  }
}

std::string claim_key(std::uint64_t second) { return std::string(kPositionsKey) + std::to_string(second); }

std::optional<std::uint64_t> claim_second(std::string_view key) {
  if (!key.starts_with(kPositionsKey)) return std::nullopt;
  key.remove_prefix(kPositionsKey.size());
  std::uint64_t second = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), second);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return second;
}

rt::Task<void> sweep_claims(const veskdb::VeskClient& c, std::chrono::seconds skew) {
  const auto allowance = static_cast<std::uint64_t>(skew.count());
  const std::uint64_t now_s = now_ms() / 1000;
  if (now_s < allowance) co_return;
  auto failed = [](std::string err) {
    diag::warn("quorvel_storage_vesk::atomic", "sweeping old position claims failed; they stay until a later open",
               {{"err", std::move(err)}});
  };
  const std::string pattern = kv::scan_pattern(kPositionsKey);
  kv::ScanCursor cursor;
  do {
    auto scanning = kv::scan_page(c, cursor.at(), pattern);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return failed(scanned.error().detail());
    for (const std::string& key : scanned->second) {
      const auto second = claim_second(key);
      if (!second || *second + allowance > now_s) continue;
      auto deleting = c.del(key);
      if (auto gone = co_await std::move(deleting); !gone) co_return failed(client::vesk_err(gone.error()).detail());
    }
    if (auto ok = cursor.advance(std::move(scanned->first)); !ok) co_return failed(ok.error().detail());
  } while (!cursor.done());
}

}  // namespace atomic

namespace {
using veskdb::VeskClient;

template <class T>
Result checked(const veskdb::VeskResult<T>& r) {
  if (!r) return std::unexpected(client::vesk_err(r.error()));
  return Result();
}

rt::Task<Result> graph_query(const VeskClient& c, const std::string& graph, std::string query,
                             veskdb::resp::Value* reply = nullptr) {
  const veskdb::GraphClient graphs = c.graph();
  auto querying = graphs.query_raw(graph, std::move(query));
  auto r = co_await std::move(querying);
  if (!r) co_return std::unexpected(client::vesk_err(r.error()));
  if (reply) *reply = std::move(*r);
  co_return Result();
}

rt::Task<Result> run_op(const VeskClient& c, const Scope& scope, const WriteOp& op, Hlc stamp, const std::string& bt) {
  const std::string graph = keyspace::graph_key(scope);
  if (const auto* put = std::get_if<write_op::KvPut>(&op)) {
    // The stamps travel with the value, so reads can say when it held.
    std::vector<std::pair<std::string, std::string>> fields{{"v", put->value}, {"bt", bt}};
    auto writing = c.hset_multiple(put->key, std::move(fields));
    co_return checked(co_await std::move(writing));
  }
  if (const auto* del = std::get_if<write_op::KvDelete>(&op)) {
    // Closed at the batch's stamp, not erased: reads as of an earlier moment
    // still find it, reads of now do not.
    auto reading = c.hmget(del->key, {"v", "bt"});
    auto fields = co_await std::move(reading);
    if (!fields) co_return std::unexpected(client::vesk_err(fields.error()));
    if (fields->size() != 2 || !(*fields)[0]) co_return Result();
    auto stamps = kv::stamps_of(del->key, (*fields)[1]);
    if (!stamps) co_return std::unexpected(std::move(stamps.error()));
    BiTemporal closed = *stamps;
    if (closed.sys.end) co_return Result();
    closed.sys.end = stamp;
    if (!closed.valid.end) closed.valid.end = stamp;
    json::Writer w;
    bitemporal::write(w, closed);
    auto writing = c.hset(del->key, "bt", w.str());
    co_return checked(co_await std::move(writing));
  }
  if (const auto* purge = std::get_if<write_op::KvPurge>(&op)) {
    auto deleting = c.del(purge->key);
    co_return checked(co_await std::move(deleting));
  }
  if (const auto* vd = std::get_if<write_op::VectorDelete>(&op)) {
    std::string doc = keyspace::ft_index_name(scope, vd->index) + ":" + keyspace::hex(vd->id);
    auto deleting = c.del(std::move(doc));
    co_return checked(co_await std::move(deleting));
  }
  if (const auto* up = std::get_if<write_op::VectorUpsert>(&op)) {
    if (up->embedding.empty()) co_return std::unexpected(StorageError::backend("vector embedding is empty"));
    std::vector<std::pair<std::string, std::string>> fields{{"vec", veskdb::types::encode_vector(up->embedding)},
                                                            {"meta", json::dump(up->metadata)}};
    if (auto content = atomic::extract_content_for_index(up->index, up->metadata))
      fields.emplace_back("content", std::move(*content));
    if (up->index == "chunks" && up->metadata.is_object()) {
      auto vt = up->metadata.find("valid_time_ms");
      if (vt != up->metadata.end() && vt->is_number_unsigned())
        fields.emplace_back("valid_time", std::to_string(vt->get<std::uint64_t>()));
      else if (vt != up->metadata.end() && vt->is_number_integer() && vt->get<std::int64_t>() >= 0)
        fields.emplace_back("valid_time", std::to_string(vt->get<std::int64_t>()));
      auto src = up->metadata.find("source");
      if (src != up->metadata.end() && src->is_string()) fields.emplace_back("source", src->get<std::string>());
    }
    std::string doc = keyspace::ft_index_name(scope, up->index) + ":" + keyspace::hex(up->id);
    auto writing = c.hset_multiple(std::move(doc), std::move(fields));
    co_return checked(co_await std::move(writing));
  }
  if (const auto* node = std::get_if<write_op::GraphNodeUpsert>(&op)) {
    if (!atomic::identifier(node->label))
      co_return std::unexpected(StorageError::backend("vesk: graph label is not an identifier: " + node->label));
    if (node->props.is_object())
      for (const auto& [key, value] : node->props.items())
        if (!atomic::identifier(key))
          co_return std::unexpected(StorageError::backend("vesk: graph property key is not an identifier: " + key));
    const std::string id = keyspace::hex(node->id);
    const std::string set = atomic::build_set_clause("n", node->props);
    veskdb::resp::Value found;
    auto looking = graph_query(c, graph, "MATCH (n:" + node->label + ") WHERE n.id = '" + id + "' RETURN id(n)", &found);
    if (auto r = co_await std::move(looking); !r) co_return r;
    auto rows = graph::parse_graph_reply(found);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::string query;
    if (!rows->rows.empty()) {
      query = "MATCH (n:" + node->label + ") WHERE n.id = '" + id + "' " + (set.empty() ? "" : set + " ") + "RETURN n";
    } else {
      std::vector<std::string> args{"GRAPH.ADDNODE", graph, node->label, "_key",
                                    keyspace::ft_index_name(scope, "entities") + ":" + id};
      auto adding = c.command(std::move(args));
      auto added = co_await std::move(adding);
      if (!added) co_return std::unexpected(client::redis_err(added.error()));
      auto nid = veskdb::resp::as_i64(*added);
      if (!nid) co_return std::unexpected(client::redis_err(nid.error()));
      query = "MATCH (n:" + node->label + ") WHERE id(n) = " + std::to_string(*nid) + " " +
              (set.empty() ? "SET" : set + ",") + " n.id = '" + id + "' RETURN n";
    }
    auto updating = graph_query(c, graph, std::move(query));
    co_return co_await std::move(updating);
  }
  if (const auto* nd = std::get_if<write_op::GraphNodeDelete>(&op)) {
    // The server's graph keeps only the current state: a soft delete removes
    // the node as a purge does.
    auto deleting = graph_query(c, graph, "MATCH (n) WHERE n.id = '" + keyspace::hex(nd->id) + "' DETACH DELETE n");
    co_return co_await std::move(deleting);
  }
  if (const auto* ed = std::get_if<write_op::GraphEdgeDelete>(&op)) {
    if (!atomic::identifier(ed->rel))
      co_return std::unexpected(StorageError::backend("vesk: graph relation type is not an identifier: " + ed->rel));
    auto deleting = graph_query(c, graph,
                                "MATCH (a)-[r:" + ed->rel + "]->(b) WHERE a.id='" + keyspace::hex(ed->src) +
                                    "' AND b.id='" + keyspace::hex(ed->dst) + "' DELETE r");
    co_return co_await std::move(deleting);
  }
  const auto& edge = std::get<write_op::GraphEdgeUpsert>(op);
  if (!atomic::identifier(edge.rel))
    co_return std::unexpected(StorageError::backend("vesk: graph relation type is not an identifier: " + edge.rel));
  if (edge.props.is_object())
    for (const auto& [key, value] : edge.props.items())
      if (!atomic::identifier(key))
        co_return std::unexpected(StorageError::backend("vesk: graph property key is not an identifier: " + key));
  const std::string set = atomic::build_set_clause("r", edge.props);
  auto merging = graph_query(c, graph,
                             "MATCH (a),(b) WHERE a.id='" + keyspace::hex(edge.src) + "' AND b.id='" +
                                 keyspace::hex(edge.dst) + "' MERGE (a)-[r:" + edge.rel + "]->(b) " +
                                 (set.empty() ? "" : set + " ") + "RETURN r");
  co_return co_await std::move(merging);
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

rt::Task<StorageResult<void>> VeskStorage::ensure_scope(const Scope& scope) {
  {
    std::lock_guard lock(scopes_mu_);
    if (scopes_.contains(scope.str())) co_return StorageResult<void>();
  }
  for (const char* kind : keyspace::kKinds) {
    const std::string name = keyspace::ft_index_name(scope, kind);
    auto making = client::create_quorvel_index_named(client_.client, name, name + ":", kind, client_.dim, client_.quant);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // An index left by a handle of another dimension would fail every
    // search of the scope.
    if (*made) {
      auto checking = client::check_index_dim(client_.client, name, client_.dim);
      if (auto ok = co_await std::move(checking); !ok) co_return ok;
    }
  }
  const veskdb::GraphClient graphs = client_.client.graph();
  auto creating = graphs.create(keyspace::graph_key(scope));
  auto created = co_await std::move(creating);
  if (!created && created.error().message().find("already exists") == std::string::npos)
    co_return std::unexpected(client::vesk_err(created.error()));
  std::lock_guard lock(scopes_mu_);
  scopes_.insert(scope.str());
  co_return StorageResult<void>();
}

rt::Task<StorageResult<void>> VeskStorage::connect_writer() {
  auto connecting =
      client::connect_new(client_.host, client_.port, client_.user, client_.password, client_.op_timeout);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  writer_ = std::move(*connected);
  co_return StorageResult<void>();
}

rt::Task<StorageResult<Lsn>> VeskStorage::atomic_write(const Scope& scope, std::span<const WriteOp> ops) {
  auto bootstrapping = ensure_scope(scope);
  if (auto ok = co_await std::move(bootstrapping); !ok) co_return std::unexpected(std::move(ok.error()));

  // One write at a time, on a connection of its own: a server transaction
  // spans every command of its connection, so no other caller's command may
  // share it.
  auto locking = write_lock_.acquire();
  rt::Permit permit = co_await std::move(locking);
  if (!writer_) {
    auto connecting = connect_writer();
    if (auto connected = co_await std::move(connecting); !connected)
      co_return std::unexpected(std::move(connected.error()));
  }
  // A write cancelled inside its transaction left it open: close it first.
  if (txn_open_) {
    auto aborting = writer_->txn_abort();
    (void)co_await std::move(aborting);
    txn_open_ = false;
  }
  // The records are stamped before the batch, in a millisecond after every
  // position handed out so far: the server versions the batch by its clock
  // at commit, later still, so nothing as of an earlier position sees it. A
  // clock set back by more than a moment is not waited for.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> fresh;
  for (int waits = 0; !(fresh = atomic::next_fresh_lsn(now_ms())) && waits < 3; ++waits)
    co_await rt::sleep_for(std::chrono::milliseconds(1));
  const auto [wall, counter] = fresh ? *fresh : atomic::next_returned_lsn(now_ms());
  const Hlc stamp{wall, counter, 0};
  json::Writer bt_writer;
  bitemporal::write(bt_writer, BiTemporal::at(stamp));
  const std::string bt = bt_writer.str();

  auto beginning = writer_->txn_begin();
  auto begun = co_await std::move(beginning);
  if (!begun && begun.error().kind() == veskdb::VeskError::Kind::Redis &&
      begun.error().resp().kind() == veskdb::RespError::Kind::Io) {
    // The server closed the idle connection before this BEGIN reached it:
    // nothing of the batch went out, so it starts again on a fresh one.
    auto connecting = connect_writer();
    if (auto connected = co_await std::move(connecting); !connected)
      co_return std::unexpected(std::move(connected.error()));
    auto again = writer_->txn_begin();
    begun = co_await std::move(again);
  }
  if (!begun) co_return std::unexpected(client::vesk_err(begun.error()));
  txn_open_ = true;
  const VeskClient& w = *writer_;
  for (const WriteOp& op : ops) {
    auto running = run_op(w, scope, op, stamp, bt);
    auto done = co_await std::move(running);
    if (!done) {
      auto aborting = w.txn_abort();
      (void)co_await std::move(aborting);
      txn_open_ = false;
      co_return std::unexpected(std::move(done.error()));
    }
  }
  auto committing = w.txn_commit();
  // Committed: a cancel of the caller, pending or to come, must not turn
  // the batch into a failure.
  auto after = [&](auto committed) -> rt::Task<StorageResult<Lsn>> {
    txn_open_ = false;
    if (!committed) co_return std::unexpected(client::vesk_err(committed.error()));
    const veskdb::TemporalClient temporal = w.temporal();
    auto snapshotting = temporal.snapshot_at();
    if (auto snap = co_await std::move(snapshotting); !snap)
      diag::warn("quorvel_storage_vesk::atomic", "TEMPORAL.SNAPSHOT_AT failed after COMMIT; the write is committed",
                 {{"err", client::vesk_err(snap.error()).detail()}});
    // Taken once the server has committed, so a search as of it sees the
    // whole batch.
    auto positioning = position_after_commit();
    co_return co_await std::move(positioning);
  };
  co_return co_await rt::then_unthrown(std::move(committing), std::move(after));
}

rt::Task<Lsn> VeskStorage::position_after_commit() {
  // The batch is stored: from here on the call succeeds, or a caller that
  // retries would store it twice.
  auto claiming = atomic::claim_position(*writer_);
  StorageResult<Lsn> claimed = co_await std::move(claiming);
  if (!claimed) {
    // Once more on a fresh connection: the claim may have failed with the
    // one the batch went out on. The batch is stored, so the caller waits no
    // longer for it than for one reply.
    auto connecting = client::connect_new(client_.host, client_.port, client_.user, client_.password,
                                          client_.op_timeout, client_.op_timeout);
    auto connected = co_await std::move(connecting);
    if (connected) {
      writer_ = std::move(*connected);
      auto again = atomic::claim_position(*writer_);
      claimed = co_await std::move(again);
    }
  }
  if (!claimed) {
    // Still unique and increasing in this process; only another process
    // writing through the server might hand out the same position.
    const auto [wall, counter] = atomic::next_returned_lsn(now_ms());
    diag::warn("quorvel_storage_vesk::atomic",
               "commit position not claimed on the server; the write is committed, but another process writing "
               "through this server may return the same position",
               {{"err", claimed.error().detail()},
                {"position", std::to_string(wall) + ":" + std::to_string(counter)}});
    co_return Lsn{wall, counter};
  }
  // Claims older than the clock-skew allowance can no longer be contested:
  // a few go with each write, oldest first; a failed DEL is tried again with
  // a later write.
  const std::uint64_t second = claimed->wall_ms / 1000;
  const auto allowance = static_cast<std::uint64_t>(client_.clock_skew.count());
  claim_seconds_.insert(second);
  for (std::size_t deletes = 0; deletes < atomic::kMaxClaimDeletes && !claim_seconds_.empty(); ++deletes) {
    const std::uint64_t oldest = *claim_seconds_.begin();
    if (oldest + allowance > second) break;
    auto deleting = writer_->del(atomic::claim_key(oldest));
    if (auto gone = co_await std::move(deleting); !gone) break;
    claim_seconds_.erase(claim_seconds_.begin());
  }
  co_return *claimed;
}

}  // namespace quorvel::storage_vesk
