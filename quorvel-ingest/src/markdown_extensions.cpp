#include "markdown_extensions.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::markdown::extensions {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads the inline parser's text through its bounds-checked cursor; 0 past
// either end. The offset is put back where it was on destruction unless a
// match moved it on.
class Scan {
 public:
  explicit Scan(cmark_inline_parser* in) : in_(in), origin_(cmark_inline_parser_get_offset(in)), resume_(origin_) {}
  ~Scan() { cmark_inline_parser_set_offset(in_, resume_); }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  int origin() const { return origin_; }
  unsigned char at(int i) {
    if (i < 0) return 0;
    cmark_inline_parser_set_offset(in_, i);
    return cmark_inline_parser_is_eof(in_) ? 0 : cmark_inline_parser_peek_char(in_);
  }
  void resume_at(int i) { resume_ = i; }

 private:
  cmark_inline_parser* in_;
  int origin_;
  int resume_;
};

// Every scan stops at the next candidate delimiter (or white space for
// superscript), so the scans of successive openers never overlap and a long
// run of delimiters stays linear.

// "$$...$$" with non-blank content, or "$...$" whose content neither starts
// nor ends with white space and whose closer is not followed by a digit
// ("$5 and $10" stays text). A backtick ends the search: code spans come
// first. Returns the end of the span, or -1.
int math_end(Scan& s) {
  const int p = s.origin();
  if (s.at(p - 1) == '$') return -1;  // the rest of a run that did not open
  if (s.at(p + 1) == '$') {
    bool blank = true;
    for (int q = p + 2; s.at(q) != 0 && s.at(q) != '`'; ++q) {
      if (s.at(q) == '$' && s.at(q + 1) == '$') return blank ? -1 : q + 2;
      blank = blank && is_space(s.at(q));
    }
    return -1;
  }
  if (s.at(p + 1) == 0 || is_space(s.at(p + 1))) return -1;
  for (int q = p + 1; s.at(q) != 0 && s.at(q) != '`'; ++q) {
    if (s.at(q) == '\\' && s.at(q + 1) != 0) {
      ++q;
    } else if (s.at(q) == '$') {
      return (is_space(s.at(q - 1)) || is_digit(s.at(q + 1))) ? -1 : q + 1;
    }
  }
  return -1;
}

// "^...^" around a run without white space or backtick ("x^2^"); "[^" is a footnote
// reference. Returns the end of the span and the unescaped content.
int superscript_end(Scan& s, std::string& content) {
  const int p = s.origin();
  if (s.at(p - 1) == '[' || s.at(p - 1) == '^') return -1;
  for (int q = p + 1;; ++q) {
    unsigned char c = s.at(q);
    if (c == 0 || c == '`' || is_space(c)) return -1;
    if (c == '^') return q == p + 1 ? -1 : q + 1;
    if (c == '\\' && s.at(q + 1) != 0 && !is_space(s.at(q + 1))) c = s.at(++q);
    content += static_cast<char>(c);
  }
}

struct Registry {
  cmark_syntax_extension* extension = nullptr;
  NodeTypes types{};
};

const Registry& registry();

cmark_node* match_inline(cmark_syntax_extension* extension, cmark_parser*, cmark_node*, unsigned char c,
                         cmark_inline_parser* in) {
  Scan scan(in);
  if (c == '$') {
    int end = math_end(scan);
    if (end < 0) return nullptr;
    scan.resume_at(end);
    return cmark_node_new_with_ext(registry().types.math, extension);
  }
  if (c == '^') {
    std::string content;
    int end = superscript_end(scan, content);
    if (end < 0) return nullptr;
    scan.resume_at(end);
    cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(text, content.c_str());
    return text;
  }
  return nullptr;
}

bool is_inline(cmark_node_type t) { return (t & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE; }
bool is_block(cmark_node_type t) { return (t & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK; }

int can_contain(cmark_syntax_extension*, cmark_node* node, cmark_node_type child) {
  const NodeTypes& t = registry().types;
  const cmark_node_type type = cmark_node_get_type(node);
  if (type == t.deflist) return child == t.term || child == t.definition;
  if (type == t.term) return is_inline(child);
  if (type == t.definition) return is_inline(child) || (is_block(child) && child != CMARK_NODE_ITEM);
  return 0;
}

const char* type_string(cmark_syntax_extension*, cmark_node* node) {
  const NodeTypes& t = registry().types;
  const cmark_node_type type = cmark_node_get_type(node);
  if (type == t.math) return "math";
  if (type == t.deflist) return "definition_list";
  if (type == t.term) return "definition_term";
  if (type == t.definition) return "definition";
  return "<unknown>";
}

const Registry& registry() {
  static const Registry r = [] {
    cmark_gfm_core_extensions_ensure_registered();
    Registry made;
    made.types.math = cmark_syntax_extension_add_node(1);
    made.types.deflist = cmark_syntax_extension_add_node(0);
    made.types.term = cmark_syntax_extension_add_node(0);
    made.types.definition = cmark_syntax_extension_add_node(0);
    made.extension = cmark_syntax_extension_new("quorvel");
    cmark_llist* chars = nullptr;
    for (char c : {'$', '^'}) {
      chars = cmark_llist_append(cmark_get_default_mem_allocator(), chars,
                                 reinterpret_cast<void*>(static_cast<std::uintptr_t>(c)));
    }
    cmark_syntax_extension_set_special_inline_chars(made.extension, chars);
    cmark_syntax_extension_set_match_inline_func(made.extension, match_inline);
    cmark_syntax_extension_set_can_contain_func(made.extension, can_contain);
    cmark_syntax_extension_set_get_type_string_func(made.extension, type_string);
    return made;
  }();
  return r;
}

// ---- tree passes ----

cmark_node_type type_of(cmark_node* n) { return n ? cmark_node_get_type(n) : CMARK_NODE_NONE; }

std::string_view literal(cmark_node* n) {
  const char* lit = cmark_node_get_literal(n);
  return lit ? std::string_view(lit) : std::string_view();
}

void drop(cmark_node* n) {
  cmark_node_unlink(n);
  cmark_node_free(n);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// "> [!NOTE]" alone on a quote's first line marks its kind; the marker is not
// text of the quote.
void strip_quote_tag(cmark_node* quote) {
  cmark_node* para = cmark_node_first_child(quote);
  if (type_of(para) != CMARK_NODE_PARAGRAPH) return;
  cmark_node* first = cmark_node_first_child(para);
  if (type_of(first) != CMARK_NODE_TEXT) return;
  cmark_node* after = cmark_node_next(first);
  if (after && type_of(after) != CMARK_NODE_SOFTBREAK && type_of(after) != CMARK_NODE_LINEBREAK) return;
  std::string_view tag = literal(first);
  while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
  if (!tag.starts_with("[!") || !tag.ends_with(']')) return;
  tag = tag.substr(2, tag.size() - 3);
  static constexpr std::array<std::string_view, 5> kinds = {"NOTE", "TIP", "IMPORTANT", "WARNING", "CAUTION"};
  bool known = false;
  for (auto kind : kinds) known = known || equals_ignoring_case(tag, kind);
  if (!known) return;
  drop(first);
  if (after) drop(after);
  if (!cmark_node_first_child(para)) drop(para);
}

bool is_break(cmark_node* n) {
  auto t = type_of(n);
  return t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK;
}

// ---- wiki links ----
//
// "[[Page]]" shows "Page"; "[[Page|label]]" shows only its label, which may
// hold markup and line breaks, and an empty label shows nothing. A link
// whose target is blank, or that holds a bracket or another link, stays
// text. The parser has already split the link's text at any markup in it,
// so a link is found across the inline siblings of one container.

struct WikiLink {
  cmark_node* open;  // text node holding "[[" at `open_at`
  std::size_t open_at;
  cmark_node* pipe = nullptr;  // text node holding the first "|", if any
  std::size_t pipe_at = 0;
  cmark_node* close = nullptr;  // text node holding "]]" at `close_at`
  std::size_t close_at = 0;
};

// Text nodes below `n` holding a bracket, or a link or image below it.
bool breaks_wiki_link(cmark_node* n) {
  const cmark_node_type t = type_of(n);
  if (t == CMARK_NODE_LINK || t == CMARK_NODE_IMAGE) return true;
  if (t == CMARK_NODE_TEXT) return literal(n).find_first_of("[]") != std::string_view::npos;
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    if (breaks_wiki_link(c)) return true;
  }
  return false;
}

// A wiki link opening at `open_at` in the text node `open`: it ends at the
// first bracket after the opener, which must be "]]".
std::optional<WikiLink> match_wiki_link(cmark_node* open, std::size_t open_at) {
  WikiLink link{open, open_at};
  bool target_blank = true;
  std::size_t i = open_at + 2;
  for (cmark_node* n = open; n; n = cmark_node_next(n), i = 0) {
    if (type_of(n) != CMARK_NODE_TEXT) {
      if (breaks_wiki_link(n)) return std::nullopt;
      target_blank = target_blank && (link.pipe || is_break(n));
      continue;
    }
    const std::string_view s = literal(n);
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '[') return std::nullopt;
      if (c == ']') {
        if (i + 1 >= s.size() || s[i + 1] != ']' || target_blank) return std::nullopt;
        link.close = n;
        link.close_at = i;
        return link;
      }
      if (link.pipe) continue;
      if (c == '|') {
        link.pipe = n;
        link.pipe_at = i;
      } else if (!is_space(static_cast<unsigned char>(c))) {
        target_blank = false;
      }
    }
  }
  return std::nullopt;
}

// The node keeps [0, at); a new text node after it holds the rest.
cmark_node* split_text(cmark_node* text, std::size_t at) {
  const std::string whole(literal(text));
  cmark_node* rest = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(rest, whole.substr(at).c_str());
  cmark_node_set_literal(text, whole.substr(0, at).c_str());
  cmark_node_insert_after(text, rest);
  return rest;
}

void drop_if_empty(cmark_node* text) {
  if (literal(text).empty()) drop(text);
}

// Rewrites one link, from its end backwards so that earlier offsets stay
// valid; returns the node where the search goes on.
cmark_node* apply_wiki_link(const WikiLink& link) {
  cmark_node* close = link.close;
  const std::string closing(literal(close));
  cmark_node* after =
      link.close_at + 2 < closing.size() ? split_text(close, link.close_at + 2) : cmark_node_next(close);
  cmark_node_set_literal(close, closing.substr(0, link.close_at).c_str());
  cmark_node* label = link.pipe ? split_text(link.pipe, link.pipe_at + 1) : nullptr;
  cmark_node* first = link.open_at > 0 ? split_text(link.open, link.open_at) : link.open;
  if (link.pipe) {
    // The opener, the target and the pipe go.
    cmark_node* last = link.pipe == link.open ? first : link.pipe;
    for (cmark_node* n = first; n;) {
      cmark_node* next = cmark_node_next(n);
      const bool done = n == last;
      drop(n);
      if (done) break;
      n = next;
    }
    if (close != link.pipe) drop_if_empty(close);
    drop_if_empty(label);
  } else {
    cmark_node_set_literal(first, std::string(literal(first).substr(2)).c_str());
    if (close != first) drop_if_empty(close);
    drop_if_empty(first);
  }
  return after;
}

void resolve_wiki_links(cmark_node* container) {
  cmark_node* n = cmark_node_first_child(container);
  std::size_t from = 0;
  while (n) {
    const std::size_t open = type_of(n) == CMARK_NODE_TEXT ? literal(n).find("[[", from) : std::string_view::npos;
    if (open == std::string_view::npos) {
      n = cmark_node_next(n);
      from = 0;
    } else if (auto link = match_wiki_link(n, open)) {
      n = apply_wiki_link(*link);
      from = 0;
    } else {
      from = open + 1;
    }
  }
}

// A line opening with ":" and white space starts a definition.
bool opens_definition(cmark_node* n) {
  if (type_of(n) != CMARK_NODE_TEXT) return false;
  std::string_view lit = literal(n);
  return lit.size() >= 2 && lit[0] == ':' && (lit[1] == ' ' || lit[1] == '\t');
}

void strip_definition_marker(cmark_node* n) {
  std::string_view lit = literal(n).substr(1);
  while (!lit.empty() && (lit.front() == ' ' || lit.front() == '\t')) lit.remove_prefix(1);
  if (lit.empty()) {
    drop(n);
  } else {
    cmark_node_set_literal(n, std::string(lit).c_str());
  }
}

cmark_node* new_node(cmark_node_type type) { return cmark_node_new_with_ext(type, registry().extension); }

void move_children(cmark_node* from, cmark_node* to) {
  while (cmark_node* child = cmark_node_first_child(from)) {
    cmark_node_unlink(child);
    cmark_node_append_child(to, child);
  }
}

// "Term\n: Definition" (or the term as a paragraph of its own before a
// paragraph opening with ": ") becomes a definition list: the lines before
// the first ": " line are the term, each ": " line opens a definition and
// the lines after it continue that definition.
void make_definition_list(cmark_node* para) {
  const NodeTypes& t = registry().types;
  const bool first_line_opens = opens_definition(cmark_node_first_child(para));
  cmark_node* before = cmark_node_previous(para);
  const bool continues = first_line_opens && (type_of(before) == t.deflist || type_of(before) == CMARK_NODE_PARAGRAPH);
  bool opens_later = false;
  for (cmark_node* n = cmark_node_first_child(para); n && !opens_later; n = cmark_node_next(n)) {
    opens_later = is_break(n) && opens_definition(cmark_node_next(n));
  }
  if (first_line_opens ? !continues : !opens_later) return;

  cmark_node* list = type_of(before) == t.deflist ? before : nullptr;
  if (!list) {
    list = new_node(t.deflist);
    cmark_node_insert_before(para, list);
  }
  if (first_line_opens && type_of(before) == CMARK_NODE_PARAGRAPH) {
    cmark_node* term = new_node(t.term);
    move_children(before, term);
    cmark_node_append_child(list, term);
    drop(before);
  }
  cmark_node* current = nullptr;  // the term or definition being filled
  while (cmark_node* n = cmark_node_first_child(para)) {
    if (!current || (is_break(n) && opens_definition(cmark_node_next(n)))) {
      if (current) drop(n);  // the line break before a definition
      bool definition = opens_definition(cmark_node_first_child(para));
      current = new_node(definition ? t.definition : t.term);
      cmark_node_append_child(list, current);
      if (definition) strip_definition_marker(cmark_node_first_child(para));
      continue;
    }
    cmark_node_unlink(n);
    cmark_node_append_child(current, n);
  }
  // The list ends where its last paragraph ended.
  const auto line = static_cast<std::uint32_t>(std::max(cmark_node_get_end_line(para), 0));
  const auto column = static_cast<std::uint32_t>(std::max(cmark_node_get_end_column(para), 0));
  cmark_node_set_user_data(list, reinterpret_cast<void*>(static_cast<std::uintptr_t>(
                                     (static_cast<std::uint64_t>(line) << 32) | column)));
  drop(para);
}

}  // namespace

const NodeTypes& types() { return registry().types; }

std::vector<cmark_node*> nodes_of_type(cmark_node* root, cmark_node_type type) {
  std::vector<cmark_node*> found;
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == type) found.push_back(n);
  }
  cmark_iter_free(it);
  return found;
}

std::pair<int, int> definition_list_end(cmark_node* list) {
  const auto packed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmark_node_get_user_data(list)));
  return {static_cast<int>(packed >> 32), static_cast<int>(packed & 0xFFFFFFFFu)};
}

void attach_all(cmark_parser* parser) {
  const Registry& r = registry();
  for (const char* name : {"table", "strikethrough", "autolink", "tagfilter", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_attach_syntax_extension(parser, r.extension);
}

void rewrite(cmark_node* document) {
  for (cmark_node* quote : nodes_of_type(document, CMARK_NODE_BLOCK_QUOTE)) strip_quote_tag(quote);
  // Innermost containers first: an outer link may remove a nested one.
  std::vector<cmark_node*> containers;
  cmark_iter* it = cmark_iter_new(document);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    cmark_node* child = ev == CMARK_EVENT_ENTER ? cmark_node_first_child(n) : nullptr;
    if (child && is_inline(type_of(child))) containers.push_back(n);
  }
  cmark_iter_free(it);
  for (auto c = containers.rbegin(); c != containers.rend(); ++c) resolve_wiki_links(*c);
  for (cmark_node* para : nodes_of_type(document, CMARK_NODE_PARAGRAPH)) make_definition_list(para);
}

}  // namespace quorvel::markdown::extensions
