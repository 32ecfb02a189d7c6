// Syntaxes cmark-gfm does not have: inline and display math, superscript,
// wiki links, GitHub blockquote tags and definition lists. Math and
// superscript are an inline extension of the parser; the others are passes
// over the parsed tree. Subscript needs nothing: cmark-gfm's tilde extension
// already pairs single tildes ("H~2~O") as well as double ones, and either
// way only the enclosed text remains.
#pragma once

#include <cmark-gfm.h>

#include <utility>
#include <vector>

namespace quorvel::markdown::extensions {

struct NodeTypes {
  cmark_node_type math;        // inline, no children: its content is dropped
  cmark_node_type deflist;     // block: terms and definitions
  cmark_node_type term;        // block holding inlines
  cmark_node_type definition;  // block holding inlines or blocks
};

// Registers cmark-gfm's own extensions and ours once per process.
const NodeTypes& types();

// Source line and inclusive end column of a definition list (it has no
// source position of its own).
std::pair<int, int> definition_list_end(cmark_node* list);

// The nodes of one type in document order, collected before a pass changes
// the tree.
std::vector<cmark_node*> nodes_of_type(cmark_node* root, cmark_node_type type);

// Attaches every syntax extension, cmark-gfm's and ours.
void attach_all(cmark_parser* parser);

// The tree passes: blockquote tags, definition lists, wiki links.
void rewrite(cmark_node* document);

}  // namespace quorvel::markdown::extensions
