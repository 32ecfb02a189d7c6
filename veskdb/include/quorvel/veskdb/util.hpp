// Reply parsers: pure functions that never fail; malformed parts are
// skipped or read as neutral values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/veskdb/resp.hpp"
#include "quorvel/veskdb/types.hpp"

namespace quorvel::veskdb::util {

// Integers, text (invalid UTF-8 replaced), doubles in plain form and
// booleans; every other kind gives the empty text.
std::string value_to_string(const resp::Value& v);

// Pairs of (key, value) texts; empty keys and a trailing odd element are
// dropped, the last occurrence of a key wins.
std::map<std::string, std::string> parse_flat_kv(const std::vector<resp::Value>& elements);

IndexInfo parse_index_info(std::string_view name, const resp::Value& reply);

// A count, then (key, field list) pairs.
std::vector<SearchResult> parse_search_results(const resp::Value& reply);
std::vector<TextSearchHit> parse_text_search_hits(const resp::Value& reply);

// An optional sign, then decimal digits only.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvel::veskdb::util
