// UTF-8 helpers shared by the engine: validity, Unicode white space.
#pragma once

#include <string_view>

namespace quorvel::text {

bool valid_utf8(std::string_view s);
// The White_Space property (what most languages call whitespace).
bool is_unicode_space(char32_t c);
// Decodes the code point at `i` and advances `i`; invalid bytes decode as
// U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i);
std::string_view trim_unicode_space(std::string_view s);

}  // namespace quorvel::text
