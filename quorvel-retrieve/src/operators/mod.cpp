/*
 * Shared operator helpers: k clamping, a small filter-string parser, and QueryContext, which
 * carries a query's ports and caches its embedding. filter_str accepts exactly one clause, field =
 * 'value' or field LIKE 'prefix%', splits it on the operator found before the first quote, and
 * hands the rest to quoted_literal. embed_once serializes callers through gate_ so concurrent
 * branches wait on one embedder call.
 */
#include <array>

#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/retrieve/operators.hpp"

namespace quorvel {

namespace {
constexpr std::string_view kTarget = "quorvel_retrieve::operators";
}

// Values above MAX_K are lowered to MAX_K with a warning; zero passes through unchanged.
std::size_t clamp_k(std::size_t k) {
  if (k <= MAX_K) return k;
  diag::warn(kTarget, "k clamped to MAX_K", {{"requested", k}, {"max", MAX_K}});
  return MAX_K;
}

// ---------------------------------------------------------------- filter text

std::string_view filter_parse_error_text(FilterParseError e) {
  switch (e) {
    case FilterParseError::Unsupported:
      return "filter_str: unsupported syntax — v0 supports only `field = 'value'` and `field LIKE 'prefix%'`";
    case FilterParseError::MissingQuote: return "filter_str: missing closing quote";
    case FilterParseError::LikePattern: return "filter_str: LIKE pattern must end with `%` and not contain other `%`";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

namespace {

// The single-quoted literal that makes up all of `rest` (white space around
// it allowed); no escapes.
std::expected<std::string_view, FilterParseError> quoted_literal(std::string_view rest) {
  rest = text::trim_unicode_space(rest);
  if (rest.empty() || rest.front() != '\'') return std::unexpected(FilterParseError::Unsupported);
  const std::size_t close = rest.find('\'', 1);
  if (close == std::string_view::npos) return std::unexpected(FilterParseError::MissingQuote);
  // Text after the closing quote is refused: in "'docs' AND x = 'y'" the quote closes at 5 but the
  // size is 18, so the result is Unsupported.
  if (close + 1 != rest.size()) return std::unexpected(FilterParseError::Unsupported);
  return rest.substr(1, close - 1);
}

}  // namespace

std::expected<Filter, FilterParseError> filter_str(std::string_view input) {
  const std::string_view text = text::trim_unicode_space(input);
  if (text.empty()) return std::unexpected(FilterParseError::Unsupported);
  // The field and operator come before the literal, so only text before the
  // first quote can hold the operator; a quoted " LIKE " is literal text.
  const std::string_view head = text.substr(0, text.find('\''));

  // LIKE is tried before =, and both need a space on each side; for "source LIKE 'docs/%'" at is
  // 6, the literal is docs/%, and the prefix filter gets docs/.
  if (const std::size_t at = head.find(" LIKE "); at != std::string_view::npos) {
    auto literal = quoted_literal(text.substr(at + 6));
    if (!literal) return std::unexpected(literal.error());
    // The pattern must end in its only %, so both 'a%b%' and 'abc' are refused.
    if (literal->empty() || literal->back() != '%' || literal->find('%') != literal->size() - 1)
      return std::unexpected(FilterParseError::LikePattern);
    const std::string_view field = text::trim_unicode_space(text.substr(0, at));
    if (field.empty()) return std::unexpected(FilterParseError::Unsupported);
    return Filter::prefix(std::string(field), std::string(literal->substr(0, literal->size() - 1)));
  }
  if (const std::size_t at = head.find(" = "); at != std::string_view::npos) {
    auto literal = quoted_literal(text.substr(at + 3));
    if (!literal) return std::unexpected(literal.error());
    const std::string_view field = text::trim_unicode_space(text.substr(0, at));
    if (field.empty()) return std::unexpected(FilterParseError::Unsupported);
    return Filter::eq(std::string(field), json::Value(std::string(*literal)));
  }
  return std::unexpected(FilterParseError::Unsupported);
}

// ---------------------------------------------------------------- context

QueryContext::QueryContext(Query q, Scope s, SharedEmbedder e, SharedStorage st, SharedKeyword kw,
                           SharedHybridSearch vesk)
    : query(std::move(q)),
      scope(std::move(s)),
      embedder(std::move(e)),
      storage(std::move(st)),
      keyword(std::move(kw)),
      vesk_storage(std::move(vesk)) {}

std::shared_ptr<QueryContext> QueryContext::make(Query q, Scope s, SharedEmbedder e, SharedStorage st,
                                                 SharedKeyword kw) {
  return std::make_shared<QueryContext>(std::move(q), std::move(s), std::move(e), std::move(st), std::move(kw));
}

std::shared_ptr<QueryContext> QueryContext::with_vesk(Query q, Scope s, SharedEmbedder e, SharedStorage st,
                                                      SharedKeyword kw, SharedHybridSearch vesk) {
  return std::make_shared<QueryContext>(std::move(q), std::move(s), std::move(e), std::move(st), std::move(kw),
                                        std::move(vesk));
}

// The permit is held across the embedder call, so a second caller waits and then finds embedding_
// set; a failure caches nothing, so the next caller tries again.
rt::Task<Result<Embedding>> QueryContext::embed_once() {
  rt::Permit permit = co_await gate_.acquire();
  if (embedding_) co_return *embedding_;
  const std::array<std::string_view, 1> batch{std::string_view(query.text)};
  const std::span<const std::string_view> texts(batch);
  auto vectors = co_await embedder->embed_batch(texts);
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  // An empty reply becomes an error rather than a missing vector.
  if (vectors->empty())
    co_return std::unexpected(QuorvelError(StorageError::backend("query embedding: the embedder returned no vector")));
  embedding_ = std::move(vectors->front());
  co_return *embedding_;
}

}  // namespace quorvel
