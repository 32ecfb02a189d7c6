// ULID: a 128-bit identifier, 48 bits of milliseconds then 80 random bits,
// written as 26 Crockford base32 characters and stored as 16 big-endian bytes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class Ulid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Ulid() = default;  // the nil ULID (all zero)
  constexpr explicit Ulid(const Bytes& bytes) : bytes_(bytes) {}

  // A new ULID for the current wall time with fresh randomness.
  static Ulid generate();
  // A ULID from its parts: the low 48 bits of `ms` and the low 80 bits of
  // (`rand_hi` << 64 | `rand_lo`).
  static Ulid from_parts(std::uint64_t ms, std::uint16_t rand_hi, std::uint64_t rand_lo);
  // Exactly 16 bytes, big-endian; anything else gives nullopt.
  static std::optional<Ulid> from_bytes(std::string_view bytes);
  // The 26-character text, either letter case; fails on a wrong length, a
  // character outside the alphabet (I, L, O and U included), or a value
  // above 128 bits (a first character above '7').
  static std::expected<Ulid, std::string> parse(std::string_view text);

  std::string to_string() const;  // 26 upper-case characters
  const Bytes& bytes() const { return bytes_; }
  std::string byte_string() const { return std::string(reinterpret_cast<const char*>(bytes_.data()), 16); }
  std::uint64_t timestamp_ms() const;
  bool is_nil() const { return *this == Ulid(); }

  friend constexpr auto operator<=>(const Ulid&, const Ulid&) = default;
  friend constexpr bool operator==(const Ulid&, const Ulid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::Ulid> {
  std::size_t operator()(const quorvel::Ulid& u) const noexcept;
};
