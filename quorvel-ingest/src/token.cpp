#include "quorvel/ingest/token.hpp"

#include <cmath>
#include <fstream>

#include "quorvel/core/text.hpp"
#include "quorvel/diag.hpp"

namespace quorvel {

namespace {
constexpr std::string_view kTarget = "quorvel_ingest::chunker::token";
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    bool space = text::is_unicode_space(text::next_code_point(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::uint32_t SurrogateTokenCounter::count(std::string_view text) const {
  float estimate = std::ceil(static_cast<float>(count_words(text)) * 1.3f);
  if (!(estimate > 0.0f)) return 0;
  if (estimate >= 4294967295.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(estimate);
}

std::expected<std::shared_ptr<BpeTokenCounter>, std::string> BpeTokenCounter::try_new(
    const std::filesystem::path& path) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected("BpeTokenCounter: failed to load tokenizer from " + path.string() + ": " +
                           std::string(reason));
  };
  std::ifstream in(path);
  if (!in) return fail("No such file or directory (os error 2)");
  // Reading tokenizer files arrives with the tokenizer library.
  return fail("tokenizer files are not supported by this build");
}

std::uint32_t BpeTokenCounter::count(std::string_view text) const { return SurrogateTokenCounter().count(text); }

SharedTokenCounter make_token_counter(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::make_shared<SurrogateTokenCounter>();
  auto bpe = BpeTokenCounter::try_new(*path);
  if (bpe) {
    diag::debug(kTarget, "BpeTokenCounter loaded", {{"path", path->string()}});
    return *bpe;
  }
  diag::warn(kTarget, "BpeTokenCounter init failed; falling back to SurrogateTokenCounter", {{"err", bpe.error()}});
  return std::make_shared<SurrogateTokenCounter>();
}

}  // namespace quorvel
