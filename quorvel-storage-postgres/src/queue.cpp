// Queues through pgmq. Messages are JSON bodies {"partition", "payload_b64",
// "scope"}: one queue per topic serves every scope, and the scope the message
// was published under goes with it so that a scoped consumer can tell its own
// events apart. A body without "scope" (an earlier build's, another
// producer's) has no known scope.
// Delivery is at least once: a message handed to a subscriber stays in its
// queue, hidden for 30 seconds, until the subscriber asks for the next one or
// drops its stream; a subscriber that dies before either gets it redelivered.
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
  auto body = [&](Conn& c) -> StorageResult<std::uint64_t> {
    auto r = c.query("SELECT pgmq.send($1, $2::jsonb) AS id", p);
    if (!r) return std::unexpected(backend(r.error()));
    auto id = r->size() == 1 ? r->int64(0, 0) : std::nullopt;
    if (!id || *id < 0) return std::unexpected(StorageError::backend("postgres: pgmq.send returned no message id"));
    return static_cast<std::uint64_t>(*id);
  };
  co_return co_await client_.pool()->with_conn(body);
}

namespace {

// The statement that reads pgmq's queue table itself: pgmq's conditional
// read can only match a partition that is written out, while a message
// whose partition is absent, not a whole number or past 16 bits belongs to
// partition 0 (the low 16 bits of a larger number). Same locking and
// visibility as pgmq's own read.
std::string read_statement(std::string_view topic) {
  std::string table = "q_";
  for (char ch : topic) table.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  const std::string q = "pgmq.\"" + table + "\"";  // the topic is checked: letters, digits and "_" only
  return "WITH cte AS (SELECT msg_id FROM " + q +
         " WHERE vt <= clock_timestamp() AND CASE WHEN jsonb_typeof(message->'partition') = 'number' AND "
         "(message->>'partition') ~ '^[0-9]+$' THEN ((message->>'partition')::numeric % 65536)::int ELSE 0 END = "
         "$1::int ORDER BY msg_id LIMIT 1 FOR UPDATE SKIP LOCKED) UPDATE " +
         q + " m SET vt = clock_timestamp() + interval '30 seconds', read_ct = m.read_ct + 1 FROM cte WHERE "
             "m.msg_id = cte.msg_id RETURNING m.msg_id, m.message";
}

struct Subscription {
  std::shared_ptr<Pool> pool;
  std::string topic;
  std::uint16_t partition;
  bool after_error = false;
  std::optional<std::int64_t> handed;  // delivered, not yet acknowledged

  ~Subscription() {
    // Dropping the stream acknowledges what it handed over; should that
    // fail, the message comes back after its 30 seconds (a duplicate, never
    // a loss). Once the process is exiting it is left to come back so.
    if (!handed || rt::exit_gate::closed()) return;
    auto p = std::make_shared<Params>();
    p->text(topic).int64(*handed);
    rt::spawn([pool = pool, p]() -> rt::Task<void> {
      auto del = [p](Conn& c) -> StorageResult<void> {
        if (auto r = c.run("SELECT pgmq.delete($1, $2::bigint)", *p); !r) return std::unexpected(backend(r.error()));
        return {};
      };
      if (auto r = co_await pool->with_conn(std::move(del)); !r)
        diag::debug(kTarget, "queue acknowledgement failed; the message will be delivered again",
                    {{"error", r.error().message()}});
    });
  }
};

enum class Outcome { Empty, Message, Failed };

struct ReadResult {
  Outcome outcome = Outcome::Empty;
  QueueMsg msg;
  StorageError error = StorageError::backend("");
};

// Acknowledges the message handed over before, then reads at most one
// message of this partition. One whose payload does not decode is archived
// (kept in pgmq's archive table) and reported as an error item.
ReadResult read_one(Conn& c, Subscription& s) {
  ReadResult out;
  auto failed = [&](StorageError e) {
    out.outcome = Outcome::Failed;
    out.error = std::move(e);
    return out;
  };
  auto topic = queue::validate_topic(s.topic);
  if (!topic) return failed(std::move(topic.error()));
  if (s.handed) {
    Params ack;
    ack.text(s.topic).int64(*s.handed);
    if (auto r = c.run("SELECT pgmq.delete($1, $2::bigint)", ack); !r) return failed(backend(r.error()));
    s.handed.reset();
  }
  Params p;
  p.int64(s.partition);
  auto rows = c.query(read_statement(*topic), p);
  if (!rows) return failed(backend(rows.error()));
  if (rows->size() == 0) return out;
  auto id = rows->int64(0, rows->column("msg_id"));
  if (!id || *id < 0) return failed(StorageError::backend("postgres: unreadable pgmq message id"));
  Params idp;
  idp.text(s.topic).int64(*id);
  auto message = rows->json(0, rows->column("message"));
  std::optional<std::string> payload;
  if (message && message->is_object())
    if (auto it = message->find("payload_b64"); it != message->end() && it->is_string())
      payload = queue::base64_decode(it->get_ref<const std::string&>());
  if (!payload) {
    if (auto r = c.run("SELECT pgmq.archive($1, $2::bigint)", idp); !r) return failed(backend(r.error()));
    return failed(StorageError::backend("postgres: pgmq message " + std::to_string(*id) + " of " + s.topic +
                                        " has no valid payload_b64; archived"));
  }
  std::optional<std::string> scope;
  if (auto it = message->find("scope"); it != message->end() && it->is_string() &&
                                        Scope::make(it->get_ref<const std::string&>()))
    scope = it->get_ref<const std::string&>();
  s.handed = *id;
  out.outcome = Outcome::Message;
  out.msg = QueueMsg{s.topic, SharedBytes(std::move(*payload)), static_cast<std::uint64_t>(*id), s.partition,
                     std::move(scope)};
  return out;
}

}  // namespace

rt::Task<StorageResult<QueueStream>> PostgresStorage::subscribe(const Scope&, std::string_view,
                                                                std::string_view topic, std::uint16_t partition) {
  auto sub = std::make_shared<Subscription>();
  sub->pool = client_.pool();
  sub->topic = std::string(topic);
  sub->partition = partition;
  co_return QueueStream([sub]() -> rt::Task<std::optional<QueueStream::Item>> {
    for (;;) {
      // After an error the stream waits before reading again, so a consumer
      // that keeps asking cannot spin on a failing server.
      if (sub->after_error) co_await rt::sleep_for(std::chrono::milliseconds(250));
      auto read = [&](Conn& c) -> StorageResult<ReadResult> { return read_one(c, *sub); };
      auto r = co_await sub->pool->with_conn(read);
      if (!r || r->outcome == Outcome::Failed) {
        sub->after_error = true;
        StorageError e = r ? std::move(r->error) : std::move(r.error());
        co_return std::optional<QueueStream::Item>(std::unexpected(std::move(e)));
      }
      sub->after_error = false;
      if (r->outcome == Outcome::Message) co_return std::optional<QueueStream::Item>(std::move(r->msg));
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
