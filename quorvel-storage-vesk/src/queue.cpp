/*
 * Implements topic queues on the server's message-queue commands. Every topic maps to one server
 * queue regardless of scope. Publish creates the queue if needed, pushes the payload wrapped with
 * the publisher's scope, and turns the push id into a numeric offset. A subscription is a stream
 * in which each pull runs poll on shared PollState: it pops a message, acknowledges it, unwraps
 * the scope and assigns a strictly increasing offset. Errors come out as stream items, and the
 * next pull waits before retrying.
 */
#include <charconv>
#include <deque>

#include "quorvel/rt_exit.hpp"
#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

namespace queue {

// Turns an id of the form "<ms>-<seq>" into ms * 1000000 + seq, saturating at UINT64_MAX: "12-3"
// gives 12000003. An id without a dash gives 0, and a part that is not all digits counts as 0.
std::uint64_t stream_id_to_offset(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return 0;
  auto read = [](std::string_view t) -> std::uint64_t {
    // from_chars does not accept a leading plus, so it is stripped here; a leading minus is
    // rejected by the digit check.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t[0] < '0' || t[0] > '9') return 0;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() ? v : 0;
  };
  const std::uint64_t ms = read(id.substr(0, dash)), seq = read(id.substr(dash + 1));
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::uint64_t scaled = ms > kMax / 1000000 ? kMax : ms * 1000000;
  return scaled > kMax - seq ? kMax : scaled + seq;
}

StorageError mq_err(const veskdb::VeskError& e) {
  const std::string text = e.message();
  // A server without queue commands answers "unknown command"; the mq_unsupported mark lets
  // callers tell that case apart from other failures.
  if (text.find("unknown command") != std::string::npos) return StorageError::backend("mq_unsupported: " + text);
  return client::vesk_err(e);
}

// One queue per topic, whatever the scope of the publisher: the workers
// subscribe under one scope and must receive what every scope publishes.
std::string queue_name(std::string_view topic) { return "quorvel:" + std::string(topic); }

// The pushed body carries the publishing scope before the payload, so a
// consumer can tell the tenants of one queue apart.
constexpr std::string_view kScopeMark = "quorvel-scope:";

std::string wrap(const Scope& scope, std::string_view payload) {
  std::string out;
  out.reserve(kScopeMark.size() + scope.str().size() + 1 + payload.size());
  out.append(kScopeMark).append(scope.as_str()).append("\n").append(payload);
  return out;
}

// A body without the mark (pushed by something else) has no known scope.
std::pair<std::optional<std::string>, std::string> unwrap(std::string body) {
  if (!body.starts_with(kScopeMark)) return {std::nullopt, std::move(body)};
  // The scope ends at the first newline after the mark, so the payload may itself contain
  // newlines.
  const std::size_t end = body.find('\n', kScopeMark.size());
  if (end == std::string::npos) return {std::nullopt, std::move(body)};
  std::string scope = body.substr(kScopeMark.size(), end - kScopeMark.size());
  // A scope text that Scope::make rejects leaves the whole body as payload, as if it had no mark.
  if (!Scope::make(scope)) return {std::nullopt, std::move(body)};
  return {std::move(scope), body.substr(end + 1)};
}

rt::Task<StorageResult<bool>> supports_native_queue(const client::VeskClient& c) {
  const veskdb::MqClient mq = c.client.mq();
  // Any answer to a queue command on a probe name shows the commands exist. Only "unknown command"
  // means they are absent; other errors are passed on.
  auto probing = mq.dlq_len("__quorvel_queue_probe__");
  auto reply = co_await std::move(probing);
  if (reply) co_return true;
  if (reply.error().message().find("unknown command") != std::string::npos) co_return false;
  co_return std::unexpected(client::vesk_err(reply.error()));
}

}  // namespace queue

rt::Task<StorageResult<std::uint64_t>> VeskStorage::publish(const Scope& scope, std::string_view topic,
                                                            std::uint16_t partition, SharedBytes payload) {
  (void)partition;
  const std::string name = queue::queue_name(topic);
  const veskdb::MqClient mq = client_.client.mq();
  // Creating the queue on every publish makes sure it exists before the push.
  auto creating = mq.create(name, std::nullopt);
  if (auto made = co_await std::move(creating); !made) co_return std::unexpected(queue::mq_err(made.error()));
  auto pushing = mq.push(name, queue::wrap(scope, payload.view()));
  auto id = co_await std::move(pushing);
  if (!id) co_return std::unexpected(queue::mq_err(id.error()));
  co_return queue::stream_id_to_offset(*id);
}

rt::Task<StorageResult<std::uint64_t>> VeskStorage::queue_depth(const Scope& scope, std::string_view topic,
                                                                std::uint16_t partition) {
  (void)scope;
  (void)partition;
  const veskdb::MqClient mq = client_.client.mq();
  auto asking = mq.dlq_len(queue::queue_name(topic));
  auto n = co_await std::move(asking);
  if (!n) co_return std::unexpected(queue::mq_err(n.error()));
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

namespace {

struct PollState {
  veskdb::MqClient mq;
  std::string name;
  std::string topic;
  std::uint16_t partition = 0;
  std::uint64_t last_offset = 0;
  std::deque<veskdb::MqMessage> held;  // popped beyond the one asked for
  // Set when a pop failed, so that the next pull pauses before popping again.
  bool after_error = false;
};

constexpr auto kIdlePause = std::chrono::milliseconds(250);

rt::Task<std::optional<QueueStream::Item>> poll(std::shared_ptr<PollState> st) {
  for (;;) {
    if (st->after_error) {
      st->after_error = false;
      co_await rt::sleep_for(kIdlePause);
    }
    // Messages already held are served before popping again.
    if (st->held.empty()) {
      auto popping = st->mq.pop(st->name, 1);
      auto popped = co_await std::move(popping);
      if (!popped) {
        st->after_error = true;
        co_return QueueStream::Item(std::unexpected(queue::mq_err(popped.error())));
      }
      // With no message, the loop waits and tries again, so a pull returns only with a message or
      // an error.
      if (popped->empty()) {
        co_await rt::sleep_for(kIdlePause);
        continue;
      }
      for (auto& m : *popped) st->held.push_back(std::move(m));
    }
    veskdb::MqMessage m = std::move(st->held.front());
    st->held.pop_front();
    // A late acknowledgement is dropped once the process is exiting.
    if (!rt::exit_gate::closed()) {
      // The message is acknowledged before it is handed out, and the result of the acknowledgement
      // is not checked.
      auto acking = st->mq.ack(st->name, m.id);
      (void)co_await std::move(acking);
    }
    // Offsets only grow: each new one is at least one past the previous. An id that parses to 0
    // arriving after offset 5 gets 6, and the offset stays at UINT64_MAX once there.
    const std::uint64_t next = st->last_offset == UINT64_MAX ? UINT64_MAX : st->last_offset + 1;
    st->last_offset = std::max(queue::stream_id_to_offset(m.id), next);
    auto [scope, payload] = queue::unwrap(std::move(m.payload));
    // A message with a known scope is shown under that scope's topic name; one without a scope
    // keeps the bare queue name.
    std::string shown = scope ? keyspace::mq_topic(*Scope::make(*scope), st->topic) : st->name;
    co_return QueueStream::Item(
        QueueMsg{std::move(shown), SharedBytes(std::move(payload)), st->last_offset, st->partition, std::move(scope)});
  }
}

}  // namespace

rt::Task<StorageResult<QueueStream>> VeskStorage::subscribe(const Scope& scope, std::string_view group,
                                                            std::string_view topic, std::uint16_t partition) {
  (void)scope;
  (void)group;
  // Each subscription has its own state, shared through the pointer by every pull of its stream.
  auto st = std::make_shared<PollState>(
      PollState{client_.client.mq(), queue::queue_name(topic), std::string(topic), partition, 0, {}, false});
  co_return QueueStream([st]() { return poll(st); });
}

}  // namespace quorvel::storage_vesk
