// Dense row-major fp32 tensors, token-id batches, the compute device and the
// error of the tensor code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tensor {

// Display text: "tensor: " and the detail.
struct Error {
  std::string text;
  std::string message() const { return "tensor: " + text; }
};

enum class Device : std::uint8_t { Cpu };
// Debug form of a device ("Cpu").
std::string_view debug_name(Device device);

using Shape = std::vector<std::size_t>;
// "[2, 9, 1024]".
std::string shape_text(std::span<const std::size_t> shape);
std::size_t element_count(std::span<const std::size_t> shape);

// Float storage aligned to 64 bytes, shared by copies of a tensor.
std::shared_ptr<float[]> alloc_floats(std::size_t count);

class Tensor {
 public:
  Tensor() = default;
  static Tensor zeros(Shape shape);
  static Tensor uninit(Shape shape);
  static Tensor from_values(Shape shape, std::span<const float> values);

  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t dim(std::size_t i) const { return shape_.at(i); }
  std::size_t numel() const { return numel_; }
  bool empty() const { return numel_ == 0; }

  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::span<float> span() { return {data_.get(), numel_}; }
  std::span<const float> span() const { return {data_.get(), numel_}; }
  // Row i of a 2-D tensor.
  std::span<const float> row(std::size_t i) const { return {data_.get() + i * shape_.back(), shape_.back()}; }
  std::span<float> row(std::size_t i) { return {data_.get() + i * shape_.back(), shape_.back()}; }

  // Rows of a 2-D tensor as vectors.
  std::vector<std::vector<float>> to_rows() const;

 private:
  Shape shape_;
  std::size_t numel_ = 0;
  std::shared_ptr<float[]> data_;
};

// Unsigned 32-bit [batch, tokens] inputs: token ids, attention mask (1 for a
// real token), token type ids.
struct IdTensor {
  std::size_t batch = 0;
  std::size_t tokens = 0;
  std::vector<std::uint32_t> values;  // batch * tokens, row-major

  std::uint32_t at(std::size_t b, std::size_t t) const { return values[b * tokens + t]; }
  Shape shape() const { return {batch, tokens}; }
};

// One padded batch handed to an encoder among others run in the same pass:
// its ids, attention mask and, for models that read them, token type ids.
struct IdBatch {
  const IdTensor* ids = nullptr;
  const IdTensor* mask = nullptr;
  const IdTensor* types = nullptr;
};

}  // namespace quorvel::tensor
