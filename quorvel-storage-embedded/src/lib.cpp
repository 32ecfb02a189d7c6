#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <sqlite3.h>

#include "internal.hpp"
#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rfc3339.hpp"
#include "quorvel/storage_embedded/storage.hpp"

namespace quorvel {
namespace embedded {

namespace {

constexpr std::string_view kTarget = "quorvel_storage_embedded";

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS quorvel_kv (key BLOB NOT NULL, value BLOB NOT NULL, valid_from TEXT NOT NULL, "
    "valid_to TEXT, sys_from TEXT NOT NULL, sys_to TEXT, bt TEXT NOT NULL, PRIMARY KEY (key, sys_from))",
    "CREATE INDEX IF NOT EXISTS quorvel_kv_key_live ON quorvel_kv (key) WHERE sys_to IS NULL",
    // `scope` keeps two scopes apart whose index names give the same `idx`.
    "CREATE TABLE IF NOT EXISTS quorvel_vec (idx TEXT NOT NULL, id BLOB NOT NULL, embedding TEXT NOT NULL, "
    "metadata TEXT NOT NULL, sys_from TEXT NOT NULL, sys_to TEXT, scope TEXT, PRIMARY KEY (idx, id, sys_from))",
    "CREATE TABLE IF NOT EXISTS quorvel_graph_node (graph TEXT NOT NULL, id BLOB NOT NULL, label TEXT NOT NULL, "
    "props TEXT NOT NULL, sys_from TEXT NOT NULL, sys_to TEXT, PRIMARY KEY (graph, id, sys_from))",
    "CREATE TABLE IF NOT EXISTS quorvel_graph_edge (graph TEXT NOT NULL, src BLOB NOT NULL, dst BLOB NOT NULL, "
    "rel TEXT NOT NULL, props TEXT NOT NULL, sys_from TEXT NOT NULL, sys_to TEXT, "
    "PRIMARY KEY (graph, src, dst, rel, sys_from))",
    "CREATE TABLE IF NOT EXISTS quorvel_dedupe (scope TEXT NOT NULL, dedupe_key TEXT NOT NULL, "
    "lsn_wall INTEGER NOT NULL, lsn_ctr INTEGER NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY (scope, dedupe_key))",
    // The stamp of the last committed batch, whichever process wrote it: a
    // writer moves its clock past it inside its transaction, so every stamp
    // names one commit and commit order is stamp order across processes.
    "CREATE TABLE IF NOT EXISTS quorvel_clock (id INTEGER PRIMARY KEY CHECK (id = 0), stamp TEXT NOT NULL)",
    // A binary copy of the stored vectors, derived from quorvel_vec row by row
    // (`row` is the quorvel_vec rowid; `vec` its floats, little-endian f32,
    // NULL where the text is no embedding or where `pack` names the pack that
    // holds them), so that a load copies floats instead of parsing text. It
    // is trusted only while its state row says that the last batch of the
    // database kept it (its stamp is the clock's) and it was complete then; a
    // writer that does not keep it (an earlier build) leaves the stamps apart.
    "CREATE TABLE IF NOT EXISTS quorvel_vec_f32 (row INTEGER PRIMARY KEY, idx TEXT NOT NULL, scope TEXT, "
    "id BLOB NOT NULL, sys_from TEXT NOT NULL, sys_to TEXT, vec BLOB, pack INTEGER)",
    // The state of a copy without packs, kept by the build before them: a
    // row here says that such a build wrote (or rebuilt) the copy since.
    "CREATE TABLE IF NOT EXISTS quorvel_vec_f32_state (id INTEGER PRIMARY KEY CHECK (id = 0), stamp TEXT, "
    "rebuilt_to INTEGER, complete INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS quorvel_vec_copy_state (id INTEGER PRIMARY KEY CHECK (id = 0), stamp TEXT, "
    "rebuilt_to INTEGER, complete INTEGER NOT NULL)",
    // The floats of kPackRows rows of one index (one scope, one length) in
    // row order, `first` to `last`: `rows` their rowids (int64, 0 where the
    // row was purged), `norms` their norms and `vec` their floats in blocks
    // of 16 interleaved rows, as a loaded copy keeps them. A load reads
    // a few large blobs instead of a row per page. `sum` is PackSum's of
    // them (added to older files; NULL in a pack laid before it).
    "CREATE TABLE IF NOT EXISTS quorvel_vec_pack (first INTEGER PRIMARY KEY, idx TEXT NOT NULL, scope TEXT NOT NULL, "
    "last INTEGER NOT NULL, dim INTEGER NOT NULL, rows BLOB NOT NULL, norms BLOB NOT NULL, vec BLOB NOT NULL, "
    "sum INTEGER)",
    "CREATE INDEX IF NOT EXISTS quorvel_vec_pack_idx ON quorvel_vec_pack (idx, scope, first)",
};
// After the pack column exists (added to older files): the rows whose
// floats are still their own (a copy built at open, or kept by the build
// before packs), and the rows written since whose floats are only their
// texts' (`pack` is minus their length) until they go into a pack: a row's
// floats are not written twice, nor moved and their pages zeroed when packed.
constexpr const char* kLooseIndex =
    "CREATE INDEX IF NOT EXISTS quorvel_vec_f32_loose ON quorvel_vec_f32 (idx, scope, length(vec), row) WHERE "
    "pack IS NULL AND vec IS NOT NULL AND scope IS NOT NULL";
constexpr const char* kTailIndex =
    "CREATE INDEX IF NOT EXISTS quorvel_vec_f32_tail ON quorvel_vec_f32 (idx, scope, pack, row, sys_from) WHERE pack < 0";
#define QV_LOOSE \
  "idx = ?1 AND scope = ?2 AND length(vec) = ?3 * 4 AND pack IS NULL AND vec IS NOT NULL AND scope IS NOT NULL"
// likely(): `pack < 0` names the partial index, yet is no range to search
// it by; the rows of one length come in row order.
#define QV_TAIL "idx = ?1 AND scope = ?2 AND pack = -?3 AND likely(pack < 0)"
constexpr const char* kLooseCount =
    "SELECT (SELECT count(*) FROM (SELECT 1 FROM quorvel_vec_f32 WHERE " QV_LOOSE " LIMIT ?4)) + (SELECT count(*) "
    "FROM (SELECT 1 FROM quorvel_vec_f32 WHERE " QV_TAIL " LIMIT ?4))";
// The rows to pack next, in row order, whether each holds its own floats,
// and the stamp of each that does not.
constexpr const char* kLooseRows =
    "SELECT row, 1, NULL FROM quorvel_vec_f32 WHERE " QV_LOOSE " UNION ALL SELECT row, 0, sys_from FROM "
    "quorvel_vec_f32 WHERE " QV_TAIL " ORDER BY 1 LIMIT ?4";
constexpr const char* kOwnRow = "SELECT vec, id, sys_from, sys_to FROM quorvel_vec_f32 WHERE row = ?1";
constexpr const char* kTextRow = "SELECT embedding FROM quorvel_vec WHERE rowid = ?1";
// The packed rows with floats of their own are deleted and inserted again
// without them, rather than updated: a row made smaller in place keeps its
// page (one 3 KB row a page), a delete merges the emptied pages, and the rows
// come back about 40 to a page, which is what a load reads them from.
constexpr const char* kLoosePacked = "DELETE FROM quorvel_vec_f32 WHERE " QV_LOOSE " AND row >= ?4 AND row <= ?5";
constexpr const char* kPackedRow =
    "INSERT INTO quorvel_vec_f32 (row, idx, scope, id, sys_from, sys_to, vec, pack) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "NULL, ?7)";
constexpr const char* kTailPacked = "UPDATE quorvel_vec_f32 SET pack = ?4 WHERE " QV_TAIL " AND row >= ?4 AND row <= ?5";
constexpr const char* kTailRows =
    "SELECT f.row, v.embedding FROM quorvel_vec_f32 AS f JOIN quorvel_vec AS v ON v.rowid = f.row WHERE f.idx = ?1 "
    "AND f.scope = ?2 AND f.pack = -?3 AND likely(f.pack < 0)";
constexpr const char* kTailOwn = "UPDATE quorvel_vec_f32 SET vec = ?2, pack = NULL WHERE row = ?1";
#undef QV_LOOSE
#undef QV_TAIL
constexpr const char* kPackInsert =
    "INSERT INTO quorvel_vec_pack (first, idx, scope, last, dim, rows, norms, vec, sum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9)";
constexpr const char* kPackDim = "SELECT dim FROM quorvel_vec_pack WHERE idx = ?1 AND scope = ?2 LIMIT 1";

constexpr const char* kMirrorTrusted =
    "SELECT EXISTS (SELECT 1 FROM quorvel_vec_copy_state WHERE complete = 1 AND stamp IS (SELECT stamp FROM "
    "quorvel_clock WHERE id = 0)) AND NOT EXISTS (SELECT 1 FROM quorvel_vec_f32_state)";
// Before the batch's stamp: no batch that left the copy alone came since
// (and no build without packs wrote it); and whether it is complete.
constexpr const char* kMirrorKept =
    "SELECT stamp IS (SELECT stamp FROM quorvel_clock WHERE id = 0) AND NOT EXISTS (SELECT 1 FROM "
    "quorvel_vec_f32_state), complete FROM quorvel_vec_copy_state WHERE id = 0";
constexpr const char* kMirrorStamp = "UPDATE quorvel_vec_copy_state SET stamp = ?1";
constexpr const char* kMirrorRestart =
    "UPDATE quorvel_vec_copy_state SET stamp = ?1, rebuilt_to = NULL, complete = 0";
constexpr const char* kMirrorInsert =
    "INSERT OR REPLACE INTO quorvel_vec_f32 (row, idx, scope, id, sys_from, sys_to, vec) VALUES (?1, ?2, ?3, ?4, ?5, "
    "NULL, ?6)";
// A row whose floats are only its text's until packed.
constexpr const char* kMirrorTail =
    "INSERT OR REPLACE INTO quorvel_vec_f32 (row, idx, scope, id, sys_from, sys_to, vec, pack) VALUES (?1, ?2, ?3, "
    "?4, ?5, NULL, NULL, ?6)";
constexpr const char* kMirrorClose = "UPDATE quorvel_vec_f32 SET sys_to = ?1 WHERE row = ?2";
constexpr const char* kMirrorDelete = "DELETE FROM quorvel_vec_f32 WHERE row = ?1 RETURNING pack";
// A file opened for the first time by a build that keeps the copy: complete
// when there are no vectors yet, else built by open.
constexpr const char* kMirrorStart =
    "INSERT OR IGNORE INTO quorvel_vec_copy_state (id, stamp, rebuilt_to, complete) SELECT 0, (SELECT stamp FROM "
    "quorvel_clock WHERE id = 0), NULL, NOT EXISTS (SELECT 1 FROM quorvel_vec)";
// A file whose copy the build before packs kept: its copy (rows without
// packs) is this build's, as in step as it was. One that such a build wrote
// after this one (its state row back) is built again. Its state row goes,
// so that it no longer trusts a copy it cannot read or keep.
constexpr const char* kMirrorAdopt[] = {
    "UPDATE quorvel_vec_copy_state SET rebuilt_to = NULL, complete = 0 WHERE EXISTS (SELECT 1 FROM "
    "quorvel_vec_f32_state)",
    "INSERT OR IGNORE INTO quorvel_vec_copy_state (id, stamp, rebuilt_to, complete) SELECT id, stamp, rebuilt_to, "
    "complete FROM quorvel_vec_f32_state WHERE id = 0",
    "DELETE FROM quorvel_vec_f32_state",
};

constexpr const char* kReadClock = "SELECT stamp FROM quorvel_clock WHERE id = 0";
// A file written before the clock row existed: its highest stamp.
constexpr const char* kHighestStamp =
    "SELECT max(s) FROM (SELECT max(sys_from) AS s FROM quorvel_kv UNION ALL SELECT max(sys_to) FROM quorvel_kv "
    "UNION ALL SELECT max(sys_from) FROM quorvel_vec UNION ALL SELECT max(sys_to) FROM quorvel_vec "
    "UNION ALL SELECT max(sys_from) FROM quorvel_graph_node UNION ALL SELECT max(sys_to) FROM quorvel_graph_node "
    "UNION ALL SELECT max(sys_from) FROM quorvel_graph_edge UNION ALL SELECT max(sys_to) FROM quorvel_graph_edge)";
constexpr const char* kWriteClock =
    "INSERT INTO quorvel_clock (id, stamp) VALUES (0, ?1) ON CONFLICT (id) DO UPDATE SET stamp = excluded.stamp";

// Writes use a plain INSERT, so a version with the same stamp from another
// batch (another process's clock) is an error instead of being replaced; the
// REPLACE form is used only for a record already inserted earlier in the same
// batch, where the later write wins.
#define QV_KV_INSERT(verb)                                                                        \
  verb " INTO quorvel_kv (key, value, valid_from, valid_to, sys_from, sys_to, bt) VALUES (?1, ?2, " \
       "?3, NULL, ?3, NULL, ?4)"
#define QV_VEC_INSERT(verb)                                                                               \
  verb " INTO quorvel_vec (idx, id, embedding, metadata, sys_from, sys_to, scope) VALUES (?1, ?2, ?3, ?4, " \
       "?5, NULL, ?6)"
#define QV_NODE_INSERT(verb) \
  verb " INTO quorvel_graph_node (graph, id, label, props, sys_from, sys_to) VALUES (?1, ?2, ?3, ?4, ?5, NULL)"
#define QV_EDGE_INSERT(verb)                                                                                    \
  verb " INTO quorvel_graph_edge (graph, src, dst, rel, props, sys_from, sys_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, " \
       "NULL)"

constexpr const char* kCloseKv = "UPDATE quorvel_kv SET sys_to = ?1, valid_to = ?1 WHERE key = ?2 AND sys_to IS NULL";
constexpr const char* kInsertKv[] = {QV_KV_INSERT("INSERT"), QV_KV_INSERT("INSERT OR REPLACE")};
// Rows written before the scope column existed (scope NULL) belong to every
// scope whose index name gives their `idx`.
constexpr const char* kCloseVec =
    "UPDATE quorvel_vec SET sys_to = ?1 WHERE idx = ?2 AND id = ?3 AND (scope = ?4 OR scope IS NULL) "
    "AND sys_to IS NULL RETURNING rowid";
constexpr const char* kInsertVec[] = {QV_VEC_INSERT("INSERT"), QV_VEC_INSERT("INSERT OR REPLACE")};
// Forget's hard path erases history, not just the current version.
constexpr const char* kPurgeKv = "DELETE FROM quorvel_kv WHERE key = ?1";
constexpr const char* kPurgeVec =
    "DELETE FROM quorvel_vec WHERE idx = ?1 AND id = ?2 AND (scope = ?3 OR scope IS NULL) RETURNING rowid";
constexpr const char* kCloseNode =
    "UPDATE quorvel_graph_node SET sys_to = ?1 WHERE graph = ?2 AND id = ?3 AND sys_to IS NULL";
constexpr const char* kInsertNode[] = {QV_NODE_INSERT("INSERT"), QV_NODE_INSERT("INSERT OR REPLACE")};
constexpr const char* kCloseEdge =
    "UPDATE quorvel_graph_edge SET sys_to = ?1 WHERE graph = ?2 AND src = ?3 AND dst = ?4 AND rel = ?5 "
    "AND sys_to IS NULL";
constexpr const char* kInsertEdge[] = {QV_EDGE_INSERT("INSERT"), QV_EDGE_INSERT("INSERT OR REPLACE")};
constexpr const char* kPurgeNode = "DELETE FROM quorvel_graph_node WHERE graph = ?1 AND id = ?2";
constexpr const char* kPurgeEdge =
    "DELETE FROM quorvel_graph_edge WHERE graph = ?1 AND src = ?2 AND dst = ?3 AND rel = ?4";

constexpr const char* kReadOne =
    "SELECT key, value, bt FROM quorvel_kv WHERE key = ?1 AND valid_from <= ?2 AND (valid_to IS NULL OR ?2 < "
    "valid_to) AND sys_from   <= ?2 AND (sys_to   IS NULL OR ?2 < sys_to) ORDER BY valid_from DESC LIMIT 1";
constexpr const char* kLiveScan =
    "SELECT key, value FROM quorvel_kv WHERE key >= ?1 AND valid_to IS NULL AND sys_to IS NULL ORDER BY key";
constexpr const char* kLiveScanBound =
    "SELECT key, value FROM quorvel_kv WHERE key >= ?1 AND key < ?2 AND valid_to IS NULL AND sys_to IS NULL ORDER "
    "BY key";
constexpr const char* kAsOfScan =
    "SELECT key, value FROM quorvel_kv WHERE key >= ?1 AND valid_from <= ?2 AND (valid_to IS NULL OR ?2 < "
    "valid_to) AND sys_from   <= ?2 AND (sys_to   IS NULL OR ?2 < sys_to) ORDER BY key, valid_from DESC";
constexpr const char* kAsOfScanBound =
    "SELECT key, value FROM quorvel_kv WHERE key >= ?1 AND key < ?2 AND valid_from <= ?3 AND (valid_to IS NULL OR "
    "?3 < valid_to) AND sys_from   <= ?3 AND (sys_to   IS NULL OR ?3 < sys_to) ORDER BY key, valid_from DESC";
// The newest version of each key, current or closed (SQLite takes the bare
// columns from the row that gives the max).
constexpr const char* kReadLast = "SELECT key, value, bt FROM quorvel_kv WHERE key = ?1 ORDER BY sys_from DESC LIMIT 1";
constexpr const char* kReadVersions =
    "SELECT key, value, bt, sys_from, sys_to FROM quorvel_kv WHERE key = ?1 ORDER BY sys_from";
constexpr const char* kLastScan =
    "SELECT key, value, max(sys_from) FROM quorvel_kv WHERE key >= ?1 GROUP BY key ORDER BY key";
constexpr const char* kLastScanBound =
    "SELECT key, value, max(sys_from) FROM quorvel_kv WHERE key >= ?1 AND key < ?2 GROUP BY key ORDER BY key";
constexpr const char* kLiveKeys = "SELECT DISTINCT key FROM quorvel_kv WHERE sys_to IS NULL";
constexpr const char* kRecordDedupe =
    "INSERT OR IGNORE INTO quorvel_dedupe (scope, dedupe_key, lsn_wall, lsn_ctr, created_at) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kLookupDedupe = "SELECT lsn_wall, lsn_ctr FROM quorvel_dedupe WHERE scope = ? AND dedupe_key = ?";

// Binds each argument in order from ?1: std::string_view-like as text,
// Blob as blob, integers as int64.
struct Blob {
  std::string_view bytes;
};

// A vector's bytes as a blob.
template <class V>
Blob bytes_of(const V& v) {
  return Blob{std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]))};
}

sqlite::Result<void> bind_one(sqlite::Statement& st, int i, Blob b, bool borrowed) {
  return st.bind_blob(i, b.bytes, borrowed);
}
sqlite::Result<void> bind_one(sqlite::Statement& st, int i, std::string_view t, bool borrowed) {
  return st.bind_text(i, t, borrowed);
}
sqlite::Result<void> bind_one(sqlite::Statement& st, int i, std::int64_t v, bool) { return st.bind_int64(i, v); }

template <class... A>
sqlite::Result<sqlite::Statement> prepare_bound_as(bool borrowed, sqlite::Connection& conn, const char* sql,
                                                   A... args) {
  auto st = conn.prepare(sql);
  if (!st) return st;
  int i = 0;
  sqlite::Result<void> ok;
  ((ok = ok ? bind_one(*st, ++i, args, borrowed) : ok), ...);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return st;
}

template <class... A>
sqlite::Result<sqlite::Statement> prepare_bound(sqlite::Connection& conn, const char* sql, A... args) {
  return prepare_bound_as(false, conn, sql, args...);
}

// The statement ends (reset, bindings cleared) before the arguments do, so
// SQLite need not copy them: a document's record is not held twice more.
template <class... A>
StorageResult<void> run(sqlite::Connection& conn, const char* sql, A... args) {
  auto st = prepare_bound_as(true, conn, sql, args...);
  if (!st) return std::unexpected(backend(st.error()));
  if (auto r = st->run(); !r) return std::unexpected(backend(r.error()));
  return {};
}

// The rowids a statement with RETURNING rowid names.
template <class... A>
StorageResult<std::vector<std::int64_t>> run_rowids(sqlite::Connection& conn, const char* sql, A... args) {
  auto st = prepare_bound(conn, sql, args...);
  if (!st) return std::unexpected(backend(st.error()));
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(backend(row.error()));
    if (!*row) return out;
    out.push_back(st->column_int64(0).value_or(0));
  }
}

StorageError corrupt(std::string_view detail) {
  return StorageError::backend("embedded(sqlite): corrupt row: " + std::string(detail));
}

std::string cache_key(const Scope& scope, std::string_view index) {
  std::string k(scope.as_str());
  k += '\0';
  k += index;
  return k;
}

// Keys of records inserted by the batch so far; length-prefixed parts so two
// different tuples never give the same text.
std::string tuple_key(std::initializer_list<std::string_view> parts) {
  std::string k;
  for (auto p : parts) {
    k += std::to_string(p.size());
    k += ':';
    k += p;
  }
  return k;
}

// A key written under another scope's record prefix is not this scope's to
// read; keys outside the record format are shared by every scope.
bool key_in_scope(std::string_view key, const Scope& scope) {
  auto s = keyspace::parse_scope_from_key(key);
  return !s || *s == scope;
}

// quorvel_f32(text): the floats of a stored embedding text as the binary
// copy holds them; NULL where the text is no embedding.
void f32_function(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const std::string_view view(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  thread_local std::vector<float> floats;
  if (!parse_embedding(view, floats)) return sqlite3_result_null(ctx);
  sqlite3_result_blob64(ctx, floats.data(), floats.size() * sizeof(float), SQLITE_TRANSIENT);
}

}  // namespace

// The floats of rows not packed yet as the writer wrote them, so that
// packing them reads and parses no text. A rowid may come back for another
// row (the last one purged), so an entry serves only the row of its stamp.
// Bounded: rows past the bound are read from their texts when packed.
struct TailFloats {
  static constexpr std::size_t kMostFloats = std::size_t{16} << 20;  // 64 MB
  struct Row {
    std::string stamp;
    std::vector<float> floats;
  };
  std::unordered_map<std::int64_t, Row> rows;
  std::size_t floats = 0;

  void add(std::int64_t row, std::string_view stamp, std::span<const float> f) {
    erase(row);
    if (floats + f.size() > kMostFloats) return;
    floats += f.size();
    rows.emplace(row, Row{std::string(stamp), std::vector<float>(f.begin(), f.end())});
  }
  const std::vector<float>* find(std::int64_t row, std::string_view stamp) const {
    auto it = rows.find(row);
    return it != rows.end() && it->second.stamp == stamp ? &it->second.floats : nullptr;
  }
  void erase(std::int64_t row) {
    if (auto it = rows.find(row); it != rows.end()) {
      floats -= it->second.floats.size();
      rows.erase(it);
    }
  }
  void clear() {
    rows.clear();
    floats = 0;
  }
};

namespace {

// A pack of very long vectors would pass SQLite's bound on a value (1 GB):
// such rows keep their floats.
constexpr std::int64_t kLongestPacked = 1 << 16;

// The length of the vectors in the packs of (idx, scope), 0 without packs.
StorageResult<std::int64_t> pack_dim(sqlite::Connection& c, std::string_view idx, std::string_view scope) {
  auto st = prepare_bound(c, kPackDim, idx, scope);
  if (!st) return std::unexpected(backend(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(backend(row.error()));
  return *row ? st->column_int64(0).value_or(0) : 0;
}

// The checksum of a pack as laid out in memory.
std::int64_t pack_sum(std::int64_t first, std::int64_t last, std::int64_t dim, const std::vector<std::int64_t>& rows,
                      const std::vector<float>& norms, const std::vector<float>& vec) {
  return PackSum::sum(first, last, dim, bytes_of(rows).bytes, bytes_of(norms).bytes, vec.data(),
                      vec.size() * sizeof(float));
}

// Inside a write transaction: the pack at `first` laid again from the texts
// of the rows that name it, as one that failed its checksum or has none
// must be. Where a text gives no floats of the pack's length (the texts
// changed under it), the pack goes and its rows are read from their texts.
StorageResult<void> relay_pack(sqlite::Connection& c, std::int64_t first) {
  std::int64_t last = 0, dim = 0;
  {
    auto st = prepare_bound(c, "SELECT last, dim FROM quorvel_vec_pack WHERE first = ?1", first);
    if (!st) return std::unexpected(backend(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(backend(row.error()));
    if (!*row) return {};
    last = st->column_int64(0).value_or(0);
    dim = st->column_int64(1).value_or(0);
  }
  std::vector<std::int64_t> rows;
  std::vector<float> floats, parsed, vec, norms;
  bool readable = dim > 0 && dim <= kLongestPacked;
  if (readable) {
    auto st = prepare_bound(c,
                            "SELECT f.row, v.embedding FROM quorvel_vec_f32 AS f JOIN quorvel_vec AS v ON v.rowid = "
                            "f.row WHERE f.row >= ?1 AND f.row <= ?2 AND f.pack = ?1 ORDER BY f.row",
                            first, last);
    if (!st) return std::unexpected(backend(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(backend(row.error()));
      if (!*row) break;
      auto text = st->column_text(1);
      if (!text || !parse_embedding(*text, parsed) || parsed.size() != static_cast<std::size_t>(dim)) {
        readable = false;
        break;
      }
      rows.push_back(st->column_int64(0).value_or(0));
      floats.insert(floats.end(), parsed.begin(), parsed.end());
    }
  }
  if (!readable || rows.empty()) return run(c, "DELETE FROM quorvel_vec_pack WHERE first = ?1", first);
  // Whole blocks: the slots past the last row hold no row.
  constexpr std::size_t kLanes = 16;
  rows.resize((rows.size() + kLanes - 1) / kLanes * kLanes, 0);
  floats.resize(rows.size() * static_cast<std::size_t>(dim), 0.0f);
  lay_out_pack(floats, static_cast<std::size_t>(dim), vec, norms);
  return run(c, "UPDATE quorvel_vec_pack SET rows = ?2, norms = ?3, vec = ?4, sum = ?5 WHERE first = ?1", first,
             bytes_of(rows), bytes_of(norms), bytes_of(vec), pack_sum(first, last, dim, rows, norms, vec));
}

// Inside a write transaction that keeps a complete copy: the oldest rows of
// (idx, scope) whose floats (`dim` of them) are not packed yet go into
// packs, kPackRows at a time, while there are that many (at most
// `max_packs`). Rows of another length than the index's packs stay out of
// them, with floats of their own. Gives how many packs it made.
StorageResult<std::size_t> pack_loose(sqlite::Connection& c, std::string_view idx, std::string_view scope,
                                      std::int64_t dim, TailFloats* tail = nullptr,
                                      std::size_t max_packs = SIZE_MAX) {
  const auto rows = static_cast<std::int64_t>(kPackRows);
  const auto changed = [] {
    return std::unexpected(StorageError::backend("embedded(sqlite): binary vector copy changed while packed"));
  };
  if (dim <= 0 || dim > kLongestPacked) return 0;
  std::vector<float> floats, vec, norms;
  auto packed_dim = pack_dim(c, idx, scope);
  if (!packed_dim) return std::unexpected(std::move(packed_dim.error()));
  if (*packed_dim != 0 && *packed_dim != dim) {
    // Written before the index had packs: such rows are never packed, so
    // they take floats of their own rather than be parsed at every load.
    std::vector<std::pair<std::int64_t, std::vector<float>>> own;
    {
      auto st = prepare_bound(c, kTailRows, idx, scope, dim);
      if (!st) return std::unexpected(backend(st.error()));
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(backend(row.error()));
        if (!*row) break;
        auto text = st->column_text(1);
        if (!text) return std::unexpected(backend(text.error()));
        std::vector<float> parsed;
        if (!parse_embedding(*text, parsed) || parsed.size() != static_cast<std::size_t>(dim)) return changed();
        own.emplace_back(st->column_int64(0).value_or(0), std::move(parsed));
      }
    }
    for (const auto& [row, f] : own)
      if (auto r = run(c, kTailOwn, row, Blob{std::string_view(reinterpret_cast<const char*>(f.data()),
                                                               f.size() * sizeof(float))});
          !r)
        return std::unexpected(std::move(r.error()));
    return 0;
  }
  std::vector<std::int64_t> rowids;
  struct Kept {
    std::int64_t row;
    std::string id, from;
    std::optional<std::string> to;
  };
  std::vector<Kept> kept;  // the rows that held their own floats
  std::size_t made = 0;
  for (; made < max_packs; ++made) {
    {
      auto st = prepare_bound(c, kLooseCount, idx, scope, dim, rows);
      if (!st) return std::unexpected(backend(st.error()));
      auto row = st->step();
      if (!row) return std::unexpected(backend(row.error()));
      if (!*row || st->column_int64(0).value_or(0) < rows) break;
    }
    floats.resize(kPackRows * static_cast<std::size_t>(dim));
    rowids.clear();
    kept.clear();
    std::vector<bool> own;
    std::vector<std::string> stamps;
    {
      auto st = prepare_bound(c, kLooseRows, idx, scope, dim, rows);
      if (!st) return std::unexpected(backend(st.error()));
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(backend(row.error()));
        if (!*row) break;
        rowids.push_back(st->column_int64(0).value_or(0));
        own.push_back(st->column_int64(1).value_or(0) != 0);
        stamps.emplace_back(st->column_type(2) == sqlite::Type::Null ? "" : st->column_text(2).value_or(""));
      }
    }
    if (rowids.size() != kPackRows) return changed();
    // The texts are parsed side by side once read.
    std::vector<std::pair<std::size_t, std::string>> texts;
    for (std::size_t i = 0; i < rowids.size(); ++i) {
      float* at = floats.data() + i * static_cast<std::size_t>(dim);
      if (const auto* known = !own[i] && tail ? tail->find(rowids[i], stamps[i]) : nullptr) {
        if (known->size() != static_cast<std::size_t>(dim)) return changed();
        std::memcpy(at, known->data(), known->size() * sizeof(float));
        continue;
      }
      auto st = prepare_bound(c, own[i] ? kOwnRow : kTextRow, rowids[i]);
      if (!st) return std::unexpected(backend(st.error()));
      auto row = st->step();
      if (!row) return std::unexpected(backend(row.error()));
      if (!*row) return changed();
      if (own[i]) {
        auto blob = st->column_blob(0);
        if (!blob) return std::unexpected(backend(blob.error()));
        if (blob->size() != static_cast<std::size_t>(dim) * sizeof(float)) return changed();
        std::memcpy(at, blob->data(), blob->size());
        auto id = st->column_blob(1);
        auto from = st->column_text(2);
        if (!id || !from) return std::unexpected(backend((!id ? id : from).error()));
        Kept& k = kept.emplace_back(Kept{rowids[i], std::string(*id), std::string(*from), std::nullopt});
        if (st->column_type(3) != sqlite::Type::Null) k.to = std::string(st->column_text(3).value_or(""));
      } else {
        auto text = st->column_text(0);
        if (!text) return std::unexpected(backend(text.error()));
        texts.emplace_back(i, std::string(*text));
      }
    }
    std::atomic<bool> unreadable = false;
    parallel_for(texts.size(), [&](std::size_t t) {
      thread_local std::vector<float> parsed;
      if (!parse_embedding(texts[t].second, parsed) || parsed.size() != static_cast<std::size_t>(dim))
        unreadable = true;
      else
        std::memcpy(floats.data() + texts[t].first * static_cast<std::size_t>(dim), parsed.data(),
                    parsed.size() * sizeof(float));
    });
    if (unreadable) return changed();
    lay_out_pack(floats, static_cast<std::size_t>(dim), vec, norms);
    if (auto r = run(c, kPackInsert, rowids.front(), idx, scope, rowids.back(), dim, bytes_of(rowids),
                     bytes_of(norms), bytes_of(vec), pack_sum(rowids.front(), rowids.back(), dim, rowids, norms, vec));
        !r)
      return std::unexpected(std::move(r.error()));
    if (kept.size() < kPackRows) {
      if (auto r = run(c, kTailPacked, idx, scope, dim, rowids.front(), rowids.back()); !r)
        return std::unexpected(std::move(r.error()));
      if (c.changes() != static_cast<std::int64_t>(kPackRows - kept.size())) return changed();
      if (tail)
        for (std::int64_t row : rowids) tail->erase(row);
    }
    if (kept.empty()) continue;
    if (auto r = run(c, kLoosePacked, idx, scope, dim, rowids.front(), rowids.back()); !r)
      return std::unexpected(std::move(r.error()));
    if (c.changes() != static_cast<std::int64_t>(kept.size())) return changed();
    for (const Kept& k : kept) {
      auto st = prepare_bound(c, kPackedRow, k.row, idx, scope, Blob{k.id}, std::string_view(k.from));
      sqlite::Result<void> ok = st ? sqlite::Result<void>() : sqlite::Result<void>(std::unexpected(st.error()));
      if (ok) ok = k.to ? st->bind_text(6, *k.to) : st->bind_null(6);
      if (ok) ok = st->bind_int64(7, rowids.front());
      if (ok) ok = st->run();
      if (!ok) return std::unexpected(backend(ok.error()));
    }
  }
  return made;
}

// Inside a write transaction: the row of the copy goes; where a pack holds
// its floats, the pack is named in `packs` for erase_packed.
StorageResult<void> mirror_delete(sqlite::Connection& c, std::int64_t row,
                                  std::map<std::int64_t, std::vector<std::int64_t>>& packs) {
  auto held = run_rowids(c, kMirrorDelete, row);
  if (!held) return std::unexpected(std::move(held.error()));
  for (std::int64_t first : *held)
    if (first > 0) packs[first].push_back(row);  // below 0: not packed, its floats only its text's
  return {};
}

// Before the batch commits: the purged rows' floats, norms and rowids are
// zeroed in their packs, each pack written once (a pack left with no row
// goes), so that none of the erased bytes stay in the copy.
StorageResult<void> erase_packed(sqlite::Connection& c, const std::map<std::int64_t, std::vector<std::int64_t>>& packs) {
  for (const auto& [first, erased] : packs) {
    std::size_t dim = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> sum;
    std::vector<std::int64_t> rows;
    std::vector<float> norms, vec;
    {
      auto st = prepare_bound(c, "SELECT dim, rows, norms, vec, last, sum FROM quorvel_vec_pack WHERE first = ?1",
                              first);
      if (!st) return std::unexpected(backend(st.error()));
      auto found = st->step();
      if (!found) return std::unexpected(backend(found.error()));
      if (!*found) continue;
      dim = static_cast<std::size_t>(st->column_int64(0).value_or(0));
      auto copy = [&](int col, auto& out) -> sqlite::Result<void> {
        auto blob = st->column_blob(col);
        if (!blob) return std::unexpected(std::move(blob.error()));
        out.resize(blob->size() / sizeof(out[0]));
        std::memcpy(out.data(), blob->data(), out.size() * sizeof(out[0]));
        return {};
      };
      sqlite::Result<void> ok = copy(1, rows);
      if (ok) ok = copy(2, norms);
      if (ok) ok = copy(3, vec);
      if (!ok) return std::unexpected(backend(ok.error()));
      last = st->column_int64(4).value_or(0);
      if (st->column_type(5) == sqlite::Type::Integer) sum = st->column_int64(5).value_or(0);
    }
    // Zeroing a damaged pack would stamp the damage proved; laid again
    // from the texts, it leaves the purged rows out all the same.
    if (!pack_proved(first, last, dim, bytes_of(rows).bytes, bytes_of(norms).bytes, vec.data(),
                     vec.size() * sizeof(float), sum)) {
      if (auto r = relay_pack(c, first); !r) return r;
      continue;
    }
    const std::unordered_set<std::int64_t> gone(erased.begin(), erased.end());
    constexpr std::size_t kLanes = 16;  // the pack's layout
    bool any = false;
    for (std::size_t slot = 0; slot < rows.size(); ++slot) {
      if (gone.contains(rows[slot]) && norms.size() == rows.size() && vec.size() == rows.size() * dim) {
        rows[slot] = 0;
        norms[slot] = 0.0f;
        float* block = vec.data() + (slot / kLanes) * dim * kLanes;
        for (std::size_t j = 0; j < dim; ++j) block[j * kLanes + slot % kLanes] = 0.0f;
      }
      any = any || rows[slot] != 0;
    }
    auto r = any ? run(c, "UPDATE quorvel_vec_pack SET rows = ?2, norms = ?3, vec = ?4, sum = ?5 WHERE first = ?1",
                       first, bytes_of(rows), bytes_of(norms), bytes_of(vec),
                       pack_sum(first, last, static_cast<std::int64_t>(dim), rows, norms, vec))
                 : run(c, "DELETE FROM quorvel_vec_pack WHERE first = ?1", first);
    if (!r) return r;
  }
  return {};
}

// Inside a write transaction, after another connection's writer that left
// the copy alone (a build before packs): the rows it erased may still have
// floats in packs. No load reads them (the copy is rebuilt at open), but a
// hard forget must not leave them: they are zeroed as a purge zeroes them.
// Gives whether it erased any.
StorageResult<bool> erase_stale_packs(sqlite::Connection& c) {
  std::map<std::int64_t, std::vector<std::int64_t>> stale;
  {
    auto packs = c.prepare("SELECT first, rows FROM quorvel_vec_pack");
    if (!packs) return std::unexpected(backend(packs.error()));
    std::vector<std::int64_t> rows;
    for (;;) {
      auto more = packs->step();
      if (!more) return std::unexpected(backend(more.error()));
      if (!*more) break;
      auto blob = packs->column_blob(1);
      if (!blob) return std::unexpected(backend(blob.error()));
      rows.resize(blob->size() / sizeof(std::int64_t));
      std::memcpy(rows.data(), blob->data(), rows.size() * sizeof(std::int64_t));
      const std::int64_t first = packs->column_int64(0).value_or(0);
      for (std::int64_t row : rows) {
        if (row == 0) continue;
        auto st = prepare_bound(c, "SELECT 1 FROM quorvel_vec WHERE rowid = ?1", row);
        if (!st) return std::unexpected(backend(st.error()));
        auto found = st->step();
        if (!found) return std::unexpected(backend(found.error()));
        if (!*found) stale[first].push_back(row);
      }
    }
  }
  if (auto r = erase_packed(c, stale); !r) return std::unexpected(std::move(r.error()));
  return !stale.empty();
}

// Whether the binary copy equals the table in the snapshot `c` reads.
StorageResult<bool> mirror_trusted(sqlite::Connection& c) {
  auto st = c.prepare(kMirrorTrusted);
  if (!st) return std::unexpected(backend(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(backend(row.error()));
  return *row && st->column_int64(0).value_or(0) != 0;
}

// At open, once the copy is complete and in step: the rows not packed yet
// (a file of the build before packs, or just rebuilt) go into packs, about
// a thousand rows per transaction so that other writers get in between.
StorageResult<void> pack_backlog(sqlite::Connection& c) {
  constexpr std::size_t kPacksAtOnce = std::max<std::size_t>(1, 1024 / kPackRows);
  struct Loose {
    std::string idx, scope;
    std::int64_t dim;
  };
  std::vector<Loose> loose;
  {
    auto st = prepare_bound(c,
                            "SELECT idx, scope, dim FROM (SELECT idx, scope, length(vec) / 4 AS dim FROM "
                            "quorvel_vec_f32 WHERE pack IS NULL AND vec IS NOT NULL AND scope IS NOT NULL UNION ALL "
                            "SELECT idx, scope, -pack FROM quorvel_vec_f32 WHERE pack < 0) GROUP BY idx, scope, dim "
                            "HAVING count(*) >= ?1",
                            static_cast<std::int64_t>(kPackRows));
    if (!st) return std::unexpected(backend(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(backend(row.error()));
      if (!*row) break;
      loose.push_back({std::string(*st->column_text(0)), std::string(*st->column_text(1)),
                       st->column_int64(2).value_or(0)});
    }
  }
  for (const Loose& l : loose) {
    for (std::size_t made = 1; made > 0;) {
      auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Immediate);
      if (!tx) return std::unexpected(backend(tx.error()));
      auto trusted = mirror_trusted(c);
      if (!trusted) return std::unexpected(std::move(trusted.error()));
      if (!*trusted) return {};
      auto packed = pack_loose(c, l.idx, l.scope, l.dim, nullptr, kPacksAtOnce);
      if (!packed) return std::unexpected(std::move(packed.error()));
      made = *packed;
      if (auto r = tx->commit(); !r) return std::unexpected(backend(r.error()));
    }
  }
  return {};
}

// The packs at `firsts` laid again from the texts, each in a transaction
// of its own so other writers get in between, while the copy is trusted
// (else nothing reads them, and open builds them again).
StorageResult<void> relay_packs(sqlite::Connection& c, std::span<const std::int64_t> firsts) {
  for (std::int64_t first : firsts) {
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Immediate);
    if (!tx) return std::unexpected(backend(tx.error()));
    auto trusted = mirror_trusted(c);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    if (!*trusted) return {};
    if (auto r = relay_pack(c, first); !r) return r;
    if (auto r = tx->commit(); !r) return std::unexpected(backend(r.error()));
  }
  return {};
}

// Builds the binary copy of a file whose copy is not trusted (written by an
// earlier build, or by one since), a few thousand rows per transaction so
// that other writers get in between; where it was left, when no other batch
// came since. Gives up (the copy stays untrusted, loads read the text) when
// another writer holds the database past the busy timeout.
StorageResult<void> rebuild_mirror(sqlite::Connection& c) {
  constexpr int kChunk = 2048;
  {
    // Usually in step: a plain read says so, without the write lock.
    auto trusted = mirror_trusted(c);
    if (!trusted) return std::unexpected(std::move(trusted.error()));
    if (*trusted) return {};
  }
  if (sqlite3_create_function_v2(c.handle(), "quorvel_f32", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 f32_function, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(StorageError::backend("embedded(sqlite): cannot register quorvel_f32"));
  for (;;) {
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Immediate);
    if (!tx) return std::unexpected(backend(tx.error()));
    auto st = c.prepare(
        "SELECT stamp IS (SELECT stamp FROM quorvel_clock WHERE id = 0), rebuilt_to, complete, (SELECT stamp FROM "
        "quorvel_clock WHERE id = 0) FROM quorvel_vec_copy_state WHERE id = 0");
    if (!st) return std::unexpected(backend(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(backend(row.error()));
    if (!*row) return {};
    const bool same = st->column_int64(0).value_or(0) != 0;
    if (same && st->column_int64(2).value_or(0) != 0) return {};
    std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    if (same && st->column_type(1) != sqlite::Type::Null) lo = st->column_int64(1).value_or(lo) + 1;
    // From the start: the rows go back without packs, so the packs go.
    if (lo == std::numeric_limits<std::int64_t>::min())
      if (auto r = c.exec("DELETE FROM quorvel_vec_pack"); !r) return std::unexpected(backend(r.error()));
    std::optional<std::string> clock;
    if (st->column_type(3) != sqlite::Type::Null) clock = std::string(*st->column_text(3));
    auto next = prepare_bound(c, "SELECT rowid FROM quorvel_vec WHERE rowid >= ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
                              lo, std::int64_t{kChunk - 1});
    if (!next) return std::unexpected(backend(next.error()));
    auto at = next->step();
    if (!at) return std::unexpected(backend(at.error()));
    const bool last = !*at;
    const std::int64_t hi = last ? std::numeric_limits<std::int64_t>::max() : next->column_int64(0).value_or(0);
    if (auto r = run(c, "DELETE FROM quorvel_vec_f32 WHERE row >= ?1 AND row <= ?2", lo, hi); !r) return r;
    if (auto r = run(c,
                     "INSERT INTO quorvel_vec_f32 (row, idx, scope, id, sys_from, sys_to, vec) SELECT rowid, idx, "
                     "scope, id, sys_from, sys_to, quorvel_f32(embedding) FROM quorvel_vec WHERE rowid >= ?1 AND "
                     "rowid <= ?2",
                     lo, hi);
        !r)
      return r;
    auto state = clock ? run(c, "UPDATE quorvel_vec_copy_state SET stamp = ?1, rebuilt_to = ?2, complete = ?3",
                             std::string_view(*clock), hi, std::int64_t{last})
                       : run(c, "UPDATE quorvel_vec_copy_state SET stamp = NULL, rebuilt_to = ?1, complete = ?2", hi,
                             std::int64_t{last});
    if (!state) return state;
    if (auto r = tx->commit(); !r) return std::unexpected(backend(r.error()));
    if (last) return {};
  }
}

}  // namespace

StorageError backend(const sqlite::Error& e) { return StorageError::backend("embedded(sqlite): " + e.message); }

StorageResult<ConnectSettings> parse_url(std::string_view url) {
  ConnectSettings s;
  if (url.starts_with("memory://")) {
    s.in_memory = true;
    s.create_if_missing = false;
    return s;
  }
  if (url.starts_with("sqlite:")) {
    std::string_view rest = url.substr(7);
    while (rest.starts_with("//")) rest.remove_prefix(2);
    if (rest.empty() || rest == "/")
      return std::unexpected(StorageError::unsupported_scheme(
          "embedded: empty sqlite path in " + debug_quote(text::redact_url(url)) +
          " (use `memory://` or `sqlite:///path`)"));
    // SQLite reads the path up to its first NUL: the rest would be dropped
    // silently and another file opened.
    if (rest.find('\0') != std::string_view::npos)
      return std::unexpected(StorageError::unsupported_scheme("embedded: NUL character in sqlite path in " +
                                                             debug_quote(text::redact_url(url))));
    // SQLite's own name for a private in-memory database: it is one, with the
    // single connection such a database needs.
    if (rest == ":memory:") {
      s.in_memory = true;
      s.create_if_missing = false;
      return s;
    }
    s.path = std::string(rest);
    return s;
  }
  return std::unexpected(
      StorageError::unsupported_scheme("embedded: " + debug_quote(text::redact_url(url)) +
                                       " is not a `memory://` or `sqlite:` URL"));
}

std::string hlc_key(const Hlc& h) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%020llu.%010u.%05u", static_cast<unsigned long long>(h.wall_ms),
                        static_cast<unsigned>(h.counter), static_cast<unsigned>(h.node_id));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<Hlc> parse_hlc_key(std::string_view t) {
  if (t.size() != 37 || t[20] != '.' || t[31] != '.') return std::nullopt;
  // Digits only, each field in one pass: a load reads two stamps a row.
  auto field = [&](std::size_t at, std::size_t len, auto& out) {
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(t[i])) - '0';
      if (d > 9 || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return false;
    }
    if (v > std::numeric_limits<std::remove_reference_t<decltype(out)>>::max()) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return true;
  };
  Hlc h;
  if (!field(0, 20, h.wall_ms) || !field(21, 10, h.counter) || !field(32, 5, h.node_id)) return std::nullopt;
  return h;
}

BiTemporal bt_open(const Hlc& stamp) { return BiTemporal::at(stamp); }

std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  return keyspace::prefix_upper_bound(prefix);
}

std::string scoped_idx(const Scope& scope, std::string_view index) {
  std::string s = "quorvel_";
  s += scope.as_str();
  s += '_';
  s += index;
  s += "_idx";
  return s;
}

// A checkpoint (`pragma`, "PRAGMA wal_checkpoint(...)") that never waits:
// truncating and restarting ones hold writers back while they wait for
// readers, so a reader holding pages of the log makes it busy at once (the
// first column of its row; SQLite reports no error), where the busy timeout
// would hold the writer lock for its length. Gives whether it completed.
sqlite::Result<bool> checkpoint_now(sqlite::Connection& c, const char* pragma,
                                    std::chrono::milliseconds busy_timeout) {
  if (auto r = c.exec("PRAGMA busy_timeout = 0"); !r) return std::unexpected(std::move(r.error()));
  sqlite::Result<bool> out = false;
  {
    auto st = c.prepare(pragma);
    auto row = st ? st->step() : sqlite::Result<bool>(std::unexpected(st.error()));
    if (row && *row) out = st->column_int64(0).value_or(1) == 0;
    else if (!row && !row.error().busy()) out = std::unexpected(std::move(row.error()));
  }
  (void)c.exec("PRAGMA busy_timeout = " + std::to_string(busy_timeout.count()));
  return out;
}

// Truncated, the log holds none of the pages a purge erased, and the
// database has them zeroed (secure_delete).
enum class Truncation { Done, Busy, Failed };
Truncation truncate_log_now(sqlite::Connection& c, std::chrono::milliseconds busy_timeout) {
  auto done = checkpoint_now(c, "PRAGMA wal_checkpoint(TRUNCATE)", busy_timeout);
  if (!done) return Truncation::Failed;
  return *done ? Truncation::Done : Truncation::Busy;
}

// Copies the write-ahead log into the database file beside the writer, so a
// commit never waits for that copy (SQLite would otherwise run it inside the
// commit that crosses the threshold). One runs at a time, on its own
// connection; it holds no lock of the store. A passive checkpoint never
// catches up with a writer that keeps committing, so past a larger size the
// log is restarted, which holds writers back for the rest of the copy.
struct Checkpointer {
  static constexpr int kFrames = 1000;         // SQLite's own default threshold
  static constexpr int kRestartFrames = 4000;  // bounds the log at about 16 MB

  explicit Checkpointer(sqlite::OpenOptions o) : options(std::move(o)) {}

  void maybe_start(const std::shared_ptr<Checkpointer>& self, int frames) {
    if (frames < kFrames || running.exchange(true)) return;
    const bool restart = frames >= kRestartFrames;
    boost::asio::post(rt::blocking_pool(), [self, restart] { self->run(restart); });
  }

  void run(bool restart) {
    std::lock_guard lock(mu);
    if (!conn) {
      auto c = sqlite::Connection::open(options);
      if (c) conn = std::move(*c);
      else diag::warn(kTarget, "wal checkpoint failed; retried after a later commit", {{"err", c.error().message}});
    }
    if (conn) {
      // A reader of an old snapshot costs a restart (done as a passive copy;
      // the next commit past the threshold tries again), never the writers
      // the busy time-out.
      std::optional<sqlite::Error> failed;
      if (restart) {
        if (auto r = checkpoint_now(*conn, "PRAGMA wal_checkpoint(RESTART)", options.busy_timeout); !r)
          failed = std::move(r.error());
      } else if (auto r = conn->exec("PRAGMA wal_checkpoint(PASSIVE)"); !r) {
        failed = std::move(r.error());
      }
      if (failed)
        diag::warn(kTarget, "wal checkpoint failed; retried after a later commit", {{"err", failed->message}});
    }
    running = false;
  }

  sqlite::OpenOptions options;
  std::mutex mu;
  std::unique_ptr<sqlite::Connection> conn;
  std::atomic<bool> running{false};

  // Truncations of the log owed after purges: `owed` counts those asked
  // for, `paid` the last one a completed truncation covered. One that
  // readers held off is tried again after later commits and on a timer.
  static constexpr std::chrono::milliseconds kRetryEvery{250};
  std::atomic<std::uint64_t> owed{0}, paid{0};
  std::atomic<bool> retrying{false};
  // One attempt at a time: two at once make each other busy. An attempt
  // never waits inside SQLite, so this is held for moments.
  std::mutex truncating;

  bool owes() const { return paid.load() < owed.load(); }

  // On `c` (the writer's, under the writer lock; or at open), never waiting
  // for a reader. `quiet`: said at DEBUG, not WARN, when it must wait (at
  // open, where nothing is known to be owed).
  void truncate(const std::shared_ptr<Checkpointer>& self, sqlite::Connection& c, bool quiet) {
    const bool waiting = owes();
    const std::uint64_t asked = ++owed;
    const Truncation done = [&] {
      std::lock_guard lock(truncating);
      return truncate_log_now(c, options.busy_timeout);
    }();
    if (done == Truncation::Done) return settle(asked);
    if (waiting) {
      // Said when the wait began.
    } else if (quiet) {
      diag::debug(kTarget, "wal truncation waits for readers; tried again until they let go");
    } else if (done == Truncation::Busy) {
      diag::warn(kTarget, "wal truncation after a purge waits for readers; tried again until they let go");
    } else {
      diag::warn(kTarget, "wal truncation after a purge failed; tried again until it completes");
    }
    retry(self);
  }

  void settle(std::uint64_t asked) {
    std::uint64_t p = paid.load();
    while (p < asked && !paid.compare_exchange_weak(p, asked)) {
    }
  }

  // Tries again every kRetryEvery on a connection of its own until one
  // completes; it keeps no reference to the store's checkpointer while it
  // sleeps.
  void retry(const std::shared_ptr<Checkpointer>& self) {
    if (retrying.exchange(true)) return;
    rt::spawn([weak = std::weak_ptr<Checkpointer>(self)]() -> rt::Task<void> {
      for (;;) {
        co_await rt::sleep_for(kRetryEvery);
        auto me = weak.lock();
        if (!me) co_return;
        if (!me->owes()) {
          me->retrying = false;
          // Owed again meanwhile: the one that owes it saw this still running.
          if (!me->owes() || me->retrying.exchange(true)) co_return;
        }
        auto attempt = [&me] {
          std::lock_guard lock(me->mu);
          const std::uint64_t asked = me->owed.load();
          if (!me->conn)
            if (auto c = sqlite::Connection::open(me->options)) me->conn = std::move(*c);
          std::lock_guard attempt_lock(me->truncating);
          if (me->conn && truncate_log_now(*me->conn, me->options.busy_timeout) == Truncation::Done) {
            me->settle(asked);
            diag::debug(kTarget, "wal truncated once readers let go");
          }
        };
        co_await rt::blocking(std::move(attempt));
      }
    });
  }
};

// The ops of one batch as the writer takes them (below).
class OpFeed;

}  // namespace embedded

using embedded::Blob;
using embedded::backend;

struct EmbeddedStorage::Impl {
  embedded::ConnectSettings settings;
  SharedClock clock;
  // Held from before a batch's clock tick until after its COMMIT (so commit
  // order is stamp order), and while the vector cache is checked, loaded or
  // updated.
  rt::Semaphore writer_lock{1};
  // File stores: the one connection that writes. PRAGMA data_version on it
  // changes only when another connection (another process) commits.
  std::unique_ptr<sqlite::Connection> writer;
  std::int64_t data_version = 0;
  // Another connection wrote since this one's last batch (under writer_lock).
  bool foreign_writes_seen = false;
  sqlite::OpenOptions options;
  std::shared_ptr<embedded::Checkpointer> checkpointer;
  int wal_frames = 0;  // set by the writer's commit hook
  // File stores: readers. In-memory stores: the single connection, kept for
  // the store's whole life because the database lives only inside it.
  std::unique_ptr<embedded::Pool> pool;
  // Decoded vector indexes by (scope, index); guarded by writer_lock.
  std::unordered_map<std::string, std::shared_ptr<embedded::VecIndex>> vectors;
  // The floats of the rows the writer wrote and has not packed yet; guarded by
  // writer_lock.
  embedded::TailFloats tail_floats;

  // A copy of one index being read outside the writer lock: the vector
  // changes committed meanwhile are kept here and replayed on the copy
  // before it is installed, so the installed copy equals the table. A change
  // that cannot be replayed (another connection's commit, raw SQL, a legacy
  // row closed from another scope) spoils it: the copy then serves only the
  // search that read it.
  struct Load {
    struct Change {
      enum class Kind { Upsert, Close, Purge } kind;
      Bytes id;
      std::vector<float> embedding;
      std::int64_t rowid = 0;
      Hlc t;
    };
    std::vector<Change> changes;
    bool spoiled = false;
  };
  // Guards loads and load_slots; taken under writer_lock where both are held.
  std::mutex loads_mu;
  std::unordered_map<std::string, std::shared_ptr<Load>> loads;
  // One load of an index at a time: a search that finds one running waits
  // for its copy instead of reading the rows again.
  std::unordered_map<std::string, std::shared_ptr<rt::Semaphore>> load_slots;
  // Indexes whose last load failed. The next load of one answers no search
  // as its rows are read: such an answer reads only its hits' stamps, so the
  // load's error (a damaged row elsewhere) would otherwise never be seen.
  std::unordered_set<std::string> unloaded;
  bool last_load_failed(const std::string& key) {
    std::lock_guard lock(loads_mu);
    return unloaded.contains(key);
  }
  // For tests: runs on the loading thread after the rows' commit is pinned,
  // before they are read.
  std::function<void()> on_load_pinned;
  // For tests: runs on the loading thread once the search is answered, before
  // the copy is built.
  std::function<void()> on_answered_early;

  bool loads_running() {
    std::lock_guard lock(loads_mu);
    return !loads.empty();
  }

  // A search that makes a load is answered as soon as the rows are read;
  // the copy is built behind it. The store waits for such loads when it
  // closes, and `closing` makes them give up between packs.
  struct Early {
    std::vector<float> query;
    embedded::VecIndex::Probe probe;
    // Held until the search can go on: answered, or the load is done.
    rt::Semaphore ready{1};
    std::mutex mu;
    std::optional<rt::Permit> held;
    StorageResult<std::shared_ptr<embedded::VecIndex>> result;

    void go_on() {
      std::lock_guard lock(mu);
      held.reset();
    }
    // The copy waits (briefly) for the answered search to read its hits'
    // rows and return: on a core or two it would take turns with them.
    std::condition_variable searched_cv;
    bool searched = false;
    void search_done() {
      {
        std::lock_guard lock(mu);
        searched = true;
      }
      searched_cv.notify_all();
    }
    void wait_searched() {
      std::unique_lock lock(mu);
      searched_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return searched; });
    }
  };
  std::atomic<bool> closing{false};
  std::mutex behind_mu;
  std::condition_variable behind_cv;
  std::size_t behind = 0;
  void load_behind(std::string key, std::string idx, std::string scope, std::chrono::steady_clock::time_point deadline,
                   std::shared_ptr<Early> early);
  ~Impl() {
    closing = true;
    std::unique_lock lock(behind_mu);
    behind_cv.wait(lock, [&] { return behind == 0; });
  }
  void spoil_loads(const std::function<bool(const std::string&)>& which = {}) {
    std::lock_guard lock(loads_mu);
    for (auto& [key, load] : loads)
      if (!which || which(key)) load->spoiled = true;
  }
  // Under writer_lock: every copy and load is void.
  void drop_vectors() {
    vectors.clear();
    tail_floats.clear();
    spoil_loads();
  }

  struct Writer {
    rt::Permit permit;
    std::optional<embedded::Pool::Lease> lease;
    sqlite::Connection* conn = nullptr;
    // The writer and then a connection are waited for within one bound, the
    // pool's acquire timeout.
    std::chrono::steady_clock::time_point deadline;

    std::chrono::milliseconds time_left() const { return left_until(deadline); }
  };

  static std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
  }

  rt::Task<StorageResult<Writer>> lock_writer(bool need_conn,
                                              std::optional<std::chrono::steady_clock::time_point> until = {}) {
    Writer w;
    w.deadline = until ? *until : std::chrono::steady_clock::now() + pool->acquire_timeout();
    auto permit = co_await writer_lock.acquire_for(w.time_left());
    if (!permit) co_return std::unexpected(embedded::pool_timed_out());
    w.permit = std::move(*permit);
    if (writer) {
      w.conn = writer.get();
    } else if (need_conn) {
      auto lease = co_await pool->acquire(w.time_left());
      if (!lease) co_return std::unexpected(std::move(lease.error()));
      w.lease.emplace(std::move(*lease));
      w.conn = &w.lease->conn();
    }
    co_return std::move(w);
  }

  // Under writer_lock, on the writer connection.
  StorageResult<void> check_foreign_writes() {
    if (!writer) return {};
    auto st = writer->prepare("PRAGMA data_version");
    if (!st) return std::unexpected(backend(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(backend(row.error()));
    auto v = st->column_int64(0);
    if (!v) return std::unexpected(backend(v.error()));
    if (*v != data_version) {
      data_version = *v;
      foreign_writes_seen = true;
      if (!vectors.empty()) diag::debug(embedded::kVectorTarget, "vector cache dropped; another connection wrote the database");
      drop_vectors();
    }
    return {};
  }

  // The installed copy of an index, or null; checks for other connections'
  // writes first.
  rt::Task<StorageResult<std::shared_ptr<embedded::VecIndex>>> cached_index(
      const std::string& key, std::chrono::steady_clock::time_point deadline);
  // Reads the copy of an index without holding the writer lock, and installs
  // it in step with the writes committed meanwhile.
  // `probe`, when given, is answered where the rows are read in parts: the
  // search as of the commit the load read.
  rt::Task<StorageResult<std::shared_ptr<embedded::VecIndex>>> load_index(
      const std::string& key, const std::string& idx, std::string scope,
      std::chrono::steady_clock::time_point deadline, embedded::VecIndex::Probe* probe = nullptr);

  // The stored metadata texts of the rows at `rowids` (nullopt where a row is
  // gone, or, with `refs`, holds another version than the one named there).
  // Many rows are read in one pass over the index's rows.
  rt::Task<StorageResult<std::vector<std::optional<std::string>>>> read_metadata(
      const std::string& idx, std::string_view scope, std::span<const std::int64_t> rowids,
      std::chrono::steady_clock::time_point deadline,
      const std::vector<embedded::VecIndex::RowRef>* refs = nullptr);

  // The rows of one index pinned to one commit, to be read later. A file
  // store's large table is read through several connections at once, each
  // over a share of the rows. They must all see one commit: each starts its
  // read transaction (fixed at its first read) while the writer connection
  // holds the database's write lock, so no connection of any process commits
  // between them; the lock is let go before the rows are read.
  struct Pinned {
    sqlite::Connection* conn = nullptr;  // the one connection, when not in parts
    std::optional<sqlite::Transaction> tx;
    std::vector<std::unique_ptr<sqlite::Connection>> readers;
    std::vector<std::optional<sqlite::Transaction>> reads;
    Impl* impl = nullptr;  // keeps the readers for the next load
    std::pair<std::int64_t, std::int64_t> range{0, 0};
    embedded::VecIndex::Source source = embedded::VecIndex::Source::Text;

    StorageResult<std::shared_ptr<embedded::VecIndex>> read(const std::string& idx, std::string_view scope,
                                                            embedded::VecIndex::Probe* probe = nullptr);
  };
  // Under writer_lock, with `conn` lent to the caller (the in-memory store's
  // one connection, or a reader of a file store).
  StorageResult<Pinned> pin_vectors(sqlite::Connection& conn, std::vector<std::unique_ptr<sqlite::Connection>> readers);
  // Before the writer lock: the connections a large table of a file store is
  // read through (none for a small one, or an in-memory store).
  std::vector<std::unique_ptr<sqlite::Connection>> open_readers();
  // Readers a load let go, kept open: closing a connection that mapped the
  // file tears the map down, which would hold up the load that read through
  // it, and the next load opens none.
  std::mutex spare_mu;
  std::vector<std::unique_ptr<sqlite::Connection>> spare_readers;

  StorageResult<Lsn> write_batch(sqlite::Connection& conn, const Scope& scope, embedded::OpFeed& feed);
  // Inside the write transaction: the batch's stamp, later than every stamp
  // committed to the database by any connection.
  StorageResult<Hlc> stamp_batch(sqlite::Connection& conn);
  // After a commit that erased history: the log still holds the erased
  // pages until it is checkpointed and emptied.
  void truncate_log(sqlite::Connection& conn);
  bool truncate_pending = false;  // under writer_lock
  bool pack_vectors = true;       // see embedded::set_packing
};

namespace embedded {
namespace {

// The rowids of the whole table, on the connection it is called with. Two
// subqueries, as min and max together in one query scan the whole table.
std::optional<std::pair<std::int64_t, std::int64_t>> table_rowids(sqlite::Connection& c) {
  auto st = c.prepare("SELECT (SELECT min(rowid) FROM quorvel_vec), (SELECT max(rowid) FROM quorvel_vec)");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->column_type(0) == sqlite::Type::Null) return std::nullopt;
  auto lo = st->column_int64(0);
  auto hi = st->column_int64(1);
  if (!lo || !hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

}  // namespace
}  // namespace embedded

std::vector<std::unique_ptr<sqlite::Connection>> EmbeddedStorage::Impl::open_readers() {
  // Below this many rowids one connection reads fast enough; opening more
  // would cost more than it saves.
  constexpr std::int64_t kParallelRows = 2048;
  std::vector<std::unique_ptr<sqlite::Connection>> readers;
  // From three cores one is left to the store's other work (its writes
  // above all); on one or two the search that waits for the load takes
  // them, and one reader maps the file even on a single core: through
  // SQLite's page cache every page would be copied in a call of its own.
  const std::size_t cores = embedded::usable_cores();
  const std::size_t threads = std::clamp<std::size_t>(cores <= 2 ? cores : cores - 1, 1, 8);
  if (!writer) return readers;
  {
    std::lock_guard lock(spare_mu);
    while (readers.size() < threads && !spare_readers.empty()) {
      readers.push_back(std::move(spare_readers.back()));
      spare_readers.pop_back();
    }
  }
  auto give_back = [&] {
    std::lock_guard lock(spare_mu);
    for (auto& r : readers) spare_readers.push_back(std::move(r));
    return std::vector<std::unique_ptr<sqlite::Connection>>{};
  };
  // Only a guess at the size: the rows are pinned later.
  auto small = [](sqlite::Connection& c) {
    auto r = embedded::table_rowids(c);
    return !r || r->second - r->first < kParallelRows;
  };
  if (!readers.empty() && small(*readers[0])) return give_back();
  while (readers.size() < threads) {
    auto c = sqlite::Connection::open(options);
    if (!c) return give_back();
    // Read through a map of the file rather than copies of its pages: the
    // texts, and the packs of the binary copy, whose pages lie in long runs.
    if (!(*c)->exec("PRAGMA mmap_size = 1099511627776")) return give_back();
    readers.push_back(std::move(*c));
    if (readers.size() == 1 && small(*readers[0])) return give_back();
  }
  return readers;
}

StorageResult<EmbeddedStorage::Impl::Pinned> EmbeddedStorage::Impl::pin_vectors(
    sqlite::Connection& conn, std::vector<std::unique_ptr<sqlite::Connection>> readers) {
  using embedded::table_rowids;
  Pinned out;
  out.conn = &conn;
  out.impl = this;
  // One connection: the in-memory store's is the caller's alone; a file
  // store's reader starts its read transaction here, fixed at its first read.
  auto one = [&]() -> StorageResult<Pinned> {
    out.reads.clear();
    out.readers.clear();
    if (writer) {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(backend(tx.error()));
      out.tx.emplace(std::move(*tx));
      // The first read fixes the snapshot; the copy is checked in it.
      auto trusted = embedded::mirror_trusted(conn);
      if (!trusted) return std::unexpected(std::move(trusted.error()));
      if (*trusted) out.source = embedded::VecIndex::Source::Binary;
    }
    return std::move(out);
  };
  if (!writer || readers.empty()) return one();
  // Anything short of every reader pinned to the writer's snapshot falls
  // back to the single connection.
  out.readers = std::move(readers);
  auto pin = [&] {
    auto lock = sqlite::Transaction::begin(*writer, sqlite::Transaction::Mode::Immediate);
    if (!lock) return false;
    auto range = table_rowids(*writer);
    if (!range) return false;
    out.range = *range;
    for (auto& r : out.readers) {
      auto tx = sqlite::Transaction::begin(*r);
      if (!tx) return false;
      out.reads.emplace_back(std::move(*tx));
      // The first read fixes the transaction's snapshot; it must match the
      // writer's.
      if (table_rowids(*r) != range) return false;
    }
    return lock->rollback().has_value();
  };
  if (!pin()) return one();
  auto trusted = embedded::mirror_trusted(*out.readers.front());
  if (!trusted) return one();
  if (*trusted) out.source = embedded::VecIndex::Source::Binary;
  return out;
}

StorageResult<std::shared_ptr<embedded::VecIndex>> EmbeddedStorage::Impl::Pinned::read(
    const std::string& idx, std::string_view scope, embedded::VecIndex::Probe* probe) {
  if (readers.empty()) {
    auto index = embedded::VecIndex::load(*conn, idx, scope, source);
    tx.reset();
    return index;
  }
  std::vector<sqlite::Connection*> conns;
  for (auto& r : readers) conns.push_back(r.get());
  // Each ends its read as soon as it is done, and is kept for the next load.
  auto close = [&](std::size_t c) {
    (void)reads[c]->rollback();
    std::lock_guard lock(impl->spare_mu);
    impl->spare_readers.push_back(std::move(readers[c]));
  };
  auto index = embedded::VecIndex::load_ranges(conns, idx, scope, range.first, range.second, close, source, probe,
                                               &impl->closing);
  reads.clear();
  readers.clear();
  return index;
}

namespace {

// What the decoded vector indexes must do once the batch has committed,
// kept only for an index whose decoded copy is loaded or being read.
struct PendingVector {
  enum class Kind { Upsert, Close, Purge } kind;
  std::string index;
  Bytes id;
  const write_op::VectorUpsert* upsert = nullptr;  // Upsert only
  std::unique_ptr<WriteOp> owned;                  // the op, when a source made it
  std::int64_t rowid = 0;                          // Upsert only: where the new version is
};

}  // namespace

namespace embedded {

// The ops of one batch as the writer takes them: borrowed from the caller's
// span, or made by a source and owned until written.
class OpFeed {
 public:
  struct Taken {
    const WriteOp* op = nullptr;
    std::unique_ptr<WriteOp> owned;
  };

  explicit OpFeed(std::span<const WriteOp> ops) : ops_(ops) {}
  explicit OpFeed(WriteSource& source) : source_(&source) {}

  // The next ops, until about `budget` bytes of them and of their encoded
  // texts; false once the last has been taken.
  StorageResult<bool> fill(std::vector<Taken>& window, std::size_t budget) {
    std::size_t bytes = 0;
    while (bytes < budget) {
      if (!source_) {
        if (at_ == ops_.size()) return false;
        window.push_back({&ops_[at_++], nullptr});
      } else {
        StorageResult<std::optional<WriteOp>> made;
        try {
          made = source_->next();
        } catch (const std::exception& e) {
          return std::unexpected(StorageError::serialization(e.what()));
        }
        if (!made) return std::unexpected(std::move(made.error()));
        if (!*made) return false;
        auto op = std::make_unique<WriteOp>(std::move(**made));
        const WriteOp* raw = op.get();
        window.push_back({raw, std::move(op)});
      }
      bytes += weight(*window.back().op);
    }
    return true;
  }

 private:
  // What an op and its texts take while they wait: a vector's floats and
  // its text (at most 16 characters a value).
  static std::size_t weight(const WriteOp& op) {
    if (const auto* put = std::get_if<write_op::KvPut>(&op)) return 64 + put->key.size() + put->value.size();
    if (const auto* vec = std::get_if<write_op::VectorUpsert>(&op)) return 512 + vec->embedding.size() * 20;
    return 256;
  }

  std::span<const WriteOp> ops_;
  std::size_t at_ = 0;
  WriteSource* source_ = nullptr;
};

// Ops and encoded vector texts are taken about this many bytes at a time:
// a batch within it is made and encoded before its transaction begins (the
// encoding is most of a batch's work); a larger one goes on inside the
// transaction a window at a time, so it never holds every row's text at once.
constexpr std::size_t kWindowBytes = std::size_t{16} << 20;

}  // namespace embedded

StorageResult<Hlc> EmbeddedStorage::Impl::stamp_batch(sqlite::Connection& conn) {
  using namespace embedded;
  auto read_stamp = [&](const char* sql) -> StorageResult<std::optional<Hlc>> {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(backend(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(backend(row.error()));
    if (!*row || st->column_type(0) == sqlite::Type::Null) return std::optional<Hlc>();
    auto text = st->column_text(0);
    if (!text) return std::unexpected(corrupt(text.error().message));
    auto h = parse_hlc_key(*text);
    if (!h) return std::unexpected(corrupt("stamp is not clock text: " + debug_quote(*text)));
    return h;
  };
  auto seen = read_stamp(kReadClock);
  if (seen && !*seen) seen = read_stamp(kHighestStamp);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*seen) clock->observe(**seen);
  const Hlc t = clock->tick();
  if (auto r = run(conn, kWriteClock, std::string_view(hlc_key(t))); !r) return std::unexpected(std::move(r.error()));
  return t;
}

void EmbeddedStorage::Impl::truncate_log(sqlite::Connection& conn) {
  if (!writer) return;  // an in-memory database has no log file
  // A reader still holding pages leaves the truncation owed: tried again
  // after later commits and on the checkpointer's timer.
  checkpointer->truncate(checkpointer, conn, false);
  truncate_pending = false;
}

StorageResult<Lsn> EmbeddedStorage::Impl::write_batch(sqlite::Connection& conn, const Scope& scope,
                                                      embedded::OpFeed& feed) {
  using namespace embedded;
  if (auto r = check_foreign_writes(); !r) return std::unexpected(std::move(r.error()));

  std::optional<sqlite::Transaction> tx;
  Hlc t;
  std::string ts;
  // A file store keeps the binary copy of its vectors with every batch; it
  // stays trusted while no batch left it alone since the last that kept it.
  const bool mirror = writer != nullptr;
  // The copy's rows follow the closes and purges of the table's.
  auto close_vec = [&](std::string_view idx, std::string_view id) -> StorageResult<void> {
    auto rows = run_rowids(conn, kCloseVec, std::string_view(ts), idx, Blob{id}, scope.as_str());
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (mirror)
      for (std::int64_t row : *rows)
        if (auto r = run(conn, kMirrorClose, std::string_view(ts), row); !r) return r;
    return {};
  };
  // Rowids of the vectors inserted by the batch, for one replaced later in it.
  std::unordered_map<std::string, std::int64_t> vec_rows;
  std::string bt_json;
  std::vector<PendingVector> pending;
  std::set<std::string> written;  // the scoped idx of every vector op
  bool purged = false;
  std::unordered_set<std::string> inserted;
  // A complete copy in step packs the rows of the indexes written, by length.
  bool packing = false;
  std::set<std::pair<std::string, std::int64_t>> grown;
  // The length of each written index's packs (0: none yet), as the batch began.
  std::unordered_map<std::string, std::int64_t> pack_dims;
  // Packs holding rows the batch purged, with those rows.
  std::map<std::int64_t, std::vector<std::int64_t>> erased;
  auto first_insert = [&](std::string key) { return inserted.insert(std::move(key)).second ? 0 : 1; };
  // Every batch takes one tick, a refused one too; a written one takes it
  // inside its transaction.
  auto refuse = [&](StorageError e) -> StorageResult<Lsn> {
    if (!tx) clock->tick();
    return std::unexpected(std::move(e));
  };
  // Loads register under the writer lock, which this batch holds: the set
  // does not change while the batch runs.
  auto tracked = [&](const std::string& index) {
    const std::string key = cache_key(scope, index);
    if (vectors.contains(key)) return true;
    std::lock_guard lock(loads_mu);
    return loads.contains(key);
  };

  std::vector<embedded::OpFeed::Taken> window;
  for (bool more = true; more;) {
    window.clear();
    auto filled = feed.fill(window, kWindowBytes);
    if (!filled) return refuse(std::move(filled.error()));
    more = *filled;

    // The window's vectors are checked and encoded side by side.
    std::vector<const write_op::VectorUpsert*> vector_ops;
    for (const auto& taken : window)
      if (const auto* v = std::get_if<write_op::VectorUpsert>(taken.op)) vector_ops.push_back(v);
    for (const auto* v : vector_ops)
      for (std::size_t i = 0; i < v->embedding.size(); ++i)
        if (!std::isfinite(v->embedding[i]))
          return refuse(StorageError::backend("embedded: non-finite value in vector " + v->index + " at position " +
                                              std::to_string(i)));
    std::vector<std::string> embeddings(vector_ops.size());
    parallel_for(vector_ops.size(), [&](std::size_t i) { embeddings[i] = encode_embedding(vector_ops[i]->embedding); });
    std::size_t next_embedding = 0;

    if (!tx) {
      auto begun = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Immediate);
      if (!begun) return refuse(backend(begun.error()));
      tx.emplace(std::move(*begun));
      bool kept = false;
      if (mirror) {
        auto st = conn.prepare(kMirrorKept);
        if (!st) return std::unexpected(backend(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(backend(row.error()));
        kept = *row && st->column_int64(0).value_or(0) != 0;
        packing = kept && st->column_int64(1).value_or(0) != 0 && pack_vectors;
      }
      auto stamp = stamp_batch(conn);
      if (!stamp) return std::unexpected(std::move(stamp.error()));
      t = *stamp;
      ts = hlc_key(t);
      if (mirror)
        if (auto r = run(conn, kept ? kMirrorStamp : kMirrorRestart, std::string_view(ts)); !r)
          return std::unexpected(std::move(r.error()));
      if (mirror && !kept && foreign_writes_seen) {
        auto erased_stale = erase_stale_packs(conn);
        if (!erased_stale) return std::unexpected(std::move(erased_stale.error()));
        purged = purged || *erased_stale;
      }
      foreign_writes_seen = false;
      try {
        json::Writer w;
        bitemporal::write(w, bt_open(t));
        bt_json = w.take();
      } catch (const std::exception& e) {
        return std::unexpected(StorageError::serialization(e.what()));
      }
    }

    for (auto& taken : window) {
      const WriteOp& op = *taken.op;
      StorageResult<void> r;
      try {
        if (const auto* put = std::get_if<write_op::KvPut>(&op)) {
          r = run(conn, kCloseKv, std::string_view(ts), Blob{put->key});
          if (r) {
            int verb = first_insert(tuple_key({"kv", put->key}));
            r = run(conn, kInsertKv[verb], Blob{put->key}, Blob{put->value}, std::string_view(ts),
                    std::string_view(bt_json));
          }
        } else if (const auto* del = std::get_if<write_op::KvDelete>(&op)) {
          r = run(conn, kCloseKv, std::string_view(ts), Blob{del->key});
        } else if (const auto* vec = std::get_if<write_op::VectorUpsert>(&op)) {
          std::string idx = scoped_idx(scope, vec->index);
          r = close_vec(idx, vec->id);
          if (r) {
            const std::string emb = std::move(embeddings[next_embedding++]);
            std::string meta = json::dump(vec->metadata);
            std::string key = tuple_key({"vec", vec->index, vec->id});
            int verb = first_insert(key);
            r = run(conn, kInsertVec[verb], std::string_view(idx), Blob{vec->id}, std::string_view(emb),
                    std::string_view(meta), std::string_view(ts), scope.as_str());
            const std::int64_t row = conn.last_insert_rowid();
            if (r && mirror) {
              // The replaced row of this batch is gone from the table.
              if (auto it = vec_rows.find(key); it != vec_rows.end() && it->second != row) {
                r = mirror_delete(conn, it->second, erased);
                tail_floats.erase(it->second);
              }
              const std::string_view floats(reinterpret_cast<const char*>(vec->embedding.data()),
                                            vec->embedding.size() * sizeof(float));
              // A row that a batch keeping a complete copy may put into a pack
              // keeps its floats only in its text until then.
              const auto dim = static_cast<std::int64_t>(vec->embedding.size());
              bool tail = false;
              if (r && packing && dim > 0 && dim <= kLongestPacked) {
                auto known = pack_dims.find(idx);
                if (known == pack_dims.end()) {
                  auto d = pack_dim(conn, idx, scope.as_str());
                  if (!d) r = std::unexpected(std::move(d.error()));
                  else known = pack_dims.emplace(idx, *d).first;
                }
                tail = r && (known->second == 0 || known->second == dim);
              }
              if (r)
                r = tail ? run(conn, kMirrorTail, row, std::string_view(idx), scope.as_str(), Blob{vec->id},
                               std::string_view(ts), -dim)
                         : run(conn, kMirrorInsert, row, std::string_view(idx), scope.as_str(), Blob{vec->id},
                               std::string_view(ts), Blob{floats});
              if (r && tail) tail_floats.add(row, ts, vec->embedding);
              vec_rows[std::move(key)] = row;
              if (packing) grown.emplace(idx, static_cast<std::int64_t>(vec->embedding.size()));
            }
            written.insert(std::move(idx));
            if (r && tracked(vec->index))
              pending.push_back({PendingVector::Kind::Upsert, vec->index, vec->id, vec, std::move(taken.owned), row});
          }
        } else if (const auto* purge = std::get_if<write_op::KvPurge>(&op)) {
          r = run(conn, kPurgeKv, Blob{purge->key});
          purged = true;
        } else if (const auto* vdel = std::get_if<write_op::VectorDelete>(&op)) {
          std::string idx = scoped_idx(scope, vdel->index);
          const auto kind = vdel->purge ? PendingVector::Kind::Purge : PendingVector::Kind::Close;
          if (vdel->purge) {
            auto rows = run_rowids(conn, kPurgeVec, std::string_view(idx), Blob{vdel->id}, scope.as_str());
            if (!rows) r = std::unexpected(std::move(rows.error()));
            if (r && mirror)
              for (std::int64_t row : *rows)
                if (r) {
                  r = mirror_delete(conn, row, erased);
                  tail_floats.erase(row);
                }
            purged = true;
          } else {
            r = close_vec(idx, vdel->id);
          }
          written.insert(std::move(idx));
          if (r && tracked(vdel->index)) pending.push_back({kind, vdel->index, vdel->id, nullptr, nullptr, 0});
        } else if (const auto* gdel = std::get_if<write_op::GraphNodeDelete>(&op)) {
          r = gdel->purge ? run(conn, kPurgeNode, std::string_view(gdel->graph), Blob{gdel->id})
                          : run(conn, kCloseNode, std::string_view(ts), std::string_view(gdel->graph), Blob{gdel->id});
        } else if (const auto* edel = std::get_if<write_op::GraphEdgeDelete>(&op)) {
          r = edel->purge ? run(conn, kPurgeEdge, std::string_view(edel->graph), Blob{edel->src}, Blob{edel->dst},
                                std::string_view(edel->rel))
                          : run(conn, kCloseEdge, std::string_view(ts), std::string_view(edel->graph), Blob{edel->src},
                                Blob{edel->dst}, std::string_view(edel->rel));
        } else if (const auto* node = std::get_if<write_op::GraphNodeUpsert>(&op)) {
          r = run(conn, kCloseNode, std::string_view(ts), std::string_view(node->graph), Blob{node->id});
          if (r) {
            std::string props = json::dump(node->props);
            int verb = first_insert(tuple_key({"node", node->graph, node->id}));
            r = run(conn, kInsertNode[verb], std::string_view(node->graph), Blob{node->id},
                    std::string_view(node->label), std::string_view(props), std::string_view(ts));
          }
        } else if (const auto* edge = std::get_if<write_op::GraphEdgeUpsert>(&op)) {
          r = run(conn, kCloseEdge, std::string_view(ts), std::string_view(edge->graph), Blob{edge->src},
                  Blob{edge->dst}, std::string_view(edge->rel));
          if (r) {
            std::string props = json::dump(edge->props);
            int verb = first_insert(tuple_key({"edge", edge->graph, edge->src, edge->dst, edge->rel}));
            r = run(conn, kInsertEdge[verb], std::string_view(edge->graph), Blob{edge->src}, Blob{edge->dst},
                    std::string_view(edge->rel), std::string_view(props), std::string_view(ts));
          }
        }
      } catch (const std::exception& e) {
        r = std::unexpected(StorageError::serialization(e.what()));
      }
      if (!r) return std::unexpected(std::move(r.error()));
      taken = {};  // a made op is let go once written, unless a decoded index keeps it
    }
  }
  if (auto r = erase_packed(conn, erased); !r) return std::unexpected(std::move(r.error()));
  for (const auto& [idx, dim] : grown)
    if (auto r = pack_loose(conn, idx, scope.as_str(), dim, &tail_floats); !r)
      return std::unexpected(std::move(r.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(backend(c.error()));
  if ((purged || truncate_pending || (checkpointer && checkpointer->owes())) && !loads_running()) truncate_log(conn);
  else if (purged) truncate_pending = true;  // after the loads, which read the log
  else if (checkpointer) checkpointer->maybe_start(checkpointer, wal_frames);

  // The decoded indexes, and those being read, follow the commit, still
  // under the writer lock.
  if (!written.empty()) {
    std::lock_guard loads_lock(loads_mu);
    for (const auto& p : pending) {
      const std::string key = cache_key(scope, p.index);
      if (auto it = vectors.find(key); it != vectors.end()) {
        switch (p.kind) {
          case PendingVector::Kind::Upsert: it->second->apply(p.id, p.upsert->embedding, p.rowid, t); break;
          case PendingVector::Kind::Close: it->second->close(p.id, t); break;
          case PendingVector::Kind::Purge: it->second->purge(p.id); break;
        }
      }
      if (auto it = loads.find(key); it != loads.end()) {
        using Change = Load::Change;
        Change c{Change::Kind::Close, p.id, {}, 0, t};
        if (p.kind == PendingVector::Kind::Upsert) {
          c.kind = Change::Kind::Upsert;
          c.embedding = p.upsert->embedding;
          c.rowid = p.rowid;
        } else if (p.kind == PendingVector::Kind::Purge) {
          c.kind = Change::Kind::Purge;
        }
        it->second->changes.push_back(std::move(c));
      }
    }
    // Another scope whose names give the same idx text shares only legacy
    // rows without a scope, which this batch may have closed: reload it.
    auto other_scope_shares = [&](const std::string& key) {
      const auto sep = key.find('\0');
      const std::string other_scope = key.substr(0, sep);
      const std::string other_idx = "quorvel_" + other_scope + "_" + key.substr(sep + 1) + "_idx";
      return other_scope != scope.as_str() && written.contains(other_idx);
    };
    for (auto it = vectors.begin(); it != vectors.end();)
      it = other_scope_shares(it->first) ? vectors.erase(it) : std::next(it);
    for (auto& [key, load] : loads)
      if (other_scope_shares(key)) load->spoiled = true;
  }
  return Lsn{t.wall_ms, t.counter};
}

// --------------------------------------------------------------------- store

EmbeddedStorage::EmbeddedStorage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddedStorage::~EmbeddedStorage() = default;

const SharedClock& EmbeddedStorage::clock() const { return impl_->clock; }
bool EmbeddedStorage::in_memory() const { return impl_->settings.in_memory; }

rt::Task<StorageResult<std::shared_ptr<EmbeddedStorage>>> EmbeddedStorage::connect(std::string url) {
  auto settings = embedded::parse_url(url);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  sqlite::OpenOptions options;
  options.path = settings->path;
  options.create_if_missing = settings->create_if_missing;
  options.busy_timeout = settings->busy_timeout;
  options.pragmas = {{"journal_mode", settings->journal_mode}, {"synchronous", settings->synchronous}};

  struct Opened {
    std::unique_ptr<sqlite::Connection> conn;
    std::int64_t data_version = 0;
    bool log_owed = false;  // a truncation readers held off
  };
  // `busy` tells a failure that another connection's lock caused.
  auto attempt = [&](bool& busy) -> StorageResult<Opened> {
    auto failed = [&](const sqlite::Error& e, std::string_view prefix) {
      busy = e.busy();
      return std::unexpected(StorageError::backend(std::string(prefix) + e.message));
    };
    constexpr std::string_view kPlain = "embedded(sqlite): ";
    constexpr std::string_view kSchemaInit = "embedded(sqlite) schema init: ";
    auto conn = sqlite::Connection::open(options);
    if (!conn) return failed(conn.error(), kPlain);
    sqlite::Connection& c = **conn;
    if (auto r = c.exec("PRAGMA foreign_keys = ON"); !r) return failed(r.error(), kPlain);
    // This connection is the one that deletes: a hard forget must leave no
    // byte of what it erased in the file, whatever the build's default.
    if (auto r = c.exec("PRAGMA secure_delete = ON"); !r) return failed(r.error(), kPlain);
    for (const char* stmt : embedded::kSchema)
      if (auto r = c.exec(stmt); !r) return failed(r.error(), kSchemaInit);
    // Files made before the scope column existed get it added.
    bool has_scope = false;
    {
      auto info = c.prepare("SELECT name FROM pragma_table_info('quorvel_vec')");
      if (!info) return failed(info.error(), kSchemaInit);
      for (;;) {
        auto row = info->step();
        if (!row) return failed(row.error(), kSchemaInit);
        if (!*row) break;
        if (auto name = info->column_text(0); name && *name == "scope") has_scope = true;
      }
    }
    if (!has_scope)
      if (auto r = c.exec("ALTER TABLE quorvel_vec ADD COLUMN scope TEXT"); !r) return failed(r.error(), kSchemaInit);
    // Columns added since: a copy made before packs gets their column, packs
    // laid before checksums theirs (NULL: unproved).
    constexpr std::pair<const char*, const char*> kAdded[] = {
        {"SELECT 1 FROM pragma_table_info('quorvel_vec_f32') WHERE name = 'pack'",
         "ALTER TABLE quorvel_vec_f32 ADD COLUMN pack INTEGER"},
        {"SELECT 1 FROM pragma_table_info('quorvel_vec_pack') WHERE name = 'sum'",
         "ALTER TABLE quorvel_vec_pack ADD COLUMN sum INTEGER"},
    };
    for (const auto& [has, add] : kAdded) {
      bool present = false;
      {
        auto info = c.prepare(has);
        if (!info) return failed(info.error(), kSchemaInit);
        auto row = info->step();
        if (!row) return failed(row.error(), kSchemaInit);
        present = *row;
      }
      if (!present)
        if (auto r = c.exec(add); !r) return failed(r.error(), kSchemaInit);
    }
    if (auto r = c.exec(embedded::kLooseIndex); !r) return failed(r.error(), kSchemaInit);
    if (auto r = c.exec(embedded::kTailIndex); !r) return failed(r.error(), kSchemaInit);
    if (!settings->in_memory) {
      {
        auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Immediate);
        if (!tx) return failed(tx.error(), kSchemaInit);
        for (const char* stmt : embedded::kMirrorAdopt)
          if (auto r = c.exec(stmt); !r) return failed(r.error(), kSchemaInit);
        if (auto r = c.exec(embedded::kMirrorStart); !r) return failed(r.error(), kSchemaInit);
        if (auto r = tx->commit(); !r) return failed(r.error(), kSchemaInit);
      }
      auto built = embedded::rebuild_mirror(c);
      if (built) built = embedded::pack_backlog(c);
      if (!built)
        diag::warn(embedded::kTarget, "binary vector copy not built; searches read the stored text",
                   {{"err", built.error().message()}});
    }
    Opened out{std::move(*conn), 0, false};
    // A process that purged and ended before its log was truncated (killed,
    // or beside a reader) left erased pages there.
    if (!settings->in_memory)
      out.log_owed = embedded::truncate_log_now(*out.conn, options.busy_timeout) != embedded::Truncation::Done;
    auto dv = out.conn->prepare("PRAGMA data_version");
    if (!dv) return failed(dv.error(), kPlain);
    if (auto row = dv->step(); !row) return failed(row.error(), kPlain);
    out.data_version = dv->column_int64(0).value_or(0);
    return out;
  };
  // Another process setting up the same new file holds locks that SQLite
  // does not always wait for (switching the journal mode, recovering the
  // log); the whole open is tried again within the busy timeout.
  auto open = [&]() -> StorageResult<Opened> {
    const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
    for (;;) {
      bool busy = false;
      auto r = attempt(busy);
      if (r || !busy || std::chrono::steady_clock::now() >= deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto opened = co_await rt::blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  auto impl = std::make_unique<Impl>();
  impl->settings = *settings;
  impl->clock = HlcClock::make();
  if (settings->in_memory) {
    embedded::PoolSettings one;
    one.max = 1;
    one.keep_forever = true;
    impl->pool = std::make_unique<embedded::Pool>(options, one);
    impl->pool->put(std::move(opened->conn));
  } else {
    impl->pool = std::make_unique<embedded::Pool>(options, embedded::PoolSettings{});
    impl->writer = std::move(opened->conn);
    impl->data_version = opened->data_version;
    impl->options = options;
    impl->checkpointer = std::make_shared<embedded::Checkpointer>(options);
    impl->writer->on_wal_commit([raw = impl.get()](int frames) { raw->wal_frames = frames; });
    if (opened->log_owed) {
      ++impl->checkpointer->owed;
      diag::debug(embedded::kTarget, "wal truncation waits for readers; tried again until they let go");
      impl->checkpointer->retry(impl->checkpointer);
    }
  }
  co_return std::shared_ptr<EmbeddedStorage>(new EmbeddedStorage(std::move(impl)));
}

rt::Task<StorageResult<Lsn>> EmbeddedStorage::atomic_write(const Scope& scope, std::span<const WriteOp> ops) {
  if (ops.empty()) {
    // A snapshot marker writes nothing, so it needs no transaction and no
    // trip to the blocking pool; a tick under the writer lock still follows
    // every committed batch.
    auto w = co_await impl_->lock_writer(false);
    if (!w) co_return std::unexpected(std::move(w.error()));
    const Hlc t = impl_->clock->tick();
    co_return Lsn{t.wall_ms, t.counter};
  }
  auto w = co_await impl_->lock_writer(true);
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto body = [&] {
    embedded::OpFeed feed(ops);
    return impl_->write_batch(*w->conn, scope, feed);
  };
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<Lsn>> EmbeddedStorage::atomic_write_from(const Scope& scope, WriteSource& source) {
  auto w = co_await impl_->lock_writer(true);
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto body = [&] {
    embedded::OpFeed feed(source);
    return impl_->write_batch(*w->conn, scope, feed);
  };
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<std::vector<std::optional<std::string>>>> EmbeddedStorage::Impl::read_metadata(
    const std::string& idx, std::string_view scope, std::span<const std::int64_t> rowids,
    std::chrono::steady_clock::time_point deadline, const std::vector<embedded::VecIndex::RowRef>* refs) {
  using Texts = std::vector<std::optional<std::string>>;
  if (rowids.empty()) co_return Texts{};
  auto lease = co_await pool->acquire(left_until(deadline));
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto body = [&]() -> StorageResult<Texts> {
    constexpr std::string_view kWhat = "embedded(sqlite) vector_search: ";
    auto failed = [](std::string_view what, const sqlite::Error& e) {
      return std::unexpected(StorageError::backend(std::string(what) + e.message));
    };
    sqlite::Connection& c = lease->conn();
    Texts out(rowids.size());
    // The metadata is column 2 in every statement here: a failed read names it so.
    constexpr std::size_t kScanFrom = 512;
    if (rowids.size() >= kScanFrom && writer) {
      // A file store's many rows are read in rowid ranges through
      // connections of its own at once, as a load reads them.
      std::unordered_map<std::int64_t, std::size_t> at;
      for (std::size_t i = 0; i < rowids.size(); ++i) at.emplace(rowids[i], i);
      const auto [lo, hi] = std::minmax_element(rowids.begin(), rowids.end());
      const std::size_t threads = std::min<std::size_t>(8, embedded::usable_cores() - 1);
      std::vector<std::unique_ptr<sqlite::Connection>> conns;
      sqlite::OpenOptions reading = options;
      reading.pragmas.emplace_back("mmap_size", "1099511627776");
      for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
        auto opened = sqlite::Connection::open(reading);
        if (!opened) return failed(kWhat, opened.error());
        conns.push_back(std::move(*opened));
      }
      const std::size_t parts = conns.size() * 4;
      const __int128 span = static_cast<__int128>(*hi) - *lo + 1;
      auto bound = [&](std::size_t i) { return static_cast<std::int64_t>(*lo + span * static_cast<__int128>(i) / parts); };
      std::atomic<std::size_t> next{0};
      std::mutex mu;
      std::optional<StorageError> error;
      embedded::on_own_threads(conns.size(), [&](std::size_t t) {
        for (std::size_t part; (part = next.fetch_add(1)) < parts;) {
          auto st = conns[t]->prepare(
              "SELECT rowid, sys_from, metadata FROM quorvel_vec NOT INDEXED WHERE idx = ?1 AND (scope = ?2 OR "
              "scope IS NULL) AND rowid >= ?3 AND rowid <= ?4");
          sqlite::Result<void> bound_ok = st ? st->bind_text(1, idx) : sqlite::Result<void>(std::unexpected(st.error()));
          if (bound_ok) bound_ok = st->bind_text(2, scope);
          if (bound_ok) bound_ok = st->bind_int64(3, bound(part));
          if (bound_ok) bound_ok = st->bind_int64(4, bound(part + 1) - 1);
          auto fail = [&](std::string_view what, const sqlite::Error& e) {
            std::lock_guard lock(mu);
            if (!error) error = StorageError::backend(std::string(what) + e.message);
          };
          if (!bound_ok) return fail(kWhat, bound_ok.error());
          for (;;) {
            auto row = st->step();
            if (!row) return fail(kWhat, row.error());
            if (!*row) break;
            auto it = at.find(st->column_int64(0).value_or(0));
            if (it == at.end()) continue;
            auto meta = st->column_text(2);
            if (!meta) return fail("embedded vec meta decode: ", meta.error());
            auto from = st->column_text(1);
            if (!refs || (from && embedded::parse_hlc_key(*from) == (*refs)[it->second].from))
              out[it->second] = std::string(*meta);
          }
        }
      });
      if (error) return std::unexpected(std::move(*error));
    } else if (rowids.size() >= kScanFrom) {
      std::unordered_map<std::int64_t, std::size_t> at;
      for (std::size_t i = 0; i < rowids.size(); ++i) at.emplace(rowids[i], i);
      auto st = c.prepare("SELECT rowid, sys_from, metadata FROM quorvel_vec NOT INDEXED WHERE idx = ?1 AND "
                          "(scope = ?2 OR scope IS NULL)");
      if (!st) return failed(kWhat, st.error());
      if (auto b = st->bind_text(1, idx); !b) return failed(kWhat, b.error());
      if (auto b = st->bind_text(2, scope); !b) return failed(kWhat, b.error());
      for (;;) {
        auto row = st->step();
        if (!row) return failed(kWhat, row.error());
        if (!*row) break;
        auto it = at.find(st->column_int64(0).value_or(0));
        if (it == at.end()) continue;
        auto meta = st->column_text(2);
        if (!meta) return failed("embedded vec meta decode: ", meta.error());
        auto from = st->column_text(1);
        if (!refs || (from && embedded::parse_hlc_key(*from) == (*refs)[it->second].from))
          out[it->second] = std::string(*meta);
      }
    } else {
      for (std::size_t i = 0; i < rowids.size(); ++i) {
        auto st = c.prepare("SELECT id, sys_from, metadata FROM quorvel_vec WHERE rowid = ?1");
        if (!st) return failed(kWhat, st.error());
        if (auto b = st->bind_int64(1, rowids[i]); !b) return failed(kWhat, b.error());
        auto row = st->step();
        if (!row) return failed(kWhat, row.error());
        if (*row) {
          auto meta = st->column_text(2);
          if (!meta) return failed("embedded vec meta decode: ", meta.error());
          auto from = st->column_text(1);
          const bool same = !refs || (from && embedded::parse_hlc_key(*from) == (*refs)[i].from);
          if (same) out[i] = std::string(*meta);
        }
      }
    }
    return out;
  };
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<std::shared_ptr<embedded::VecIndex>>> EmbeddedStorage::Impl::cached_index(
    const std::string& key, std::chrono::steady_clock::time_point deadline) {
  using Out = std::shared_ptr<embedded::VecIndex>;
  auto w = co_await lock_writer(false, deadline);
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto body = [&]() -> StorageResult<Out> {
    if (auto r = check_foreign_writes(); !r) return std::unexpected(std::move(r.error()));
    auto it = vectors.find(key);
    return it == vectors.end() ? nullptr : it->second;
  };
  // Without a writer connection nothing is read: no trip to the blocking pool.
  if (!writer) co_return body();
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<std::shared_ptr<embedded::VecIndex>>> EmbeddedStorage::Impl::load_index(
    const std::string& key, const std::string& idx, std::string scope,
    std::chrono::steady_clock::time_point deadline, embedded::VecIndex::Probe* probe) {
  using Out = std::shared_ptr<embedded::VecIndex>;
  std::shared_ptr<rt::Semaphore> slot;
  {
    std::lock_guard lock(loads_mu);
    auto& s = load_slots[key];
    if (!s) s = std::make_shared<rt::Semaphore>(1);
    slot = s;
  }
  auto loading = co_await slot->acquire_for(left_until(deadline));
  if (!loading) co_return std::unexpected(embedded::pool_timed_out());
  // Loaded while this search waited for the one before it.
  auto cached = co_await cached_index(key, deadline);
  if (!cached || *cached) co_return cached;
  if (last_load_failed(key)) probe = nullptr;

  // The commit the rows are read at is pinned under the writer lock, with a
  // connection taken after it as a writer takes it (the in-memory store has
  // one); the rows are then read without the lock. Connections of its own
  // for a large table are opened before.
  auto open = [&] { return open_readers(); };
  auto readers = co_await rt::blocking(std::move(open));
  auto w = co_await lock_writer(false, deadline);
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto leased = co_await pool->acquire(w->time_left());
  if (!leased) co_return std::unexpected(std::move(leased.error()));
  std::optional<embedded::Pool::Lease> lease;
  lease.emplace(std::move(*leased));
  auto load = std::make_shared<Load>();
  struct Unregister {
    Impl* impl;
    const std::string& key;
    const std::shared_ptr<Load>& load;
    ~Unregister() {
      std::lock_guard lock(impl->loads_mu);
      if (auto it = impl->loads.find(key); it != impl->loads.end() && it->second == load) impl->loads.erase(it);
    }
  } unregister{this, key, load};
  auto pin = [&]() -> StorageResult<Pinned> {
    if (auto r = check_foreign_writes(); !r) return std::unexpected(std::move(r.error()));
    {
      std::lock_guard lock(loads_mu);
      loads[key] = load;
    }
    return pin_vectors(lease->conn(), std::move(readers));
  };
  auto pinned = co_await rt::blocking(std::move(pin));
  w->permit.release();
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  auto read = [&]() -> StorageResult<Out> {
    if (on_load_pinned) on_load_pinned();
    return pinned->read(idx, scope, probe);
  };
  auto copy = co_await rt::blocking(std::move(read));
  // Let go before the writer lock: an in-memory store's writer holds that
  // lock while it waits for this connection.
  lease.reset();
  {
    std::lock_guard lock(loads_mu);
    if (copy) unloaded.erase(key);
    else unloaded.insert(key);
  }
  if (!copy) co_return copy;

  auto installed = co_await lock_writer(false, deadline);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto install = [&]() -> StorageResult<Out> {
    if (auto r = check_foreign_writes(); !r) return std::unexpected(std::move(r.error()));
    std::lock_guard lock(loads_mu);
    loads.erase(key);
    if (load->spoiled) return *copy;
    embedded::VecIndex& ix = **copy;
    for (const Load::Change& c : load->changes) {
      switch (c.kind) {
        case Load::Change::Kind::Upsert: ix.apply(c.id, c.embedding, c.rowid, c.t); break;
        case Load::Change::Kind::Close: ix.close(c.id, c.t); break;
        case Load::Change::Kind::Purge: ix.purge(c.id); break;
      }
    }
    vectors[key] = *copy;
    return *copy;
  };
  // A purge beside the load left its erased pages in the log for the load to
  // read; they go now. Packs the load could not prove are laid again, so
  // the next load copies their floats.
  auto after = [&] {
    if (!writer) return;
    if (truncate_pending && !loads_running()) truncate_log(*writer);
    const auto unproved = (*copy)->take_unproved_packs();
    if (auto r = embedded::relay_packs(*writer, unproved); !r)
      diag::warn(embedded::kVectorTarget, "vector pack not laid again; its rows are read from their texts",
                 {{"err", r.error().message()}});
  };
  auto out = co_await rt::blocking(std::move(install));
  co_await rt::blocking(std::move(after));
  co_return out;
}

void EmbeddedStorage::Impl::load_behind(std::string key, std::string idx, std::string scope,
                                       std::chrono::steady_clock::time_point deadline, std::shared_ptr<Early> early) {
  {
    std::lock_guard lock(behind_mu);
    ++behind;
  }
  early->held = early->ready.try_acquire();
  early->probe.on_answer = [this, e = early.get()] {
    e->go_on();
    e->wait_searched();
    if (on_answered_early) on_answered_early();
  };
  rt::spawn([this, key = std::move(key), idx = std::move(idx), scope = std::move(scope), deadline,
             early = std::move(early)]() -> rt::Task<void> {
    {
      auto loaded = co_await load_index(key, idx, scope, deadline, &early->probe);
      std::lock_guard lock(early->mu);
      early->result = std::move(loaded);
    }
    early->go_on();
    // Nothing of the store is touched after this.
    std::lock_guard lock(behind_mu);
    --behind;
    behind_cv.notify_all();
  });
}

rt::Task<StorageResult<std::vector<VectorHit>>> EmbeddedStorage::vector_search(
    const Scope& scope, std::string_view index, std::span<const float> query, std::size_t k, const Filter* filter,
    std::optional<Hlc> as_of, bool) {
  using Hits = std::vector<VectorHit>;
  if (k == 0) co_return Hits{};
  const float squares = embedded::sum_squares(query);
  if (query.empty() || squares == 0.0f) co_return Hits{};
  const float norm = std::sqrt(squares);

  const std::string key = embedded::cache_key(scope, index);
  const auto deadline = std::chrono::steady_clock::now() + impl_->pool->acquire_timeout();
  auto ix = co_await impl_->cached_index(key, deadline);
  if (!ix) co_return std::unexpected(std::move(ix.error()));
  // The search that loads the copy is answered by the load (without a
  // filter, whose fields are read from the loaded copy's rows).
  bool answered = false;
  std::vector<embedded::VecIndex::RowRef> refs;
  Hits hits;
  struct Searched {
    std::shared_ptr<Impl::Early> early;
    ~Searched() {
      if (early) early->search_done();
    }
  } searched;
  if (!*ix && !filter) {
    // Answered by the load from the rows as they are read; the copy is
    // built behind this search.
    auto early = std::make_shared<Impl::Early>();
    searched.early = early;
    early->query.assign(query.begin(), query.end());
    early->probe = {early->query, norm, k, as_of, false, {}, {}, {}};
    impl_->load_behind(key, embedded::scoped_idx(scope, index), std::string(scope.as_str()), deadline, early);
    auto ready = co_await early->ready.acquire_for(Impl::left_until(deadline));
    if (!ready) co_return std::unexpected(embedded::pool_timed_out());
    std::lock_guard lock(early->mu);
    if (early->probe.answered) {
      answered = true;
      hits = std::move(early->probe.hits);
      refs = std::move(early->probe.refs);
    } else {
      ix = std::move(early->result);
      if (!ix) co_return std::unexpected(std::move(ix.error()));
    }
  } else if (!*ix) {
    ix = co_await impl_->load_index(key, embedded::scoped_idx(scope, index), std::string(scope.as_str()), deadline);
    if (!ix) co_return std::unexpected(std::move(ix.error()));
  }
  const std::string idx = embedded::scoped_idx(scope, index);
  // Scoring needs no lock on the writer: the index has its own. A filter's
  // fields are read from the rows first where the copy has versions whose
  // values it has not read yet; a write between that and the scoring adds
  // more, read in the next round.
  std::atomic<bool> untimed{false};
  for (; !answered;) {
    embedded::VecIndex& copy = **ix;
    if (filter) {
      auto need = copy.filter_needs(*filter);
      if (!need.rowids.empty()) {
        auto texts = co_await impl_->read_metadata(idx, scope.as_str(), need.rowids, deadline);
        if (!texts) co_return std::unexpected(std::move(texts.error()));
        copy.add_metadata(*filter, need.first, *texts);
      }
    }
    bool incomplete = false;
    auto score = [&] {
      refs.clear();
      return copy.search({query, norm, k, filter, as_of, &untimed, &refs, &incomplete});
    };
    hits = co_await rt::blocking(std::move(score));
    if (!incomplete) break;
  }
  if (untimed.load(std::memory_order_relaxed)) embedded::warn_untimed_ranges(filter);
  // The hits' metadata, from their rows; a row erased since (a hard forget
  // that committed during the search) is no longer a hit.
  std::vector<std::int64_t> rowids;
  for (const auto& r : refs) rowids.push_back(r.rowid);
  auto texts = co_await impl_->read_metadata(idx, scope.as_str(), rowids, deadline, &refs);
  if (!texts) co_return std::unexpected(std::move(texts.error()));
  Hits kept;
  kept.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (!(*texts)[i]) continue;
    hits[i].metadata = embedded::parse_metadata(*(*texts)[i]);
    kept.push_back(std::move(hits[i]));
  }
  co_return kept;
}

void embedded::set_wait_bound(EmbeddedStorage& store, std::chrono::milliseconds bound) {
  store.impl_->pool->set_acquire_timeout(bound);
}

void embedded::set_packing(EmbeddedStorage& store, bool on) { store.impl_->pack_vectors = on; }

void embedded::on_load_pinned(EmbeddedStorage& store, std::function<void()> hook) {
  store.impl_->on_load_pinned = std::move(hook);
}

void embedded::on_answered_early(EmbeddedStorage& store, std::function<void()> hook) {
  store.impl_->on_answered_early = std::move(hook);
}

rt::Task<rt::Permit> embedded::hold_writer_lock(EmbeddedStorage& store) {
  co_return co_await store.impl_->writer_lock.acquire();
}

rt::Task<StorageResult<void>> embedded::exec_raw(EmbeddedStorage& store, std::string sql) {
  auto& impl = *store.impl_;
  auto w = co_await impl.lock_writer(true);
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto body = [&]() -> StorageResult<void> {
    impl.drop_vectors();
    // Whatever the SQL changed, the binary copy is no longer known to match.
    if (impl.writer)
      if (auto r = w->conn->exec("DELETE FROM quorvel_vec_copy_state"); !r) return std::unexpected(backend(r.error()));
    if (auto r = w->conn->exec(sql); !r) return std::unexpected(backend(r.error()));
    return {};
  };
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<GraphResult>> EmbeddedStorage::graph_traverse(const Scope&, const GraphQuery&,
                                                                     std::optional<Hlc>) {
  co_return std::unexpected(
      StorageError::not_supported("embedded backend: graph_traverse not yet implemented (adjacency walk pending)"));
}

rt::Task<StorageResult<std::uint64_t>> EmbeddedStorage::publish(const Scope&, std::string_view, std::uint16_t,
                                                                SharedBytes) {
  co_return std::unexpected(StorageError::not_supported(
      "embedded backend: publish not yet implemented (in-table SKIP-LOCKED queue pending)"));
}

rt::Task<StorageResult<QueueStream>> EmbeddedStorage::subscribe(const Scope&, std::string_view, std::string_view,
                                                                std::uint16_t) {
  co_return std::unexpected(StorageError::not_supported(
      "embedded backend: subscribe not yet implemented (in-table SKIP-LOCKED queue pending)"));
}

rt::Task<StorageResult<std::uint64_t>> EmbeddedStorage::queue_depth(const Scope&, std::string_view,
                                                                    std::uint16_t) {
  co_return std::unexpected(StorageError::not_supported("embedded backend: queue_depth not yet implemented"));
}

rt::Task<StorageResult<std::vector<KeywordHit>>> EmbeddedStorage::keyword_search(const Scope&, std::string_view,
                                                                                 std::string_view, std::size_t,
                                                                                 const Filter*,
                                                                                 std::optional<Hlc>) {
  co_return std::unexpected(
      StorageError::not_supported("embedded backend: keyword_search not yet implemented (FTS5 BM25 pending)"));
}

StorageCapabilities EmbeddedStorage::capabilities() const {
  StorageCapabilities c;
  c.figure = 0;
  c.max_vector_dim = 4096;
  c.flag_2 = true;
  return c;
}

rt::Task<StorageResult<std::optional<Row>>> EmbeddedStorage::read_as_of(const Scope& scope, std::string_view key,
                                                                         Hlc as_of) {
  return read_one(scope, key, as_of);
}

rt::Task<StorageResult<std::optional<Row>>> EmbeddedStorage::read_last_version(const Scope& scope,
                                                                                std::string_view key) {
  return read_one(scope, key, std::nullopt);
}

namespace {

// A row of quorvel_kv read as (key, value, bt) in its first three columns.
StorageResult<Row> stored_row(sqlite::Statement& st) {
  auto k = st.column_blob(0);
  if (!k) return std::unexpected(embedded::corrupt(k.error().message));
  auto v = st.column_blob(1);
  if (!v) return std::unexpected(embedded::corrupt(v.error().message));
  auto bt_text = st.column_text(2);
  if (!bt_text) return std::unexpected(embedded::corrupt(bt_text.error().message));
  auto bt = json::read_all(*bt_text, [](json::Reader& r) { return bitemporal::read(r); });
  if (!bt) return std::unexpected(embedded::corrupt("bt is not BiTemporal JSON: " + bt.error()));
  return Row{Bytes(*k), SharedBytes(*v), *bt};
}

}  // namespace

rt::Task<StorageResult<std::optional<Row>>> EmbeddedStorage::read_one(const Scope& scope, std::string_view key,
                                                                       std::optional<Hlc> as_of) {
  using Out = std::optional<Row>;
  if (!embedded::key_in_scope(key, scope)) co_return Out{};
  auto lease = co_await impl_->pool->acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto body = [&]() -> StorageResult<Out> {
    const std::string ts = as_of ? embedded::hlc_key(*as_of) : std::string();
    auto st = as_of ? embedded::prepare_bound(lease->conn(), embedded::kReadOne, Blob{key}, std::string_view(ts))
                    : embedded::prepare_bound(lease->conn(), embedded::kReadLast, Blob{key});
    if (!st) return std::unexpected(backend(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(backend(row.error()));
    if (!*row) return Out{};
    auto read = stored_row(*st);
    if (!read) return std::unexpected(std::move(read.error()));
    return Out{std::move(*read)};
  };
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<std::vector<Row>>> EmbeddedStorage::read_versions(const Scope& scope, std::string_view key) {
  using Out = std::vector<Row>;
  if (!embedded::key_in_scope(key, scope)) co_return Out{};
  auto lease = co_await impl_->pool->acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto body = [&]() -> StorageResult<Out> {
    auto st = embedded::prepare_bound(lease->conn(), embedded::kReadVersions, Blob{key});
    if (!st) return std::unexpected(backend(st.error()));
    Out out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(backend(row.error()));
      if (!*row) break;
      auto read = stored_row(*st);
      if (!read) return std::unexpected(std::move(read.error()));
      // The stored "bt" is the one written with the version; a close sets
      // only the columns.
      auto from = st->column_text(3);
      auto from_stamp = from ? embedded::parse_hlc_key(*from) : std::nullopt;
      if (!from_stamp) return std::unexpected(embedded::corrupt("sys_from is not a stamp"));
      read->bt.sys.start = *from_stamp;
      read->bt.sys.end.reset();
      if (st->column_type(4) != sqlite::Type::Null) {
        auto to = st->column_text(4);
        auto to_stamp = to ? embedded::parse_hlc_key(*to) : std::nullopt;
        if (!to_stamp) return std::unexpected(embedded::corrupt("sys_to is not a stamp"));
        read->bt.sys.end = *to_stamp;
      }
      out.push_back(std::move(*read));
    }
    return out;
  };
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<ScanStream>> EmbeddedStorage::scan_range(const Scope& scope, std::string_view prefix,
                                                                std::optional<Hlc> as_of) {
  return scan(scope, std::string(prefix), embedded::prefix_upper_bound(prefix), as_of, false);
}

rt::Task<StorageResult<ScanStream>> EmbeddedStorage::scan_last_versions(const Scope& scope, std::string_view prefix) {
  return scan(scope, std::string(prefix), embedded::prefix_upper_bound(prefix), std::nullopt, true);
}

rt::Task<StorageResult<ScanStream>> EmbeddedStorage::scan_key_range(const Scope& scope, std::string_view from,
                                                                    std::string_view to, bool closed_too) {
  return scan(scope, std::string(from), std::string(to), std::nullopt, closed_too);
}

rt::Task<StorageResult<ScanStream>> EmbeddedStorage::scan(const Scope& scope, std::string prefix,
                                                          std::optional<std::string> upper, std::optional<Hlc> as_of,
                                                          bool closed_too) {
  auto lease = co_await impl_->pool->acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto body = [&]() -> StorageResult<std::vector<ScanStream::Item>> {
    using embedded::prepare_bound;
    sqlite::Connection& c = lease->conn();
    const std::string ts = as_of ? embedded::hlc_key(*as_of) : std::string();
    auto st = closed_too ? (upper ? prepare_bound(c, embedded::kLastScanBound, Blob{prefix}, Blob{*upper})
                                  : prepare_bound(c, embedded::kLastScan, Blob{prefix}))
              : !as_of   ? (upper ? prepare_bound(c, embedded::kLiveScanBound, Blob{prefix}, Blob{*upper})
                                  : prepare_bound(c, embedded::kLiveScan, Blob{prefix}))
                         : (upper ? prepare_bound(c, embedded::kAsOfScanBound, Blob{prefix}, Blob{*upper},
                                                  std::string_view(ts))
                                  : prepare_bound(c, embedded::kAsOfScan, Blob{prefix}, std::string_view(ts)));
    if (!st) return std::unexpected(backend(st.error()));
    std::vector<ScanStream::Item> items;
    std::optional<std::string> last;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(backend(row.error()));
      if (!*row) break;
      auto k = st->column_blob(0);
      if (!k) return std::unexpected(backend(k.error()));
      if (last && *last == *k) continue;
      last = std::string(*k);
      auto v = st->column_blob(1);
      if (!v) return std::unexpected(backend(v.error()));
      if (!embedded::key_in_scope(*k, scope)) continue;
      items.emplace_back(KeyValue{SharedBytes(*k), SharedBytes(*v)});
    }
    return items;
  };
  auto items = co_await rt::blocking(std::move(body));
  if (!items) co_return std::unexpected(std::move(items.error()));
  co_return ScanStream::from_items(std::move(*items));
}

rt::Task<StorageResult<ScopePage>> EmbeddedStorage::list_scopes(std::optional<std::string_view> prefix,
                                                                std::size_t page_size,
                                                                std::optional<std::string_view> cursor) {
  if (page_size == 0) co_return ScopePage{};
  auto lease = co_await impl_->pool->acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto body = [&]() -> StorageResult<std::set<std::string>> {
    auto st = lease->conn().prepare(embedded::kLiveKeys);
    if (!st) return std::unexpected(backend(st.error()));
    std::set<std::string> scopes;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(backend(row.error()));
      if (!*row) break;
      auto k = st->column_blob(0);
      if (!k) return std::unexpected(backend(k.error()));
      if (auto s = keyspace::parse_scope_from_key(*k)) scopes.insert(s->str());
    }
    return scopes;
  };
  auto scopes = co_await rt::blocking(std::move(body));
  if (!scopes) co_return std::unexpected(std::move(scopes.error()));
  std::vector<std::string> kept;
  for (const auto& s : *scopes) {
    if (prefix && !std::string_view(s).starts_with(*prefix)) continue;
    if (cursor && s <= *cursor) continue;
    kept.push_back(s);
  }
  ScopePage page;
  if (kept.size() > page_size) {
    kept.resize(page_size);
    page.next_cursor = kept.back();
  }
  for (const auto& s : kept) page.scopes.push_back(*Scope::make(s));
  co_return page;
}

rt::Task<StorageResult<void>> EmbeddedStorage::insert_dedupe_key(const Scope& scope, std::string_view key, Lsn lsn) {
  const std::string created = rfc3339::format(UtcDateTime::now());
  auto lease = co_await impl_->pool->acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto body = [&]() -> StorageResult<void> {
    return embedded::run(lease->conn(), embedded::kRecordDedupe, scope.as_str(), key,
                         static_cast<std::int64_t>(lsn.wall_ms), static_cast<std::int64_t>(lsn.counter),
                         std::string_view(created));
  };
  co_return co_await rt::blocking(std::move(body));
}

rt::Task<StorageResult<std::optional<Lsn>>> EmbeddedStorage::lookup_by_dedupe_key(const Scope& scope,
                                                                                   std::string_view key) {
  using Out = std::optional<Lsn>;
  auto lease = co_await impl_->pool->acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto body = [&]() -> StorageResult<Out> {
    auto st = embedded::prepare_bound(lease->conn(), embedded::kLookupDedupe, scope.as_str(), key);
    if (!st) return std::unexpected(backend(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(backend(row.error()));
    if (!*row) return Out{};
    auto wall = st->column_int64(0);
    if (!wall) return std::unexpected(backend(wall.error()));
    auto ctr = st->column_int64(1);
    if (!ctr) return std::unexpected(backend(ctr.error()));
    return Out{Lsn{static_cast<std::uint64_t>(*wall), static_cast<std::uint32_t>(*ctr)}};
  };
  co_return co_await rt::blocking(std::move(body));
}

}  // namespace quorvel
