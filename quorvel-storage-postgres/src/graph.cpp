// Cypher through Apache AGE: statement building and traversal.
#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "cypher_rows.hpp"
#include "cypher_sorts.hpp"
#include "cypher_tokens.hpp"
#include "graph_labels.hpp"
#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel {

using namespace postgres;

namespace postgres::graph {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string inline_params(std::string_view q, const std::map<std::string, json::Value>& params) {
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] == '$' && i + 1 < q.size() && (ascii_alpha(q[i + 1]) || q[i + 1] == '_')) {
      std::size_t end = i + 2;
      while (end < q.size() && (ascii_alpha(q[end]) || ascii_digit(q[end]) || q[end] == '_')) ++end;
      const std::string name(q.substr(i + 1, end - i - 1));
      if (auto it = params.find(name); it != params.end()) out += json::dump(it->second);
      else out.append(q.substr(i, end - i));
      i = end;
      continue;
    }
    out.push_back(q[i++]);
  }
  return out;
}

bool is_valid_alias(std::string_view t) {
  if (t.empty() || !(ascii_alpha(t[0]) || t[0] == '_')) return false;
  for (char c : t.substr(1))
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '_')) return false;
  return true;
}

// The aliases of the last RETURN of the query itself, read from its tokens:
// a RETURN inside a subquery's braces, a string or a comment is not it, and
// its items end at a comma between them, not one inside a call or a list.
namespace {

// The items of the query's last RETURN, as token ranges; none when it has none.
std::optional<std::vector<CypherTokenReader::Range>> last_return_items(const CypherTokenReader& r, std::size_t count) {
  std::optional<std::size_t> last;
  int depth = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (r.opens(i)) ++depth;
    else if (r.closes(i)) --depth;
    else if (depth == 0 && r.kw(i, "return")) last = i;
  }
  if (!last) return std::nullopt;
  return r.list(*last + 1 + r.kw(*last + 1, "distinct")).first;
}

}  // namespace

std::vector<std::string> parse_return_aliases(std::string_view query) {
  const auto tokens = cypher_tokens(query);
  if (!tokens) return {};
  const CypherTokenReader r(*tokens);
  const auto items = last_return_items(r, tokens->size());
  if (!items) return {};
  std::vector<std::string> aliases;
  for (auto item : *items)
    if (const CypherToken* as = r.alias(item); as && is_valid_alias(as->text)) aliases.push_back(as->text);
  return aliases;
}

std::vector<std::string> return_columns(std::string_view query) {
  const auto tokens = cypher_tokens(query);
  if (!tokens) return {"v"};
  const CypherTokenReader r(*tokens);
  const auto found = last_return_items(r, tokens->size());
  if (!found) return {"v"};
  const auto& items = *found;
  std::vector<std::string> out;
  for (auto item : items) {
    const auto [s, e] = item;
    if (const CypherToken* as = r.alias(item)) out.push_back(as->text);
    else if (e == s + 1 && r.named(s)) out.push_back((*tokens)[s].text);
    else if (e > s) {
      // The item's text, its comments and runs of blanks each one space.
      std::string text;
      for (std::size_t k = s; k < e; ++k) {
        if (k > s && (*tokens)[k].at > (*tokens)[k - 1].end) text += ' ';
        text.append(query.substr((*tokens)[k].at, (*tokens)[k].end - (*tokens)[k].at));
      }
      out.push_back(std::move(text));
    } else {
      out.emplace_back();
    }
  }
  // One item without an alias is the column "v".
  if (out.size() == 1 && !r.alias(items[0])) return {"v"};
  return out;
}

std::string dollar_tag(std::string_view text) {
  std::string tag = "$q$";
  for (int i = 1; text.find(tag) != std::string_view::npos; ++i) tag = "$q" + std::to_string(i) + "$";
  return tag;
}

namespace {

// AGE's text form is JSON with "::vertex", "::edge", "::path" and
// "::numeric" after a value, and NaN and the infinities bare.
class AgtypeReader {
 public:
  explicit AgtypeReader(std::string_view t) : t_(t) {}

  std::optional<json::Value> run() {
    auto v = value(0);
    skip();
    if (!v || i_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void skip() {
    while (i_ < t_.size() && ascii_space(t_[i_])) ++i_;
  }
  bool eat(char c) {
    skip();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  std::optional<json::Value> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    auto v = bare(depth);
    if (!v) return std::nullopt;
    skip();
    if (t_.substr(i_, 2) == "::") {
      i_ += 2;
      const std::size_t start = i_;
      while (i_ < t_.size() && ascii_alpha(t_[i_])) ++i_;
      const std::string_view type = t_.substr(start, i_ - start);
      if (type == "vertex" || type == "edge") {
        if (!v->is_object()) return std::nullopt;
        for (const char* id : {"id", "start_id", "end_id"}) v->erase(id);
      } else if (type != "path" && type != "numeric") {
        return std::nullopt;
      }
    }
    return v;
  }

  std::optional<json::Value> bare(int depth) {
    skip();
    if (i_ >= t_.size()) return std::nullopt;
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      json::Value out = json::Value::object();
      auto& map = out.get_ref<json::Value::object_t&>();
      if (eat('}')) return out;
      do {
        skip();
        auto key = string();
        if (!key || !eat(':')) return std::nullopt;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        // The last of a repeated key stands, as in a JSON reading.
        auto [at, added] = map.try_emplace(std::move(*key), std::move(*v));
        if (!added) at->second = std::move(*v);
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
      return out;
    }
    if (c == '[') {
      ++i_;
      json::Value out = json::Value::array();
      if (eat(']')) return out;
      do {
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
      return out;
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return json::Value(std::move(*s));
    }
    if (word("true")) return json::Value(true);
    if (word("false")) return json::Value(false);
    if (word("null")) return json::Value(nullptr);
    for (std::string_view w : {"NaN", "Infinity", "-Infinity"})
      if (word(w)) return json::Value(std::string(w));
    const std::size_t start = i_;
    while (i_ < t_.size() && (ascii_digit(t_[i_]) || std::string_view("+-.eE").find(t_[i_]) != std::string_view::npos))
      ++i_;
    if (i_ == start) return std::nullopt;
    const std::string_view number = t_.substr(start, i_ - start);
    if (auto n = integer(number)) return n;
    auto n = json::Value::parse(number, nullptr, false);
    if (n.is_discarded() || !n.is_number()) return std::nullopt;
    return n;
  }

  // An integer of up to 18 digits as a JSON reading keeps it (unsigned when
  // not negative); nullopt for any other number form, read as JSON.
  static std::optional<json::Value> integer(std::string_view n) {
    const bool negative = n.starts_with('-');
    const std::string_view digits = n.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0') ||
        !std::ranges::all_of(digits, ascii_digit))
      return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    if (negative) return json::Value(-v);
    return json::Value(static_cast<std::uint64_t>(v));
  }

  // Strings without escapes, control characters or malformed UTF-8 (most)
  // are copied as they stand; the others are read as JSON, which decodes
  // the escapes and refuses the rest.
  std::optional<std::string> string() {
    if (i_ >= t_.size() || t_[i_] != '"') return std::nullopt;
    const std::size_t start = i_++;
    bool plain = true;
    while (i_ < t_.size() && t_[i_] != '"') {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '\\') {
        plain = false;
        i_ += 2;
      } else if (c < 0x20) {
        plain = false;
        ++i_;
      } else if (c < 0x80) {
        ++i_;
      } else if (std::size_t n = utf8_length(t_.substr(i_))) {
        i_ += n;
      } else {
        plain = false;
        ++i_;
      }
    }
    if (i_ >= t_.size()) return std::nullopt;
    ++i_;
    if (plain) return std::string(t_.substr(start + 1, i_ - start - 2));
    auto s = json::Value::parse(t_.substr(start, i_ - start), nullptr, false);
    if (s.is_discarded() || !s.is_string()) return std::nullopt;
    return s.get<std::string>();
  }

  // The length of the well-formed UTF-8 sequence `s` starts with (no
  // overlong form, surrogate or code point past U+10FFFF), 0 for none.
  static std::size_t utf8_length(std::string_view s) {
    auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = at(0);
    auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      const bool second = c == 0xE0 ? tail(1, 0xA0) : c == 0xED ? tail(1, 0x80, 0x9F) : tail(1);
      return second && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      const bool second = c == 0xF0 ? tail(1, 0x90) : c == 0xF4 ? tail(1, 0x80, 0x8F) : tail(1);
      return second && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<json::Value> agtype_json(std::string_view text) { return AgtypeReader(text).run(); }

namespace {

// A heap block as glibc's malloc takes it: a header of 8 bytes, 16-byte
// steps, 32 at least.
std::size_t block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

std::size_t string_held(const std::string& s) { return s.capacity() > 15 ? block(s.capacity() + 1) : 0; }

}  // namespace

std::size_t held_bytes(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return block(sizeof(std::string)) + string_held(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      const auto& a = v.get_ref<const json::Value::array_t&>();
      std::size_t n = block(sizeof(a)) + (a.capacity() ? block(a.capacity() * sizeof(json::Value)) : 0);
      for (const auto& e : a) n += held_bytes(e);
      return n;
    }
    case json::Value::value_t::object: {
      // A map's node: the tree's links (32 bytes), the key and the value.
      const auto& m = v.get_ref<const json::Value::object_t&>();
      std::size_t n = block(sizeof(m));
      for (const auto& [key, e] : m) n += block(32 + sizeof(key) + sizeof(e)) + string_held(key) + held_bytes(e);
      return n;
    }
    case json::Value::value_t::binary:
      return block(sizeof(json::Value::binary_t)) + v.get_binary().capacity();
    default:
      return 0;  // held in its slot
  }
}

std::size_t held_row_bytes(std::size_t columns) {
  return 3 * sizeof(std::vector<json::Value>) + block(columns * sizeof(json::Value));
}

json::Value traversal_value(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  if (auto v = agtype_json(*text)) return std::move(*v);
  // Text that is not AGE's stays a string, unless it may hold a node or
  // relationship with AGE's ids.
  if (text->find("::vertex") == std::string_view::npos && text->find("::edge") == std::string_view::npos)
    return std::string(*text);
  return nullptr;
}

std::string hex_id(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool variable_length(std::string_view query) {
  // A `*` inside square brackets: a relationship's length, or (closing a
  // session for nothing) a product in a list.
  int depth = 0;
  for (char c : query) {
    if (c == '[') ++depth;
    else if (c == ']' && depth > 0) --depth;
    else if (c == '*' && depth > 0) return true;
  }
  return false;
}

StorageResult<Traversal> traversal(const Scope& scope, const GraphQuery& query, std::string_view schema) {
  if (!is_valid_alias(query.graph))
    return std::unexpected(StorageError::backend("postgres: invalid graph name: " + debug_quote(query.graph)));
  // AGE's tables know no tenants: the query itself must keep to the scope's
  // nodes and edges, and only read.
  if (auto why = scope_unbound(query.query, &query.params))
    return std::unexpected(StorageError::backend("postgres: graph query refused: " + *why));
  Traversal out;
  out.columns = return_columns(query.query);
  // A column of the statement for each item (AGE reads them in order):
  // its name where that is a plain one, else one of the engine's.
  std::string defs = "(", select;
  for (std::size_t i = 0; i < out.columns.size(); ++i) {
    if (i) {
      defs += ", ";
      select += ", ";
    }
    const std::string& name = out.columns[i];
    const bool plain = is_valid_alias(name) && std::count(out.columns.begin(), out.columns.end(), name) == 1 &&
                       !name.starts_with("quorvel_c");
    const std::string column = plain ? name : "quorvel_c" + std::to_string(i);
    defs += column + " ag_catalog.agtype";
    select += "ag_catalog.agtype_out(" + column + ") AS " + column;
  }
  defs += ")";
  // The parameters travel as AGE's parameter map, never in the text: the
  // check read the text that runs, and an expansion writes only names and
  // parameters of its reading.
  const auto expanded = expand_lengths(query.query, &query.params);
  json::Value params = json::Value::object();
  for (const auto& [name, value] : query.params) params[name] = value;
  if (expanded)
    for (const auto& [name, value] : expanded->params) params[name] = value;
  params["scope"] = std::string(scope.as_str());
  auto params_json = json_text(params, "graph query parameters");
  if (!params_json) return std::unexpected(std::move(params_json.error()));
  out.params_json = std::move(*params_json);
  // The body is quoted with a tag it does not contain, so no text of the
  // query can end the quoted body early.
  // Each collect() beside the engine's guard of what the rows keep, and
  // each sort of rows of more than one column.
  const std::string text = sort_as_tuples(
      guard_collects(expanded ? std::string_view(expanded->text) : std::string_view(query.query), schema));
  out.whole_graph = variable_length(text);
  out.expanded = expanded.has_value();
  const std::string tag = dollar_tag(text);
  out.sql = "SELECT " + select + " FROM ag_catalog.cypher('" + query.graph + "', " + tag + " " + std::string(text) + " " + tag +
            ", $1) AS " + defs;
  return out;
}

}  // namespace postgres::graph

namespace {

constexpr const char* kNoTempFileLimit =
    "the working role's sessions have no temp_file_limit, which bounds a traversal's temp files: open once with the "
    "administrator's URL (QUORVEL_ADMIN_URL), or as a superuser run ALTER ROLE <working role> SET temp_file_limit = "
    "'1048576kB'";
constexpr const char* kStaleSession =
    "a session opened without temp_file_limit, before the working role's was set, is closed rather than used for "
    "a traversal";

}  // namespace

rt::Task<StorageResult<GraphResult>> PostgresStorage::graph_traverse(const Scope& scope, const GraphQuery& query,
                                                                     std::optional<Hlc>) {
  auto statement = graph::traversal(scope, query, client_.names().schema);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  const std::string& sql = statement->sql;
  const std::vector<std::string>& columns = statement->columns;
  Params params;
  params.text(statement->params_json);
  std::vector<std::string> prepare{kAgeSearchPath, graph::kRowSettings};
  // The expansion walks from its start through the edges' indexes.
  if (statement->expanded) prepare.push_back(graph::kExpansionSettings);
  // A session without the temp files' bound (opened before the working
  // role's setting was made, or the deployment has none) is closed rather
  // than used: one opened before this call is replaced by another; one
  // opened for it means the role has no bound, and the call is refused.
  const auto since = std::chrono::steady_clock::now();
  bool stale = false;
  auto body = [&](Conn& c) -> StorageResult<GraphResult> {
    stale = false;
    if (c.temp_file_limit_kb() < 0) {
      c.discard();
      stale = c.created < since;
      diag::warn(kTarget, stale ? kStaleSession : kNoTempFileLimit);
      return std::unexpected(StorageError::backend("postgres: graph query refused: " + std::string(kNoTempFileLimit)));
    }
    if (auto loaded = load_age(c); !loaded) return std::unexpected(std::move(loaded.error()));
    GraphResult out;
    out.columns = columns;
    // Rows are read a few at a time and become values at once, so the
    // process never holds AGE's text of the whole result beside them; what
    // it holds of the values and rows is bounded (a null as much as a
    // string: its slot and its row's).
    std::size_t bytes = 0;
    const std::size_t row_bytes = graph::held_row_bytes(columns.size());
    auto rows = in_scope(
        c, scope,
        [&](Conn& c) -> StorageResult<void> {
          auto r = c.query_rows(sql, params, [&](const Rows& batch) -> std::optional<PgError> {
            for (int i = 0; i < batch.size(); ++i) {
              bytes += row_bytes;
              if (bytes > graph::kMaxResultBytes) return PgError{std::string(graph::kOverResult), {}};
              auto& row = out.rows.emplace_back();
              row.reserve(columns.size());
              for (std::size_t col = 0; col < columns.size(); ++col) {
                row.push_back(graph::traversal_value(batch.text(i, static_cast<int>(col))));
                bytes += graph::held_bytes(row.back());
                if (bytes > graph::kMaxResultBytes) return PgError{std::string(graph::kOverResult), {}};
              }
            }
            return std::nullopt;
          });
          if (!r) return std::unexpected(backend(r.error()));
          return {};
        },
        prepare);
    // AGE may leave its caches half made when a statement fails (an
    // out-of-memory in a variable-length traversal leaves later ones on
    // the session answering wrong): the session is not used again.
    if (!rows) {
      c.discard();
      return std::unexpected(std::move(rows.error()));
    }
    // A variable-length pattern left to AGE loads every tenant's edges of the
    // graph into the session's cache (AGE's global graph context) and keeps
    // them for the session's life; dropping the cache left a third of it
    // with the session. The session is closed instead, so no pooled session
    // holds them between calls.
    if (statement->whole_graph) c.discard();
    return out;
  };
  for (std::size_t tries = 0;; ++tries) {
    auto out = co_await client_.pool()->with_read(scope, body);
    if (!stale || tries >= client_.pool()->size()) co_return out;
  }
}

}  // namespace quorvel
