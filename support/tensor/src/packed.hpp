// Batches without their padding: the real tokens of every row, one after the
// other, so no work is spent on padding and a row's result does not depend
// on the other rows of its batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor::detail {

struct Packed {
  std::size_t batch = 0;                // rows of all batches together
  std::size_t tokens = 0;               // the longest padded length among them
  std::vector<std::size_t> starts;      // batch + 1 offsets into the packed rows
  std::vector<std::uint32_t> token;     // packed row -> its index in its padded row
  std::vector<std::uint32_t> ids, types, positions;
  std::size_t rows() const { return ids.size(); }
  // The packed row of row b's first token, when that token is not padding.
  std::optional<std::size_t> first(std::size_t b) const {
    if (starts[b] == starts[b + 1] || token[starts[b]] != 0) return std::nullopt;
    return starts[b];
  }
};

// Positions of a padded row's tokens; called once per row with its ids.
using PositionRule = std::function<void(const std::uint32_t* ids, std::size_t tokens, std::uint32_t* out)>;

// The rows of every batch, in order, as one packed batch.
inline std::expected<Packed, Error> pack(std::span<const IdBatch> parts, const PositionRule& rule) {
  Packed p;
  for (const IdBatch& part : parts) {
    const IdTensor& ids = *part.ids;
    const IdTensor& mask = *part.mask;
    const IdTensor* types = part.types;
    auto same = [&](const IdTensor& t) { return t.batch == ids.batch && t.tokens == ids.tokens; };
    if (ids.values.size() != ids.batch * ids.tokens)
      return std::unexpected(Error{"input ids hold " + std::to_string(ids.values.size()) + " values for shape " +
                                   shape_text(ids.shape())});
    if (!same(mask) || mask.values.size() != ids.values.size())
      return std::unexpected(Error{"attention mask shape " + shape_text(mask.shape()) +
                                   " does not match input ids " + shape_text(ids.shape())});
    if (types && (!same(*types) || types->values.size() != ids.values.size()))
      return std::unexpected(Error{"token type ids shape " + shape_text(types->shape()) +
                                   " does not match input ids " + shape_text(ids.shape())});
    p.batch += ids.batch;
    p.tokens = std::max(p.tokens, ids.tokens);
    std::vector<std::uint32_t> pos(ids.tokens);
    for (std::size_t b = 0; b < ids.batch; ++b) {
      p.starts.push_back(p.ids.size());
      rule(ids.values.data() + b * ids.tokens, ids.tokens, pos.data());
      for (std::size_t t = 0; t < ids.tokens; ++t) {
        if (mask.at(b, t) == 0) continue;
        p.token.push_back(static_cast<std::uint32_t>(t));
        p.ids.push_back(ids.at(b, t));
        p.types.push_back(types ? types->at(b, t) : 0);
        p.positions.push_back(pos[t]);
      }
    }
  }
  p.starts.push_back(p.ids.size());
  return p;
}

// Row b of dst := the row of src holding batch row b's first packed token,
// zeros for a batch row with no tokens. Rows are `width` floats.
inline void gather_first_rows(const Packed& p, const float* src, float* dst, std::size_t width) {
  for (std::size_t b = 0; b < p.batch; ++b) {
    if (p.starts[b] == p.starts[b + 1])
      std::fill_n(dst + b * width, width, 0.0f);
    else
      std::copy_n(src + p.starts[b] * width, width, dst + b * width);
  }
}

// Scratch floats for one forward pass. Buffers go back to a small cache of
// the calling thread when released, so repeated passes neither map fresh
// pages nor fault them in again.
class Scratch {
 public:
  explicit Scratch(std::size_t count);
  ~Scratch();
  Scratch(Scratch&& other) noexcept : mem_(std::move(other.mem_)), count_(other.count_) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch& operator=(Scratch&&) = delete;
  float* get() const { return mem_.get(); }

 private:
  std::shared_ptr<float[]> mem_;
  std::size_t count_;
};

}  // namespace quorvel::tensor::detail
