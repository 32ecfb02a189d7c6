// How the engine's statements name what they use: every session's search
// path is `pg_catalog, pg_temp`, so the engine's tables and functions and
// pgvector's type and operators are named with their schemas. Statements are
// written with `{s}.` for the tables' schema and `{v}.` for pgvector's, and
// `Names::sql` fills both with the quoted names found at open.
#pragma once

#include <string>
#include <string_view>

#include "pool.hpp"

namespace quorvel::postgres {

// `name` as a quoted identifier.
std::string quoted_name(std::string_view name);

struct Names {
  std::string schema;  // the tables' schema, as the catalogue spells it
  std::string tables;  // the same, quoted
  std::string vector;  // pgvector's schema, quoted
  // `text` with every `{s}.` and `{v}.` naming those schemas.
  std::string sql(std::string_view text) const;
  // `name` (an identifier the engine chose) in the tables' schema.
  std::string table(std::string_view name) const { return tables + "." + std::string(name); }
};

// The names of the store whose tables are in `schema`, pgvector's schema
// read from pg_extension (the tables' own when pgvector is not made yet).
PgResult<Names> store_names(Conn& c, const std::string& schema);

}  // namespace quorvel::postgres
