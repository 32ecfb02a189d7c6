/*
 * Builds a document's heading outline and the community tree derived from it, then fills in
 * section summaries. build_doctree nests heading records by level into TocNodes with hashed ids,
 * which serialize writes as JSON. build_raptor_tree flattens that outline pre-order into
 * communities whose ids hash scope, episode, source, span and level. It attaches each chunk to the
 * deepest section whose title path prefixes the chunk's heading path, and lists child communities,
 * then chunks, as each community's members. summarize_sections gathers every community's subtree
 * texts, deepest level first, and stores the summarizer's answers back in that order.
 */
#include "quorvel/ingest/outline.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "quorvel/blake3.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/json.hpp"

namespace quorvel {

namespace {

// Outline ids hash a "::"-joined field list.
blake3::Digest hash_fields(std::initializer_list<std::string_view> fields) {
  // Fields are joined with "::" between them only, so {"a","b","c"} hashes as "a::b::c" and a
  // single field hashes as itself.
  blake3::Hasher h;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) h.update("::");
    h.update(f);
    first = false;
  }
  return h.finalize();
}

// Descends along the last child while its level is lower than the new node's, so headings must
// arrive in document order. Levels 1,2,3,2,1 give 1{2{3},2},1, and a level 3 right after a level 1
// goes straight under that level 1.
void insert_node(std::vector<TocNode>& list, TocNode node) {
  std::vector<TocNode>* at = &list;
  while (!at->empty() && at->back().level < node.level) at = &at->back().children;
  at->push_back(std::move(node));
}

// node_id is written as an array of its byte values, and children nest recursively in outline
// order.
void write_node(json::Writer& w, const TocNode& n) {
  w.begin_object();
  w.key("level").u64(n.level);
  w.key("title").string(n.title);
  w.key("char_span").begin_array().u64(n.char_span.first).u64(n.char_span.second).end_array();
  w.key("node_id").begin_array();
  for (std::uint8_t b : n.node_id.bytes) w.u64(b);
  w.end_array();
  w.key("children").begin_array();
  for (const auto& c : n.children) write_node(w, c);
  w.end_array();
  w.end_object();
}

struct FlatNode {
  Ulid id;
  std::optional<Ulid> parent;
  std::vector<std::string> title_path;  // trimmed, non-empty titles from the root down
  std::uint8_t level = 0;
};

// collect walks pre-order, so each parent precedes its descendants in `flat` and flat[0] is the
// first root.
struct Flattener {
  std::string_view scope;
  const Ulid& episode_id;
  std::string_view source;
  std::vector<FlatNode> flat;

  void collect(const TocNode& node, const std::optional<Ulid>& parent, const std::vector<std::string>& parent_path) {
    FlatNode f;
    // The id hashes the span and level but not the title, so equal titles under different spans
    // still get distinct ids.
    f.id = raptor_community_id(scope, episode_id, source, node.char_span.first, node.char_span.second, node.level);
    f.parent = parent;
    f.title_path = parent_path;
    // A blank title adds nothing to the path, so an untitled heading has the same path as its
    // parent; path_index keeps whichever comes first.
    std::string_view title = text::trim_unicode_space(node.title);
    if (!title.empty()) f.title_path.emplace_back(title);
    f.level = node.level;
    flat.push_back(std::move(f));
    // Copies: `flat` may reallocate while the children are collected.
    const Ulid id = flat.back().id;
    const std::vector<std::string> path = flat.back().title_path;
    for (const auto& child : node.children) collect(child, id, path);
  }
};

// The first node (in outline order) of each title path: a chunk finds its
// section by looking its path up, where every chunk scanned every node (the
// square of a long document's sections).
using PathIndex = std::map<std::vector<std::string>, std::size_t>;

PathIndex path_index(const std::vector<FlatNode>& flat) {
  PathIndex index;
  // try_emplace leaves an existing entry alone, so a repeated path keeps its first index.
  for (std::size_t i = 0; i < flat.size(); ++i) index.try_emplace(flat[i].title_path, i);
  return index;
}

// The deepest node whose title path is a prefix of the heading path (titles
// compared trimmed), else the first root.
std::optional<Ulid> assign_leaf(const std::vector<FlatNode>& flat, const PathIndex& index,
                                const std::vector<std::string>& heading_path, const std::optional<Ulid>& first_root) {
  std::vector<std::string> trimmed;
  trimmed.reserve(heading_path.size());
  for (const std::string& title : heading_path) trimmed.emplace_back(text::trim_unicode_space(title));
  // Tries the longest prefix first, dropping one title at a time: [A,B,C] looks up [A,B,C], then
  // [A,B], then [A]. An empty heading path skips the loop and gets first_root.
  for (std::size_t n = trimmed.size(); n >= 1; --n) {
    trimmed.resize(n);
    if (auto it = index.find(trimmed); it != index.end()) return flat[it->second].id;
  }
  return first_root;
}

}  // namespace

TocNodeId TocNodeId::from_fields(std::string_view scope, std::string_view source, std::uint8_t level,
                                 std::string_view title) {
  // The level is hashed as decimal text and the digest is cut to the id's byte length, so the same
  // scope, source, level and title always give the same id wherever the heading sits.
  std::string lvl = std::to_string(level);
  auto d = hash_fields({scope, source, lvl, title});
  TocNodeId id;
  std::copy_n(d.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

std::string DocTree::serialize() const {
  // Initial capacity is an estimate only; the writer output does not depend on it.
  json::Writer w(64 + roots.size() * 160);
  w.begin_object();
  w.key("roots").begin_array();
  for (const auto& r : roots) write_node(w, r);
  w.end_array();
  w.end_object();
  return w.take();
}

DocTree build_doctree(std::span<const HeadingRecord> headings, std::string_view scope, std::string_view source,
                      std::uint64_t content_chars) {
  DocTree tree;
  // Without headings, one untitled level-0 root covers the whole content, [0, content_chars).
  if (headings.empty()) {
    tree.roots.push_back(TocNode{0, "", {0, content_chars}, TocNodeId::from_fields(scope, source, 0, ""), {}});
    return tree;
  }
  for (const auto& h : headings) {
    insert_node(tree.roots, TocNode{h.level, h.title, {h.start_char, h.end_char},
                                    TocNodeId::from_fields(scope, source, h.level, h.title), {}});
  }
  return tree;
}

Ulid raptor_community_id(std::string_view scope, const Ulid& episode_id, std::string_view source,
                         std::uint64_t span_start, std::uint64_t span_end, std::uint8_t level) {
  // Numbers are hashed as decimal strings, and the digest's leading bytes become the Ulid.
  std::string episode = episode_id.to_string();
  std::string start = std::to_string(span_start);
  std::string end = std::to_string(span_end);
  std::string lvl = std::to_string(level);
  auto d = hash_fields({scope, episode, source, start, end, lvl});
  Ulid::Bytes b;
  std::copy_n(d.begin(), b.size(), b.begin());
  return Ulid(b);
}

RaptorTree build_raptor_tree(const DocTree& tree, std::vector<Chunk> chunks, const Scope& scope,
                             const Ulid& episode_id, std::string_view source, HlcClock& clock) {
  Flattener fl{scope.as_str(), episode_id, source, {}};
  for (const auto& root : tree.roots) fl.collect(root, std::nullopt, {});

  RaptorTree out;
  // One community per flat node in pre-order; make's id is replaced by the outline id and the
  // parent is set from the outline.
  out.communities.reserve(fl.flat.size());
  std::unordered_map<Ulid, std::size_t> position;
  for (const auto& f : fl.flat) {
    Community c = Community::make(scope, f.level, "", clock);
    c.id = f.id;
    c.parent = f.parent;
    position[f.id] = out.communities.size();  // a repeated id: the later one wins
    out.communities.push_back(std::move(c));
  }

  // first_root equals fl.flat[0].id; with no roots it stays empty and chunks whose path matches
  // nothing get no parent.
  std::optional<Ulid> first_root;
  if (!tree.roots.empty()) {
    const auto& r = tree.roots.front();
    first_root = raptor_community_id(scope.as_str(), episode_id, source, r.char_span.first, r.char_span.second,
                                     r.level);
  }
  const PathIndex index = path_index(fl.flat);
  for (auto& chunk : chunks) chunk.parent_id = assign_leaf(fl.flat, index, chunk.heading_path, first_root);

  // Members are filled in two passes: child communities in pre-order first, then attached chunks
  // in chunk order. Ids missing from `position` are skipped.
  for (const auto& f : fl.flat) {
    if (!f.parent) continue;
    if (auto it = position.find(*f.parent); it != position.end()) out.communities[it->second].members.push_back(f.id);
  }
  for (const auto& chunk : chunks) {
    if (!chunk.parent_id) continue;
    if (auto it = position.find(*chunk.parent_id); it != position.end())
      out.communities[it->second].members.push_back(chunk.id);
  }
  // The chunks come back with parent_id set by assign_leaf.
  out.chunks = std::move(chunks);
  return out;
}

namespace {

using ChildIndex = std::unordered_multimap<Ulid, Ulid>;

ChildIndex child_index(std::span<const Community> communities) {
  ChildIndex children;
  for (const auto& c : communities)
    if (c.parent) children.emplace(*c.parent, c.id);
  return children;
}

// Depth-first over the child index; the result includes `id` itself.
std::unordered_set<Ulid> descendants(const Ulid& id, const ChildIndex& children) {
  std::unordered_set<Ulid> out;
  std::vector<Ulid> stack{id};
  while (!stack.empty()) {
    Ulid at = stack.back();
    stack.pop_back();
    if (!out.insert(at).second) continue;  // a cycle of ids cannot loop forever
    auto [b, e] = children.equal_range(at);
    for (auto it = b; it != e; ++it) stack.push_back(it->second);
  }
  return out;
}

// The positions of the chunks attached to each community, in chunk order.
using ChunkIndex = std::unordered_map<Ulid, std::vector<std::size_t>>;

ChunkIndex chunk_index(std::span<const Chunk> chunks) {
  ChunkIndex attached;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].parent_id) attached[*chunks[i].parent_id].push_back(i);
  return attached;
}

// Views of the texts of the chunks attached to the community or below it,
// in chunk order: only the chunks of the subtree are visited, where every
// chunk was visited for every community (the square of a long document's
// sections), and nothing is copied.
std::vector<std::string_view> texts_under(const Ulid& id, const ChildIndex& children, const ChunkIndex& attached,
                                          std::span<const Chunk> chunks) {
  // descendants yields an unordered set, so positions are sorted to restore chunk order. The views
  // borrow from `chunks` and are valid only while it lives.
  std::vector<std::size_t> at;
  for (const Ulid& member : descendants(id, children))
    if (auto it = attached.find(member); it != attached.end()) at.insert(at.end(), it->second.begin(), it->second.end());
  std::sort(at.begin(), at.end());
  std::vector<std::string_view> texts;
  texts.reserve(at.size());
  for (std::size_t i : at) texts.push_back(chunks[i].text);
  return texts;
}

}  // namespace

// The returned set contains `id` itself as well as every community below it.
std::unordered_set<Ulid> collect_descendant_ids(const Ulid& id, std::span<const Community> communities) {
  return descendants(id, child_index(communities));
}

std::vector<std::string> chunk_texts_for_community(const Ulid& id, std::span<const Community> communities,
                                                   std::span<const Chunk> chunks) {
  std::vector<std::string> texts;
  for (std::string_view t : texts_under(id, child_index(communities), chunk_index(chunks), chunks))
    texts.emplace_back(t);
  return texts;
}

std::optional<std::string_view> ExtractiveSummarizer::first_sentence(std::string_view text) {
  std::string_view t = text::trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  // Scans code point by code point for '.', '!' or '?' followed by white space or the end of the
  // text.
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t c = text::next_code_point(t, i);
    // next_code_point has already moved i past the code point, so other characters just continue.
    if (c != '.' && c != '!' && c != '?') continue;
    if (i == t.size()) return t;
    std::size_t j = i;
    // Cuts just after the punctuation: "Hi. There" gives "Hi.", while "3.5 kg" does not cut at the
    // dot. With no terminator the whole trimmed text is returned.
    if (text::is_unicode_space(text::next_code_point(t, j))) return t.substr(0, i);
  }
  return t;
}

std::vector<std::string> ExtractiveSummarizer::summarize_now(std::span<const SummaryInput> inputs) {
  std::vector<std::string> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    std::string summary;
    for (const auto& t : in.texts) {
      auto s = first_sentence(t);
      if (!s) continue;
      if (!summary.empty()) summary.push_back(' ');
      summary.append(*s);
    }
    // out[k] always matches inputs[k]; an input whose texts all trim to empty, or that has none,
    // gets kEmptySection.
    out.push_back(summary.empty() ? std::string(kEmptySection) : std::move(summary));
  }
  return out;
}

rt::Task<std::vector<std::string>> ExtractiveSummarizer::summarize(std::vector<SummaryInput> inputs) {
  // Returns exactly what summarize_now returns for the same inputs.
  co_return summarize_now(inputs);
}

std::vector<std::size_t> summary_order(std::span<const Community> communities) {
  std::vector<std::size_t> order(communities.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable sort by descending level, ties keeping array order: levels [1,2,3,2] give order
  // [2,1,3,0].
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return communities[a].level > communities[b].level; });
  return order;
}

rt::Task<std::vector<std::size_t>> summarize_sections(Summarizer& summarizer, std::vector<Community>& communities,
                                                      std::span<const Chunk> chunks) {
  std::vector<std::size_t> order = summary_order(communities);
  const ChildIndex children = child_index(communities);
  const ChunkIndex attached = chunk_index(chunks);
  std::vector<SummaryInput> inputs;
  inputs.reserve(order.size());
  for (std::size_t pos : order) {
    const Ulid id = communities[pos].id;
    // Each input holds views into `chunks`, so the chunks must outlive the awaited summarize call.
    inputs.push_back(SummaryInput{id, texts_under(id, children, attached, chunks)});
  }
  std::vector<std::string> summaries = co_await summarizer.summarize(std::move(inputs));
  // If the summarizer returns fewer summaries than inputs, the remaining communities keep their
  // old summary; extra summaries are ignored.
  for (std::size_t k = 0; k < order.size() && k < summaries.size(); ++k)
    communities[order[k]].summary = std::move(summaries[k]);
  co_return order;
}

}  // namespace quorvel
