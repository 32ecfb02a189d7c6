// Server URLs: the checks made before any connection, and the split that
// keeps the user information away from libpq's URL reader, whose messages
// quote the tokens it cannot read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/error.hpp"

namespace quorvel::postgres {

// The largest pool a deployment may ask for.
inline constexpr std::size_t kMaxPoolSize = 1000;

struct PgUrl {
  std::string scheme;  // lower-case
  // The URL without its user information ("postgresql://host:5432/db?..."),
  // for libpq to read the rest.
  std::string rest;
  // Percent-decoded by the URL standard (a '%' not followed by two hex
  // digits stays as written); empty when the URL names none.
  std::string user, password;
  // Every form in which the URL holds a user name or a password (as written
  // and decoded, the query's user= and password= too), for scrubbing.
  std::vector<std::string> users, passwords;
  bool authority = false;   // the text after the scheme starts with "//"
  bool stray_at = false;    // an '@' where libpq would read user information
  bool nul = false;         // %00 in the user information
  // The schema of the engine's tables: the one name of the `search_path`
  // set in the query's `options` (`-csearch_path=NAME`), as the server reads
  // it (unquoted names lower-cased), else "public". `schema_problem` says
  // why the options name no single schema.
  std::string schema = "public";
  std::string schema_problem;
  // The working pool's size the query's `pool_size` asks for (the last one
  // given), which `rest` leaves out: it is the engine's, not libpq's.
  std::optional<std::size_t> pool_size;
  std::string pool_size_problem;
};

// Parses by the URL standard's rules for the scheme, authority, IPv6 host and
// port; leading and trailing blanks and controls are dropped. Errors are
// Backend "invalid URL: {}" and never quote the URL.
StorageResult<PgUrl> parse_url(std::string_view url);

// parse_url, then the scheme ("postgres" or "postgresql", else
// UnsupportedScheme with the scheme's text), then what libpq needs: an
// authority ("//"); no '@' in the path, nor between a '?' or '#' that ends
// the authority and the next '/' (libpq would take what comes before it for
// user information); no NUL byte (%00) in the user information; a
// `search_path` in the options that names one schema, or none; a
// `pool_size` from 1 to kMaxPoolSize, or none.
StorageResult<PgUrl> check_url(std::string_view url);

// `text` with every secret of `url` replaced by "***". User names are replaced
// where they stand as a word of their own; passwords wherever they occur.
std::string scrub(std::string text, const PgUrl& url);

}  // namespace quorvel::postgres
