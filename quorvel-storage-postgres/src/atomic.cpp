// The one write operation: a batch in one scoped transaction, every row
// stamped with the batch's clock tick.
#include <algorithm>
#include <charconv>
#include <cmath>


#include "cypher_sizes.hpp"
#include "digest.hpp"
#include "graph_edges.hpp"
#include "graph_labels.hpp"
#include "names.hpp"
#include "pool.hpp"
#include "positions.hpp"
#include "quorvel/core/bitemporal.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "tables.hpp"
#include "wake.hpp"

namespace quorvel {

using namespace postgres;

namespace {

constexpr const char* kKvPut =
    "INSERT INTO {s}.quorvel_kv (key, scope, value, bt, valid_from, valid_to, sys_from, sys_to, valid_from_hlc, "
    "sys_from_hlc) VALUES ($1, $2, $3, $4::jsonb, $5::timestamptz, NULL, $6::timestamptz, NULL, $7, $8) ON CONFLICT "
    "(key) DO UPDATE SET scope = EXCLUDED.scope, value = EXCLUDED.value, bt = EXCLUDED.bt, valid_from = "
    "EXCLUDED.valid_from, sys_from = EXCLUDED.sys_from, valid_to = NULL, sys_to = NULL, valid_from_hlc = "
    "EXCLUDED.valid_from_hlc, sys_from_hlc   = EXCLUDED.sys_from_hlc WHERE quorvel_kv.scope = EXCLUDED.scope RETURNING 1";
constexpr const char* kKvDelete =
    "UPDATE {s}.quorvel_kv SET valid_to = $2::timestamptz, sys_to = $2::timestamptz WHERE key = $1 AND scope = $3 AND "
    "valid_to IS NULL";
constexpr const char* kKvPurge = "DELETE FROM {s}.quorvel_kv WHERE key = $1 AND scope = $2";

// A rewrite reopens the row: a vector closed by a soft forget and written
// again is live again. Like every statement here it names the scope, so
// another scope's row is never touched whatever the role (RLS aside).
std::string vector_upsert(const VectorTable& t) {
  const std::string col(t.column);
  return "INSERT INTO {s}." + std::string(t.table) + " (id, scope, payload, " + col +
         ", valid_from, valid_to, sys_from, sys_to, valid_from_hlc, sys_from_hlc) VALUES ($1, $2, $3::jsonb, "
         "$4::{v}.vector, $5::timestamptz, NULL, $6::timestamptz, NULL, $7, $8) ON CONFLICT (id) DO UPDATE SET scope = "
         "EXCLUDED.scope, payload = EXCLUDED.payload, " +
         col + " = EXCLUDED." + col +
         ", valid_from = EXCLUDED.valid_from, sys_from = EXCLUDED.sys_from, valid_to = NULL, sys_to = NULL, "
         "valid_from_hlc = EXCLUDED.valid_from_hlc, sys_from_hlc   = EXCLUDED.sys_from_hlc WHERE " +
         std::string(t.table) + ".scope = EXCLUDED.scope RETURNING 1";
}

// An upsert that wrote nothing met a row of another scope (its condition
// skips the row before row-level security would refuse it). The caller
// learns only that the write conflicted, not who holds the key.
PgResult<void> upserted(PgResult<Rows> r, std::string_view what) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->size() == 0)
    return std::unexpected(
        PgError{"write conflict on a " + std::string(what) + "; nothing of the batch was written", {}});
  return {};
}

// The Cypher statement of a node write (edges: graph::EdgeWrite): names are
// checked identifiers, and ids, scope and properties travel as the
// statement's one parameter.
StorageResult<std::pair<std::string, std::string>> graph_statement(const Scope& scope, const WriteOp& op) {
  json::Value args = json::Value::object();
  args["scope"] = std::string(scope.as_str());
  std::string graph, cypher;
  // AGE takes a map parameter in SET += only through WITH. The id and scope
  // are a node's identity: its properties never change them.
  auto props_of = [](const json::Value& props) {
    json::Value p = props.is_object() ? props : json::Value::object();
    p.erase("id");
    p.erase("scope");
    return p;
  };
  if (const auto* n = std::get_if<write_op::GraphNodeUpsert>(&op)) {
    if (!graph::is_valid_alias(n->graph)) return std::unexpected(graph::graph_name_error("name", n->graph));
    if (!graph::is_valid_alias(n->label)) return std::unexpected(graph::graph_name_error("label", n->label));
    if (!n->props.is_null() && !n->props.is_object())
      return std::unexpected(StorageError::backend("postgres: graph node properties must be an object"));
    graph = n->graph;
    args["id"] = graph::hex_id(n->id);
    args["props"] = props_of(n->props);
    auto props_text = json_text(args["props"], "graph properties");
    if (!props_text) return std::unexpected(std::move(props_text.error()));
    if (props_text->size() > graph::kMaxStoredProperties) return std::unexpected(graph::too_large());
    // What the node holds once written, which SET += may have grown.
    cypher = "WITH $props AS p MERGE (n:" + n->label + " {id: $id, scope: $scope}) SET n += p RETURN properties(n)";
  } else {
    // The AGE graph keeps only the current state, so a soft delete removes
    // the node as a purge does.
    const auto& nd = std::get<write_op::GraphNodeDelete>(op);
    if (!graph::is_valid_alias(nd.graph)) return std::unexpected(graph::graph_name_error("name", nd.graph));
    graph = nd.graph;
    args["id"] = graph::hex_id(nd.id);
    cypher = "MATCH (n {id: $id, scope: $scope}) DETACH DELETE n";
  }
  const std::string tag = graph::dollar_tag(cypher);
  std::string sql = "SELECT pg_catalog.octet_length(ag_catalog.agtype_out(v)::pg_catalog.text) FROM "
                    "ag_catalog.cypher('" + graph + "', " + tag + " " + cypher + " " + tag +
                    ", $1) AS (v ag_catalog.agtype)";
  auto params = json_text(args, "graph properties");
  if (!params) return std::unexpected(std::move(params.error()));
  return std::pair{std::move(sql), std::move(*params)};
}

// What a batch locks before it takes its position: one key per record key,
// vector id and graph node (an edge locks its two ends). Two batches
// writing a common key then run one after the other, the later one taking
// the larger position, so the live version of every key is the one with the
// highest position. A key is locked as a row of its own, the 64 bits of a
// SHA-256 of what names it: two keys share a lock only by a hash collision,
// so one tenant's long batch holds up no other tenant.
std::int64_t lock_key(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) {
    // Each part's length first, so no two lists of parts hash alike.
    text += std::to_string(part.size()) + ":";
    text += part;
  }
  std::uint64_t v = 0;
  for (unsigned char b : sha256_prefix(text)) v = v << 8 | b;
  return static_cast<std::int64_t>(v);
}

// The locks of a batch, as a bigint[] literal.
std::string write_locks(const Scope& scope, std::span<const WriteOp> ops) {
  const std::string_view sc = scope.as_str();
  std::vector<std::int64_t> keys;
  auto lock = [&](std::initializer_list<std::string_view> parts) { keys.push_back(lock_key(parts)); };
  for (const auto& op : ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, write_op::KvPut> || std::is_same_v<T, write_op::KvDelete> ||
                        std::is_same_v<T, write_op::KvPurge>) {
            lock({"kv", o.key});
          } else if constexpr (std::is_same_v<T, write_op::VectorUpsert> || std::is_same_v<T, write_op::VectorDelete>) {
            lock({"vector", vector_table(o.index)->table, o.id});
          } else if constexpr (std::is_same_v<T, write_op::GraphNodeUpsert> ||
                               std::is_same_v<T, write_op::GraphNodeDelete>) {
            lock({"node", o.graph, sc, o.id});
          } else {
            lock({"node", o.graph, sc, o.src});
            lock({"node", o.graph, sc, o.dst});
          }
        },
        op);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string list = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? "," : "") + std::to_string(keys[i]);
  return list + "}";
}

// A position packed as the server keeps it: wall_ms * 2^20 + counter.
constexpr int kCounterBits = 20;
constexpr std::uint64_t kLastPackableMs = (std::uint64_t{1} << (63 - kCounterBits)) - 2;

// The batch's writer, registered in its scope before its transaction
// begins (a row the batch locks once it has its keys, which the writers of
// its scope that take their positions meanwhile find and wait for). Its
// token, as text.
StorageResult<std::string> enter_writer(Conn& c, const Names& names, const Scope& scope) {
  Params p;
  p.text(std::string(scope.as_str()));
  auto token = c.query(names.sql("SELECT {s}.quorvel_enter_writer($1::text)"), p);
  if (!token) return std::unexpected(backend(token.error()));
  auto text = token->size() == 1 ? token->text(0, 0) : std::nullopt;
  if (!text) return std::unexpected(StorageError::backend("postgres: the writer's token is missing"));
  return std::string(*text);
}

// The batch's position, taken inside its transaction without holding a lock
// to commit: above this process's own clock tick and above every position
// taken before, by any process. `earlier` lists the writers of the batch's
// scope (their tokens, a bigint[] literal) that were running when it was
// taken: only they may hold smaller positions and not have committed yet.
struct Position {
  Hlc stamp;
  std::string earlier;
};

StorageResult<Position> take_position(Conn& c, const Names& names, HlcClock& clock, const std::string& keys,
                                      const std::string& writer) {
  const Hlc local = clock.tick();
  if (local.wall_ms > kLastPackableMs)
    return std::unexpected(StorageError::backend("postgres: batch stamp outside the timestamp range"));
  // Timestamps keep 1000 stamps of a millisecond apart: past that, the next
  // millisecond.
  const std::uint64_t proposed = local.counter > 999 ? (local.wall_ms + 1) << kCounterBits
                                                     : (local.wall_ms << kCounterBits) | local.counter;
  // A writer left open (a stopped process) holds back the others' positions
  // until it ends: the session's idle bound (see Conn::open) ends it.
  // Every argument carries the declared type: an overload of another role
  // committed in the schema after the checks (an untyped $1 made a text
  // one win) is then never the best match.
  Params p;
  p.int64(static_cast<std::int64_t>(proposed)).text(keys).text(writer);
  auto taken = c.query(
      names.sql("SELECT taken, earlier FROM {s}.quorvel_take_final_position($1::bigint, $2::bigint[], $3::bigint)"),
      p);
  if (!taken) return std::unexpected(backend(taken.error()));
  const auto packed = taken->size() == 1 ? taken->int64(0, 0).value_or(-1) : -1;
  const auto earlier = taken->size() == 1 ? taken->text(0, 1) : std::nullopt;
  if (packed < 0 || !earlier)
    return std::unexpected(StorageError::backend("postgres: the write position is missing or unreadable"));
  const auto bits = static_cast<std::uint64_t>(packed);
  const Hlc stamp{bits >> kCounterBits, static_cast<std::uint32_t>(bits & ((1u << kCounterBits) - 1)), 0};
  clock.observe(stamp);
  return Position{stamp, std::string(*earlier)};
}

// The pause between a wait's asks when no notice wakes it sooner (a writer
// whose session died sends none, nor does any while the listening session
// is being opened): short at first, then at most 160 ms.
constexpr auto kFirstPause = std::chrono::milliseconds(20);
constexpr auto kLongestPause = std::chrono::milliseconds(160);

// A session ended (or lost) while it asked: another one asks next.
bool session_lost(Conn& c, const PgError& e) {
  return c.broken() || e.sqlstate.starts_with("57P") || e.sqlstate.starts_with("08");
}

// What a wait for writers has spent of its bound: its sleeps and its asks,
// never a wait for a connection to ask on (that is the pool's).
struct WritersWait {
  std::chrono::milliseconds bound;
  std::chrono::steady_clock::duration waited{};
  std::chrono::milliseconds pause = kFirstPause;

  explicit WritersWait(const Pool& pool) : bound(std::max(std::chrono::milliseconds(1), pool.op_timeout() / 2)) {}

  // An ask that began at `asked_at` (none if it never got a connection) has ended.
  void asked(std::chrono::steady_clock::time_point asked_at) {
    if (asked_at != std::chrono::steady_clock::time_point{}) waited += std::chrono::steady_clock::now() - asked_at;
  }

  // Sleeps until a watched writer is heard ending or the pause passes;
  // false, without sleeping, once the bound is spent.
  rt::Task<bool> sleep(Wakes& wakes, const std::shared_ptr<Wakes::Watch>& watch) {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(bound - waited);
    if (rest <= std::chrono::milliseconds(0)) co_return false;
    const auto slept = std::chrono::steady_clock::now();
    co_await wakes.until_woken(watch, std::min(pause, rest));
    waited += std::chrono::steady_clock::now() - slept;
    pause = std::min(pause * 2, kLongestPause);
    co_return true;
  }
};

std::string position_text(std::int64_t packed) {
  const auto bits = static_cast<std::uint64_t>(packed);
  return std::to_string(bits >> kCounterBits) + ":" + std::to_string(bits & ((1u << kCounterBits) - 1));
}

// Returns once the writers that were running when the batch took its
// position have ended, so that every position up to the batch's own is
// committed (or abandoned) when it is handed out. The batch has committed by
// now, with its record of those writers: when the wait runs out, or the
// asks fail, the record stays and reads as of the position wait for them
// instead, so the position is final either way. Each ask only looks, on a
// connection of the scope's share given back at once; between asks the
// wait sleeps until one of those writers is heard ending, or its pause.
rt::Task<void> await_earlier(Pool& pool, const Names& names, const Scope& scope, const std::string& writer,
                             std::vector<std::int64_t> earlier) {
  using namespace std::chrono;
  auto& wakes = pool.wakes();
  auto watch = wakes.watch(std::move(earlier));
  const std::string sql = names.sql("SELECT {s}.quorvel_await_earlier($1::bigint, 1)");
  WritersWait wait(pool);
  std::string failure;
  // The batch has committed: its caller's cancel cuts the wait short, as
  // its bound does (the caller awaits this with cancels not thrown).
  bool settled = false;
  for (;;) {
    const auto state = co_await rt::asio::this_coro::cancellation_state;
    if (state.cancelled() != rt::asio::cancellation_type::none) {
      failure = "its caller gave up";
      break;
    }
    steady_clock::time_point asked_at;
    auto ask = [&](Conn& c) -> StorageResult<bool> {
      asked_at = steady_clock::now();
      Params p;
      p.text(writer);
      auto r = c.query(sql, p);
      if (r) return r->text(0, 0) == "t";
      if (session_lost(c, r.error())) {
        c.discard();
        return false;
      }
      return std::unexpected(backend(r.error()));
    };
    asked_at = {};
    try {
      auto done = co_await pool.with_conn(scope, ask);
      wait.asked(asked_at);
      if (done && *done) {
        settled = true;
        break;
      }
      if (!done) {
        failure = done.error().message();
        break;
      }
      if (!co_await wait.sleep(wakes, watch)) break;
    } catch (const boost::system::system_error& e) {
      if (e.code() != rt::asio::error::operation_aborted) throw;
      // the cancel, seen above
    }
  }
  if (settled) co_return;
  diag::warn(kTarget, "write position handed out before an earlier writer ended; reads as of it wait for that writer",
             {{"waited_ms", duration_cast<milliseconds>(wait.waited).count()}, {"error", failure}});
}

}  // namespace

std::optional<std::int64_t> postgres::packed_position(std::optional<Hlc> as_of) {
  // Positions keep at most 999 in their counter, as the stamp's timestamp
  // does; a stamp past the packed range lies above every position.
  if (!as_of || as_of->wall_ms > kLastPackableMs) return std::nullopt;
  return static_cast<std::int64_t>(as_of->wall_ms << kCounterBits | std::min<std::uint32_t>(as_of->counter, 999));
}

PgResult<std::optional<Unsettled>> postgres::position_waiting(Conn& c, const Names& names, const Scope& scope,
                                                              std::int64_t at) {
  Params p;
  p.text(std::string(scope.as_str())).int64(at);
  auto r = c.query(names.sql("SELECT writer_position, running, sessions FROM "
                             "{s}.quorvel_position_waiting($1::text, $2::bigint)"),
                   p);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->size() != 1) return std::unexpected(PgError{"the position's waits are unreadable", {}});
  const auto position = r->int64(0, 0);
  if (!position) return std::optional<Unsettled>{};
  Unsettled u;
  u.position = *position;
  u.running = parse_tokens(r->text(0, 1).value_or(""));
  u.sessions = std::string(r->text(0, 2).value_or("{}"));
  return std::optional<Unsettled>(std::move(u));
}

rt::Task<StorageResult<void>> postgres::await_unsettled(Pool& pool, const Names& names, const Scope& scope,
                                                        std::int64_t at, Unsettled first,
                                                        std::shared_ptr<Wakes::Watch> watch) {
  using namespace std::chrono;
  auto& wakes = pool.wakes();
  Unsettled last = std::move(first);
  WritersWait wait(pool);
  for (;;) {
    Wakes::expect(*watch, last.running);
    if (!co_await wait.sleep(wakes, watch)) break;
    steady_clock::time_point asked_at;
    bool again = false;
    auto ask = [&](Conn& c) -> StorageResult<std::optional<Unsettled>> {
      asked_at = steady_clock::now();
      again = false;
      auto found = position_waiting(c, names, scope, at);
      if (found) return std::move(*found);
      if (session_lost(c, found.error())) {
        c.discard();
        again = true;
        return std::nullopt;
      }
      return std::unexpected(backend(found.error()));
    };
    asked_at = {};
    auto found = co_await pool.with_conn(scope, ask);
    wait.asked(asked_at);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (again) continue;
    if (!*found) co_return StorageResult<void>{};
    last = std::move(**found);
  }
  co_return std::unexpected(StorageError::backend(
      std::string(kPositionNotFinal) + " (waited " + std::to_string(duration_cast<milliseconds>(wait.waited).count()) +
      " ms for the write at position " + position_text(last.position) +
      ", which waits for earlier writers of its scope still running in server sessions " + last.sessions + ")"));
}

rt::Task<StorageResult<Lsn>> PostgresStorage::atomic_write(const Scope& scope, std::span<const WriteOp> ops) {
  // Everything a caller can get wrong is refused before the server is asked.
  bool graph_ops = false;
  for (const auto& op : ops) {
    if (const auto* v = std::get_if<write_op::VectorUpsert>(&op)) {
      if (v->embedding.empty()) co_return std::unexpected(StorageError::backend("vector embedding is empty"));
      if (!vector_table(v->index))
        co_return std::unexpected(StorageError::backend("unknown vector index: " + v->index +
                                                        " (valid: chunks|entities|facts|communities)"));
      for (std::size_t i = 0; i < v->embedding.size(); ++i)
        if (!std::isfinite(v->embedding[i]))
          co_return std::unexpected(StorageError::backend("postgres: non-finite value in vector " + v->index +
                                                          " at position " + std::to_string(i)));
    } else if (const auto* d = std::get_if<write_op::VectorDelete>(&op)) {
      if (!vector_table(d->index))
        co_return std::unexpected(StorageError::backend("unknown vector index: " + d->index +
                                                        " (valid: chunks|entities|facts|communities)"));
    } else if (std::holds_alternative<write_op::GraphNodeUpsert>(op) ||
               std::holds_alternative<write_op::GraphNodeDelete>(op)) {
      if (auto stmt = graph_statement(scope, op); !stmt) co_return std::unexpected(std::move(stmt.error()));
      graph_ops = true;
    } else if (std::holds_alternative<write_op::GraphEdgeUpsert>(op) ||
               std::holds_alternative<write_op::GraphEdgeDelete>(op)) {
      if (auto edge = graph::EdgeWrite::make(scope, op); !edge) co_return std::unexpected(std::move(edge.error()));
      graph_ops = true;
    }
  }

  const std::string keys = write_locks(scope, ops);
  const Names& names = client_.names();
  struct Written {
    Lsn lsn;
    std::string earlier, writer;
  };
  auto body = [&](Conn& c) -> StorageResult<Written> {
    std::string earlier = "{}";
    std::vector<std::string> prepare;
    if (graph_ops) {
      if (auto loaded = load_age(c); !loaded) return std::unexpected(std::move(loaded.error()));
      if (auto made = graph_labels_->ensure(c, names, ops); !made) return std::unexpected(std::move(made.error()));
      prepare = {kAgeSearchPath};
    }
    auto writer = enter_writer(c, names, scope);
    if (!writer) return std::unexpected(std::move(writer.error()));

    auto write_all = [&](Conn& c) -> StorageResult<Lsn> {
      auto position = take_position(c, names, *clock_, keys, *writer);
      if (!position) return std::unexpected(std::move(position.error()));
      earlier = std::move(position->earlier);
      const Hlc stamp = position->stamp;
      auto t = hlc_micros(stamp);
      if (!t) return std::unexpected(StorageError::backend("postgres: batch stamp outside the timestamp range"));
      const std::string ts = hlc_to_ts(stamp);
      std::string bt_json;
      try {
        json::Writer w;
        bitemporal::write(w, BiTemporal::at(stamp));
        bt_json = w.take();
      } catch (const std::exception& e) {
        return std::unexpected(StorageError::serialization(e.what()));
      }
      const std::int64_t packed = hlc_packed(stamp);
      for (const auto& op : ops) {
        PgResult<void> r;
        Params p;
        if (const auto* put = std::get_if<write_op::KvPut>(&op)) {
          p.bytes(put->key).text(std::string(scope.as_str())).bytes(put->value).text(bt_json).text(ts).text(ts)
              .int64(packed).int64(packed);
          r = upserted(c.query(names.sql(kKvPut), p), "key");
        } else if (const auto* del = std::get_if<write_op::KvDelete>(&op)) {
          p.bytes(del->key).text(ts).text(std::string(scope.as_str()));
          r = c.run(names.sql(kKvDelete), p);
        } else if (const auto* purge = std::get_if<write_op::KvPurge>(&op)) {
          p.bytes(purge->key).text(std::string(scope.as_str()));
          r = c.run(names.sql(kKvPurge), p);
        } else if (const auto* vec = std::get_if<write_op::VectorUpsert>(&op)) {
          auto metadata = json_text(vec->metadata, "vector metadata");
          if (!metadata) return std::unexpected(std::move(metadata.error()));
          p.bytes(vec->id).text(std::string(scope.as_str())).text(std::move(*metadata))
              .text(vec_to_literal(vec->embedding)).text(ts).text(ts).int64(packed).int64(packed);
          r = upserted(c.query(names.sql(vector_upsert(*vector_table(vec->index))), p), "vector id");
        } else if (const auto* vdel = std::get_if<write_op::VectorDelete>(&op)) {
          const std::string table = names.table(vector_table(vdel->index)->table);
          p.bytes(vdel->id).text(std::string(scope.as_str()));
          if (vdel->purge) {
            r = c.run("DELETE FROM " + table + " WHERE id = $1 AND scope = $2", p);
          } else {
            p.text(ts);
            r = c.run("UPDATE " + table +
                          " SET valid_to = $3::timestamptz, sys_to = $3::timestamptz WHERE id = $1 AND scope = $2 AND "
                          "sys_to IS NULL",
                      p);
          }
        } else if (std::holds_alternative<write_op::GraphEdgeUpsert>(op) ||
                   std::holds_alternative<write_op::GraphEdgeDelete>(op)) {
          auto edge = graph::EdgeWrite::make(scope, op);
          if (!edge) return std::unexpected(std::move(edge.error()));
          r = edge->run(c);
        } else {
          auto stmt = graph_statement(scope, op);
          if (!stmt) return std::unexpected(std::move(stmt.error()));
          p.text(std::move(stmt->second));
          auto written = c.query(stmt->first, p);
          if (!written) r = std::unexpected(std::move(written.error()));
          else if (written->size() > 0 &&
                   written->int64(0, 0).value_or(0) > static_cast<std::int64_t>(graph::kMaxStoredProperties))
            r = std::unexpected(PgError{graph::too_large_message(), {}});
        }
        if (!r) return std::unexpected(backend(r.error()));
      }
      return Lsn{stamp.wall_ms, stamp.counter};
    };
    // Set once every statement of the batch has run: what fails after it is
    // its COMMIT.
    bool committing = false;
    auto write_then_commit = [&](Conn& c) -> StorageResult<Lsn> {
      auto lsn = write_all(c);
      committing = lsn.has_value();
      return lsn;
    };
    auto written = in_scope(c, scope, write_then_commit, prepare);
    // Committed or rolled back, the batch has ended: the waits for it wake.
    std::int64_t token = 0;
    if (std::from_chars(writer->data(), writer->data() + writer->size(), token).ec == std::errc())
      announce_end(c, token);
    if (!written) {
      // A COMMIT sent and then no reply (the connection lost, the session
      // ended): the server may have committed it, or not.
      if (committing && c.broken())
        return std::unexpected(StorageError::backend(std::string(kOutcomeUnknown) + " (" +
                                                     written.error().detail() + ")"));
      return std::unexpected(std::move(written.error()));
    }
    return Written{*written, std::move(earlier), std::move(*writer)};
  };
  // The wait for earlier writers comes after the connection went back.
  // Committed: a cancel, pending or to come, cuts the wait short but never
  // fails the batch.
  auto after = [&](StorageResult<Written> written) -> rt::Task<StorageResult<Lsn>> {
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (written->earlier != "{}")
      co_await await_earlier(*client_.pool(), names, scope, written->writer, parse_tokens(written->earlier));
    co_return written->lsn;
  };
  co_return co_await rt::then_unthrown(client_.pool()->with_write(scope, body, ops.size()), std::move(after));
}

}  // namespace quorvel
