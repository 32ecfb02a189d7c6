// Forward passes over micro-batches: each micro-batch is tokenised and padded
// on its own, and consecutive ones run through the model together, so the
// matrix products get enough rows even when the texts are short.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor {

// Real tokens per forward pass when several micro-batches run together: as
// many rows as keep the matrix products at full speed, and a bound on the
// pass's buffers. A micro-batch longer than this runs alone.
inline constexpr std::size_t kPassTokens = 4096;

// Real (unmasked) tokens of a padded batch.
inline std::size_t real_tokens(const IdTensor& mask) {
  std::size_t n = 0;
  for (std::uint32_t m : mask.values) n += m != 0;
  return n;
}

// Walks `count` items in micro-batches of at most `micro` consecutive ones:
// `encode(first, n)` gives a micro-batch's `Encoded` form (or an error),
// `tokens(encoded)` its real tokens, and `run(group)` is called, in order, on
// runs of consecutive encoded micro-batches holding at most kPassTokens real
// tokens together. The first failure ends the walk and is returned.
template <class E, class Encoded, class Encode, class Tokens, class Run>
std::expected<void, E> in_passes(std::size_t count, std::size_t micro, Encode&& encode, Tokens&& tokens, Run&& run) {
  std::vector<Encoded> group;
  std::size_t held = 0;
  auto flush = [&]() -> std::expected<void, E> {
    auto ran = run(std::span<const Encoded>(group));
    group.clear();
    held = 0;
    if (!ran) return std::unexpected(E(ran.error()));
    return {};
  };
  for (std::size_t at = 0; at < count; at += micro) {
    auto encoded = encode(at, std::min(micro, count - at));
    if (!encoded) return std::unexpected(E(encoded.error()));
    const std::size_t real = tokens(*encoded);
    if (!group.empty() && held + real > kPassTokens)
      if (auto ok = flush(); !ok) return ok;
    held += real;
    group.push_back(std::move(*encoded));
  }
  if (!group.empty()) return flush();
  return {};
}

}  // namespace quorvel::tensor
