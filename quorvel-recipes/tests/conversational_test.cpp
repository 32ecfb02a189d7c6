/*
 * Tests the conversational recipes at three levels: filter construction without an engine, the
 * sources and metadata each recipe writes and what each recall returns on every keyword-capable
 * backend, and behaviour on the embedded engine (narrowing values, the graph switch, refused
 * recalls). A last case runs consolidation through a queue storage and checks that events of other
 * users go back on the queue.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "queue_storage.hpp"
#include "quorvel/recipes/conversational.hpp"

using namespace quorvel;
using namespace quorvel::recipes;
using namespace quorvel::recipes::testing;

namespace {

// Shorthand for an equality filter on a string value.
Filter eq(std::string field, std::string value) { return Filter::eq(std::move(field), json::Value(std::move(value))); }

}  // namespace

TEST(SlackFilter, NarrowsCombine) {
  const std::optional<std::string> none;
  // With neither narrow the filter falls back to the Slack source prefix; with one it is that
  // equality alone, and with both they are joined under all.
  EXPECT_EQ(build_filter(none, none), Filter::prefix("source", "slack:archive/"));
  EXPECT_EQ(build_filter("eng", none), eq("channel", "eng"));
  EXPECT_EQ(build_filter(none, "ann"), eq("participant_id", "ann"));
  EXPECT_EQ(build_filter("eng", "ann"), Filter::all({eq("channel", "eng"), eq("participant_id", "ann")}));
}

TEST(AttendeesFilter, AttendeesAreAlternativesAmongNotes) {
  const Filter notes = Filter::prefix("source", "meeting:notes/");
  const auto attended = [](std::string field) { return Filter::eq(std::move(field), json::Value(true)); };
  EXPECT_EQ(build_attendees_filter({}), notes);
  EXPECT_EQ(build_attendees_filter({"ann"}), Filter::all({notes, attended("attendee_616e6e")}));
  // A name with a space and dots still yields a plain hex member name, and two attendees become
  // alternatives under any, nested inside the notes prefix test.
  EXPECT_EQ(build_attendees_filter({"ann", "Bo b.c"}),
            Filter::all({notes, Filter::any({attended("attendee_616e6e"), attended("attendee_426f20622e63")})}));
}

class Conversational : public EngineTest {
 protected:
  // (source, metadata) of every stored episode, by content.
  std::map<std::string, std::pair<std::string, Metadata>> episodes(const Quorvel& q) {
    std::map<std::string, std::pair<std::string, Metadata>> out;
    // Keyed by content, so every test using this must store distinct contents.
    for (Episode& e : stored<Episode>(q, "episode")) out[e.content] = {e.source, e.metadata};
    return out;
  }
};

// The same cases on every backend with keyword search.
class ConversationalOn : public Conversational, public ::testing::WithParamInterface<testing_backends::Backend> {
 protected:
  // Each parameter opens a fresh searchable engine on that backend.
  SharedEngine engine() { return searchable_on(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Backends, ConversationalOn, ::testing::ValuesIn(testing_backends::kAll),
                         testing_backends::BackendName());

TEST_P(ConversationalOn, SourcesAndMetadataOfEveryRecipe) {
  SharedEngine q = engine();
  const Scope dev = Scope::dev();
  ASSERT_TRUE(rt::block_on(ChatAgentMemory::make(q, dev, "u1").remember("chat turn")));
  ASSERT_TRUE(rt::block_on(MultiTurnConversation::make(q, dev, "u1").remember("multi turn", "trip")));
  ASSERT_TRUE(rt::block_on(SlackArchive::make(q, dev).ingest_channel("eng", "ann", "slack message")));
  const EmailThreading mail = EmailThreading::make(q, dev);
  ASSERT_TRUE(rt::block_on(mail.ingest("r1", "ann@x", "first mail")));
  ASSERT_TRUE(rt::block_on(mail.thread("r1").ingest("r2", "bob@x", "nested mail")));
  ASSERT_TRUE(rt::block_on(MeetingNotesMemory::make(q, dev).note("standup", "meeting note")));

  using P = std::pair<std::string, Metadata>;
  // Slack messages take the channel as thread id; the nested mail keeps the root in its source
  // while thread_id holds only "r2".
  std::map<std::string, P> want = {
      {"chat turn", P{"chat:u1/default/", {{"participant_id", "user"}, {"thread_id", "default"}}}},
      {"multi turn", P{"chat:u1/trip/", {{"participant_id", "user"}, {"thread_id", "trip"}}}},
      {"slack message",
       P{"slack:archive/eng/", {{"channel", "eng"}, {"participant_id", "ann"}, {"thread_id", "eng"}}}},
      {"first mail", P{"email:thread/r1/", {{"participant_id", "ann@x"}, {"thread_id", "r1"}}}},
      {"nested mail", P{"email:thread/r1/r2/", {{"participant_id", "bob@x"}, {"thread_id", "r2"}}}},
      {"meeting note", P{"meeting:notes/standup/", {{"participant_id", "scribe"}, {"thread_id", "standup"}}}},
  };
  EXPECT_EQ(episodes(*q), want);
}

TEST_F(Conversational, NarrowingMakesNewValues) {
  SharedEngine q = embedded();
  const SlackArchive slack = SlackArchive::make(q, Scope::dev());
  const SlackArchiveQuery by_channel = slack.channel("eng");
  const SlackArchiveQuery both = by_channel.with_user("ann");
  const SlackArchiveQuery replaced = both.with_user("bob");
  EXPECT_EQ(by_channel.channel, "eng");
  EXPECT_FALSE(by_channel.user);
  EXPECT_EQ(both.channel, "eng");
  EXPECT_EQ(both.user, "ann");
  EXPECT_EQ(replaced.user, "bob");
  EXPECT_FALSE(slack.user("ann").channel);
  EXPECT_EQ(slack.user("ann").user, "ann");
  EXPECT_EQ(both.engine, q);

  const EmailThreading mail = EmailThreading::make(q, Scope::dev());
  const EmailThreading t1 = mail.thread("r1");
  EXPECT_EQ(mail.stream.prefix, "email:thread/");
  EXPECT_EQ(t1.stream.prefix, "email:thread/r1/");
  EXPECT_EQ(t1.thread("r2").stream.prefix, "email:thread/r2/");  // from the base, never nested
  EXPECT_EQ(t1.stream.prefix, "email:thread/r1/");

  const MeetingNotesMemory notes = MeetingNotesMemory::make(q, Scope::dev());
  EXPECT_EQ(notes.attendees({"ann", "bob"}).attendees, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(notes.stream.prefix, "meeting:notes/");
}

TEST_F(Conversational, GraphSwitchIsEngineWide) {
  SharedEngine q = embedded();
  const EmailThreading mail = EmailThreading::make(q, Scope::dev());
  const MeetingNotesMemory notes = MeetingNotesMemory::make(q, Scope::dev());
  // The graph pipeline starts switched off on a fresh embedded engine.
  ASSERT_FALSE(q->graph_pipeline()->is_enabled());
  const EmailThreading switched = mail.with_graph_pipeline(true);
  EXPECT_TRUE(q->graph_pipeline()->is_enabled());
  // The returned copy keeps the stream it was made from.
  EXPECT_EQ(switched.stream.prefix, mail.stream.prefix);
  (void)notes.with_graph_pipeline(true);
  // Switching on through a second recipe leaves it on; switching off through either turns it off
  // for both.
  EXPECT_TRUE(q->graph_pipeline()->is_enabled());
  (void)notes.with_graph_pipeline(false);
  EXPECT_FALSE(q->graph_pipeline()->is_enabled());
}

// Every recall path here runs a fused plan with a BM25 leg, so each one is expected to be refused
// on the embedded store.
TEST_F(Conversational, EveryRecallFailsOnTheEmbeddedStore) {
  SharedEngine q = embedded();
  const Scope dev = Scope::dev();
  std::vector<Result<std::vector<Hit>>> results;
  results.push_back(rt::block_on(ChatAgentMemory::make(q, dev, "u1").recall("x")));
  results.push_back(rt::block_on(MultiTurnConversation::make(q, dev, "u1").recall("x")));
  results.push_back(rt::block_on(SlackArchive::make(q, dev).recall("x")));
  results.push_back(rt::block_on(SlackArchive::make(q, dev).channel("c").with_user("u").recall("x")));
  results.push_back(rt::block_on(EmailThreading::make(q, dev).recall("x")));
  results.push_back(rt::block_on(MeetingNotesMemory::make(q, dev).recall("x")));
  results.push_back(rt::block_on(MeetingNotesMemory::make(q, dev).attendees({"a", "b"}).recall("x")));
  expect_keyword_refused(results);
}

TEST_P(ConversationalOn, ChatRecipesShareTheUsersPrefix) {
  SharedEngine q = engine();
  const Scope dev = Scope::dev();
  const ChatAgentMemory chat = ChatAgentMemory::make(q, dev, "u1");
  const MultiTurnConversation multi = MultiTurnConversation::make(q, dev, "u1");
  ASSERT_TRUE(rt::block_on(chat.remember("coffee order large")));
  ASSERT_TRUE(rt::block_on(multi.remember("coffee beans arrived", "orders")));
  // User u2 writes under "chat:u2/", outside u1's prefix, so its turn must not appear below.
  ASSERT_TRUE(rt::block_on(ChatAgentMemory::make(q, dev, "u2").remember("coffee for u2")));
  auto from_chat = rt::block_on(chat.recall("coffee"));
  auto from_multi = rt::block_on(multi.recall("coffee"));
  ASSERT_TRUE(from_chat && from_multi);
  const std::vector<std::string> want{"coffee beans arrived", "coffee order large"};
  EXPECT_EQ(sorted_texts(*from_chat), want);
  // Both recipes return the same two texts because they share u1's prefix.
  EXPECT_EQ(sorted_texts(*from_multi), want);
}

TEST_P(ConversationalOn, EmailThreadRecallsOnlyItsRoot) {
  SharedEngine q = engine();
  const EmailThreading mail = EmailThreading::make(q, Scope::dev());
  ASSERT_TRUE(rt::block_on(mail.ingest("r1", "ann", "invoice attached")));
  // "r10" starts with "r1" as text; only the slash after the root keeps it out of thread r1.
  ASSERT_TRUE(rt::block_on(mail.ingest("r10", "bob", "invoice overdue")));
  auto r1 = rt::block_on(mail.thread("r1").recall("invoice"));
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(texts(*r1), (std::vector<std::string>{"invoice attached"}));
  auto everything = rt::block_on(mail.recall("invoice"));
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 2u);
}

TEST_P(ConversationalOn, SlackNarrowsReturnExactlyTheMatchingMessages) {
  SharedEngine q = engine();
  const SlackArchive slack = SlackArchive::make(q, Scope::dev());
  ASSERT_TRUE(rt::block_on(slack.ingest_channel("eng", "ann", "deploy finished")));
  ASSERT_TRUE(rt::block_on(slack.ingest_channel("eng", "bob", "deploy failed")));
  ASSERT_TRUE(rt::block_on(slack.ingest_channel("ops", "ann", "deploy window tonight")));
  // A note by ann elsewhere: the narrows apply no prefix test.
  ASSERT_TRUE(rt::block_on(MeetingNotesMemory::make(q, Scope::dev()).note("x", "deploy retro")));

  struct Case {
    SlackArchiveQuery query;
    std::vector<std::string> want;
  } cases[] = {
      {slack.channel("eng"), {"deploy failed", "deploy finished"}},
      {slack.user("ann"), {"deploy finished", "deploy window tonight"}},
      {slack.channel("eng").with_user("ann"), {"deploy finished"}},
      {slack.channel("eng").with_user("ann").with_user("bob"), {"deploy failed"}},
      {slack.channel("dev"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.channel.value_or("-") + "/" + c.query.user.value_or("-"));
    expect_texts(rt::block_on(c.query.recall("deploy")), c.want);
  }
  auto whole = rt::block_on(slack.recall("deploy"));
  ASSERT_TRUE(whole);
  // The plain recall keeps the Slack prefix, so it returns the three Slack messages but not the
  // meeting note.
  EXPECT_EQ(whole->size(), 3u);
}

TEST_P(ConversationalOn, AttendeeNarrowsReturnExactlyTheMatchingNotes) {
  SharedEngine q = engine();
  const MeetingNotesMemory notes = MeetingNotesMemory::make(q, Scope::dev());
  ASSERT_TRUE(rt::block_on(notes.note("planning", "roadmap draft", {"ann", "Bo b.c"})));
  ASSERT_TRUE(rt::block_on(notes.note("review", "roadmap review", {"bob"})));
  ASSERT_TRUE(rt::block_on(notes.note("retro", "roadmap retro")));
  // Messages of the same people in other recipes are not notes.
  const SlackArchive slack = SlackArchive::make(q, Scope::dev());
  ASSERT_TRUE(rt::block_on(slack.ingest_channel("eng", "ann", "roadmap comments")));
  ASSERT_TRUE(rt::block_on(slack.ingest_channel("eng", "bob", "roadmap questions")));
  // Nor is another source's row whose metadata happens to carry the mark.
  Episode lookalike = Episode::make(Scope::dev(), "doc:roadmap", "roadmap lookalike", *q->clock());
  lookalike.metadata[attendee_field("ann")] = true;
  // This row carries ann's mark under a "doc:" source, so only the notes-prefix part of the filter
  // can exclude it.
  ASSERT_TRUE(rt::block_on(q->ingest(lookalike)));

  struct Case {
    std::vector<std::string> attendees;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"roadmap draft", "roadmap retro", "roadmap review"}},
      {{"ann"}, {"roadmap draft"}},
      {{"Bo b.c"}, {"roadmap draft"}},
      {{"ann", "bob"}, {"roadmap draft", "roadmap review"}},
      {{"scribe"}, {}},
      {{"nobody"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attendees.size());
    expect_texts(rt::block_on(notes.attendees(c.attendees).recall("roadmap")), c.want);
  }
}

TEST_P(ConversationalOn, NarrowedRecallReturnsAtMostEight) {
  SharedEngine q = engine();
  const SlackArchive slack = SlackArchive::make(q, Scope::dev());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rt::block_on(slack.ingest_channel("eng", "ann", "build " + std::to_string(i))));
  auto hits = rt::block_on(slack.channel("eng").recall("build"));
  ASSERT_TRUE(hits);
  // Ten messages match, and the narrowed recall is expected to return eight of them.
  EXPECT_EQ(hits->size(), 8u);
}

TEST_F(Conversational, ConsolidateTakesTheUsersEventsAndPutsOthersBack) {
  // An in-memory embedded store wrapped in a queue storage, so the test can see what consolidation
  // reads and publishes.
  auto store = rt::block_on(EmbeddedStorage::connect("memory://"));
  ASSERT_TRUE(store);
  auto queued = std::make_shared<testq::QueueStorage>(*store);
  auto opened = rt::block_on(Quorvel::open_with_storage(queued, nullptr, std::make_shared<WordEmbedder>()));
  ASSERT_TRUE(opened);
  SharedEngine q = std::make_shared<const Quorvel>(std::move(*opened));
  const MultiTurnConversation multi = MultiTurnConversation::make(q, Scope::dev(), "u1");
  ASSERT_TRUE(rt::block_on(multi.remember("first", "t")));
  ASSERT_TRUE(rt::block_on(multi.remember("second", "t")));
  ASSERT_TRUE(rt::block_on(ChatAgentMemory::make(q, Scope::dev(), "u2").remember("other user")));

  auto report = rt::block_on(multi.consolidate());
  ASSERT_TRUE(report) << report.error().message();
  // The other user's event is back on the queue, unread; the pass took the rest.
  // A read the drain left parked may still take the event put back and put it
  // back once more, so the queue is read once nothing waits on it.
  EXPECT_TRUE(testq::eventually([&] {
    return queued->pending("__quorvel_consolidate__", "quorvel-consolidate-v0") == 1u && queued->waiting_reads() == 0;
  }));
  // The last event published on the consolidation topic is the one carrying u2's source.
  EXPECT_NE(queued->published("__quorvel_consolidate__").back().payload.find("chat:u2/default/"), std::string::npos);
  queued->end_all_streams();

  // A plain embedded engine has no queue to consolidate from, so the pass fails with a
  // Storage-layer error.
  auto refused = rt::block_on(MultiTurnConversation::make(embedded(), Scope::dev(), "u1").consolidate());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().layer(), QuorvelError::Layer::Storage);
}
