// Per-record boost scores, added to recall scores; a bounded map behind a
// reader-writer lock. Look-ups take the read lock and refresh nothing.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "quorvel/core/scope.hpp"
#include "quorvel/lru.hpp"
#include "quorvel/ulid.hpp"

namespace quorvel {

class BoostCache {
 public:
  explicit BoostCache(std::size_t capacity) : map_(capacity) {}

  std::optional<float> get(const Scope& scope, const Ulid& id) const {
    std::shared_lock lock(mu_);
    const float* v = map_.find(Key{scope, id});
    return v ? std::optional<float>(*v) : std::nullopt;
  }
  // Every id's boost under one read lock; ids without an entry are left out.
  std::unordered_map<Ulid, float> get_many(const Scope& scope, std::span<const Ulid> ids) const {
    std::unordered_map<Ulid, float> found;
    std::shared_lock lock(mu_);
    for (const Ulid& id : ids)
      if (const float* v = map_.find(Key{scope, id})) found.emplace(id, *v);
    return found;
  }
  void insert(const Scope& scope, const Ulid& id, float boost) {
    std::unique_lock lock(mu_);
    map_.insert(Key{scope, id}, boost);
  }
  std::size_t capacity() const { return map_.capacity(); }

 private:
  struct Key {
    Scope scope;
    Ulid id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<Scope>()(k.scope) * 31 + std::hash<Ulid>()(k.id);
    }
  };
  mutable std::shared_mutex mu_;
  InsertionLru<Key, float, KeyHash> map_;
};

using SharedBoostCache = std::shared_ptr<BoostCache>;

}  // namespace quorvel
