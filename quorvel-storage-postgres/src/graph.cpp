// Cypher through Apache AGE: statement building and traversal.
#include <algorithm>
#include <expected>

#include "graph_labels.hpp"
#include "pool.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel {

using namespace postgres;

namespace postgres::graph {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

std::vector<std::string> parse_return_aliases(std::string_view query) {
  const std::string low = lower(query);
  const auto at = low.rfind("return ");
  if (at == std::string::npos) return {};
  std::string_view tail = query.substr(at + 7);
  const std::string low_tail = lower(tail);
  std::size_t end = tail.size();
  for (const char* stop : {"order by", "skip", "limit"})
    if (auto p = low_tail.find(stop); p != std::string::npos) end = std::min(end, p);
  std::string_view proj = tail.substr(0, end);
  // Unicode white space at the start: the ASCII kinds, and the multi-byte
  // ones the projection could begin with.
  for (;;) {
    if (!proj.empty() && ascii_space(proj[0])) proj.remove_prefix(1);
    else if (proj.starts_with("\xC2\x85") || proj.starts_with("\xC2\xA0")) proj.remove_prefix(2);
    else if (proj.starts_with("\xE2\x80") && proj.size() > 2 &&
             ((static_cast<unsigned char>(proj[2]) >= 0x80 && static_cast<unsigned char>(proj[2]) <= 0x8A) ||
              proj[2] == '\xA8' || proj[2] == '\xA9' || proj[2] == '\xAF'))
      proj.remove_prefix(3);
    else if (proj.starts_with("\xE3\x80\x80") || proj.starts_with("\xE2\x81\x9F") || proj.starts_with("\xE1\x9A\x80"))
      proj.remove_prefix(3);
    else break;
  }
  if (proj.size() > 8 && (proj.starts_with("DISTINCT ") || proj.starts_with("distinct "))) proj.remove_prefix(9);
  std::vector<std::string> aliases;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = proj.find(',', start);
    std::string_view item = proj.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string low_item = lower(item);
    if (auto as = low_item.rfind(" as "); as != std::string::npos) {
      std::string_view rest = item.substr(as + 4);
      while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
      std::size_t w = 0;
      while (w < rest.size() && !ascii_space(rest[w])) ++w;
      std::string_view word = rest.substr(0, w);
      if (is_valid_alias(word)) aliases.emplace_back(word);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return aliases;
}

std::string dollar_tag(std::string_view text) {
  std::string tag = "$q$";
  for (int i = 1; text.find(tag) != std::string_view::npos; ++i) tag = "$q" + std::to_string(i) + "$";
  return tag;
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

namespace {

// Cypher text as tokens: words (keywords, names; `quoted` ones are never
// keywords), $parameters, strings, numbers and single punctuation marks.
struct Token {
  enum Kind { Word, Quoted, Param, String, Number, Punct } kind;
  std::string text;
  bool is(char c) const { return kind == Punct && text.size() == 1 && text[0] == c; }
};

bool word_byte(char c) {
  return ascii_alpha(c) || ascii_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

std::expected<std::vector<Token>, std::string> tokens_of(std::string_view q) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (ascii_space(c)) {
      ++i;
    } else if (q.substr(i, 2) == "//") {
      while (i < q.size() && q[i] != '\n') ++i;
    } else if (q.substr(i, 2) == "/*") {
      const auto end = q.find("*/", i + 2);
      if (end == std::string_view::npos) return std::unexpected("an unterminated comment");
      i = end + 2;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      std::string text;
      for (;; ++j) {
        if (j >= q.size()) return std::unexpected("an unterminated quote");
        if (q[j] == '\\' && c != '`') {
          if (++j >= q.size()) return std::unexpected("an unterminated quote");
        } else if (q[j] == c) {
          if (c == '`' && j + 1 < q.size() && q[j + 1] == '`') ++j;  // `` inside a quoted name
          else break;
        }
        text.push_back(q[j]);
      }
      out.push_back({c == '`' ? Token::Quoted : Token::String, std::move(text)});
      i = j + 1;
    } else if (c == '$' && i + 1 < q.size() && word_byte(q[i + 1])) {
      std::size_t j = i + 1;
      while (j < q.size() && word_byte(q[j])) ++j;
      out.push_back({Token::Param, std::string(q.substr(i + 1, j - i - 1))});
      i = j;
    } else if (ascii_digit(c)) {
      std::size_t j = i;
      while (j < q.size() && (word_byte(q[j]) || (q[j] == '.' && j + 1 < q.size() && ascii_digit(q[j + 1])))) ++j;
      out.push_back({Token::Number, std::string(q.substr(i, j - i))});
      i = j;
    } else if (word_byte(c)) {
      std::size_t j = i;
      while (j < q.size() && word_byte(q[j])) ++j;
      out.push_back({Token::Word, std::string(q.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({Token::Punct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

bool keyword_in(const Token& t, std::initializer_list<std::string_view> words) {
  if (t.kind != Token::Word) return false;
  const std::string low = lower(t.text);
  return std::find(words.begin(), words.end(), low) != words.end();
}

// Words after which "(" opens an expression or a pattern, not a call.
bool opens_expression(const Token& t) {
  return keyword_in(t, {"match", "optional", "where", "and", "or", "xor", "not", "return", "with", "unwind", "as",
                        "in", "case", "when", "then", "else", "end", "distinct", "order", "by", "skip", "limit",
                        "union", "all", "contains", "starts", "ends", "is", "null", "asc", "ascending", "desc",
                        "descending", "exists", "any", "none", "single", "yield"});
}

class PatternCheck {
 public:
  explicit PatternCheck(const std::vector<Token>& t) : t_(t) {}

  std::optional<std::string> run() {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      const Token& tok = t_[i];
      if (keyword_in(tok, {"create", "merge", "set", "delete", "detach", "remove", "call", "foreach", "load"}) &&
          !(i > 0 && (t_[i - 1].is('.') || t_[i - 1].is(':'))) && !(i + 1 < t_.size() && t_[i + 1].is(':')))
        return "a traversal only reads (" + tok.text + ")";
      if (tok.is('(')) {
        const bool call = i > 0 && (t_[i - 1].kind == Token::Quoted ||
                                    (t_[i - 1].kind == Token::Word && !opens_expression(t_[i - 1])));
        if (call && i > 1 && t_[i - 2].is('.')) return "a qualified function call (" + t_[i - 1].text + ")";
        if (call) continue;
        std::size_t end = i;
        if (auto scoped = element(i, ')', false, end)) {
          if (!*scoped) return std::string("a node pattern without {scope: $scope}");
        }
      } else if (tok.is('[') && i > 0 && t_[i - 1].is('-')) {
        std::size_t end = i;
        auto scoped = element(i, ']', true, end);
        if (!scoped || !*scoped) return std::string("a relationship pattern without {scope: $scope}");
      } else if (tok.is(')') && (at(i + 1, '-') && at(i + 2, '-'))) {
        return std::string("a relationship pattern without {scope: $scope}");
      } else if (tok.is(')') && at(i + 1, '<') && at(i + 2, '-') && at(i + 3, '-')) {
        return std::string("a relationship pattern without {scope: $scope}");
      }
    }
    return std::nullopt;
  }

 private:
  bool at(std::size_t i, char c) const { return i < t_.size() && t_[i].is(c); }
  bool name(std::size_t i) const { return i < t_.size() && (t_[i].kind == Token::Word || t_[i].kind == Token::Quoted); }

  // Reads a node "(" or relationship "[" element starting at `open`: an
  // optional variable, labels or types, a length for relationships, and
  // properties. nullopt when the text there is not such an element;
  // otherwise whether its properties hold scope: $scope.
  std::optional<bool> element(std::size_t open, char close, bool relationship, std::size_t& end) const {
    std::size_t j = open + 1;
    if (name(j)) ++j;
    while (at(j, ':') || (j > open + 1 && at(j, '|'))) {
      ++j;
      if (at(j, ':')) ++j;
      if (!name(j)) return std::nullopt;
      ++j;
    }
    if (relationship && at(j, '*')) {
      ++j;
      while (j < t_.size() && (t_[j].kind == Token::Number || t_[j].is('.'))) ++j;
    }
    bool scoped = false;
    if (at(j, '{')) {
      auto map = scope_in_map(j, end);
      if (!map) return std::nullopt;
      scoped = *map;
      j = end;
    } else if (j < t_.size() && t_[j].kind == Token::Param) {
      ++j;
    }
    if (!at(j, close)) return std::nullopt;
    end = j + 1;
    return scoped;
  }

  // Whether the map opening at `open` has exactly one key scope, whose value
  // is $scope alone; `end` is set past its "}".
  std::optional<bool> scope_in_map(std::size_t open, std::size_t& end) const {
    int scope_keys = 0;
    bool bound = false;
    std::size_t j = open + 1;
    while (j < t_.size() && !t_[j].is('}')) {
      if (!name(j) || !at(j + 1, ':')) return std::nullopt;
      const bool key_is_scope = t_[j].text == "scope";
      const std::size_t value = j + 2;
      int depth = 0;
      j = value;
      for (; j < t_.size(); ++j) {
        if (t_[j].is('(') || t_[j].is('[') || t_[j].is('{')) ++depth;
        else if (t_[j].is(')') || t_[j].is(']') || t_[j].is('}')) {
          if (depth == 0) break;
          --depth;
        } else if (depth == 0 && t_[j].is(',')) break;
      }
      if (key_is_scope) {
        ++scope_keys;
        bound = j == value + 1 && t_[value].kind == Token::Param && t_[value].text == "scope";
      }
      if (at(j, ',')) ++j;
    }
    if (!at(j, '}')) return std::nullopt;
    end = j + 1;
    return scope_keys == 1 && bound;
  }

  const std::vector<Token>& t_;
};

}  // namespace

std::optional<std::string> scope_unbound(std::string_view query) {
  auto tokens = tokens_of(query);
  if (!tokens) return tokens.error();
  return PatternCheck(*tokens).run();
}

StorageResult<Traversal> traversal(const Scope& scope, const GraphQuery& query) {
  if (!is_valid_alias(query.graph))
    return std::unexpected(StorageError::backend("postgres: invalid graph name: " + debug_quote(query.graph)));
  // AGE's tables know no tenants: the query itself must keep to the scope's
  // nodes and edges, and only read.
  if (auto why = scope_unbound(query.query))
    return std::unexpected(StorageError::backend("postgres: graph query refused: " + *why));
  auto params = query.params;
  params["scope"] = std::string(scope.as_str());
  const auto aliases = parse_return_aliases(query.query);
  Traversal out;
  out.columns = aliases.empty() ? std::vector<std::string>{"v"} : aliases;
  std::string defs = "(", select;
  for (std::size_t i = 0; i < out.columns.size(); ++i) {
    if (i) {
      defs += ", ";
      select += ", ";
    }
    defs += out.columns[i] + " ag_catalog.agtype";
    select += "ag_catalog.agtype_out(" + out.columns[i] + ") AS " + out.columns[i];
  }
  defs += ")";
  const std::string cypher = inline_params(query.query, params);
  // The body is quoted with a tag it does not contain, so no text of the
  // query can end the quoted body early.
  const std::string tag = dollar_tag(cypher);
  out.sql =
      "SELECT " + select + " FROM cypher('" + query.graph + "', " + tag + " " + cypher + " " + tag + ") AS " + defs;
  return out;
}

}  // namespace postgres::graph

rt::Task<StorageResult<GraphResult>> PostgresStorage::graph_traverse(const Scope& scope, const GraphQuery& query,
                                                                     std::optional<Hlc>) {
  auto statement = graph::traversal(scope, query);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  const std::string& sql = statement->sql;
  const std::vector<std::string>& columns = statement->columns;
  const std::vector<std::string> prepare{"SET LOCAL search_path = ag_catalog, \"$user\", public"};
  auto body = [&](Conn& c) -> StorageResult<GraphResult> {
    if (auto loaded = load_age(c); !loaded) return std::unexpected(std::move(loaded.error()));
    auto rows = in_scope(
        c, scope,
        [&](Conn& c) -> StorageResult<Rows> {
          auto r = c.query(sql);
          if (!r) return std::unexpected(backend(r.error()));
          return std::move(*r);
        },
        prepare);
    if (!rows) return std::unexpected(std::move(rows.error()));
    GraphResult out;
    out.columns = columns;
    for (int i = 0; i < rows->size(); ++i) {
      std::vector<json::Value> row;
      for (std::size_t col = 0; col < columns.size(); ++col) {
        auto text = rows->text(i, static_cast<int>(col));
        if (!text) {
          row.emplace_back(nullptr);
          continue;
        }
        auto v = json::Value::parse(*text, nullptr, false);
        row.push_back(v.is_discarded() ? json::Value(std::string(*text)) : std::move(v));
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  };
  co_return co_await client_.pool()->with_read(body);
}

}  // namespace quorvel
