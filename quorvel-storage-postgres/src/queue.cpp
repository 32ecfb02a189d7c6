// Queues through pgmq. Messages are JSON bodies {"partition", "payload_b64",
// "scope"}: one queue per topic serves every scope, and the scope the message
// was published under goes with it so that a scoped consumer can tell its own
// events apart. A body without "scope" (an earlier build's, another
// producer's) has no known scope.
// Delivery is at least once: a message handed to a subscriber stays in its
// queue, hidden from other readers while its hold lives, until the consumer
// acknowledges it (handled) or releases it (back for the next read); one
// whose consumer dies comes back after the visibility time-out.
#include <map>
#include <mutex>

#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rt_exit.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel {

using namespace postgres;

namespace postgres::queue {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after padding
      v[k] = value_of(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 255));
    if (pad < 1) out.push_back(static_cast<char>(n & 255));
  }
  // Unused bits must be zero: only the encoder's own text is accepted.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

StorageResult<std::string> validate_topic(std::string_view topic) {
  bool ok = !topic.empty();
  for (std::size_t i = 0; ok && i < topic.size(); ++i) {
    const char c = topic[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    ok = alpha || (i > 0 && c >= '0' && c <= '9');
  }
  if (!ok) return std::unexpected(StorageError::backend("invalid pgmq topic: " + std::string(topic)));
  return std::string(topic);
}

}  // namespace postgres::queue

rt::Task<StorageResult<std::uint64_t>> PostgresStorage::publish(const Scope& scope, std::string_view topic,
                                                                std::uint16_t partition, SharedBytes payload) {
  json::Writer w;
  w.begin_object().key("partition").u64(partition).key("payload_b64").string(queue::base64_encode(payload.view()))
      .key("scope").string(scope.as_str()).end_object();
  Params p;
  p.text(std::string(topic)).text(w.take());
  // A send that never reached the server (its connection failed to open
  // or start) or whose session was lost (ended by the server or an
  // operator, the connection dropped) goes again on another connection
  // while the operation time-out lasts. One lost after the server
  // committed it, but before its reply came, is sent twice: a consumer may
  // see a copy.
  bool tried = false, lost = false;
  auto body = [&](Conn& c) -> StorageResult<std::uint64_t> {
    tried = true;
    auto r = c.query("SELECT pgmq.send($1, $2::jsonb) AS id", p);
    if (!r) {
      lost = !c.timed_out() && (c.broken() || r.error().sqlstate.starts_with("57P") ||
                                r.error().sqlstate.starts_with("08"));
      return std::unexpected(backend(r.error()));
    }
    auto id = r->size() == 1 ? r->int64(0, 0) : std::nullopt;
    if (!id || *id < 0) return std::unexpected(StorageError::backend("postgres: pgmq.send returned no message id"));
    return static_cast<std::uint64_t>(*id);
  };
  auto& pool = *client_.pool();
  const auto until = std::chrono::steady_clock::now() + pool.op_timeout();
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    tried = lost = false;
    auto sent = co_await pool.with_conn(body);
    if (sent || (tried && !lost) || std::chrono::steady_clock::now() + pause >= until) co_return sent;
    co_await rt::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

namespace {

// How long a read hides a message from other readers, and how often the
// messages a subscription still holds are hidden anew: a consumer may hold
// one far longer (the consolidation worker's debounce) without another
// reader getting it meanwhile, and a dead consumer's messages come back
// within the time-out.
constexpr int kVisibilitySecs = 30;
constexpr auto kKeepEvery = std::chrono::seconds(10);

// pgmq keeps a queue's messages in the table "q_" and the lower-cased name;
// the topic is checked: letters, digits and "_" only.
std::string queue_table(std::string_view topic) {
  std::string table = "q_";
  for (char ch : topic) table.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return "pgmq.\"" + table + "\"";
}

// The statement that reads pgmq's queue table itself: pgmq's conditional
// read can only match a partition that is written out, while a message
// whose partition is absent, not a whole number or past 16 bits belongs to
// partition 0 (the low 16 bits of a larger number). Same locking and
// visibility as pgmq's own read, but in the order messages became visible
// (pgmq's index on vt serves it): a released message waits behind what was
// already waiting, so a reader that puts back what is not its own reaches
// the messages behind it.
std::string read_statement(std::string_view topic) {
  const std::string q = queue_table(topic);
  return "WITH cte AS (SELECT msg_id FROM " + q +
         " WHERE vt <= clock_timestamp() AND CASE WHEN jsonb_typeof(message->'partition') = 'number' AND "
         "(message->>'partition') ~ '^[0-9]+$' THEN ((message->>'partition')::numeric % 65536)::int ELSE 0 END = "
         "$1::int ORDER BY vt, msg_id LIMIT 1 FOR UPDATE SKIP LOCKED) UPDATE " +
         q + " m SET vt = clock_timestamp() + interval '" + std::to_string(kVisibilitySecs) +
         " seconds', read_ct = m.read_ct + 1 FROM cte WHERE m.msg_id = cte.msg_id RETURNING m.msg_id, m.read_ct, "
         "m.message";
}

// The messages a subscription handed out and no one has settled yet, each
// with its read count at delivery: a message whose hidden time ran out and
// that another reader took since has a higher count, and is neither hidden
// anew nor released for that reader.
struct Holder {
  std::shared_ptr<Pool> pool;
  std::string topic;
  std::string table;
  std::mutex mu;
  std::map<std::int64_t, std::int64_t> held;  // msg_id -> read_ct
  bool keeping = false;                        // a keeper task runs
};

StorageResult<void> run(Conn& c, const std::string& sql, const Params& p) {
  if (auto r = c.run(sql, p); !r) return std::unexpected(backend(r.error()));
  return {};
}

// Hides the held messages anew every kKeepEvery, until none is left. It
// keeps no reference to the holder while it sleeps.
void keep_hidden(const std::shared_ptr<Holder>& holder) {
  rt::spawn([weak = std::weak_ptr<Holder>(holder)]() -> rt::Task<void> {
    for (;;) {
      co_await rt::sleep_for(kKeepEvery);
      std::shared_ptr<Holder> h = weak.lock();
      // Once the process is exiting nothing connects: what it held comes
      // back after its time-out.
      if (!h || rt::exit_gate::closed()) co_return;
      std::string ids = "{", reads = "{";
      {
        std::lock_guard lock(h->mu);
        if (h->held.empty()) {
          h->keeping = false;
          co_return;
        }
        for (const auto& [id, n] : h->held) {
          if (ids.size() > 1) ids += ',', reads += ',';
          ids += std::to_string(id);
          reads += std::to_string(n);
        }
      }
      auto p = std::make_shared<Params>();
      p->text(ids + "}").text(reads + "}");
      const std::string sql = "UPDATE " + h->table + " m SET vt = clock_timestamp() + interval '" +
                              std::to_string(kVisibilitySecs) +
                              " seconds' FROM unnest($1::bigint[], $2::int[]) AS h(id, n) WHERE m.msg_id = h.id AND "
                              "m.read_ct = h.n";
      auto renew = [p, sql](Conn& c) { return run(c, sql, *p); };
      auto kept = co_await h->pool->with_conn(std::move(renew));
      if (!kept)
        diag::debug(kTarget, "queue messages could not be kept hidden; they may be delivered again",
                    {{"topic", h->topic}, {"error", kept.error().message()}});
    }
  });
}

class PgHold final : public QueueHold {
 public:
  PgHold(std::shared_ptr<Holder> holder, std::int64_t id) : holder_(std::move(holder)), id_(id) {}
  // Unsettled: no longer kept hidden, so it comes again after its time-out.
  ~PgHold() override { (void)settle(); }

  rt::Task<StorageResult<void>> ack() override {
    if (!settle() || rt::exit_gate::closed()) co_return StorageResult<void>{};
    auto p = std::make_shared<Params>();
    p->text(holder_->topic).int64(id_);
    auto remove = [p](Conn& c) { return run(c, "SELECT pgmq.delete($1, $2::bigint)", *p); };
    co_return co_await holder_->pool->with_conn(std::move(remove));
  }

  rt::Task<StorageResult<void>> release() override {
    const std::optional<std::int64_t> reads = settle();
    if (!reads || rt::exit_gate::closed()) co_return StorageResult<void>{};
    auto p = std::make_shared<Params>();
    p->int64(id_).int64(*reads);
    const std::string sql = "UPDATE " + holder_->table +
                            " SET vt = clock_timestamp() WHERE msg_id = $1::bigint AND read_ct = $2::int";
    auto show = [p, sql](Conn& c) { return run(c, sql, *p); };
    co_return co_await holder_->pool->with_conn(std::move(show));
  }

 private:
  // The read count it was delivered with, the first time only.
  std::optional<std::int64_t> settle() {
    std::lock_guard lock(holder_->mu);
    auto it = holder_->held.find(id_);
    if (it == holder_->held.end()) return std::nullopt;
    const std::int64_t reads = it->second;
    holder_->held.erase(it);
    return reads;
  }

  std::shared_ptr<Holder> holder_;
  std::int64_t id_;
};

SharedQueueHold make_hold(const std::shared_ptr<Holder>& holder, std::int64_t id, std::int64_t reads) {
  bool start = false;
  {
    std::lock_guard lock(holder->mu);
    holder->held.insert_or_assign(id, reads);
    start = !std::exchange(holder->keeping, true);
  }
  if (start) keep_hidden(holder);
  return std::make_shared<PgHold>(holder, id);
}

struct Subscription {
  std::shared_ptr<Holder> holder;
  std::uint16_t partition;
  bool after_error = false;
};

enum class Outcome { Empty, Message, Failed };

struct ReadResult {
  Outcome outcome = Outcome::Empty;
  QueueMsg msg;
  std::int64_t reads = 0;
  StorageError error = StorageError::backend("");
};

// Reads at most one message of this partition. One whose payload does not
// decode is archived (kept in pgmq's archive table) and reported as an
// error item.
ReadResult read_one(Conn& c, const Subscription& s) {
  ReadResult out;
  auto failed = [&](StorageError e) {
    out.outcome = Outcome::Failed;
    out.error = std::move(e);
    return out;
  };
  const std::string& name = s.holder->topic;
  auto topic = queue::validate_topic(name);
  if (!topic) return failed(std::move(topic.error()));
  Params p;
  p.int64(s.partition);
  auto rows = c.query(read_statement(*topic), p);
  if (!rows) return failed(backend(rows.error()));
  if (rows->size() == 0) return out;
  auto id = rows->int64(0, rows->column("msg_id"));
  if (!id || *id < 0) return failed(StorageError::backend("postgres: unreadable pgmq message id"));
  Params idp;
  idp.text(name).int64(*id);
  auto message = rows->json(0, rows->column("message"));
  std::optional<std::string> payload;
  if (message && message->is_object())
    if (auto it = message->find("payload_b64"); it != message->end() && it->is_string())
      payload = queue::base64_decode(it->get_ref<const std::string&>());
  if (!payload) {
    if (auto r = c.run("SELECT pgmq.archive($1, $2::bigint)", idp); !r) return failed(backend(r.error()));
    return failed(StorageError::backend("postgres: pgmq message " + std::to_string(*id) + " of " + name +
                                        " has no valid payload_b64; archived"));
  }
  std::optional<std::string> scope;
  if (auto it = message->find("scope"); it != message->end() && it->is_string() &&
                                        Scope::make(it->get_ref<const std::string&>()))
    scope = it->get_ref<const std::string&>();
  out.outcome = Outcome::Message;
  out.reads = rows->int64(0, rows->column("read_ct")).value_or(0);
  out.msg = QueueMsg{name, SharedBytes(std::move(*payload)), static_cast<std::uint64_t>(*id), s.partition,
                     std::move(scope)};
  return out;
}

}  // namespace

rt::Task<StorageResult<QueueStream>> PostgresStorage::subscribe(const Scope&, std::string_view,
                                                                std::string_view topic, std::uint16_t partition) {
  auto sub = std::make_shared<Subscription>();
  sub->holder = std::make_shared<Holder>();
  sub->holder->pool = client_.pool();
  sub->holder->topic = std::string(topic);
  // Holds are only made for what a read took, after the topic was checked.
  if (queue::validate_topic(topic)) sub->holder->table = queue_table(topic);
  sub->partition = partition;
  co_return QueueStream([sub]() -> rt::Task<std::optional<QueueStream::Item>> {
    for (;;) {
      // After an error the stream waits before reading again, so a consumer
      // that keeps asking cannot spin on a failing server.
      if (sub->after_error) co_await rt::sleep_for(std::chrono::milliseconds(250));
      auto read = [&](Conn& c) -> StorageResult<ReadResult> { return read_one(c, *sub); };
      auto r = co_await sub->holder->pool->with_conn(read);
      if (!r || r->outcome == Outcome::Failed) {
        sub->after_error = true;
        StorageError e = r ? std::move(r->error) : std::move(r.error());
        co_return std::optional<QueueStream::Item>(std::unexpected(std::move(e)));
      }
      sub->after_error = false;
      if (r->outcome == Outcome::Message) {
        r->msg.hold = make_hold(sub->holder, static_cast<std::int64_t>(r->msg.offset), r->reads);
        co_return std::optional<QueueStream::Item>(std::move(r->msg));
      }
      co_await rt::sleep_for(std::chrono::milliseconds(250));
    }
  });
}

rt::Task<StorageResult<std::uint64_t>> PostgresStorage::queue_depth(const Scope&, std::string_view topic,
                                                                    std::uint16_t) {
  auto valid = queue::validate_topic(topic);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  Params p;
  p.text(*valid);
  const bool has_queue_length = client_.pgmq_has_queue_length();
  auto body = [&](Conn& c) -> StorageResult<std::uint64_t> {
    // Asking for a function the server lacks would log an error there on
    // every call; the open found out whether it exists.
    const char* col_error = "queue_length depth col: ";
    PgResult<Rows> r = std::unexpected(PgError{"pgmq.queue_length absent", "42883"});
    if (has_queue_length) r = c.query("SELECT pgmq.queue_length($1) AS depth", p);
    if (!r && r.error().sqlstate == "42883") {
      if (has_queue_length)
        diag::debug(kTarget, "pgmq.queue_length(text) absent (SqlState 42883); falling back to direct count");
      r = c.query("SELECT count(*) AS depth FROM pgmq.q_" + *valid);
      col_error = "queue_length count col: ";
    }
    if (!r) return std::unexpected(backend(r.error()));
    auto depth = r->size() == 1 ? r->int64(0, 0) : std::nullopt;
    if (!depth) return std::unexpected(StorageError::backend(std::string(col_error) + "not an integer"));
    return *depth < 1 ? 0 : static_cast<std::uint64_t>(*depth);
  };
  co_return co_await client_.pool()->with_read(body);
}

}  // namespace quorvel
