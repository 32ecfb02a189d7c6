// Test doubles for the ingest tests: an embedder whose answers a test can
// script, and a storage port that records what is written.
#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/core/embedder.hpp"
#include "quorvel/core/storage/port.hpp"

namespace quorvel::fakes {

// Words hashed into a small vector: equal texts embed equally, texts with
// shared words point alike.
inline Embedding word_hash_embedding(std::string_view text, std::size_t dim = 8) {
  // dim is the modulus used to pick a slot below, so it must be at least one; each slot counts the
  // words that hash to it.
  Embedding v(dim, 0.0f);
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Every word restarts from the same seed, so a word lands in the same slot wherever it appears
    // in the text.
    std::uint64_t h = 1469598103934665603ull;
    // Trailing white space ends the outer loop with no word read; this flag keeps that empty run
    // from bumping a slot.
    bool any = false;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      h = (h ^ static_cast<unsigned char>(text[i++])) * 1099511628211ull;
      any = true;
    }
    // Repeated words add up: "a a b" puts 2 in the slot for "a" and 1 in the slot for "b", unless
    // they collide.
    if (any) v[h % dim] += 1.0f;
  }
  return v;
}

class ScriptedEmbedder final : public Embedder {
 public:
  using Rows = Result<std::vector<Embedding>>;
  // Called with the texts and the 0-based call number; nullopt answers with
  // one word-hash row per text.
  using Script = std::function<std::optional<Rows>(const std::vector<std::string>& texts, std::size_t call)>;

  explicit ScriptedEmbedder(Script script = {}, std::size_t dim = 8) : script_(std::move(script)), dim_(dim) {}
  std::size_t dim() const override { return dim_; }

  // The views are copied into strings so the recorded call stays valid after the caller's buffers
  // go away.
  rt::Task<Rows> embed_batch(std::span<const std::string_view> texts) override {
    std::vector<std::string> owned(texts.begin(), texts.end());
    // The call number is read before recording, so the first batch is call 0, matching what the
    // script receives.
    const std::size_t call = calls.size();
    calls.push_back(owned);
    // Every batch is recorded, scripted or not; a script that returns nullopt falls through to the
    // word-hash rows.
    if (script_)
      if (auto scripted = script_(owned, call)) co_return std::move(*scripted);
    std::vector<Embedding> rows;
    for (const auto& t : owned) rows.push_back(word_hash_embedding(t, dim_));
    co_return rows;
  }

  // Public so tests can check each batch's texts in the order they were embedded.
  std::vector<std::vector<std::string>> calls;

 private:
  Script script_;
  std::size_t dim_;
};

class RecordingStorage final : public StoragePort {
 public:
  struct Write {
    Scope scope;
    std::vector<WriteOp> ops;
  };
  struct Published {
    Scope scope;
    std::string queue;
    std::uint16_t partition;
    std::string payload;
  };

  std::vector<Write> writes;
  std::vector<Published> published;
  std::optional<StorageError> write_error;
  std::optional<StorageError> publish_error;
  bool queues = false;
  Lsn next_lsn{1'700'000'000'000, 7};

  // A set write_error fails the write before anything is recorded, so writes holds only successful
  // calls.
  rt::Task<StorageResult<Lsn>> atomic_write(const Scope& scope, std::span<const WriteOp> ops) override {
    if (write_error) co_return std::unexpected(*write_error);
    writes.push_back(Write{scope, std::vector<WriteOp>(ops.begin(), ops.end())});
    // Every successful write returns the same next_lsn unless the test changes it between calls.
    co_return next_lsn;
  }
  rt::Task<StorageResult<std::uint64_t>> publish(const Scope& scope, std::string_view queue, std::uint16_t partition,
                                                 SharedBytes payload) override {
    // As with writes, a set publish_error leaves published unchanged.
    if (publish_error) co_return std::unexpected(*publish_error);
    published.push_back(Published{scope, std::string(queue), partition, payload.str()});
    // Returns the count including this message, so the first publish yields 1, the second 2.
    co_return published.size();
  }
  // Only the queues flag is taken from the test; every other capability keeps its default.
  StorageCapabilities capabilities() const override {
    StorageCapabilities c;
    c.queues = queues;
    return c;
  }

  // The read and queue methods from here on are not backed by this fake and each fails with
  // not_supported.
  rt::Task<StorageResult<std::vector<VectorHit>>> vector_search(const Scope&, std::string_view, std::span<const float>,
                                                                std::size_t, const Filter*, std::optional<Hlc>,
                                                                bool) override {
    co_return std::unexpected(StorageError::not_supported("test"));
  }
  rt::Task<StorageResult<GraphResult>> graph_traverse(const Scope&, const GraphQuery&, std::optional<Hlc>) override {
    co_return std::unexpected(StorageError::not_supported("test"));
  }
  rt::Task<StorageResult<ScanStream>> scan_range(const Scope&, std::string_view, std::optional<Hlc>) override {
    co_return std::unexpected(StorageError::not_supported("test"));
  }
  rt::Task<StorageResult<std::optional<Row>>> read_as_of(const Scope&, std::string_view, Hlc) override {
    co_return std::unexpected(StorageError::not_supported("test"));
  }
  rt::Task<StorageResult<QueueStream>> subscribe(const Scope&, std::string_view, std::string_view,
                                                 std::uint16_t) override {
    co_return std::unexpected(StorageError::not_supported("test"));
  }
  rt::Task<StorageResult<std::uint64_t>> queue_depth(const Scope&, std::string_view, std::uint16_t) override {
    co_return std::unexpected(StorageError::not_supported("test"));
  }
  rt::Task<StorageResult<ScopePage>> list_scopes(std::optional<std::string_view>, std::size_t,
                                                 std::optional<std::string_view>) override {
    co_return std::unexpected(StorageError::not_supported("test"));
  }
};

}  // namespace quorvel::fakes
