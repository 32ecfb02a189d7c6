// A byte trie in flat arrays, for prefix walks over vocabularies.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::tok {

// Stores byte-string keys with 32-bit values as a trie of numbered nodes: node 0 is the root,
// values_ holds each node's value, and children_ maps a packed (node, byte) edge to the child's
// number. insert extends a path and prefixes walks one, reporting each valued node it passes.
class ByteTrie {
 public:
  // Marks a node without a value, so storing kNone itself makes a key read as absent.
  static constexpr std::uint32_t kNone = UINT32_MAX;

  void insert(std::string_view key, std::uint32_t value) {
    std::uint32_t node = 0;
    if (values_.empty()) values_.push_back(kNone);
    for (unsigned char b : key) {
      // A new child takes the next number, values_.size(); inserting "ab" into an empty trie
      // creates nodes 1 and 2 and stores the value at 2.
      auto [it, fresh] = children_.try_emplace(edge(node, b), static_cast<std::uint32_t>(values_.size()));
      if (fresh) values_.push_back(kNone);
      node = it->second;
    }
    // A repeated key overwrites its earlier value; an empty key lands on the root, which prefixes
    // never reports.
    values_[node] = value;
  }

  // Calls f(length, value) for every key that prefixes text, shortest first.
  template <class F>
  void prefixes(std::string_view text, F&& f) const {
    if (values_.empty()) return;
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto it = children_.find(edge(node, static_cast<unsigned char>(text[i])));
      if (it == children_.end()) return;
      node = it->second;
      if (values_[node] != kNone) f(i + 1, values_[node]);
    }
  }

  bool empty() const { return values_.size() <= 1; }

 private:
  static std::uint64_t edge(std::uint32_t node, unsigned char b) { return (static_cast<std::uint64_t>(node) << 8) | b; }

  std::unordered_map<std::uint64_t, std::uint32_t> children_;
  std::vector<std::uint32_t> values_;
};

}  // namespace quorvel::tok
