// UTF-8 helpers shared by the engine: validity, Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

bool valid_utf8(std::string_view s);
// The White_Space property (what most languages call whitespace).
bool is_unicode_space(char32_t c);
// Decodes the code point at `i` and advances `i`; invalid bytes decode as
// U+FFFD one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i);
std::string_view trim_unicode_space(std::string_view s);

// A URL (or the scheme text taken from one) fit to show in an error or a log:
// the user information before an '@' in the authority is replaced by "***",
// so no password is ever shown. The authority starts after the first ':' and
// any slashes, however many ("postgresql:/u:pw@h/db" too), and ends at the
// next '/' (an '@' after a '?' or '#' before it counts: a password holding
// them unencoded must not show). Text without user information comes back
// unchanged.
std::string redact_url(std::string_view url);

}  // namespace quorvel::text
