// Reading settings from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::env {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8(const char* name);
// An optional "+" then decimal digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// A positive whole number from the variable, blanks around it allowed:
// nothing when unset, the value as read when set to anything else.
std::expected<std::optional<std::uint64_t>, std::string> positive_whole(const char* name);
// A setting in whole seconds, at most `cap`: `fallback` when unset; an
// invalid value is warned about under `target` and gives `fallback`.
std::chrono::seconds seconds(const char* name, std::uint64_t fallback, std::uint64_t cap, std::string_view target);

}  // namespace quorvel::env
