// Reads a model's tensors from a weight store. The first failure is kept and
// later reads return empty values, so a loader asks for every tensor in turn
// and checks once at the end.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "packed_gemm.hpp"
#include "quorvel/tensor/safetensors.hpp"

namespace quorvel::tensor::detail {

class TensorReader {
 public:
  explicit TensorReader(WeightStore& store) : store_(store) {}

  Tensor need(const std::string& name, const Shape& shape) { return keep(store_.get(name, shape)); }
  // Lets go of the tensor in the store, for one that is rearranged.
  Tensor take(const std::string& name, const Shape& shape) { return keep(store_.take(name, shape)); }
  // Absent is not a failure: an empty tensor.
  Tensor maybe(const std::string& name, const Shape& shape) {
    return failed_ || !store_.contains(name) ? Tensor{} : need(name, shape);
  }
  // A linear layer's weight, taken from the store as it is packed.
  LinearWeight linear(const std::string& name, const Shape& shape) {
    Tensor t = take(name, shape);
    return failed_ ? LinearWeight{} : LinearWeight::from(std::move(t));
  }

  const std::optional<Error>& failed() const { return failed_; }

 private:
  Tensor keep(std::expected<Tensor, Error> t) {
    if (failed_) return {};
    if (!t) {
      failed_ = t.error();
      return {};
    }
    return std::move(*t);
  }

  WeightStore& store_;
  std::optional<Error> failed_;
};

}  // namespace quorvel::tensor::detail
