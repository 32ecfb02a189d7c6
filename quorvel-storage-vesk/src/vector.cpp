/*
 * Runs vector, keyword and graph-navigation searches against a scope's full-text indexes. A
 * caller's Filter is first translated into server query text by filter_to_vesk, which also reports
 * whether the server's answer will be exact; a filter that can match nothing ends the search at
 * once. When the translation is inexact, the search asks for more candidates than needed and
 * checks every hit against the full filter in process. It then widens the request fourfold each
 * round until enough hits pass, the server runs out, or candidate_cap is reached. Hit ids are
 * decoded from the hex part of each document key.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

namespace vector {

namespace {

// Reads the metadata's "valid_time_ms" as a start moment with only the wall part set; a missing,
// non-integer or negative value gives none.
std::optional<Hlc> valid_from_of(const json::Value& metadata) {
  const json::Value* vt = Filter::field_value(metadata, "valid_time_ms");
  if (!vt || !vt->is_number_integer() || (!vt->is_number_unsigned() && vt->get<std::int64_t>() < 0))
    return std::nullopt;
  return Hlc{vt->get<std::uint64_t>(), 0, 0};
}

}  // namespace

// A wall time as the server's signed 64-bit stamp: a moment past its range
// (such as `Hlc::latest()`) is its last one, never a negative number.
std::string stamp_arg(std::uint64_t wall_ms) {
  // UINT64_MAX, for example, is sent as "9223372036854775807".
  return std::to_string(std::min<std::uint64_t>(wall_ms, static_cast<std::uint64_t>(INT64_MAX)));
}

// Every hit is checked again in process: the server compares values as text
// ("42" matches 42) and is asked only about the fields it indexes.
template <class Hit>
void keep_matching(std::vector<Hit>& hits, const Filter* filter) {
  if (!filter) return;
  // Hits are removed in place, and the survivors keep their order.
  std::erase_if(hits, [filter](const Hit& h) { return !filter->matches(h.metadata, valid_from_of(h.metadata)); });
}

// The result's text is the server query, "*" when the server cannot narrow, or none when nothing
// can match; exact says whether the server alone gives the filter's answer.
ServerFilter filter_to_vesk(const Filter& filter, std::string_view index) {
  // Only a chunks index declares "source" (TAG) and "valid_time" (NUMERIC);
  // a server answers filters on declared fields alone.
  const bool chunks = index == "chunks";
  return std::visit(
      [&](const auto& f) -> ServerFilter {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Filter::Eq>) {
          // Only a text source is stored in the indexed field.
          if (!chunks || f.field != "source" || !f.value.is_string()) return {"*", false};
          // The value is escaped as a term inside a tag set: the source "a" gives "@source:{a}".
          return {"@source:{" + veskdb::escape::term(f.value.template get_ref<const std::string&>()) + "}", true};
        } else if constexpr (std::is_same_v<F, Filter::Prefix>) {
          if (!chunks || f.field != "source") return {"*", false};
          // The escaped prefix followed by *, reported as exact.
          return {"@source:" + veskdb::escape::term(f.prefix) + "*", true};
        } else if constexpr (std::is_same_v<F, Filter::ValidTimeRange>) {
          // With from 5 and to 9 the server is asked for [5 9], which also returns 9, so only a
          // range without an upper end is reported as exact.
          if (!chunks) return {"*", false};
          // The server's range includes its upper end; the filter's does not.
          return {"@valid_time:[" + (f.from ? std::to_string(f.from->wall_ms) : std::string("-inf")) + " " +
                      (f.to ? std::to_string(f.to->wall_ms) : std::string("+inf")) + "]",
                  !f.to};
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
          bool exact = true;
          for (const Filter& m : members) {
            ServerFilter r = filter_to_vesk(m, index);
            exact = exact && r.exact;
            if (!r.text) {
              // An And with a member that can match nothing matches nothing.
              if (is_and) return {std::nullopt, true};
              // An Or member that can match nothing adds nothing.
              continue;
            }
            // A member the server cannot narrow: an And drops it, an Or
            // then matches everything.
            if (*r.text == "*") {
              if (is_and) continue;
              return {"*", false};
            }
            parts.push_back(std::move(*r.text));
          }
          // If every And member was dropped as "*", the And matches everything and is exact only
          // if every member was. An Or whose members all match nothing matches nothing.
          if (parts.empty()) return is_and ? ServerFilter{"*", exact} : ServerFilter{std::nullopt, true};
          // An And joins its parts with spaces, an Or with " | ": an And of the source tag "a" and
          // a range from 5 gives "(@source:{a} @valid_time:[5 +inf])".
          std::string out = "(";
          for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) out.append(is_and ? " " : " | ");
            out.append(parts[i]);
          }
          return {out + ")", exact};
        }
      },
      filter.node);
}

// Keys take the form "<idx>:<hex>", in either letter case: idx "i" and key "i:0aFF" give the bytes
// 0x0a 0xff. An empty hex part gives empty bytes, while an odd length, a bad digit or another
// index gives none.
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
  // Only a string that parses whole counts: "1.5" gives 1.5, while "1.5x" or "" gives the
  // fallback.
  return s.empty() || ec != std::errc() || end != s.data() + s.size() ? fallback : v;
}

json::Value parse_json_or_null(std::string_view text) {
  auto parsed = json::read_all(text, [](json::Reader& r) { return r.read_value(); });
  // Metadata that is not valid JSON becomes null rather than an error.
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

StorageResult<std::vector<VectorHit>> parse_ft_search(const veskdb::resp::Value& reply, bool rerank,
                                                      std::string_view idx) {
  using K = veskdb::resp::Value::Kind;
  if (reply.kind != K::Array)
    return std::unexpected(StorageError::backend("FT.SEARCH unexpected reply: " + reply.debug()));
  std::vector<VectorHit> out;
  // The reply is a count followed by pairs of a key and its field list, so keys sit at odd
  // positions; a trailing key without its field list is not read.
  for (std::size_t j = 1; j + 1 < reply.items.size(); j += 2) {
    const auto& key = reply.items[j];
    if (!key.is_text()) continue;
    auto id = decode_key(key.text, idx);
    // Keys not under this index are skipped.
    if (!id) continue;
    VectorHit hit{std::move(*id), nullptr, 0.0f, rerank};
    const auto& fields = reply.items[j + 1];
    if (fields.kind == K::Array) {
      for (std::size_t i = 0; i + 1 < fields.items.size(); i += 2) {
        const auto& name = fields.items[i];
        const auto& value = fields.items[i + 1];
        // Only bulk values are read, and with repeated names the last one wins.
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

namespace vector {

// The cap is at least k; otherwise it is k times kCandidatesPerHit, held between kMinCandidateCap
// and kMaxCandidates. The product saturates instead of overflowing.
std::size_t candidate_cap(std::size_t k) {
  const std::size_t per_hit = k > SIZE_MAX / kCandidatesPerHit ? SIZE_MAX : k * kCandidatesPerHit;
  return std::max(k, std::min(std::max(per_hit, kMinCandidateCap), kMaxCandidates));
}

std::size_t first_fetch(std::size_t k, bool exact) {
  if (exact) return k;
  // An exact filter needs no extra candidates. Otherwise the fetch is four times k, at least 64,
  // limited by candidate_cap; for k = 10 that is 64 unless the cap is lower.
  return std::min(std::max<std::size_t>(k > SIZE_MAX / 4 ? SIZE_MAX : k * 4, 64), candidate_cap(k));
}

std::size_t next_fetch(std::size_t fetch, std::size_t k) {
  // Each round asks for four times as many as the last, never past the cap; once the cap is
  // reached the value stays there.
  return std::min(fetch > SIZE_MAX / 4 ? SIZE_MAX : fetch * 4, candidate_cap(k));
}

}  // namespace vector

rt::Task<StorageResult<std::vector<VectorHit>>> VeskStorage::vector_search(const Scope& scope, std::string_view index,
                                                                           std::span<const float> query,
                                                                           std::size_t k, const Filter* filter,
                                                                           std::optional<Hlc> as_of, bool rerank) {
  const std::string idx = keyspace::ft_index_name(scope, index);
  vector::ServerFilter server{"*", true};
  if (filter) server = vector::filter_to_vesk(*filter, index);
  // A filter that can match nothing needs no server call.
  if (!server.text) co_return std::vector<VectorHit>{};
  const std::string blob = veskdb::types::encode_vector(query);
  // Each round repeats the search with a larger fetch, and the hits of earlier rounds are
  // discarded.
  for (std::size_t fetch = vector::first_fetch(k, server.exact);; fetch = vector::next_fetch(fetch, k)) {
    // The query text has the form "(<filter>)=>[KNN <fetch> @vec $query]", with the vector passed
    // as the parameter named query.
    std::string text = "(" + *server.text + ")=>[KNN " + std::to_string(fetch) + " @vec $query]";
    veskdb::resp::Value reply;
    // A search at the current time goes through the vector client. A past moment needs AS_OF, so
    // it is sent as a raw FT.SEARCH with the vector encoded as a blob.
    if (!as_of) {
      const veskdb::VectorClient vectors = client_.client.vector();
      auto searching = vectors.search_raw(idx, std::move(text), std::vector<float>(query.begin(), query.end()), rerank,
                                          fetch);
      auto r = co_await std::move(searching);
      if (!r) co_return std::unexpected(client::vesk_err(r.error()));
      reply = std::move(*r);
    } else {
      std::vector<std::string> args{"FT.SEARCH", idx, std::move(text), "PARAMS", "2", "query", blob,
                                    rerank ? "RERANK" : "NORERANK", "AS_OF", vector::stamp_arg(as_of->wall_ms),
                                    "LIMIT", "0", std::to_string(fetch)};
      auto searching = client_.client.command(std::move(args));
      auto r = co_await std::move(searching);
      if (!r) co_return std::unexpected(client::redis_err(r.error()));
      reply = std::move(*r);
    }
    auto hits = vector::parse_ft_search(reply, rerank, idx);
    if (!hits) co_return hits;
    const std::size_t got = hits->size();
    vector::keep_matching(*hits, filter);
    // The loop stops when the server's answer is already exact, enough hits survived the filter,
    // the server returned fewer than asked, or the fetch reached the cap. Otherwise it widens and
    // searches again.
    if (server.exact || hits->size() >= k || got < fetch || fetch >= vector::candidate_cap(k)) {
      if (hits->size() > k) hits->resize(k);
      co_return hits;
    }
  }
}

rt::Task<StorageResult<std::vector<KeywordHit>>> VeskStorage::keyword_search(const Scope& scope,
                                                                             std::string_view index,
                                                                             std::string_view query, std::size_t k,
                                                                             const Filter* filter,
                                                                             std::optional<Hlc> as_of) {
  // Only these four index kinds are accepted; any other name is an error before any server call.
  if (index != "chunks" && index != "entities" && index != "facts" && index != "communities")
    co_return std::unexpected(StorageError::backend("unknown keyword index: " + std::string(index) +
                                                    " (valid: chunks|entities|facts|communities)"));
  const std::string idx = keyspace::ft_index_name(scope, index);
  vector::ServerFilter server{"*", true};
  if (filter) server = vector::filter_to_vesk(*filter, index);
  if (!server.text) co_return std::vector<KeywordHit>{};
  std::string text = veskdb::escape::words(query);
  // A narrowing filter is put in front of the escaped words, so both must match.
  if (*server.text != "*") text = "(" + *server.text + ") " + text;
  std::vector<KeywordHit> out;
  for (std::size_t fetch = vector::first_fetch(k, server.exact);; fetch = vector::next_fetch(fetch, k)) {
    std::vector<veskdb::TextSearchHit> hits;
    if (!as_of) {
      const veskdb::TextClient texts = client_.client.text();
      auto searching = texts.search(idx, text, fetch, {});
      auto r = co_await std::move(searching);
      if (!r) co_return std::unexpected(client::vesk_err(r.error()));
      hits = std::move(*r);
    } else {
      std::vector<std::string> args{"FT.SEARCH", idx, text, "AS_OF", vector::stamp_arg(as_of->wall_ms), "LIMIT", "0",
                                    std::to_string(fetch)};
      auto searching = client_.client.command(std::move(args));
      auto r = co_await std::move(searching);
      if (!r) co_return std::unexpected(client::redis_err(r.error()));
      hits = veskdb::util::parse_text_search_hits(*r);
    }
    const std::size_t got = hits.size();
    // Hits are rebuilt from each round's reply.
    out.clear();
    for (auto& h : hits) {
      auto id = vector::decode_key(h.key, idx);
      // Only ids of exactly 16 bytes are kept.
      if (!id || id->size() != 16) continue;
      // The score under whichever name the server used.
      double score = h.score;
      for (const char* name : {"__score", "score"}) {
        auto it = h.fields.find(name);
        // A field is read only while the score is still zero, so "__score" wins over "score".
        if (score == 0 && it != h.fields.end()) score = vector::parse_f32(it->second, 0.0f);
      }
      auto meta = h.fields.find("__metadata");
      if (meta == h.fields.end()) meta = h.fields.find("meta");
      // The score slot is filled below from the normalized raw scores.
      out.push_back(KeywordHit{std::move(*id), meta == h.fields.end() ? json::Value(nullptr)
                                                                       : vector::parse_json_or_null(meta->second),
                               0.0f, static_cast<float>(score)});
    }
    vector::keep_matching(out, filter);
    if (server.exact || out.size() >= k || got < fetch || fetch >= vector::candidate_cap(k)) break;
  }
  if (out.size() > k) out.resize(k);
  std::vector<float> raw;
  for (const KeywordHit& h : out) raw.push_back(h.raw_score);
  // Scaling runs only over the hits kept after truncation to k, so scores are relative within this
  // result.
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
  // The KNN count is k itself, and no widening or in-process filtering happens here.
  std::vector<std::string> args{"FT.NAVIGATE", idx, "*=>[KNN " + std::to_string(k) + " @vec $v]", "HOPS",
                                std::to_string(options.hops)};
  // Hop penalty and decay are sent only when the options set them.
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
    // The key must decode under this index, but the hit keeps the full key text.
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
          // A negative depth, or one beyond 32 bits, reads as 0.
          depth = d && !v.starts_with('-') && *d <= UINT32_MAX ? static_cast<std::uint32_t>(*d) : 0;
        } else if (n == "__final_score") {
          float f = 0;
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
          final_score = v.empty() || ec != std::errc() || end != v.data() + v.size() ? std::nullopt
                                                                                      : std::optional<float>(f);
        }
      }
    }
    // Without a final score, the vector score stands in.
    out.push_back(NavigateHit{key.text, vec, depth, final_score.value_or(vec)});
  }
  co_return out;
}

}  // namespace quorvel::storage_vesk
