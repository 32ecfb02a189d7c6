/*
 * Tests how heading records become an outline tree (build_doctree), how that tree becomes section
 * communities with chunks attached (build_raptor_tree), and how sections get summaries
 * (summarize_sections, ExtractiveSummarizer). Helpers build heading lists and render a tree as a
 * compact shape string, so each nesting case compares one string. Node ids and community ids are
 * checked against pinned digests and against each other, so any change to what is hashed shows up
 * here. RaptorTreeTest shares one six-heading outline, one episode id and a stopped clock, and
 * builds its tree fresh in SetUp for each test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quorvel/blake3.hpp"
#include "quorvel/ingest/outline.hpp"

using namespace quorvel;

namespace {

// Renders a 16-byte id as lowercase hex so it can be compared with a pinned digest string.
std::string hex16(const std::array<std::uint8_t, 16>& b) { return blake3::to_hex(b); }

// Dereferences Scope::make's result unchecked, so only valid scope strings may be passed here.
Scope scope_of(std::string_view s) { return *Scope::make(s); }

// "1(3,2)": a level-1 node with a level-3 and a level-2 child.
std::string shape(const std::vector<TocNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    // A comma goes between siblings only, never before the first node of a list.
    if (!out.empty()) out += ",";
    out += std::to_string(n.level);
    // Children are rendered recursively inside parentheses and leaves add none; for example roots
    // 1(2(3)) and 1(2) render as "1(2(3)),1(2)".
    if (!n.children.empty()) out += "(" + shape(n.children) + ")";
  }
  return out;
}

// Spans are spaced 20 apart and each is 10 long, so the first heading covers [0,10] and the second
// [20,30]; equal titles at one level still get distinct spans.
std::vector<HeadingRecord> headings(std::initializer_list<std::pair<int, const char*>> hs) {
  std::vector<HeadingRecord> out;
  std::uint64_t at = 0;
  for (auto [level, title] : hs) {
    out.push_back(HeadingRecord{title, at, at + 10, static_cast<std::uint8_t>(level)});
    at += 20;
  }
  return out;
}

}  // namespace

TEST(DocTree, NestsByLevel) {
  struct Case {
    std::vector<int> levels;
    std::string shape;
  };
  const Case cases[] = {
      {{1, 3, 2}, "1(3,2)"},          // a skipped level still nests; 2 after 3 is a sibling of 3
      {{2, 1}, "2,1"},                // shallower than every open heading: a new root
      {{1, 2, 3, 1, 2}, "1(2(3)),1(2)"},
      {{3, 3, 1}, "3,3,1"},
  };
  for (const auto& c : cases) {
    std::vector<HeadingRecord> hs;
    // Every heading has title "h" and span [0,1], so only the level can decide the nesting.
    for (int l : c.levels) hs.push_back(HeadingRecord{"h", 0, 1, static_cast<std::uint8_t>(l)});
    EXPECT_EQ(shape(build_doctree(hs, "dev", "doc.md", 100).roots), c.shape);
  }
}

TEST(DocTree, WithoutHeadingsOneSyntheticRoot) {
  // With no headings and a document of 12 characters, the tree holds one untitled level-0 root
  // spanning [0,12].
  DocTree t = build_doctree({}, "dev", "doc.md", 12);
  ASSERT_EQ(t.roots.size(), 1u);
  EXPECT_EQ(t.roots[0].level, 0);
  EXPECT_EQ(t.roots[0].title, "");
  EXPECT_EQ(t.roots[0].char_span, (std::pair<std::uint64_t, std::uint64_t>{0, 12}));
  EXPECT_EQ(hex16(t.roots[0].node_id.bytes), "7da93a970907f6270700fb91203b8653");
}

TEST(DocTree, NodeIdsHashScopeSourceLevelAndTitle) {
  // Pinned digests (from b3sum): stored outlines keep their ids across releases.
  EXPECT_EQ(hex16(TocNodeId::from_fields("dev", "doc.md", 1, "Intro").bytes), "2f7013720b6c7a495f9845c43c3588f0");
  // Same level and title: same id wherever the heading is.
  auto t = build_doctree(headings({{1, "Intro"}, {1, "Intro"}}), "dev", "doc.md", 50);
  // The two roots span [0,10] and [20,30], so an equal id shows the span is not part of a node id.
  EXPECT_EQ(t.roots[0].node_id, t.roots[1].node_id);
  EXPECT_EQ(t.roots[0].node_id, TocNodeId::from_fields("dev", "doc.md", 1, "Intro"));
  // Changing only the level, or only the scope, must change the id.
  EXPECT_NE(TocNodeId::from_fields("dev", "doc.md", 2, "Intro"), t.roots[0].node_id);
  EXPECT_NE(TocNodeId::from_fields("other", "doc.md", 1, "Intro"), t.roots[0].node_id);
}

TEST(DocTree, SerializesCompactlyInFieldOrder) {
  // Fields are title, start, end and level; the level-2 heading follows a level-1 one, so it nests
  // as its child.
  std::vector<HeadingRecord> hs = {{"Intro", 0, 7, 1}, {"Say \"hi\"", 9, 20, 2}};
  std::string json = build_doctree(hs, "dev", "doc.md", 30).serialize();
  // Builds the id's bytes as a JSON array of decimal numbers, the form serialize writes for
  // node_id.
  auto ids = [](std::string_view title, int level) {
    std::string out = "[";
    for (auto b : TocNodeId::from_fields("dev", "doc.md", static_cast<std::uint8_t>(level), title).bytes) {
      if (out.size() > 1) out += ",";
      out += std::to_string(b);
    }
    return out + "]";
  };
  // Keys appear in the order level, title, char_span, node_id, children with no white space,
  // quotes inside titles are escaped, and a leaf still writes an empty children array.
  EXPECT_EQ(json, "{\"roots\":[{\"level\":1,\"title\":\"Intro\",\"char_span\":[0,7],\"node_id\":" + ids("Intro", 1) +
                      ",\"children\":[{\"level\":2,\"title\":\"Say \\\"hi\\\"\",\"char_span\":[9,20],\"node_id\":" +
                      ids("Say \"hi\"", 2) + ",\"children\":[]}]}]}");
  // Ties the decimal byte form to the hex digest pinned earlier for the same four fields.
  EXPECT_EQ(ids("Intro", 1).substr(0, 12), "[47,112,19,1");  // 2f 70 13 72
}

TEST(CommunityId, HashesEpisodeSpanAndLevel) {
  // A fixed episode id, so the community id below can be pinned.
  Ulid episode = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  Ulid id = raptor_community_id("dev", episode, "doc.md", 0, 12, 1);
  EXPECT_EQ(blake3::to_hex(id.bytes()), "b26a4ff070f9f25c6eaadcbfde68eab2");
  // The same inputs give the same id on every call.
  EXPECT_EQ(raptor_community_id("dev", episode, "doc.md", 0, 12, 1), id);
  // Two episodes of one scope and source never share a section record.
  EXPECT_NE(raptor_community_id("dev", Ulid::generate(), "doc.md", 0, 12, 1), id);
  // Changing the end, the level or the source each changes the id.
  EXPECT_NE(raptor_community_id("dev", episode, "doc.md", 0, 13, 1), id);
  EXPECT_NE(raptor_community_id("dev", episode, "doc.md", 0, 12, 2), id);
  EXPECT_NE(raptor_community_id("dev", episode, "doc2.md", 0, 12, 1), id);
}

namespace {

// A [1] A; [2] A1; [3] A1a; [2] A2 (empty title); [1] B; [1] A again.
class RaptorTreeTest : public ::testing::Test {
 protected:
  // The outline is A(A1(A1a), untitled), B, A; A1's title has padding, the untitled heading is
  // only spaces, and the document is 60 characters long.
  void SetUp() override {
    hs_ = {{"A", 0, 3, 1}, {" A1 ", 10, 15, 2}, {"A1a", 20, 26, 3}, {"  ", 30, 33, 2},
           {"B", 40, 43, 1}, {"A", 50, 53, 1}};
    tree_ = build_doctree(hs_, scope_.as_str(), "doc.md", 60);
  }

  // Each call takes the next counter value, giving texts "text 0. More.", "text 1. More." and so
  // on with matching offsets, and draws a tick from the fixture clock.
  Chunk chunk(std::vector<std::string> path) {
    const int n = n_++;
    return Chunk::make(scope_, episode_, "text " + std::to_string(n) + ". More.", 3, static_cast<std::uint32_t>(n),
                       std::move(path), *clock_);
  }

  // Computes the community id expected for a heading from its span and level, the fields
  // raptor_community_id hashes.
  Ulid id_of(std::size_t heading) {
    const auto& h = hs_[heading];
    return raptor_community_id(scope_.as_str(), episode_, "doc.md", h.start_char, h.end_char, h.level);
  }

  Scope scope_ = scope_of("tenant-1");
  Ulid episode_ = Ulid::generate();
  // A stopped wall clock: every tick only advances the counter.
  SharedClock clock_ = HlcClock::make_with([] { return std::uint64_t{1'700'000'000'000}; });
  std::vector<HeadingRecord> hs_;
  DocTree tree_;
  int n_ = 0;
};

}  // namespace

TEST_F(RaptorTreeTest, OneCommunityPerNodeDepthFirstWithParents) {
  Hlc before = clock_->last();
  RaptorTree rt = build_raptor_tree(tree_, {}, scope_, episode_, "doc.md", *clock_);
  ASSERT_EQ(rt.communities.size(), 6u);
  // Exactly one tick per community.
  EXPECT_EQ(clock_->tick().counter, before.counter + 7);
  // Depth-first order over this outline is the same as heading order.
  const std::size_t expected_order[] = {0, 1, 2, 3, 4, 5};
  // A1 and the untitled heading hang under A, A1a under A1; B and both A roots have no parent.
  const std::optional<std::size_t> parents[] = {std::nullopt, 0, 1, 0, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < 6; ++i) {
    const Community& c = rt.communities[i];
    EXPECT_EQ(c.id, id_of(expected_order[i])) << i;
    EXPECT_EQ(c.level, hs_[i].level);
    EXPECT_EQ(c.scope, scope_);
    EXPECT_EQ(c.summary, "");
    EXPECT_FALSE(c.summary_embedding);
    EXPECT_EQ(c.parent, parents[i] ? std::optional<Ulid>(id_of(*parents[i])) : std::nullopt) << i;
  }
  // The two "A" roots share a node id, never a community id.
  EXPECT_NE(rt.communities[0].id, rt.communities[5].id);
}

TEST_F(RaptorTreeTest, AttachesChunksToTheDeepestMatchingSection) {
  struct Case {
    std::vector<std::string> path;
    std::size_t section;
  };
  const Case cases[] = {
      {{}, 0},                          // before the first heading: first root
      {{"A"}, 0},                       // two roots titled A: the first one
      {{"A", "A1"}, 1},                 // recorded title " A1 " compared trimmed
      {{" A ", "A1", "A1a"}, 2},        // a heading-path entry compared trimmed
      {{"A", "A1", "Nope"}, 1},         // longest matching prefix
      {{"A", "A1a"}, 0},                // A1a is under A1, so only [A] matches
      {{"B"}, 4},
      {{"X"}, 0},                       // no match at all: first root
  };
  // Chunks are made in case order, so chunk i belongs to case i.
  std::vector<Chunk> chunks;
  for (const auto& c : cases) chunks.push_back(chunk(c.path));
  RaptorTree rt = build_raptor_tree(tree_, chunks, scope_, episode_, "doc.md", *clock_);
  ASSERT_EQ(rt.chunks.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Chunk expected = chunks[i];
    // Only parent_id may differ from the chunk passed in.
    expected.parent_id = id_of(cases[i].section);
    EXPECT_EQ(rt.chunks[i], expected) << i;
  }
  // Members: child sections first, then chunks in chunk order.
  std::vector<Ulid> a_members = {id_of(1), id_of(3), chunks[0].id, chunks[1].id, chunks[5].id, chunks[7].id};
  EXPECT_EQ(rt.communities[0].members, a_members);
  // A1 holds its child A1a, then the chunks of cases 2 and 4.
  EXPECT_EQ(rt.communities[1].members, (std::vector<Ulid>{id_of(2), chunks[2].id, chunks[4].id}));
  EXPECT_EQ(rt.communities[3].members, std::vector<Ulid>{});  // the untitled A2 gets nothing of its own
  // The second A root gets no chunk because a title match takes the first root.
  EXPECT_EQ(rt.communities[5].members, std::vector<Ulid>{});
}

TEST_F(RaptorTreeTest, UntitledHeadingAddsNothingToThePath) {
  // A chunk under A > (untitled) carries the path [A].
  std::vector<HeadingRecord> hs = {{"  ", 0, 3, 1}, {"Sub", 5, 9, 2}};
  DocTree t = build_doctree(hs, scope_.as_str(), "doc.md", 10);
  // Path [Sub] matches Sub directly because the untitled root contributes no entry; the empty path
  // goes to the first root.
  RaptorTree rt = build_raptor_tree(t, {chunk({"Sub"}), chunk({})}, scope_, episode_, "doc.md", *clock_);
  EXPECT_EQ(rt.chunks[0].parent_id, rt.communities[1].id);
  EXPECT_EQ(rt.chunks[1].parent_id, rt.communities[0].id);
}

TEST_F(RaptorTreeTest, SummariesDeepestFirstOverTheWholeSubtree) {
  // One chunk each in A1a, A and B.
  std::vector<Chunk> chunks = {chunk({"A", "A1", "A1a"}), chunk({"A"}), chunk({"B"})};
  RaptorTree rt = build_raptor_tree(tree_, chunks, scope_, episode_, "doc.md", *clock_);

  // A's texts come from its whole subtree in chunk order: the A1a chunk, then A's own; B's chunk
  // is left out.
  EXPECT_EQ(chunk_texts_for_community(rt.communities[0].id, rt.communities, rt.chunks),
            (std::vector<std::string>{chunks[0].text, chunks[1].text}));
  // The result holds A itself as well as A1, A1a and the untitled section.
  EXPECT_EQ(collect_descendant_ids(rt.communities[0].id, rt.communities),
            (std::unordered_set<Ulid>{id_of(0), id_of(1), id_of(2), id_of(3)}));

  // Records what it is asked, answers with the input's position.
  struct Recording : Summarizer {
    std::vector<SummaryInput> seen;
    // Returns one string per input plus a surplus one, which summarize_sections must ignore.
    rt::Task<std::vector<std::string>> summarize(std::vector<SummaryInput> inputs) override {
      seen = inputs;
      std::vector<std::string> out;
      for (std::size_t k = 0; k < inputs.size(); ++k) out.push_back("s" + std::to_string(k));
      out.push_back("extra, ignored");
      co_return out;
    }
  } recording;
  auto communities = rt.communities;
  // Summaries are written into this copy; the return value lists community indices in the order
  // they were summarized.
  auto order = rt::block_on(summarize_sections(recording, communities, rt.chunks));
  // Levels 1,2,3,2,1,1 in depth-first order: 3 first, then the 2s, then the 1s, stable.
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 1, 3, 0, 4, 5}));
  ASSERT_EQ(recording.seen.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    // The k-th input names the community at order[k], which then receives "s<k>".
    EXPECT_EQ(recording.seen[k].community_id, communities[order[k]].id);
    EXPECT_EQ(communities[order[k]].summary, "s" + std::to_string(k));
  }
  EXPECT_EQ(recording.seen[0].texts, std::vector<std::string_view>{chunks[0].text});

  ExtractiveSummarizer extractive;
  communities = rt.communities;
  rt::block_on(summarize_sections(extractive, communities, rt.chunks));
  // First sentences "text 0." and "text 1." from A's subtree, joined by a space.
  EXPECT_EQ(communities[0].summary, "text 0. text 1.");
  EXPECT_EQ(communities[2].summary, "text 0.");
  // The untitled section has no chunks below it at all.
  EXPECT_EQ(communities[3].summary, "[empty section]");
  EXPECT_EQ(communities[4].summary, "text 2.");
}

TEST(ExtractiveSummarizer, FirstSentence) {
  struct Case {
    std::string text;
    std::optional<std::string> sentence;
  };
  // As the cases show, a sentence ends at a run of '.', '!' or '?' followed by white space or the
  // end; a dot inside "3.14" does not end it, leading white space is trimmed, and blank text gives
  // no sentence.
  const Case cases[] = {
      {"Hello world. More.", "Hello world."},
      {"Done!", "Done!"},
      {"no mark here", "no mark here"},
      {"  spaced out?  next", "spaced out?"},
      {"Pi is 3.14 today", "Pi is 3.14 today"},
      {"e.g. more", "e.g."},
      {"Wait?!\tyes", "Wait?!"},
      {"Stop.\xc2\xa0Go", "Stop."},  // a no-break space is white space
      {"Ünïcode… ok. Next", "Ünïcode… ok."},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ExtractiveSummarizer::first_sentence(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.sentence) << c.text;
  }
}

TEST(ExtractiveSummarizer, JoinsFirstSentencesOrMarksEmpty) {
  std::vector<SummaryInput> inputs = {
      {Ulid::generate(), {"One. Two.", "   ", "Three"}},
      {Ulid::generate(), {}},
      {Ulid::generate(), {" ", "\n"}},
  };
  // Blank texts are skipped and "Three" has no mark, so it is taken whole; an input with no usable
  // text gets the empty-section marker.
  EXPECT_EQ(ExtractiveSummarizer::summarize_now(inputs),
            (std::vector<std::string>{"One. Three", "[empty section]", "[empty section]"}));
}
