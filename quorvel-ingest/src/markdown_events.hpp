// The Markdown walk shared by the chunker, the segmenter and the bake-off's
// block-end reading: cmark-gfm's node tree turned into a flat stream of block
// and text events.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::markdown {

// Inline containers (emphasis, links, images, strikethrough) and inline HTML
// and footnote references produce no event, so text pieces on either side of
// them meet as they do in the source.
class Sink {
 public:
  virtual ~Sink() = default;
  // Byte offsets into the walked text; `end` is exclusive.
  virtual void heading_start(int level, std::uint64_t begin) = 0;
  virtual void heading_end(std::uint64_t end) = 0;
  virtual void paragraph_start() = 0;
  virtual void paragraph_end() = 0;
  // List items, and the terms and definitions of a definition list.
  virtual void item_start() = 0;
  virtual void item_end() = 0;
  virtual void fenced_code_start() = 0;
  // Text, inline code, a code block's content or a front-matter block.
  virtual void text(std::string_view piece) = 0;
  virtual void line_break() = 0;
  // Start or end of any other block: lists, quotes, tables and their cells,
  // code blocks (their end), HTML blocks, rules, footnote definitions,
  // definition lists; also inline or display math, whose content is left out.
  virtual void boundary() = 0;
};

// Every syntax cmark-gfm offers is on (tables, strikethrough and subscript,
// autolinks, task lists, footnotes, smart punctuation), plus a leading YAML
// ("---") or TOML ("+++") front-matter block, whose content arrives as one
// text piece, trailing heading attribute blocks ("{#id .class}"), which are
// dropped, and the syntaxes of markdown_extensions.hpp: math, superscript,
// wiki links, blockquote tags and definition lists.
void walk(std::string_view text, Sink& sink);

// Byte offsets into `text` where paragraphs, block quotes, code blocks, lists
// and list items end, read from the same parse as `walk`.
std::vector<std::uint64_t> block_ends(std::string_view text);

}  // namespace quorvel::markdown
