// Declarations shared by the store's sources; not in the public headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/core/error.hpp"
#include "quorvel/core/storage/types.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/sqlite.hpp"

struct sqlite3_blob;
struct XXH3_state_s;

namespace quorvel::embedded {


inline constexpr std::string_view kVectorTarget = "quorvel_storage_embedded::vector";

// "embedded(sqlite): {}"
StorageError backend(const sqlite::Error& e);

struct PoolSettings {
  std::size_t max = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // An in-memory database lives only inside its one connection, which is
  // therefore never retired by age or idleness.
  bool keep_forever = false;
};

// "embedded(sqlite): pool timed out while waiting for an open connection"
StorageError pool_timed_out();

// Connections for statements: up to `max`, opened on demand. A caller waits
// at most `acquire_timeout` for one; connections idle past `idle_timeout` or
// open past `max_lifetime` are closed instead of lent, and each connection
// passes `check` (a trivial query) before it is lent; one that fails is
// closed and another taken or opened. Nothing runs in the background: aged
// connections are closed when the pool is next used.
class Pool {
 public:
  using Check = std::function<sqlite::Result<void>(sqlite::Connection&)>;
  Pool(sqlite::OpenOptions options, PoolSettings settings, Check check = {});

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite::Connection& conn() { return *conn_; }

   private:
    friend class Pool;
    rt::Permit permit_;  // released after the connection is back
    Pool* pool_ = nullptr;
    std::unique_ptr<sqlite::Connection> conn_;
    std::chrono::steady_clock::time_point opened_;
  };

  // Hands a connection opened now to the pool (the first one, at connect).
  void put(std::unique_ptr<sqlite::Connection> c);
  // Waits at most `within`, or the pool's acquire timeout.
  rt::Task<StorageResult<Lease>> acquire(std::optional<std::chrono::milliseconds> within = std::nullopt);
  std::chrono::milliseconds acquire_timeout() const { return settings_.acquire_timeout; }
  // Before any use only (tests shorten it).
  void set_acquire_timeout(std::chrono::milliseconds t) { settings_.acquire_timeout = t; }

  std::size_t idle_count() const;

 private:
  struct Idle {
    std::unique_ptr<sqlite::Connection> conn;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point returned;
  };
  void give_back(std::unique_ptr<sqlite::Connection> c, std::chrono::steady_clock::time_point opened);
  bool expired(const Idle& c, std::chrono::steady_clock::time_point now) const;

  sqlite::OpenOptions options_;
  PoolSettings settings_;
  Check check_;
  rt::Semaphore sem_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;
};

// A stored embedding text (JSON array of numbers) as 32-bit floats; the
// error is the JSON reader's message.
std::expected<std::vector<float>, std::string> parse_embedding(std::string_view text);
// The same into `out`, whose room is reused. Best reads the usual text with
// the widest vector reader the processor runs (AVX-512, else AVX2); the
// others name one reader, for tests: all give the same floats. A reader the
// processor cannot run reads as Portable.
enum class Decoder { Best, Portable, Avx2, Avx512 };
// Whether `decoder` runs on this processor as itself.
bool decoder_runs(Decoder decoder);
std::expected<void, std::string> parse_embedding(std::string_view text, std::vector<float>& out,
                                                 Decoder decoder = Decoder::Best);
// The stored text of an embedding of finite values: the compact JSON array
// the json writer produces (shortest round-trip forms, "1.0", "1e-7"),
// written in one pass.
std::string encode_embedding(std::span<const float> v);
// The cores this process may run on (its affinity, as taskset sets it), at
// least 1: the machine's count would put many threads on a core or two.
std::size_t usable_cores();
// Runs fn(0) .. fn(n - 1) on the calling thread and on helpers from the
// blocking pool, and returns when all are done. The caller never waits for a
// helper that has not started, so a busy pool cannot stall it.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);
// Runs fn(0) on the calling thread and fn(1) .. fn(n - 1) on threads of
// their own, and returns when all are done: long work that must leave the
// blocking pool to the store's writes. The threads run at the caller's
// priority, as a search waits for them.
void on_own_threads(std::size_t n, const std::function<void(std::size_t)>& fn);
// Stored metadata text as JSON; null when it is not JSON.
json::Value parse_metadata(std::string_view text);
// Emits the valid-time warning once for every ValidTimeRange node, for a
// search that met vectors without valid time (which such a node lets pass).
void warn_untimed_ranges(const Filter* filter);
// Sum of squares accumulated in index order from -0.0, in f32.
float sum_squares(std::span<const float> v);

// The binary copy keeps the floats of an index's rows (of one scope and
// length) in packs of this many rows, laid out as a loaded copy keeps them,
// so that a load reads each pack straight into place. A batch that fills a
// pack lays it, so the size is what that batch pays: 1024 rows made every
// 41st batch of 25 vectors several times slower than the rest, while a load
// reads packs of 128 as fast (a pack costs it one small query and one blob
// opened). Packs of any multiple of 16 rows are read (files keep those of
// 1024 laid before).
inline constexpr std::size_t kPackRows = 128;
// `floats` holds kPackRows vectors of `dim` floats, one after another; `vec`
// gets them as a pack lays them out, `norms` each one's norm as a load
// computes it.
void lay_out_pack(std::span<const float> floats, std::size_t dim, std::vector<float>& vec, std::vector<float>& norms);
// The checksum a pack carries of what it holds (src/pack_sum.cpp): XXH3 of
// its place, length, rowids, norms and floats, each part closed by its
// length. A load trusts a pack's floats only where it matches; NULL (a pack
// of the build before checksums) proves nothing.
class PackSum {
 public:
  PackSum();
  // A part fed whole or in pieces, then ended.
  void feed(const void* data, std::size_t n);
  void end_part();
  void add(const void* data, std::size_t n) {
    feed(data, n);
    end_part();
  }
  // The pack's place, length, rowids and norms: all but its floats.
  void head(std::int64_t first, std::int64_t last, std::int64_t dim, std::string_view rows, std::string_view norms);
  std::int64_t value() const;
  static std::int64_t sum(std::int64_t first, std::int64_t last, std::int64_t dim, std::string_view rows,
                          std::string_view norms, const void* vec, std::size_t vec_bytes);

 private:
  struct Free {
    void operator()(XXH3_state_s* s) const;
  };
  std::unique_ptr<XXH3_state_s, Free> state_;
  std::uint64_t part_ = 0;
};
// Reads a pack's floats (`bytes` of them) from `blob` into place, summing
// them as they come; `proved` says whether the pack matches `stored`, its
// checksum (said at WARN where it does not and `warn`; NULL proves nothing,
// quietly). Gives SQLite's code.
int read_pack_floats(sqlite3_blob* blob, float* into, std::size_t bytes, std::int64_t first, std::int64_t last,
                     std::size_t dim, std::string_view rows, std::string_view norms,
                     std::optional<std::int64_t> stored, bool& proved, bool warn = true);
// Whether a pack read in full matches `stored`, its checksum; says at WARN
// where it does not and `warn` (a pack without one proves nothing, quietly).
bool pack_proved(std::int64_t first, std::int64_t last, std::size_t dim, std::string_view rows,
                 std::string_view norms, const void* vec, std::size_t vec_bytes, std::optional<std::int64_t> stored,
                 bool warn = true);

// A scored row: the score's key in the order hits come in, and the version.
struct Candidate {
  std::int32_t key;
  float score;
  std::uint32_t version;
};

// The decoded copy of one scoped index (all versions of its vectors), kept in
// step with committed writes by the store. Reads take a shared lock, updates
// an exclusive one.
class VecIndex {
 public:
  // Where a load reads the floats: the stored texts, or the binary copy of
  // them (quorvel_vec_f32) once the store has checked it is in step.
  enum class Source { Text, Binary };
  static StorageResult<std::shared_ptr<VecIndex>> load(sqlite::Connection& conn, const std::string& idx,
                                                       std::string_view scope, Source source = Source::Text);
  // The same rows read through several connections at once, each over a
  // share of the rowid range [first, last], decoded in parallel and joined
  // in row order. The caller makes every connection read one snapshot.
  // `done(c)` runs on the thread that read through conns[c] once it reads
  // no more, so the connections can be let go in parallel.
  // Where a hit's row is: a row erased or replaced since has another stamp.
  struct RowRef {
    std::int64_t rowid;
    Hlc from;
  };
  // The search that made a load, scored by the threads that read the parts
  // while their floats are fresh, as search() would score the rows read
  // (no filter). `hits` and `refs` hold its answer once `answered`; not
  // where scoring would warn (rows of another length, unreadable or with no
  // norm), which search() then does.
  struct Probe {
    std::span<const float> vector;
    float norm = 0;
    std::size_t k = 0;
    std::optional<Hlc> as_of;
    bool answered = false;
    std::vector<VectorHit> hits;
    std::vector<RowRef> refs;
    // Called once answered, before the copy is built; the load touches the
    // probe no more after it.
    std::function<void()> on_answer;
  };
  // With a probe and the binary copy, the probe is answered first from the
  // rows as they are read (each pack through one small buffer, no copy),
  // then the copy is built. `stop`, once set, gives up the load between
  // packs (the store is closing).
  static StorageResult<std::shared_ptr<VecIndex>> load_ranges(std::span<sqlite::Connection* const> conns,
                                                              const std::string& idx, std::string_view scope,
                                                              std::int64_t first, std::int64_t last,
                                                              const std::function<void(std::size_t)>& done = {},
                                                              Source source = Source::Text, Probe* probe = nullptr,
                                                              const std::atomic<bool>* stop = nullptr);

  // The packs of the binary copy the load found unproved (damaged, or of a
  // build before checksums): their rows were read from the texts. Taken
  // once, by whoever lays them again.
  std::vector<std::int64_t> take_unproved_packs() { return std::exchange(unproved_packs_, {}); }

  // One committed upsert at stamp `t`: closes the id's current version and
  // appends the new one, stored at `rowid`.
  void apply(std::string_view id, std::span<const float> embedding, std::int64_t rowid, Hlc t);
  // One committed close at stamp `t`: the id's current version ends.
  void close(std::string_view id, Hlc t);
  // One committed purge: every version of the id is gone, its floats too.
  void purge(std::string_view id);

  // Metadata is not kept with the versions: a hit's is read from its row,
  // and a filter's fields from the rows once, as columns of codes.
  // The rowids of the versions from `first` on whose values of the filter's
  // fields (and valid time, for a window) are not known yet; none when all
  // are.
  struct Need {
    std::size_t first = 0;
    std::vector<std::int64_t> rowids;
  };
  Need filter_needs(const Filter& f) const;
  // The stored metadata of the rows filter_needs named (nullopt: the row is
  // gone), from which the filter's fields are kept.
  void add_metadata(const Filter& f, std::size_t first, std::span<const std::optional<std::string>> texts);

  struct Query {
    std::span<const float> vector;
    float norm;
    std::size_t k;
    const Filter* filter;
    std::optional<Hlc> as_of;
    // Set when a valid-time window met a record without valid time.
    std::atomic<bool>* untimed = nullptr;
    // Where each hit's row is, in the hits' order.
    std::vector<RowRef>* refs = nullptr;
    // Set (and nothing found) when a version was added after the filter's
    // fields were read: add_metadata again, then search.
    bool* incomplete = nullptr;
  };
  // The hits, best first, their metadata null.
  std::vector<VectorHit> search(const Query& q) const;

  std::size_t versions() const;
  // Memory the decoded floats take, their pages' unused room included.
  std::size_t float_bytes() const;

 private:
  struct Version {
    Bytes id;
    std::int64_t rowid = 0;
    Hlc from;
    Hlc to;  // meaningful when !open
    bool open = true;
    std::int32_t group = -1;  // -1: the embedding did not parse
    std::uint32_t slot = 0;

    bool visible(const std::optional<Hlc>& as_of) const {
      if (!as_of) return open;
      return from <= *as_of && (open || *as_of < to);
    }
    // Erased by a purge: an empty interval, seen by no search.
    void erase() {
      open = false;
      to = from;
    }
  };
  struct Group;
  // One metadata field's values, per version, as codes of its distinct values.
  struct Column;
  // Rows (versions) one bit each.
  using Bits = std::vector<std::uint64_t>;
  // The filter's verdict for every version in `reach`, as Filter::matches
  // gives it row by row (its And and Or stop early just as there).
  Bits filter_bits(const Filter& f, const Bits& reach, bool& untimed) const;
  Column& column(const std::string& field) const;  // under columns_mu_
  // Whether the columns the filter reads cover every version; under columns_mu_.
  bool covered(const Filter& f) const;

  // Without `track`, current_ is left alone: a part read for a join, whose
  // open versions the join records.
  // An `error` says the embedding did not parse.
  void append(Version v, std::span<const float> embedding, bool track = true, std::string error = {});
  // The row the statement stands on, without its embedding and metadata.
  // `binary`: the statement reads the binary copy (floats in column 1).
  static StorageResult<Version> row_version(const sqlite::Statement& st, bool binary = false);
  // The stored text of the row at `rowid` through `text` (prepared once);
  // nullopt where the row is gone.
  static StorageResult<std::optional<std::string_view>> row_text(sqlite::Connection& conn,
                                                                 std::optional<sqlite::Statement>& text,
                                                                 std::int64_t rowid);
  // Appends the rows of `idx` with rowids in [first, last], decoded here, as
  // a part for join() (which records the open versions).
  StorageResult<void> load_range(sqlite::Connection& conn, const std::string& idx, std::string_view scope,
                                 std::int64_t first, std::int64_t last, Source source,
                                 const std::atomic<bool>* stop = nullptr, bool warn = true);
  // A probe scored over the binary copy's rows of [first, last] as they are
  // read, without a copy: the part's best rows, numbered as load_range
  // would number its versions, and how many it met. `ok` is false where
  // the copy's search would warn or the rows are laid out unusually (a
  // pack met twice); that search then answers.
  struct Scanned {
    struct Hit {
      Candidate c;
      Bytes id;
      RowRef ref;
      bool named = true;  // else its id and stamp are still to be read
    };
    std::vector<Hit> best;
    std::uint32_t rows = 0;
    bool ok = true;
  };
  static StorageResult<void> scan_range(sqlite::Connection& conn, const std::string& idx, std::string_view scope,
                                        std::int64_t first, std::int64_t last, const Probe& q, Scanned& out);
  // Scores the probe over this part's rows into `out` (positions in the
  // part); false where search() would warn.
  bool probe(const Probe& q, std::vector<Candidate>& out) const;
  // Appends all of `part`'s versions after this index's, taking its float
  // pages as they are (the last block before them is left part empty).
  // Room is made for `expect_total` versions at once where more is needed.
  void join(VecIndex& part, std::size_t expect_total = 0);
  // The group of vectors of `dim` floats, made where there is none.
  std::int32_t group_for(std::size_t dim);
  // Appends the version with a slot for `dim` floats that Group::fill writes.
  void reserve_row(Version v, std::size_t dim);

  mutable std::shared_mutex mu_;
  std::vector<Version> versions_;
  std::vector<std::unique_ptr<Group>> groups_;  // one per vector length
  std::vector<std::pair<std::uint32_t, std::string>> malformed_;  // with the reader's error
  std::vector<std::int64_t> unproved_packs_;  // read from the texts; to be laid again
  // The open version of each id; after a join, made by the first write
  // that needs it (a copy only searched never does).
  std::unordered_map<Bytes, std::uint32_t> current_;
  bool current_known_ = true;
  void know_current();
  // Per version, one bit: open (seen by a live search).
  std::vector<std::uint64_t> live_;
  void set_live(std::uint32_t pos, bool open) {
    if (live_.size() <= pos / 64) live_.resize(pos / 64 + 1, 0);
    if (open) live_[pos / 64] |= std::uint64_t{1} << (pos % 64);
    else live_[pos / 64] &= ~(std::uint64_t{1} << (pos % 64));
  }
  std::size_t expect_rows_ = 0;  // a part being read: at most this many rows
  // Built on the first filter on a field, extended to new versions by the
  // next filter on it.
  mutable std::mutex columns_mu_;
  mutable std::unordered_map<std::string, std::unique_ptr<Column>> columns_;
  mutable std::vector<std::optional<Hlc>> valid_times_;  // per version, as read for windows
};

}  // namespace quorvel::embedded
