// Cuts Markdown into paragraph, list-item and sentence units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::segment {

enum class Granularity { Paragraph, Sentence };

struct TextUnit {
  std::string text;  // trimmed, never empty
  std::uint64_t start_char = 0;
  Granularity granularity = Granularity::Paragraph;

  bool operator==(const TextUnit&) const = default;
};

std::vector<TextUnit> segment_units(std::string_view text, bool sentences);
bool is_abbreviation(std::string_view word);

// The steps of segment_units.
std::vector<TextUnit> extract_paragraphs(std::string_view text);
std::vector<TextUnit> split_sentences(const TextUnit& paragraph);
// Short pieces (under 12 bytes trimmed) join their neighbours.
std::vector<std::string> merge_short_fragments(const std::vector<std::string>& sentences);

}  // namespace quorvel::segment
