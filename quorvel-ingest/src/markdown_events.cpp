#include "markdown_events.hpp"

#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "markdown_extensions.hpp"

namespace quorvel::markdown {

namespace {

struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;   // content end, before the line ending
  std::size_t next = 0;  // start of the following line
};

Line line_at(std::string_view s, std::size_t pos) {
  Line l{pos, pos, pos};
  while (l.end < s.size() && s[l.end] != '\n' && s[l.end] != '\r') ++l.end;
  l.next = l.end;
  if (l.next < s.size()) l.next += (s[l.next] == '\r' && l.next + 1 < s.size() && s[l.next + 1] == '\n') ? 2 : 1;
  return l;
}

std::string_view content_of(std::string_view s, const Line& l) {
  auto c = s.substr(l.begin, l.end - l.begin);
  while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
  return c;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

struct FrontMatter {
  std::size_t content_begin = 0;
  std::size_t content_end = 0;
  std::size_t after = 0;
};

// Only at the very start, opened by "---" or "+++" on a line of its own and
// followed by a non-blank line, so a leading thematic break stays one.
std::optional<FrontMatter> front_matter(std::string_view s, std::size_t start) {
  Line open = line_at(s, start);
  auto fence = content_of(s, open);
  if (fence != "---" && fence != "+++") return std::nullopt;
  if (open.next >= s.size() || blank(content_of(s, line_at(s, open.next)))) return std::nullopt;
  for (std::size_t pos = open.next; pos < s.size();) {
    Line l = line_at(s, pos);
    auto c = content_of(s, l);
    if (c == fence || (fence == "---" && c == "...")) return FrontMatter{open.next, l.begin, l.next};
    pos = l.next;
  }
  return std::nullopt;
}

// Labels of lines that look like footnote definitions ("[^label]: ..."), in
// order of first appearance.
std::vector<std::string_view> footnote_labels(std::string_view s) {
  std::vector<std::string_view> labels;
  std::unordered_set<std::string_view> seen;
  for (std::size_t pos = 0; pos < s.size();) {
    Line l = line_at(s, pos);
    auto c = s.substr(l.begin, l.end - l.begin);
    std::size_t i = 0;
    while (i < 3 && i < c.size() && c[i] == ' ') ++i;
    if (c.substr(i).starts_with("[^")) {
      std::size_t j = i + 2;
      while (j < c.size() && c[j] != ']' && c[j] != '[' && c[j] != ' ' && c[j] != '\t') ++j;
      if (j > i + 2 && c.substr(j).starts_with("]:")) {
        auto label = c.substr(i + 2, j - i - 2);
        if (seen.insert(label).second) labels.push_back(label);
      }
    }
    pos = l.next;
  }
  return labels;
}

// cmark-gfm's smart quotes cost grows with the square of the quotes met in
// one run of inline text: a matched opening quote stays on its delimiter
// stack, and every later closing quote searches back to it. In a run of
// non-blank lines (every paragraph, heading or table lies within one) holding
// more than this many quotes, they are handed to the parser as two stand-in
// bytes the text does not contain, and given back as they were in every text
// piece: such a run keeps its straight quotes, and the cost per byte stays
// flat whatever the input.
constexpr std::size_t kSmartQuotesPerRun = 256;

struct QuoteStandIns {
  char single = 0;  // 0: quotes are as in the source
  char dbl = 0;
};

// The text as the parser gets it; `text` itself when no run needs stand-ins.
std::string_view calm_quote_runs(std::string_view text, std::string& storage, QuoteStandIns& ins) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // byte ranges with too many quotes
  std::size_t run_begin = 0, quotes = 0;
  auto close_run = [&](std::size_t end) {
    if (quotes > kSmartQuotesPerRun) runs.emplace_back(run_begin, end);
    quotes = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    Line l = line_at(text, pos);
    auto line = text.substr(l.begin, l.end - l.begin);
    if (blank(line)) {
      close_run(l.begin);
      run_begin = l.next;
    } else {
      quotes += static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) { return c == '\'' || c == '"'; }));
    }
    pos = l.next;
  }
  close_run(text.size());
  if (runs.empty()) return text;
  // Control bytes the parser treats as ordinary characters.
  bool used[32] = {};
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32) used[static_cast<unsigned char>(c)] = true;
  std::vector<char> free;
  for (int c = 1; c < 32; ++c)
    if (!used[c] && (c < 9 || c > 13)) free.push_back(static_cast<char>(c));
  if (free.size() < 2) return text;
  ins = {free[0], free[1]};
  storage.assign(text);
  for (auto [begin, end] : runs)
    for (std::size_t i = begin; i < end; ++i) {
      if (storage[i] == '\'') storage[i] = ins.single;
      else if (storage[i] == '"') storage[i] = ins.dbl;
    }
  return storage;
}

struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

NodePtr parse(std::string_view text) {
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES);
  extensions::attach_all(parser);
  cmark_parser_feed(parser, text.data(), text.size());
  NodePtr doc(cmark_parser_finish(parser));
  cmark_parser_free(parser);
  return doc;
}

std::size_t line_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos = line_at(s, pos).next;
  return n;
}

// cmark-gfm keeps only referenced footnote definitions; a trailing paragraph
// referencing every label keeps them all, and is removed again after parsing.
NodePtr parse_keeping_footnotes(std::string_view text) {
  auto labels = footnote_labels(text);
  if (labels.empty()) return parse(text);
  std::string padded(text);
  padded += "\n\n";
  for (auto label : labels) {
    padded += "[^";
    padded += label;
    padded += "] ";
  }
  padded += '\n';
  NodePtr doc = parse(padded);
  const auto original_lines = static_cast<int>(line_count(text));
  cmark_node* last = nullptr;
  for (cmark_node* n = cmark_node_first_child(doc.get()); n; n = cmark_node_next(n)) {
    if (cmark_node_get_type(n) != CMARK_NODE_FOOTNOTE_DEFINITION) last = n;
  }
  // Swallowed by an unclosed block (a fence, a raw HTML block): parse as is.
  if (!last || cmark_node_get_type(last) != CMARK_NODE_PARAGRAPH || cmark_node_get_start_line(last) <= original_lines) {
    return parse(text);
  }
  cmark_node_unlink(last);
  cmark_node_free(last);
  return doc;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// A heading ending in "{...}" carries attributes, not title text.
void strip_heading_attributes(cmark_node* heading) {
  cmark_node* last = cmark_node_last_child(heading);
  if (!last || cmark_node_get_type(last) != CMARK_NODE_TEXT) return;
  std::string_view lit = cmark_node_get_literal(last);
  while (!lit.empty() && is_space_or_tab(lit.back())) lit.remove_suffix(1);
  if (!lit.ends_with('}')) return;
  auto open = lit.rfind('{');
  if (open == std::string_view::npos) return;
  lit = lit.substr(0, open);
  while (!lit.empty() && is_space_or_tab(lit.back())) lit.remove_suffix(1);
  if (lit.empty()) {
    cmark_node_unlink(last);
    cmark_node_free(last);
  } else {
    cmark_node_set_literal(last, std::string(lit).c_str());
  }
}

void strip_all_heading_attributes(cmark_node* root) {
  for (cmark_node* h : extensions::nodes_of_type(root, CMARK_NODE_HEADING)) strip_heading_attributes(h);
}

bool is_underline(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  if (i == line.size() || (line[i] != '=' && line[i] != '-')) return false;
  const char mark = line[i];
  while (i < line.size() && line[i] == mark) ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i == line.size();
}

// Source positions are 1-based lines and byte columns. An end column is
// inclusive; cmark-gfm ends a setext heading at column 0 of the next line,
// read here as the end of the underline, before its line break.
class Positions {
 public:
  Positions(std::string_view parsed, std::uint64_t base, std::uint64_t limit)
      : text_(parsed), base_(base), limit_(limit) {
    for (std::size_t pos = 0; pos < parsed.size();) {
      Line l = line_at(parsed, pos);
      lines_.push_back(l);
      pos = l.next;
    }
  }

  std::uint64_t start(cmark_node* n) const {
    int line = cmark_node_get_start_line(n), column = cmark_node_get_start_column(n);
    if (line < 1 || static_cast<std::size_t>(line) > lines_.size()) return limit_;
    return std::min(base_ + lines_[line - 1].begin + static_cast<std::uint64_t>(std::max(column - 1, 0)), limit_);
  }

  std::uint64_t end(cmark_node* n) const { return end(cmark_node_get_end_line(n), cmark_node_get_end_column(n)); }

  // A setext heading (the only kind spanning lines) ends with its underline.
  // cmark-gfm may end it anywhere on the line after: read so, a run of them
  // would overlap, and each would restart the character count of the next.
  std::uint64_t heading_end(cmark_node* n) const {
    const int first = cmark_node_get_start_line(n), last = cmark_node_get_end_line(n);
    if (first < 1 || last <= first) return end(n);
    for (int line = first + 1; line <= last && static_cast<std::size_t>(line) <= lines_.size(); ++line) {
      const Line& l = lines_[line - 1];
      if (is_underline(text_.substr(l.begin, l.end - l.begin))) return std::min(base_ + l.end, limit_);
    }
    return end(n);
  }

  std::uint64_t end(int line, int column) const {
    if (column <= 0) {
      if (line < 2 || static_cast<std::size_t>(line - 1) > lines_.size()) return limit_;
      return std::min(base_ + lines_[line - 2].end, limit_);
    }
    if (line < 1 || static_cast<std::size_t>(line) > lines_.size()) return limit_;
    return std::min(base_ + lines_[line - 1].begin + static_cast<std::uint64_t>(column), limit_);
  }

 private:
  std::string_view text_;
  std::vector<Line> lines_;
  std::uint64_t base_;
  std::uint64_t limit_;
};

class Walker {
 public:
  Walker(const Positions& positions, QuoteStandIns ins, Sink& sink) : positions_(positions), ins_(ins), sink_(sink) {}

  void walk(cmark_node* block) {
    cmark_iter* it = cmark_iter_new(block);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      node(cmark_iter_get_node(it), ev == CMARK_EVENT_ENTER);
    }
    cmark_iter_free(it);
  }

 private:
  // Math is left out of the text but still parts the words around it; terms
  // and definitions are the items of their list.
  bool extension_node(cmark_node* n, bool enter) {
    const auto& types = extensions::types();
    const cmark_node_type type = cmark_node_get_type(n);
    if (type == types.math) {
      if (enter) sink_.boundary();
    } else if (type == types.term || type == types.definition) {
      enter ? sink_.item_start() : sink_.item_end();
    } else if (type == types.deflist) {
      sink_.boundary();
    } else {
      return false;
    }
    return true;
  }

  void node(cmark_node* n, bool enter) {
    if (extension_node(n, enter)) return;
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_DOCUMENT:
        return;
      case CMARK_NODE_HEADING:
        if (enter) {
          sink_.heading_start(cmark_node_get_heading_level(n), positions_.start(n));
        } else {
          sink_.heading_end(positions_.heading_end(n));
        }
        return;
      case CMARK_NODE_PARAGRAPH:
        enter ? sink_.paragraph_start() : sink_.paragraph_end();
        return;
      case CMARK_NODE_ITEM:
        enter ? sink_.item_start() : sink_.item_end();
        return;
      case CMARK_NODE_CODE_BLOCK: {
        int length = 0, off = 0;
        char ch = 0;
        cmark_node_get_fenced(n, &length, &off, &ch) ? sink_.fenced_code_start() : sink_.boundary();
        if (const char* lit = cmark_node_get_literal(n)) text(lit);
        sink_.boundary();
        return;
      }
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(n)) text(lit);
        return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        sink_.line_break();
        return;
      default:
        if ((cmark_node_get_type(n) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK) sink_.boundary();
        return;
    }
  }

  // Text as the source has it: quotes handed to the parser as stand-ins
  // come back as they were.
  void text(std::string_view piece) {
    const char stand_ins[] = {ins_.single, ins_.dbl};
    if (!ins_.single || piece.find_first_of(std::string_view(stand_ins, 2)) == std::string_view::npos) {
      sink_.text(piece);
      return;
    }
    std::string restored(piece);
    for (char& c : restored) {
      if (c == ins_.single) c = '\'';
      else if (c == ins_.dbl) c = '"';
    }
    sink_.text(restored);
  }

  const Positions& positions_;
  QuoteStandIns ins_;
  Sink& sink_;
};

// The text after any front matter, parsed, with every pass applied and the
// top-level blocks in source order.
struct Parsed {
  std::optional<FrontMatter> front;
  std::size_t start = 0;
  QuoteStandIns ins;
  NodePtr doc;
  std::vector<cmark_node*> blocks;
};

Parsed parse_all(std::string_view text) {
  Parsed p;
  p.start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  p.front = front_matter(text, p.start);
  if (p.front) p.start = p.front->after;
  std::string calmed;
  p.doc = parse_keeping_footnotes(calm_quote_runs(text.substr(p.start), calmed, p.ins));
  strip_all_heading_attributes(p.doc.get());
  extensions::rewrite(p.doc.get());

  // Footnote definitions come back at the end of the document; their text
  // belongs where the source has it.
  for (cmark_node* n = cmark_node_first_child(p.doc.get()); n; n = cmark_node_next(n)) p.blocks.push_back(n);
  std::stable_sort(p.blocks.begin(), p.blocks.end(), [](cmark_node* a, cmark_node* b) {
    return cmark_node_get_start_line(a) < cmark_node_get_start_line(b);
  });
  return p;
}

}  // namespace

void walk(std::string_view text, Sink& sink) {
  Parsed p = parse_all(text);
  if (p.front) {
    sink.boundary();
    sink.text(text.substr(p.front->content_begin, p.front->content_end - p.front->content_begin));
    sink.boundary();
  }
  Positions positions(text.substr(p.start), p.start, text.size());
  Walker walker(positions, p.ins, sink);
  for (cmark_node* b : p.blocks) walker.walk(b);
}

std::vector<std::uint64_t> block_ends(std::string_view text) {
  Parsed p = parse_all(text);
  Positions positions(text.substr(p.start), p.start, text.size());
  std::vector<std::uint64_t> ends;
  for (cmark_node* b : p.blocks) {
    cmark_iter* it = cmark_iter_new(b);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_LIST:
        case CMARK_NODE_ITEM:
          if (ev == CMARK_EVENT_EXIT) ends.push_back(positions.end(n));
          break;
        case CMARK_NODE_CODE_BLOCK:  // a leaf: entered only
          ends.push_back(positions.end(n));
          break;
        default:
          // A definition list ends like a list.
          if (ev == CMARK_EVENT_EXIT && cmark_node_get_type(n) == extensions::types().deflist) {
            auto [line, column] = extensions::definition_list_end(n);
            ends.push_back(positions.end(line, column));
          }
          break;
      }
    }
    cmark_iter_free(it);
  }
  return ends;
}

}  // namespace quorvel::markdown
