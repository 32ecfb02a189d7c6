// SHA-256 for the names and lock keys the store derives from text.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvel::postgres {

// The first 8 bytes of the SHA-256 of `text`. Safe on any thread at any
// moment of the process's exit.
std::array<unsigned char, 8> sha256_prefix(std::string_view text);

// The same 8 bytes as 16 lowercase hex digits.
std::string sha256_hex16(std::string_view text);

}  // namespace quorvel::postgres
