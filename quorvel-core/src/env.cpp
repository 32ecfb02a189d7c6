/*
 * Reads environment variables as UTF-8 text and as positive whole numbers, such as second counts
 * with a default and a cap.
 */
#include "quorvel/core/env.hpp"

#include <cctype>
#include <algorithm>
#include <cstdlib>

#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::env {

std::optional<std::string> utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!text::valid_utf8(value)) return std::nullopt;
  return value;
}

// Accepts an optional leading '+' and then digits only. The check before each step rejects
// anything above UINT64_MAX, e.g. "18446744073709551616".
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::expected<std::optional<std::uint64_t>, std::string> positive_whole(const char* name) {
  auto text = utf8(name);
  // An unset variable, or one that is not valid UTF-8, is not an error: it yields an empty
  // optional.
  if (!text) return std::optional<std::uint64_t>{};
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto n = parse_unsigned(t);
  // Zero or non-numeric text is an error carrying the raw value, which the caller uses in its
  // warning.
  if (!n || *n == 0) return std::unexpected(std::move(*text));
  return n;
}

std::chrono::seconds seconds(const char* name, std::uint64_t fallback, std::uint64_t cap, std::string_view target) {
  auto secs = positive_whole(name);
  if (!secs) {
    diag::warn(target,
               "ignoring invalid " + std::string(name) + " (want a positive whole number of seconds); using " +
                   std::to_string(fallback) + "s default",
               {{"value", secs.error()}});
    return std::chrono::seconds(fallback);
  }
  // An unset variable uses the fallback, and the result is capped, e.g. "90" with cap 60 gives
  // 60s. An invalid value instead returns the fallback without applying cap.
  return std::chrono::seconds(std::min(secs->value_or(fallback), cap));
}

}  // namespace quorvel::env
