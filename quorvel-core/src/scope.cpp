/*
 * Checks and stores scope names. make rejects empty text, text longer than kMaxLen, or text with
 * any byte outside letters, digits, '-', '.' and '_', and returns a ScopeError that quotes the
 * input. Only text that passes reaches the constructor, which chooses between an inline buffer and
 * a shared heap string by length.
 */
#include "quorvel/core/scope.hpp"

#include "quorvel/core/error.hpp"

namespace quorvel {

std::string ScopeError::message() const {
  return "scope must be 1..=128 chars of [A-Za-z0-9_\\-.]; got " + debug_quote(input);
}

std::string ScopeError::debug() const { return "Invalid(" + debug_quote(input) + ")"; }

bool Scope::valid_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

Scope::Scope(std::string_view text) {
  // Text of up to kInline bytes is copied into inline_, with len_ holding its length. Longer text
  // goes to an immutable shared string instead.
  if (text.size() <= kInline) {
    len_ = static_cast<std::uint8_t>(text.size());
    std::memcpy(inline_, text.data(), text.size());
  } else {
    heap_ = std::make_shared<const std::string>(text);
  }
}

std::expected<Scope, ScopeError> Scope::make(std::string_view text) {
  // Every valid character is ASCII, so checking bytes checks characters.
  if (text.empty() || text.size() > kMaxLen) return std::unexpected(ScopeError{std::string(text)});
  for (char c : text)
    if (!valid_char(c)) return std::unexpected(ScopeError{std::string(text)});
  return Scope(text);
}

// Builds the scope directly, without make. The name "_dev_" passes valid_char for every byte.
Scope Scope::dev() { return Scope(std::string_view("_dev_")); }

}  // namespace quorvel
