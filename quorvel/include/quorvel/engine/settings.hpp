// Settings read from the environment when a handle opens: model
// directories, the fallback embedding dimension, the prewarm permits and
// the embedding-cache capacity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::settings {

inline constexpr std::string_view kEmbedderModelId = "granite-embedding-311m-multilingual-r2";
inline constexpr std::string_view kRerankerModelId = "bge-reranker-v2-m3";

// The per-user cache directory, if the platform has one.
std::optional<std::filesystem::path> user_cache_dir();
std::filesystem::path default_model_dir(std::string_view model_id);
std::filesystem::path embedder_dir();
std::filesystem::path reranker_dir();

std::uint64_t resolve_embed_dim();
std::uint64_t resolve_prewarm_concurrency();
// 0 means no cache.
std::uint64_t embed_cache_capacity();

}  // namespace quorvel::settings
