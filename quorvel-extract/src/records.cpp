#include "quorvel/extract/records.hpp"

#include <string_view>

namespace quorvel {

std::string EntityId::to_string() const {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace quorvel

std::size_t std::hash<quorvel::EntityId>::operator()(const quorvel::EntityId& id) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : id.bytes) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}
