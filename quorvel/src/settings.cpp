/*
 * Resolves engine settings from environment variables: model directories, the user cache
 * directory, the embedding width, prewarm concurrency and the embed cache capacity. Numeric
 * settings go through resolve_numeric, which keeps a default and warns on an invalid or zero
 * value. It logs the resolved value once per setting through a function-local diag::Once.
 */
#include "quorvel/engine/settings.hpp"

#include "quorvel/core/env.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::settings {

namespace {

constexpr std::string_view kTarget = "quorvel::handle";

std::optional<std::filesystem::path> model_dir_from(const char* var) {
  auto value = env::utf8(var);
  // A value of only whitespace counts as unset; a non-blank value is kept as given, surrounding
  // spaces included.
  if (!value || text::trim_unicode_space(*value).empty()) return std::nullopt;
  return std::filesystem::path(*value);  // used untrimmed
}

struct NumericSetting {
  const char* env;
  std::uint64_t fallback;
  const char* zero_message;
  const char* invalid_message;
  const char* resolved_message;
  const char* resolved_field;
};

std::uint64_t resolve_numeric(const NumericSetting& s, diag::Once& once) {
  std::uint64_t result = s.fallback;
  auto raw = env::utf8(s.env);
  // An empty variable is treated as unset without a warning. For example, " 12 " trims to 12 and
  // is used, while "0" warns with zero_message and keeps the fallback.
  if (raw && !raw->empty()) {
    auto n = env::parse_unsigned(text::trim_unicode_space(*raw));
    if (n && *n != 0) {
      result = *n;
    } else {
      diag::warn(kTarget, n ? s.zero_message : s.invalid_message,
                 {{"env", s.env}, {"value", *raw}, {"default", s.fallback}});
    }
  }
  // The info line is logged only on the first call, though every call reads the environment again.
  if (once.first()) diag::info(kTarget, s.resolved_message, {{s.resolved_field, result}});
  return result;
}

}  // namespace

std::optional<std::filesystem::path> user_cache_dir() {
  // XDG_CACHE_HOME counts only when it is an absolute path; otherwise HOME/.cache is used. With
  // neither, default_model_dir falls back to ./quorvel/models/<id>.
  if (auto xdg = env::utf8("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg);
  if (auto home = env::utf8("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".cache";
  return std::nullopt;
}

std::filesystem::path default_model_dir(std::string_view model_id) {
  std::filesystem::path base = user_cache_dir().value_or(std::filesystem::path("."));
  return base / "quorvel" / "models" / std::string(model_id);
}

std::filesystem::path embedder_dir() {
  return model_dir_from("QUORVEL_EMBEDDER_DIR").value_or(default_model_dir(kEmbedderModelId));
}

std::filesystem::path reranker_dir() {
  return model_dir_from("QUORVEL_RERANKER_DIR").value_or(default_model_dir(kRerankerModelId));
}

std::uint64_t resolve_embed_dim() {
  static diag::Once once;
  return resolve_numeric({"QUORVEL_EMBED_DIM", 768,
                          "QUORVEL_EMBED_DIM=0 is invalid (storage rejects dim=0); using default",
                          "QUORVEL_EMBED_DIM is not a valid positive integer; using default", "embed_dim_resolved",
                          "embed_dim"},
                         once);
}

std::uint64_t resolve_prewarm_concurrency() {
  static diag::Once once;
  return resolve_numeric({"QUORVEL_PREWARM_CONCURRENCY", 4,
                          "QUORVEL_PREWARM_CONCURRENCY=0 is invalid (would skip all warm-ups); using default",
                          "QUORVEL_PREWARM_CONCURRENCY is not a valid positive integer; using default",
                          "prewarm_concurrency_resolved", "prewarm_concurrency"},
                         once);
}

std::uint64_t embed_cache_capacity() {
  constexpr std::uint64_t kDefault = 2048;
  auto raw = env::utf8("QUORVEL_EMBED_CACHE_CAPACITY");
  if (!raw || raw->empty()) return kDefault;
  // Unlike resolve_numeric, zero is returned as is here, and there is no once-only info log.
  if (auto n = env::parse_unsigned(text::trim_unicode_space(*raw))) return *n;
  diag::warn("quorvel::embed_cache", "QUORVEL_EMBED_CACHE_CAPACITY is not a valid non-negative integer; using default",
             {{"env", "QUORVEL_EMBED_CACHE_CAPACITY"}, {"value", *raw}, {"default", kDefault}});
  return kDefault;
}

}  // namespace quorvel::settings
