// Queues through pgmq. Messages are JSON bodies {"partition", "payload_b64"};
// a message handed to a subscriber is deleted from its queue.
#include "pool.hpp"
#include "quorvel/diag.hpp"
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

rt::Task<StorageResult<std::uint64_t>> PostgresStorage::publish(const Scope&, std::string_view topic,
                                                                std::uint16_t partition, SharedBytes payload) {
  json::Writer w;
  w.begin_object().key("partition").u64(partition).key("payload_b64").string(queue::base64_encode(payload.view()))
      .end_object();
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

struct Subscription {
  std::shared_ptr<Pool> pool;
  std::string topic;
  std::uint16_t partition;
  bool after_error = false;
};

enum class Outcome { Empty, Message, Failed };

struct ReadResult {
  Outcome outcome = Outcome::Empty;
  QueueMsg msg;
  StorageError error = StorageError::backend("");
};

// One read of at most one message of this partition. A message is deleted
// before it is handed over; one whose payload does not decode is archived
// (kept in pgmq's archive table) and reported as an error item.
ReadResult read_one(Conn& c, const Subscription& s) {
  ReadResult out;
  auto failed = [&](StorageError e) {
    out.outcome = Outcome::Failed;
    out.error = std::move(e);
    return out;
  };
  Params p;
  p.text(s.topic).text("{\"partition\":" + std::to_string(s.partition) + "}");
  auto rows = c.query("SELECT msg_id, message FROM pgmq.read($1, 30, 1, $2::jsonb)", p);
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
  if (auto r = c.run("SELECT pgmq.delete($1, $2::bigint)", idp); !r) return failed(backend(r.error()));
  out.outcome = Outcome::Message;
  out.msg = QueueMsg{s.topic, SharedBytes(std::move(*payload)), static_cast<std::uint64_t>(*id), s.partition};
  return out;
}

}  // namespace

rt::Task<StorageResult<QueueStream>> PostgresStorage::subscribe(const Scope&, std::string_view,
                                                                std::string_view topic, std::uint16_t partition) {
  auto sub = std::make_shared<Subscription>(Subscription{client_.pool(), std::string(topic), partition});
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
  auto body = [&](Conn& c) -> StorageResult<std::uint64_t> {
    auto r = c.query("SELECT pgmq.queue_length($1) AS depth", p);
    const char* col_error = "queue_length depth col: ";
    if (!r && r.error().sqlstate == "42883") {
      diag::debug(kTarget, "pgmq.queue_length(text) absent (SqlState 42883); falling back to direct count");
      r = c.query("SELECT count(*) AS depth FROM pgmq.q_" + *valid);
      col_error = "queue_length count col: ";
    }
    if (!r) return std::unexpected(backend(r.error()));
    auto depth = r->size() == 1 ? r->int64(0, 0) : std::nullopt;
    if (!depth) return std::unexpected(StorageError::backend(std::string(col_error) + "not an integer"));
    return *depth < 1 ? 0 : static_cast<std::uint64_t>(*depth);
  };
  co_return co_await client_.pool()->with_conn(body);
}

}  // namespace quorvel
