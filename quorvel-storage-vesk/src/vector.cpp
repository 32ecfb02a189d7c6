#include <charconv>

#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

namespace vector {

namespace {

bool punct_or_blank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 94) || (u >= 123 && u <= 126) ||
         c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Caller text inside a query matches itself: punctuation and blanks are
// escaped, so no value can close a clause or start another.
std::string escape_all(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (punct_or_blank(c) && c != '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string quote_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Each member name of a dotted field goes into the query unquoted.
bool field_name_ok(std::string_view f) {
  for (char c : f)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  return true;
}

std::string bare(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

}  // namespace

// The rendered filter; nullopt when it can match nothing (an empty Or).
StorageResult<std::optional<std::string>> filter_to_vesk(const Filter& filter) {
  using Out = StorageResult<std::optional<std::string>>;
  return std::visit(
      [](const auto& f) -> Out {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Filter::Eq> || std::is_same_v<F, Filter::Prefix>) {
          if (!field_name_ok(f.field))
            return std::unexpected(StorageError::backend("vesk: filter field name is not an identifier: " + f.field));
          // A dotted name with an empty member ("a..b", "") addresses nothing.
          if (!Filter::field_path(f.field)) return std::optional<std::string>();
          if constexpr (std::is_same_v<F, Filter::Prefix>) {
            return "@" + f.field + ":" + escape_all(f.prefix) + "*";
          } else if (f.field == "source") {
            return "@source:{" + escape_all(bare(f.value)) + "}";
          } else if (f.value.is_boolean() || f.value.is_number()) {
            return "@" + f.field + ":" + json::dump(f.value);
          } else {
            return "@" + f.field + ":" + quote_value(bare(f.value));
          }
        } else if constexpr (std::is_same_v<F, Filter::ValidTimeRange>) {
          return "@valid_time:[" + (f.from ? std::to_string(f.from->wall_ms) : std::string("-inf")) + " " +
                 (f.to ? std::to_string(f.to->wall_ms) : std::string("+inf")) + "]";
        } else {
          constexpr bool is_and = std::is_same_v<F, Filter::And>;
          const auto& members = [&f]() -> const std::vector<Filter>& {
            if constexpr (is_and) {
              return f.all;
            } else {
              return f.any;
            }
          }();
          std::vector<std::string> parts;
          for (const Filter& m : members) {
            auto r = filter_to_vesk(m);
            if (!r) return r;
            if (!*r) {
              if (is_and) return std::optional<std::string>();
              continue;
            }
            parts.push_back(std::move(**r));
          }
          if (parts.empty()) return is_and ? Out(std::string("*")) : Out(std::optional<std::string>());
          std::string out = "(";
          for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out.append(is_and ? " " : " | ");
            out.append(parts[i]);
          }
          return out + ")";
        }
      },
      filter.node);
}

std::optional<Bytes> decode_key(std::string_view key, std::string_view idx) {
  if (key.size() <= idx.size() || !key.starts_with(idx) || key[idx.size()] != ':') return std::nullopt;
  std::string_view hex = key.substr(idx.size() + 1);
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

float parse_f32(std::string_view s, float fallback) {
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return s.empty() || ec != std::errc() || end != s.data() + s.size() ? fallback : v;
}

json::Value parse_json_or_null(std::string_view text) {
  auto parsed = json::read_all(text, [](json::Reader& r) { return r.read_value(); });
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

StorageResult<std::vector<VectorHit>> parse_ft_search(const veskdb::resp::Value& reply, bool rerank,
                                                      std::string_view idx) {
  using K = veskdb::resp::Value::Kind;
  if (reply.kind != K::Array)
    return std::unexpected(StorageError::backend("FT.SEARCH unexpected reply: " + reply.debug()));
  std::vector<VectorHit> out;
  for (std::size_t j = 1; j + 1 < reply.items.size(); j += 2) {
    const auto& key = reply.items[j];
    if (!key.is_text()) continue;
    auto id = decode_key(key.text, idx);
    if (!id) continue;
    VectorHit hit{std::move(*id), nullptr, 0.0f, rerank};
    const auto& fields = reply.items[j + 1];
    if (fields.kind == K::Array) {
      for (std::size_t i = 0; i + 1 < fields.items.size(); i += 2) {
        const auto& name = fields.items[i];
        const auto& value = fields.items[i + 1];
        if (!name.is_text() || value.kind != K::Bulk) continue;
        const std::string n = veskdb::util::utf8_lossy(name.text);
        if (n == "__score" || n == "vec_score" || n == "__vec_score") hit.score = parse_f32(value.text, 0.0f);
        else if (n == "__metadata" || n == "meta") hit.metadata = parse_json_or_null(value.text);
      }
    }
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace vector

rt::Task<StorageResult<std::vector<VectorHit>>> VeskStorage::vector_search(const Scope& scope, std::string_view index,
                                                                           std::span<const float> query,
                                                                           std::size_t k, const Filter* filter,
                                                                           std::optional<Hlc> as_of, bool rerank) {
  const std::string idx = keyspace::ft_index_name(scope, index);
  std::string rendered = "*";
  if (filter) {
    auto r = vector::filter_to_vesk(*filter);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) co_return std::vector<VectorHit>{};
    rendered = std::move(**r);
  }
  std::string text = "(" + rendered + ")=>[KNN " + std::to_string(k) + " @vec $query]";
  std::vector<float> vec(query.begin(), query.end());
  veskdb::resp::Value reply;
  if (!as_of) {
    const veskdb::VectorClient vectors = client_.client.vector();
    auto searching = vectors.search_raw(idx, std::move(text), std::move(vec), rerank, k);
    auto r = co_await std::move(searching);
    if (!r) co_return std::unexpected(client::vesk_err(r.error()));
    reply = std::move(*r);
  } else {
    std::vector<std::string> args{"FT.SEARCH", idx, std::move(text), "PARAMS", "2", "query",
                                  veskdb::types::encode_vector(vec), rerank ? "RERANK" : "NORERANK", "AS_OF",
                                  std::to_string(static_cast<std::int64_t>(as_of->wall_ms)), "LIMIT", "0",
                                  std::to_string(k)};
    auto searching = client_.client.command(std::move(args));
    auto r = co_await std::move(searching);
    if (!r) co_return std::unexpected(client::redis_err(r.error()));
    reply = std::move(*r);
  }
  co_return vector::parse_ft_search(reply, rerank, idx);
}

namespace keyword {

std::string ft_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (((u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 94) || (u >= 123 && u <= 126)) &&
        c != '_' && c != '`')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace keyword

rt::Task<StorageResult<std::vector<KeywordHit>>> VeskStorage::keyword_search(const Scope& scope,
                                                                             std::string_view index,
                                                                             std::string_view query, std::size_t k,
                                                                             const Filter* filter,
                                                                             std::optional<Hlc> as_of) {
  if (index != "chunks" && index != "entities" && index != "facts" && index != "communities")
    co_return std::unexpected(StorageError::backend("unknown keyword index: " + std::string(index) +
                                                    " (valid: chunks|entities|facts|communities)"));
  const std::string idx = keyspace::ft_index_name(scope, index);
  std::string text = keyword::ft_escape(query);
  if (filter) {
    auto r = vector::filter_to_vesk(*filter);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) co_return std::vector<KeywordHit>{};
    text = "(" + **r + ") " + text;
  }
  std::vector<veskdb::TextSearchHit> hits;
  if (!as_of) {
    const veskdb::TextClient texts = client_.client.text();
    auto searching = texts.search(idx, std::move(text), k, {});
    auto r = co_await std::move(searching);
    if (!r) co_return std::unexpected(client::vesk_err(r.error()));
    hits = std::move(*r);
  } else {
    std::vector<std::string> args{"FT.SEARCH", idx, std::move(text), "AS_OF",
                                  std::to_string(static_cast<std::int64_t>(as_of->wall_ms)), "LIMIT", "0",
                                  std::to_string(k)};
    auto searching = client_.client.command(std::move(args));
    auto r = co_await std::move(searching);
    if (!r) co_return std::unexpected(client::redis_err(r.error()));
    hits = veskdb::util::parse_text_search_hits(*r);
  }
  std::vector<KeywordHit> out;
  std::vector<float> raw;
  for (auto& h : hits) {
    auto id = vector::decode_key(h.key, idx);
    if (!id || id->size() != 16) continue;
    // The score under whichever name the server used.
    double score = h.score;
    for (const char* name : {"__score", "score"}) {
      auto it = h.fields.find(name);
      if (score == 0 && it != h.fields.end()) score = vector::parse_f32(it->second, 0.0f);
    }
    auto meta = h.fields.find("__metadata");
    if (meta == h.fields.end()) meta = h.fields.find("meta");
    out.push_back(KeywordHit{std::move(*id), meta == h.fields.end() ? json::Value(nullptr)
                                                                     : vector::parse_json_or_null(meta->second),
                             0.0f, static_cast<float>(score)});
    raw.push_back(static_cast<float>(score));
  }
  const std::vector<float> scaled = quorvel::keyword::min_max_normalize(raw);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].score = scaled[i];
  co_return out;
}

rt::Task<StorageResult<std::vector<NavigateHit>>> VeskStorage::vector_navigate(const Scope& scope,
                                                                               std::string_view index,
                                                                               std::span<const float> query,
                                                                               std::size_t k,
                                                                               const NavigateOptions& options) {
  using K = veskdb::resp::Value::Kind;
  const std::string idx = keyspace::ft_index_name(scope, index);
  std::vector<std::string> args{"FT.NAVIGATE", idx, "*=>[KNN " + std::to_string(k) + " @vec $v]", "HOPS",
                                std::to_string(options.hops)};
  if (options.hop_penalty) args.insert(args.end(), {"HOP_PENALTY", veskdb::types::f64_arg(*options.hop_penalty)});
  if (options.decay) args.insert(args.end(), {"DECAY", veskdb::types::f64_arg(options.decay->decay)});
  args.insert(args.end(), {"PARAMS", "2", "v", veskdb::types::encode_vector(query)});
  auto navigating = client_.client.command(std::move(args));
  auto reply = co_await std::move(navigating);
  if (!reply) co_return std::unexpected(client::redis_err(reply.error()));
  if (reply->kind != K::Array)
    co_return std::unexpected(StorageError::backend("FT.NAVIGATE unexpected reply: " + reply->debug()));
  std::vector<NavigateHit> out;
  for (std::size_t j = 1; j + 1 < reply->items.size(); j += 2) {
    const auto& key = reply->items[j];
    if (!key.is_text() || !vector::decode_key(key.text, idx)) continue;
    float vec = 0;
    std::uint32_t depth = 0;
    std::optional<float> final_score;
    const auto& fields = reply->items[j + 1];
    if (fields.kind == K::Array) {
      for (std::size_t i = 0; i + 1 < fields.items.size(); i += 2) {
        const auto& name = fields.items[i];
        const auto& value = fields.items[i + 1];
        if (!name.is_text() || !(value.is_text() || value.kind == K::Int)) continue;
        const std::string n = veskdb::util::utf8_lossy(name.text);
        const std::string v = veskdb::util::value_to_string(value);
        if (n == "__vec_score") {
          vec = vector::parse_f32(v, 0.0f);
        } else if (n == "__hop_depth") {
          auto d = veskdb::util::parse_i64(v);
          depth = d && !v.starts_with('-') && *d <= UINT32_MAX ? static_cast<std::uint32_t>(*d) : 0;
        } else if (n == "__final_score") {
          float f = 0;
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
          final_score = v.empty() || ec != std::errc() || end != v.data() + v.size() ? std::nullopt
                                                                                      : std::optional<float>(f);
        }
      }
    }
    out.push_back(NavigateHit{key.text, vec, depth, final_score.value_or(vec)});
  }
  co_return out;
}

}  // namespace quorvel::storage_vesk
