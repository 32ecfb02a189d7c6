/*
 * Builds the schema-qualified names the engine's statements use: store_names asks the server for
 * pgvector's schema, already quoted by quote_ident, and pairs it with the tables' schema.
 * Names::sql then swaps each marker for those quoted names.
 */
#include "names.hpp"

namespace quorvel::postgres {

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Each embedded quote is doubled, so `a"b` becomes `"a""b"`.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Names::sql(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < text.size();) {
    // substr clamps at the end, so a marker cut short there is copied as plain text.
    if (text.substr(i, 4) == "{s}.") {
      out += tables + ".";
      i += 4;
    } else if (text.substr(i, 4) == "{v}.") {
      out += vector + ".";
      i += 4;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

PgResult<Names> store_names(Conn& c, const std::string& schema) {
  Params p;
  p.text(schema);
  auto r = c.query(
      "SELECT pg_catalog.quote_ident(coalesce((SELECT n.nspname FROM "
      "pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) e.extnamespace WHERE "
      "e.extname OPERATOR(pg_catalog.=) 'vector'), $1::pg_catalog.text))",
      p);
  if (!r) return std::unexpected(std::move(r.error()));
  return Names{schema, quoted_name(schema), std::string(r->text(0, 0).value_or(""))};
}

}  // namespace quorvel::postgres
