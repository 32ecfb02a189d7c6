// Scope: the partition key of every record, key, query and queue message.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

// The input is kept unchanged; the message quotes it.
struct ScopeError {
  std::string input;
  std::string message() const;  // "scope must be 1..=128 chars of [A-Za-z0-9_\-.]; got \"...\""
  std::string debug() const;    // Invalid("...")
  bool operator==(const ScopeError&) const = default;
};

class Scope {
 public:
  static constexpr std::size_t kMaxLen = 128;

  static std::expected<Scope, ScopeError> make(std::string_view text);
  static Scope dev();  // "_dev_"
  static bool valid_char(char c);

  std::string_view as_str() const { return heap_ ? std::string_view(*heap_) : std::string_view(inline_, len_); }
  std::string str() const { return std::string(as_str()); }

  friend bool operator==(const Scope& a, const Scope& b) { return a.as_str() == b.as_str(); }
  friend auto operator<=>(const Scope& a, const Scope& b) { return a.as_str() <=> b.as_str(); }

 private:
  // Short scopes live inline and longer ones in a shared immutable buffer,
  // so a copy never allocates.
  static constexpr std::size_t kInline = 31;
  explicit Scope(std::string_view text);
  std::uint8_t len_ = 0;
  char inline_[kInline] = {};
  std::shared_ptr<const std::string> heap_;
};

}  // namespace quorvel

template <>
struct std::hash<quorvel::Scope> {
  std::size_t operator()(const quorvel::Scope& s) const noexcept {
    return std::hash<std::string_view>()(s.as_str());
  }
};
