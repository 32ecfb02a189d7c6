/*
 * Reads command replies into client types. value_to_string is the common step. It turns one scalar
 * reply into text, replacing broken UTF-8 in bulk strings and printing doubles with f64_plain, and
 * gives an empty string for any other kind. parse_flat_kv pairs a flat list of alternating names
 * and values into a map, which parse_index_info reads. parse_search_results pairs keys with their
 * field lists in the same way, and parse_text_search_hits narrows its results further. Numbers
 * that do not parse become zero or an absent value instead of failing the whole reply.
 */
#include "quorvel/veskdb/util.hpp"

#include <charconv>

#include "quorvel/core/text.hpp"

namespace quorvel::veskdb::util {

std::string utf8_lossy(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(bytes, i);
    // A genuine U+FFFD takes three bytes, so a 0xFFFD result over any other span is treated as an
    // invalid sequence and replaced; everything else is copied byte for byte.
    if (cp == 0xFFFD && i - start != 3) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string value_to_string(const resp::Value& v) {
  using K = resp::Value::Kind;
  switch (v.kind) {
    case K::Int: return std::to_string(v.integer);
    case K::Bulk: return utf8_lossy(v.text);
    case K::Simple: return v.text;
    case K::Double: return types::f64_plain(v.number);
    case K::Boolean: return v.boolean ? "true" : "false";
    // Any other kind becomes an empty string, which parse_flat_kv treats as no key.
    default: return {};
  }
}

std::map<std::string, std::string> parse_flat_kv(const std::vector<resp::Value>& elements) {
  std::map<std::string, std::string> out;
  // Steps over name/value pairs. An unpaired last element is ignored, an empty name skips its
  // pair, and a repeated name keeps its last value.
  for (std::size_t i = 1; i < elements.size(); i += 2) {
    std::string key = value_to_string(elements[i - 1]);
    if (key.empty()) continue;
    out.insert_or_assign(std::move(key), value_to_string(elements[i]));
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
  // The whole text must be consumed, so "12x" gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one past INT64_MAX: -9223372036854775808 has magnitude 2^63, and
    // 0 - mag wraps to that same bit pattern, which converts to INT64_MIN.
    if (mag > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

IndexInfo parse_index_info(std::string_view name, const resp::Value& reply) {
  IndexInfo info;
  info.name = std::string(name);
  // A reply that is not an array, a map for instance, yields only the name, with zero counts and
  // no attributes.
  if (reply.kind != resp::Value::Kind::Array) return info;
  std::map<std::string, std::string> kv = parse_flat_kv(reply.items);
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    // A present key whose text does not parse counts as 0, not as absent, so a malformed
    // "dimension" does not fall back to "dim".
    return parse_i64(it->second).value_or(0);
  };
  info.num_docs = number("num_docs").value_or(0);
  if (auto d = number("dimension")) {
    info.dimension = *d;
  } else {
    info.dimension = number("dim").value_or(0);
  }
  if (auto it = kv.find("distance_metric"); it != kv.end()) info.distance_metric = it->second;
  for (auto& [k, v] : kv)
    if (k != "num_docs" && k != "dimension" && k != "dim" && k != "distance_metric") info.attributes.emplace(k, v);
  return info;
}

namespace {

double parse_f64_or_zero(std::string_view s) {
  // A leading '+' is a number's sign too; from_chars takes only '-'.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty, partial or out-of-range text all read as 0.0.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0.0;
  return v;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<SearchResult> parse_search_results(const resp::Value& reply) {
  std::vector<SearchResult> out;
  if (reply.kind != resp::Value::Kind::Array) return out;
  const auto& items = reply.items;
  // items[0] is skipped. After it come key and field-list pairs, so j is each key and j + 1 is its
  // list. A pair whose list is not an array yields no hit.
  for (std::size_t j = 1; j < items.size(); j += 2) {
    if (j + 1 >= items.size()) break;
    const resp::Value& list = items[j + 1];
    if (list.kind != resp::Value::Kind::Array) continue;
    SearchResult hit;
    hit.key = value_to_string(items[j]);
    for (std::size_t i = 1; i < list.items.size(); i += 2) {
      std::string name = value_to_string(list.items[i - 1]);
      std::string value = value_to_string(list.items[i]);
      if (name == "vec_score" || name == "__vec_score") {
        hit.score = parse_f64_or_zero(value);
      } else if (name == "cache_hit") {
        // Only "1", or "true" in any letter case, counts as a hit; any other text is false.
        hit.cache_hit = ascii_lower(value) == "true" || value == "1";
      } else if (name == "__graph_hops") {
        // Text that is not a whole integer leaves graph_hops empty.
        hit.graph_hops = parse_i64(value);
      } else {
        hit.fields.insert_or_assign(std::move(name), std::move(value));
      }
    }
    out.push_back(std::move(hit));
  }
  return out;
}

// Keeps key, fields and score; cache_hit and graph_hops are left out.
std::vector<TextSearchHit> parse_text_search_hits(const resp::Value& reply) {
  std::vector<TextSearchHit> out;
  for (SearchResult& r : parse_search_results(reply))
    out.push_back(TextSearchHit{std::move(r.key), std::move(r.fields), r.score});
  return out;
}

}  // namespace quorvel::veskdb::util
