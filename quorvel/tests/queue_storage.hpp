// A storage port with queues, over any other port, so the workers can run
// for real in tests: one queue per (name, partition) whatever the scope of a
// publish (each message carries that scope), consumer groups (each message goes to one reader of a group,
// every group sees every message), holds (a delivered message stays the
// group's until acknowledged; released, it goes behind what already waits;
// its hold dropped unsettled, it comes again once `lapse` says its time ran
// out), and faults on demand. Everything but the queue operations goes to
// the wrapped port.
#pragma once

#include <chrono>
#include <deque>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/core/storage/port.hpp"
#include "quorvel/engine/pipelines.hpp"

namespace quorvel::testq {

// Polls `done` until it holds; the limit only guards against a hang.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class QueueStorage final : public StoragePort {
 public:
  struct Published {
    std::string scope;
    std::string queue;
    std::uint16_t partition = 0;
    std::string payload;
  };
  struct Subscribed {
    std::string scope;
    std::string group;
    std::string queue;
    std::uint16_t partition = 0;
    bool operator==(const Subscribed&) const = default;
  };

  // AtMostOnce delivers without holds, as a backend that acknowledges on
  // delivery does.
  enum class Delivery { Held, AtMostOnce };

  explicit QueueStorage(SharedStorage inner, Delivery delivery = Delivery::Held)
      : inner_(std::move(inner)), st_(std::make_shared<State>()) {
    st_->held_delivery = delivery == Delivery::Held;
  }
  ~QueueStorage() override { end_all_streams(); }

  // ------------------------------------------------ faults

  // The next `count` publishes to `queue` fail with `error`.
  void fail_publishes(std::string queue, std::size_t count, StorageError error) {
    std::lock_guard lock(st_->mu);
    st_->publish_faults.insert_or_assign(std::move(queue), std::make_pair(count, std::move(error)));
  }
  // The next `count` acknowledgements or releases fail with `error`; the
  // message stays the group's, as if its hold were dropped.
  void fail_settles(std::size_t count, StorageError error) {
    std::lock_guard lock(st_->mu);
    st_->settle_faults = {count, std::move(error)};
  }
  // The time-out of every message whose hold was dropped unsettled runs
  // out: each goes to its group's next read.
  void lapse() {
    {
      std::lock_guard lock(st_->mu);
      for (auto& [key, topic] : st_->topics)
        for (auto& [name, group] : topic.groups) {
          for (std::size_t i : group.lapsed) group.returned.push_back({st_->visible++, i});
          group.lapsed.clear();
        }
    }
    wake();
  }
  // The next `count` atomic writes fail with `error`.
  void fail_writes(std::size_t count, StorageError error) {
    std::lock_guard lock(st_->mu);
    st_->write_faults = {count, std::move(error)};
  }
  // Every subscription is refused with `error` (none: accepted again).
  void refuse_subscriptions(std::optional<StorageError> error) {
    std::lock_guard lock(st_->mu);
    st_->refusal = std::move(error);
  }
  // Each subscription waits at this gate (one notify lets one through).
  void gate_subscriptions(SharedShutdown gate) {
    std::lock_guard lock(st_->mu);
    st_->gate = std::move(gate);
  }
  // The next read of the topic, by any reader, yields this error.
  void inject_stream_error(const std::string& queue, StorageError error, std::uint16_t partition = 0) {
    {
      std::lock_guard lock(st_->mu);
      st_->topics[{queue, partition}].errors.push_back(std::move(error));
    }
    wake();
  }
  // Every subscription to the topic open now ends (after what it holds).
  void end_streams(const std::string& queue, std::uint16_t partition = 0) {
    {
      std::lock_guard lock(st_->mu);
      for (auto& [id, sub] : st_->subs)
        if (sub.topic == std::make_pair(queue, partition)) sub.ended = true;
    }
    wake();
  }
  void end_all_streams() {
    {
      std::lock_guard lock(st_->mu);
      for (auto& [id, sub] : st_->subs) sub.ended = true;
      st_->new_streams_end = true;
    }
    wake();
  }

  // ------------------------------------------------ inspection

  // Everything ever published to `queue`, delivered or not.
  std::vector<Published> published(std::string_view queue) const {
    std::lock_guard lock(st_->mu);
    std::vector<Published> out;
    for (const auto& p : st_->published)
      if (p.queue == queue) out.push_back(p);
    return out;
  }
  std::vector<std::string> payloads(std::string_view queue) const {
    std::vector<std::string> out;
    for (const auto& p : published(queue)) out.push_back(p.payload);
    return out;
  }
  std::vector<Subscribed> subscriptions() const {
    std::lock_guard lock(st_->mu);
    return st_->subscribed;
  }
  // Reads parked until something arrives.
  std::size_t waiting_reads() const {
    std::lock_guard lock(st_->mu);
    return st_->readers.size();
  }
  // Messages of the topic the group may still be given: never taken, or
  // released.
  std::size_t pending(const std::string& queue, const std::string& group, std::uint16_t partition = 0) const {
    std::lock_guard lock(st_->mu);
    const Group* g = find_group(queue, group, partition);
    std::size_t total = 0;
    {
      auto it = st_->topics.find({queue, partition});
      total = it == st_->topics.end() ? 0 : it->second.log.size();
    }
    return g ? total - g->cursor + g->returned.size() : total;
  }
  // How the group's deliveries stand: held by a live hold, acknowledged,
  // released, dropped unsettled and not yet lapsed.
  struct Settled {
    std::size_t held = 0, acked = 0, released = 0, lapsed = 0;
    bool operator==(const Settled&) const = default;
  };
  Settled settled(const std::string& queue, const std::string& group, std::uint16_t partition = 0) const {
    std::lock_guard lock(st_->mu);
    const Group* g = find_group(queue, group, partition);
    if (!g) return {};
    return {g->held.size(), g->acked, g->released, g->lapsed.size()};
  }

  // ------------------------------------------------ queues

  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue, std::uint16_t partition,
                                                 SharedBytes payload) override {
    std::uint64_t offset = 0;
    {
      std::lock_guard lock(st_->mu);
      auto fault = st_->publish_faults.find(std::string(queue));
      if (fault != st_->publish_faults.end() && fault->second.first > 0) {
        --fault->second.first;
        co_return std::unexpected(fault->second.second);
      }
      st_->published.push_back({scope.str(), std::string(queue), partition, payload.str()});
      Topic& topic = st_->topics[{std::string(queue), partition}];
      topic.log.push_back(QueueMsg{std::string(queue), payload, topic.log.size() + 1, partition, scope.str()});
      topic.since.push_back(st_->visible++);
      offset = topic.log.size();
    }
    wake();
    co_return offset;
  }

  rt::Task<StorageResult<QueueStream>> subscribe(const Scope& scope, std::string_view group, std::string_view queue,
                                                 std::uint16_t partition) override {
    SharedShutdown gate;
    {
      std::lock_guard lock(st_->mu);
      st_->subscribed.push_back({scope.str(), std::string(group), std::string(queue), partition});
      gate = st_->gate;
    }
    if (gate) co_await gate->wait();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(st_->mu);
      if (st_->refusal) co_return std::unexpected(*st_->refusal);
      id = st_->next_sub++;
      st_->subs[id] = Sub{{std::string(queue), partition}, std::string(group), st_->new_streams_end};
    }
    std::shared_ptr<State> st = st_;
    co_return QueueStream([st, id]() { return next(st, id); });
  }

  rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope&, std::string_view queue,
                                                     std::uint16_t partition) override {
    std::lock_guard lock(st_->mu);
    auto it = st_->topics.find({std::string(queue), partition});
    if (it == st_->topics.end()) co_return 0;
    std::size_t taken = it->second.log.size();
    for (const auto& [name, group] : it->second.groups) taken = std::min(taken, group.cursor);
    if (it->second.groups.empty()) taken = 0;
    co_return it->second.log.size() - taken;
  }

  StorageCapabilities capabilities() const override {
    StorageCapabilities c = inner_->capabilities();
    c.queues = true;
    return c;
  }

  // ------------------------------------------------ the rest, forwarded

  rt::Task<StorageResult<Lsn>> atomic_write(const Scope& scope, std::span<const WriteOp> ops) override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->write_faults.first > 0) {
        --st_->write_faults.first;
        co_return std::unexpected(*st_->write_faults.second);
      }
    }
    co_return co_await inner_->atomic_write(scope, ops);
  }
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope& scope, std::string_view index,
                                                                std::span<const float> query, std::size_t k,
                                                                const Filter* filter, std::optional<Hlc> as_of,
                                                                bool rerank) override {
    co_return co_await inner_->vector_search(scope, index, query, k, filter, as_of, rerank);
  }
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope& scope, const GraphQuery& query,
                                                      std::optional<Hlc> as_of) override {
    co_return co_await inner_->graph_traverse(scope, query, as_of);
  }
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope& scope, std::string_view prefix,
                                                 std::optional<Hlc> as_of) override {
    co_return co_await inner_->scan_range(scope, prefix, as_of);
  }
  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope& scope, std::string_view key,
                                                         Hlc as_of) override {
    co_return co_await inner_->read_as_of(scope, key, as_of);
  }
  rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view> prefix, std::size_t page_size,
                                                 std::optional<std::string_view> cursor) override {
    co_return co_await inner_->list_scopes(prefix, page_size, cursor);
  }
  rt::Task<StorageResult<std::optional<Lsn>>> lookup_by_dedupe_key(const Scope& scope, std::string_view key) override {
    co_return co_await inner_->lookup_by_dedupe_key(scope, key);
  }
  rt::Task<StorageResult<void>> insert_dedupe_key(const Scope& scope, std::string_view key, Lsn lsn) override {
    co_return co_await inner_->insert_dedupe_key(scope, key, lsn);
  }

  const SharedStorage& inner() const { return inner_; }

 private:
  using TopicKey = std::pair<std::string, std::uint16_t>;
  struct Group {
    std::size_t cursor = 0;            // next message never given to the group
    // Released or lapsed, with when each became visible again: messages go
    // out in the order they became visible, so one put back waits behind
    // what was already waiting.
    std::deque<std::pair<std::uint64_t, std::size_t>> returned;
    std::set<std::size_t> held, lapsed;
    std::size_t acked = 0, released = 0;
  };
  struct Topic {
    std::vector<QueueMsg> log;
    std::vector<std::uint64_t> since;  // when each message became visible
    std::map<std::string, Group> groups;
    std::deque<StorageError> errors;
  };
  struct Sub {
    TopicKey topic;
    std::string group;
    bool ended = false;
  };
  struct State {
    std::mutex mu;
    bool held_delivery = true;
    std::uint64_t visible = 0;  // a clock of when messages become visible
    std::map<TopicKey, Topic> topics;
    std::map<std::uint64_t, Sub> subs;
    std::uint64_t next_sub = 0;
    bool new_streams_end = false;
    std::vector<Published> published;
    std::vector<Subscribed> subscribed;
    std::map<std::string, std::pair<std::size_t, StorageError>> publish_faults;
    std::pair<std::size_t, std::optional<StorageError>> write_faults{0, std::nullopt};
    std::pair<std::size_t, std::optional<StorageError>> settle_faults{0, std::nullopt};
    std::optional<StorageError> refusal;
    SharedShutdown gate;
    std::deque<rt::detail::Parked<>> readers;
  };

  const Group* find_group(const std::string& queue, const std::string& group, std::uint16_t partition) const {
    auto it = st_->topics.find({queue, partition});
    if (it == st_->topics.end()) return nullptr;
    auto g = it->second.groups.find(group);
    return g == it->second.groups.end() ? nullptr : &g->second;
  }

  static void wake(const std::shared_ptr<State>& st) {
    std::deque<rt::detail::Parked<>> readers;
    {
      std::lock_guard lock(st->mu);
      readers.swap(st->readers);
    }
    rt::detail::resume_all(readers);
  }

  class Hold final : public QueueHold {
   public:
    Hold(std::shared_ptr<State> st, TopicKey topic, std::string group, std::size_t index)
        : st_(std::move(st)), topic_(std::move(topic)), group_(std::move(group)), index_(index) {}
    ~Hold() override {
      std::lock_guard lock(st_->mu);
      if (Group* g = take()) g->lapsed.insert(index_);
    }
    rt::Task<StorageResult<void>> ack() override {
      {
        std::lock_guard lock(st_->mu);
        if (auto fault = failed()) co_return std::unexpected(*fault);
        if (Group* g = take()) ++g->acked;
      }
      co_return StorageResult<void>{};
    }
    rt::Task<StorageResult<void>> release() override {
      {
        std::lock_guard lock(st_->mu);
        if (auto fault = failed()) co_return std::unexpected(*fault);
        if (Group* g = take()) {
          ++g->released;
          g->returned.push_back({st_->visible++, index_});
        }
      }
      wake(st_);
      co_return StorageResult<void>{};
    }

   private:
    // The group, when this hold still holds its message; under the lock.
    Group* take() {
      if (settled_) return nullptr;
      settled_ = true;
      Group& g = st_->topics[topic_].groups[group_];
      g.held.erase(index_);
      return &g;
    }
    // An injected fault: the hold is dropped unsettled.
    std::optional<StorageError> failed() {
      auto& [count, error] = st_->settle_faults;
      if (settled_ || count == 0) return std::nullopt;
      --count;
      if (Group* g = take()) g->lapsed.insert(index_);
      return error;
    }

    std::shared_ptr<State> st_;
    TopicKey topic_;
    std::string group_;
    std::size_t index_;
    bool settled_ = false;
  };

  // What a reader may take now, under the lock.
  static std::optional<std::optional<QueueStream::Item>> ready(const std::shared_ptr<State>& st, std::uint64_t id) {
    Sub& sub = st->subs.at(id);
    if (sub.ended) return std::optional<QueueStream::Item>();
    Topic& topic = st->topics[sub.topic];
    if (!topic.errors.empty()) {
      StorageError e = std::move(topic.errors.front());
      topic.errors.pop_front();
      return std::optional<QueueStream::Item>(std::unexpected(std::move(e)));
    }
    Group& group = topic.groups[sub.group];
    std::size_t index = 0;
    const bool fresh = group.cursor < topic.log.size();
    if (!group.returned.empty() && (!fresh || group.returned.front().first < topic.since[group.cursor])) {
      index = group.returned.front().second;
      group.returned.pop_front();
    } else if (fresh) {
      index = group.cursor++;
    } else {
      return std::nullopt;
    }
    QueueMsg msg = topic.log[index];
    if (st->held_delivery) {
      group.held.insert(index);
      msg.hold = std::make_shared<Hold>(st, sub.topic, sub.group, index);
    }
    return std::optional<QueueStream::Item>(std::move(msg));
  }

  static rt::Task<std::optional<QueueStream::Item>> next(std::shared_ptr<State> st, std::uint64_t id) {
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (auto item = ready(st, id)) co_return std::move(*item);
      }
      co_await rt::detail::park_unless(st->mu, st->readers, [&st, id] {
        const Sub& sub = st->subs.at(id);
        if (sub.ended) return true;
        const Topic& topic = st->topics[sub.topic];
        auto group = topic.groups.find(sub.group);
        if (!topic.errors.empty()) return true;
        if (group == topic.groups.end()) return !topic.log.empty();
        return !group->second.returned.empty() || group->second.cursor < topic.log.size();
      });
    }
  }

  void wake() { wake(st_); }

  SharedStorage inner_;
  std::shared_ptr<State> st_;
};

}  // namespace quorvel::testq
