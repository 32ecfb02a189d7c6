// Caller text inside the server's query syntax: escaped so that it matches
// itself and can never close a clause or start another.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::veskdb::escape {

// Words to find: a backslash before every ASCII punctuation character but
// "_" and "`"; blanks still separate words.
std::string words(std::string_view text);

// One value of a tag or prefix clause: the same, and a backslash before
// blanks too, so the value stays one term.
std::string term(std::string_view text);

}  // namespace quorvel::veskdb::escape
