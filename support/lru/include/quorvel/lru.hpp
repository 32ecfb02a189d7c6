// A bounded map that evicts the entry inserted longest ago. Look-ups do not
// refresh an entry; only an insertion (new or repeated) makes it the newest.
// Not synchronised: owners put it behind their own lock.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorvel {

template <class K, class V, class Hash = std::hash<K>>
class InsertionLru {
 public:
  explicit InsertionLru(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return index_.size(); }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  void insert(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    } else if (index_.size() >= capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(std::move(key), std::move(value));
    index_.emplace(order_.back().first, std::prev(order_.end()));
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  std::size_t capacity_;
  Order order_;  // oldest insertion first
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace quorvel
