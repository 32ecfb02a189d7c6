/*
 * Exercises the documentary recipes (commit stamping, knowledge base, code repo, timeline, support
 * history and research papers) against the in-memory test engines from the fixtures. Recipes built
 * on `embedded()` have no keyword search, so their fused searches are expected to fail with the
 * storage refusal. Tests that rank or filter fused results use `searchable()`, whose keyword port
 * scores vector rows by query-word counts. Episodes are checked by scanning the store directly
 * with `stored<Episode>`.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "quorvel/recipes/conversational.hpp"
#include "quorvel/recipes/documentary.hpp"

using namespace quorvel;
using namespace quorvel::recipes;
using namespace quorvel::recipes::testing;

TEST(StampCommit, SetsBothKeysAndKeepsTheRest) {
  // Chunk "a" carries a stale commit_sha that must be overwritten while its path survives; chunk
  // "b" starts empty and must gain both keys.
  std::vector<DocChunk> chunks = {{"a", {{"commit_sha", "old"}, {"path", "src/a.cpp"}}}, {"b", {}}};
  // A negative date checks that the signed stamp is stored unchanged.
  std::vector<DocChunk> stamped = stamp_commit(chunks, "abc123", -42);
  EXPECT_EQ(stamped[0].second,
            (Metadata{{"commit_sha", "abc123"}, {"committer_date_unix_ms", -42}, {"path", "src/a.cpp"}}));
  EXPECT_EQ(stamped[1].second, (Metadata{{"commit_sha", "abc123"}, {"committer_date_unix_ms", -42}}));
  // The date must be stored as a JSON integer, not a float or a string.
  EXPECT_TRUE(stamped[1].second.at("committer_date_unix_ms").is_number_integer());
  EXPECT_TRUE(stamp_commit({}, "x", 1).empty());
}

class Documentary : public EngineTest {};

TEST_F(Documentary, KnowledgeBaseNarrowsOnCopies) {
  SharedEngine q = embedded();
  const DocumentKnowledgeBase kb = DocumentKnowledgeBase::make(q, Scope::dev(), "kb/");
  // `filter` and `top` return new copies, so `kb` keeps no filters and the default k of 10.
  const DocumentKnowledgeBase narrowed = kb.filter("lang", "en").top(2);
  EXPECT_TRUE(kb.corpus.filters.empty());
  EXPECT_EQ(kb.corpus.k, 10u);
  EXPECT_EQ(narrowed.corpus.filters.size(), 1u);
  EXPECT_EQ(narrowed.corpus.k, 2u);
}

TEST_F(Documentary, CodeRepoStampsCommitsAndRecallsAsOfAStamp) {
  SharedEngine q = embedded();
  const CodeRepoMemory repo = CodeRepoMemory::make(q, Scope::dev(), "repo:x/");
  ASSERT_TRUE(rt::block_on(repo.ingest_commit("c1", 1'700'000'000'000, {{"parser handles tabs", {}}})));
  // The snapshot is taken after c1 and before c2, so its wall_ms and counter later serve as an
  // as-of stamp that sees only c1.
  const Lsn mark = *rt::block_on(q->snapshot());
  ASSERT_TRUE(rt::block_on(repo.ingest_commit("c2", 1'700'000'100'000,
                                              {{"parser handles spaces", {{"commit_sha", "stale"}}},
                                               {"lexer cleanup", {}}})));
  // A commit with no chunks still succeeds and writes nothing, so only the three chunks of c1 and
  // c2 are stored, each under its own source.
  ASSERT_TRUE(rt::block_on(repo.ingest_commit("c3", 0, {})));

  std::map<std::string, Metadata> meta;
  std::set<std::string> sources;
  for (Episode& e : stored<Episode>(*q, "episode")) {
    meta[e.content] = e.metadata;
    sources.insert(e.source);
    EXPECT_TRUE(e.source.starts_with("repo:x/"));
  }
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_EQ(meta["parser handles spaces"].at("commit_sha"), "c2");
  EXPECT_EQ(meta["lexer cleanup"].at("committer_date_unix_ms"), 1'700'000'100'000);

  // Recalling as of the mark returns only c1's chunk, even though c2 also mentions "parser".
  auto then = rt::block_on(repo.recall("parser", Hlc{mark.wall_ms, mark.counter, 0}));
  ASSERT_TRUE(then) << then.error().message();
  EXPECT_EQ(texts(*then), (std::vector<std::string>{"parser handles tabs"}));
  auto now = rt::block_on(repo.recall("parser", Hlc::latest()));
  ASSERT_TRUE(now);
  // The count of 3 includes "lexer cleanup", so this recall on the embedded store does not require
  // the query word to appear.
  EXPECT_EQ(now->size(), 3u);
}

TEST_F(Documentary, TimelineBoundsAreCheckedBeforeAnyQuery) {
  SharedEngine q = embedded();
  const TimelineReconstruction timeline = TimelineReconstruction::make(q, Scope::dev(), "tl/");
  ASSERT_TRUE(rt::block_on(timeline.ingest({{"launch day", {}}})));
  // `between` returns a Result before any task exists, so reversed bounds fail without running a
  // query; the message prints bounds as wall.counter.
  auto bad = timeline.between("launch", Hlc{10, 2, 0}, Hlc{10, 1, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "TemporalQuery::between — after (10.2) must be ≤ before (10.1)");
  // Equal wall and counter with a different third field pass, because the bound check ignores that
  // field.
  auto same = timeline.between("launch", Hlc{10, 2, 0}, Hlc{10, 2, 5});
  ASSERT_TRUE(same);
  auto hits = rt::block_on(std::move(*same));
  ASSERT_TRUE(hits) << hits.error().message();
  auto as_of = rt::block_on(timeline.as_of("launch", Hlc::latest()));
  ASSERT_TRUE(as_of);
  EXPECT_EQ(texts(*as_of), (std::vector<std::string>{"launch day"}));
}

TEST_F(Documentary, FusedSearchesFailOnTheEmbeddedStore) {
  SharedEngine q = embedded();
  const Scope dev = Scope::dev();
  std::vector<Result<std::vector<Hit>>> results;
  // Each of these three recipes fuses in keyword search, which the embedded store refuses.
  results.push_back(rt::block_on(DocumentKnowledgeBase::make(q, dev, "kb/").search("x")));
  results.push_back(rt::block_on(ResearchPaperCorpus::make(q, dev, "p/").search("x")));
  results.push_back(rt::block_on(CustomerSupportHistory::make(q, dev).recall("x")));
  expect_keyword_refused(results);
}

TEST_F(Documentary, SupportHistoryWritesTicketsAndChats) {
  SharedEngine q = embedded();
  const CustomerSupportHistory support = CustomerSupportHistory::make(q, Scope::dev());
  ASSERT_TRUE(rt::block_on(support.ingest_ticket("T-7", "printer jams")));
  auto lsn = rt::block_on(support.ingest_chat("T-7", 3, "agent", "try reloading paper"));
  ASSERT_TRUE(lsn);
  std::map<std::string, Episode> by_content;
  for (Episode& e : stored<Episode>(*q, "episode")) by_content.emplace(e.content, e);
  const Episode& ticket = by_content.at("printer jams");
  EXPECT_TRUE(ticket.source.starts_with("ticket:"));
  // 7 is the length of "ticket:", followed by a 26-character ULID, so each ticket gets a fresh
  // source.
  EXPECT_EQ(ticket.source.size(), 7u + 26u);
  EXPECT_EQ(ticket.metadata, (Metadata{{"ticket_id", "T-7"}}));
  const Episode& chat = by_content.at("try reloading paper");
  // The chat thread id is the ticket id and the chat number joined by "/".
  EXPECT_EQ(chat.source, "chat:T-7/3/");
  EXPECT_EQ(chat.metadata, (Metadata{{"participant_id", "agent"}, {"thread_id", "T-7/3"}}));
}

TEST_F(Documentary, SupportRecallListsTicketsBeforeChats) {
  // The keyword port is needed here, because support recall fuses keyword search.
  SharedEngine q = searchable();
  const CustomerSupportHistory support = CustomerSupportHistory::make(q, Scope::dev());
  ASSERT_TRUE(rt::block_on(support.ingest_ticket("T-1", "router reboot loop")));
  ASSERT_TRUE(rt::block_on(support.ingest_ticket("T-2", "billing question")));
  // Three occurrences give this chat a raw keyword score of 3, above the ticket's 1, so tickets
  // coming first is not just a matter of score.
  ASSERT_TRUE(rt::block_on(support.ingest_chat("T-1", 0, "customer", "router router router reboot again")));
  // This message lands under "chat:" too, so it shows up among the support chats.
  ASSERT_TRUE(rt::block_on(ChatAgentMemory::make(q, Scope::dev(), "u9").remember("my router is fine")));
  auto hits = rt::block_on(support.recall("router"));
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_GE(hits->size(), 3u);
  EXPECT_TRUE((*hits)[0].source.starts_with("ticket:"));
  std::size_t tickets = 0;
  while (tickets < hits->size() && (*hits)[tickets].source.starts_with("ticket:")) ++tickets;
  for (std::size_t i = tickets; i < hits->size(); ++i) EXPECT_TRUE((*hits)[i].source.starts_with("chat:"));
  // The chat bucket shares "chat:" with the chat recipes.
  std::vector<std::string> chats;
  for (std::size_t i = tickets; i < hits->size(); ++i) chats.push_back((*hits)[i].text);
  // Only bucket order is asserted, so chat texts are sorted before comparing.
  std::sort(chats.begin(), chats.end());
  EXPECT_EQ(chats, (std::vector<std::string>{"my router is fine", "router router router reboot again"}));
}

TEST_F(Documentary, FilteredSearchesReturnExactlyTheMatchingChunks) {
  SharedEngine q = searchable();
  const CustomerSupportHistory support = CustomerSupportHistory::make(q, Scope::dev());
  ASSERT_TRUE(rt::block_on(support.ingest_ticket("T-1", "screen flickers")));
  ASSERT_TRUE(rt::block_on(support.ingest_ticket("T-2", "screen cracked")));
  // A knowledge base over the "ticket:" prefix reads the support tickets and filters on their
  // ticket_id metadata.
  const DocumentKnowledgeBase tickets = DocumentKnowledgeBase::make(q, Scope::dev(), "ticket:");
  auto t1 = rt::block_on(tickets.filter("ticket_id", "T-1").search("screen"));
  ASSERT_TRUE(t1) << t1.error().message();
  EXPECT_EQ(texts(*t1), (std::vector<std::string>{"screen flickers"}));

  const CodeRepoMemory repo = CodeRepoMemory::make(q, Scope::dev(), "repo:y/");
  ASSERT_TRUE(rt::block_on(repo.ingest_commit("s1", 1, {{"cache eviction fix", {}}})));
  ASSERT_TRUE(rt::block_on(repo.ingest_commit("s2", 2, {{"cache warmup", {}}})));
  const DocumentKnowledgeBase commits = DocumentKnowledgeBase::make(q, Scope::dev(), "repo:y/");
  // The commit_sha stamped by `ingest_commit` is filterable like any other metadata.
  auto s2 = rt::block_on(commits.filter("commit_sha", "s2").search("cache"));
  ASSERT_TRUE(s2);
  EXPECT_EQ(texts(*s2), (std::vector<std::string>{"cache warmup"}));

  const ResearchPaperCorpus papers = ResearchPaperCorpus::make(q, Scope::dev(), "paper:");
  ASSERT_TRUE(rt::block_on(papers.ingest({{"cache oblivious algorithms", {{"venue", "SODA"}}}})));
  auto found = rt::block_on(papers.search("cache"));
  ASSERT_TRUE(found);
  EXPECT_EQ(texts(*found), (std::vector<std::string>{"cache oblivious algorithms"}));
  EXPECT_FALSE(q->graph_pipeline()->is_enabled());
  // Toggling the graph pipeline through one recipe changes the shared engine, so the state is
  // visible through `q` and through every other recipe on it.
  const ResearchPaperCorpus switched = papers.with_graph_pipeline(true);
  EXPECT_TRUE(q->graph_pipeline()->is_enabled());
  (void)support.with_graph_pipeline(false);
  EXPECT_FALSE(q->graph_pipeline()->is_enabled());
}
