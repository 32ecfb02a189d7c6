// Weights in the safetensors format: a little-endian u64 header length, a
// JSON header naming each tensor's type, shape and byte range, then the data.
// Files are memory-mapped and float tensors converted to f32 piece by piece,
// handing the mapped pages back as they are consumed, so loading never holds
// the file and its f32 copy in memory at once.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/tensor/tensor.hpp"

namespace quorvel::tensor {

// A read-only mapping of a whole file.
class MappedFile {
 public:
  // The error is the OS error text, e.g. "No such file or directory (os error 2)".
  static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  // Drops the whole pages inside [offset, offset + length) from this
  // process's memory; reading them again fetches them from the file.
  void release(std::size_t offset, std::size_t length) const;

 private:
  MappedFile() = default;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Named f32 tensors decoded from a safetensors image.
class WeightStore {
 public:
  // F32, F16, BF16 and F64 tensors become f32; tensors of other types are
  // kept by name only. `consumed(offset, length)` is told each byte range of
  // `image` once it has been converted.
  static std::expected<WeightStore, Error> decode(
      std::span<const std::byte> image, const std::function<void(std::size_t, std::size_t)>& consumed = {});
  // Maps the file and decodes it, handing each converted range's pages back
  // at once, so the file and its f32 copy are never held whole together.
  // Fails with "safetensors read from {path} failed: {OS error}" or
  // "safetensors decode from {path} failed: {tensor error}".
  static std::expected<WeightStore, std::string> read_file(const std::filesystem::path& path);

  // Names that are not found are tried again with this prefix in front, so
  // files saved with or without a wrapping "model." module both load.
  void set_fallback_prefix(std::string prefix) { fallback_prefix_ = std::move(prefix); }

  bool contains(std::string_view name) const;
  std::expected<Tensor, Error> get(std::string_view name) const;
  // Also checks the shape.
  std::expected<Tensor, Error> get(std::string_view name, const Shape& shape) const;
  // Like get(), but the store lets go of the tensor, so a caller that
  // rearranges it does not hold both forms at once.
  std::expected<Tensor, Error> take(std::string_view name, const Shape& shape);
  std::vector<std::string> names() const;
  std::size_t size() const { return tensors_.size(); }

 private:
  const Tensor* find(std::string_view name) const;
  std::map<std::string, Tensor, std::less<>> tensors_;
  std::map<std::string, std::string, std::less<>> non_float_;  // name -> dtype
  std::string fallback_prefix_;
};

// Writes a safetensors image of f32 tensors (for tests and tools).
std::vector<std::byte> encode_safetensors(const std::map<std::string, Tensor>& tensors);

float f16_to_f32(std::uint16_t bits);
float bf16_to_f32(std::uint16_t bits);

}  // namespace quorvel::tensor
