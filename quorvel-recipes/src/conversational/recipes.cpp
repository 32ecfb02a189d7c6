/*
 * Builds the conversational recipes as small value types over a MessageStream, each fixing the
 * source prefix ("chat:<user>/", "slack:archive/", "email:thread/" or "meeting:notes/") that its
 * episodes are written under and that plain recall keeps hits by. Writes go through ingest or
 * ingest_with, which stamp thread_id and participant_id metadata. Plain recalls use the stream's
 * prefix-filtered, recency-ranked recall. The narrowed queries (SlackArchiveQuery,
 * MeetingNotesQuery) hold only the engine and their narrows, and recall through narrowed_recall
 * with a metadata filter instead. with_graph_pipeline flips a switch held by the shared engine, so
 * it affects every recipe on that engine and returns an unchanged copy.
 */
#include "quorvel/recipes/conversational.hpp"

namespace quorvel::recipes {

namespace {
constexpr std::string_view kEmailPrefix = "email:thread/";

// Both chat recipes of one user build the same prefix, so they write to and recall from one
// stream; user "u1" gives "chat:u1/".
std::string chat_prefix(const std::string& user_id) { return "chat:" + user_id + "/"; }
}  // namespace

// ------------------------------------------------------------ chat

ChatAgentMemory ChatAgentMemory::make(SharedEngine engine, Scope scope, const std::string& user_id) {
  // Every turn of this recipe goes to thread "default" as participant "user", so its source is
  // "chat:u1/default/" for user "u1".
  return ChatAgentMemory{MessageStream::make(std::move(engine), std::move(scope), chat_prefix(user_id))};
}

rt::Task<Result<Lsn>> ChatAgentMemory::remember(std::string turn) const {
  co_return co_await stream.ingest("default", "user", std::move(turn));
}

rt::Task<Result<std::vector<Hit>>> ChatAgentMemory::recall(std::string query) const {
  co_return co_await stream.recall(std::move(query));
}

MultiTurnConversation MultiTurnConversation::make(SharedEngine engine, Scope scope, const std::string& user_id) {
  std::string prefix = chat_prefix(user_id);
  // The working memory is built first, copying prefix, scope and engine, because all three are
  // moved into the stream on the next line; it gets the same prefix as the stream.
  WorkingMemory memory{prefix, scope, engine};
  return MultiTurnConversation{MessageStream::make(std::move(engine), std::move(scope), std::move(prefix)),
                               std::move(memory)};
}

rt::Task<Result<Lsn>> MultiTurnConversation::remember(std::string turn, std::string thread_id) const {
  co_return co_await stream.ingest(std::move(thread_id), "user", std::move(turn));
}

rt::Task<Result<std::vector<Hit>>> MultiTurnConversation::recall(std::string query) const {
  co_return co_await stream.recall(std::move(query));
}

rt::Task<Result<ConsolidationReport>> MultiTurnConversation::consolidate() const {
  co_return co_await memory.consolidate();
}

// ------------------------------------------------------------ Slack

SlackArchive SlackArchive::make(SharedEngine engine, Scope scope) {
  // The engine is copied here, not moved, because the archive keeps it for the narrowed queries
  // made by channel() and user().
  MessageStream stream = MessageStream::make(engine, std::move(scope), "slack:archive/");
  return SlackArchive{std::move(stream), std::move(engine)};
}

rt::Task<Result<Lsn>> SlackArchive::ingest_channel(std::string channel, std::string participant_id,
                                                   std::string message) const {
  // The channel is copied into metadata before it is moved in as the thread id, so the episode
  // carries both a "channel" member for build_filter to match and thread_id equal to the channel.
  Metadata extra{{"channel", json::Value(channel)}};
  co_return co_await stream.ingest_with(std::move(channel), std::move(participant_id), std::move(message),
                                        std::move(extra));
}

rt::Task<Result<std::vector<Hit>>> SlackArchive::recall(std::string query) const {
  co_return co_await stream.recall(std::move(query));
}

// A query starts with one narrow set; with_user keeps the channel and replaces any user, so in
// chained with_user calls only the last one counts.
SlackArchiveQuery SlackArchive::channel(std::string id) const { return SlackArchiveQuery{std::move(id), std::nullopt, engine}; }

SlackArchiveQuery SlackArchive::user(std::string id) const { return SlackArchiveQuery{std::nullopt, std::move(id), engine}; }

SlackArchiveQuery SlackArchiveQuery::with_user(std::string id) const { return SlackArchiveQuery{channel, std::move(id), engine}; }

rt::Task<Result<std::vector<Hit>>> SlackArchiveQuery::recall(std::string query) const {
  // Given a channel or user, the filter tests only those members and no source prefix; with
  // neither it falls back to the Slack prefix.
  co_return co_await narrowed_recall(engine, build_filter(channel, user), std::move(query));
}

// ------------------------------------------------------------ e-mail

EmailThreading EmailThreading::make(SharedEngine engine, Scope scope) {
  // The scope is copied because the value keeps it for thread().
  MessageStream stream = MessageStream::make(engine, scope, std::string(kEmailPrefix));
  return EmailThreading{std::move(stream), std::move(scope), std::move(engine)};
}

rt::Task<Result<Lsn>> EmailThreading::ingest(std::string root_id, std::string from, std::string body) const {
  co_return co_await stream.ingest(std::move(root_id), std::move(from), std::move(body));
}

rt::Task<Result<std::vector<Hit>>> EmailThreading::recall(std::string query) const {
  co_return co_await stream.recall(std::move(query));
}

EmailThreading EmailThreading::thread(const std::string& root_id) const {
  // The prefix is always built from the base, never from this value's prefix, so thread("r2") on a
  // thread value gives "email:thread/r2/"; the trailing slash keeps root "r10" out of thread "r1".
  MessageStream narrowed = MessageStream::make(engine, scope, std::string(kEmailPrefix) + root_id + "/");
  return EmailThreading{std::move(narrowed), scope, engine};
}

EmailThreading EmailThreading::with_graph_pipeline(bool enable) const {
  // The switch changes the shared engine; the copy returned has the same stream and engine.
  switch_graph_pipeline(*engine, enable);
  return *this;
}

// ------------------------------------------------------------ meeting notes

MeetingNotesMemory MeetingNotesMemory::make(SharedEngine engine, Scope scope) {
  MessageStream stream = MessageStream::make(engine, std::move(scope), "meeting:notes/");
  return MeetingNotesMemory{std::move(stream), std::move(engine)};
}

rt::Task<Result<Lsn>> MeetingNotesMemory::note(std::string heading, std::string body) const {
  // The heading becomes the thread id and "scribe" the participant, so a note headed "standup"
  // lands under "meeting:notes/standup/".
  co_return co_await stream.ingest(std::move(heading), "scribe", std::move(body));
}

rt::Task<Result<Lsn>> MeetingNotesMemory::note(std::string heading, std::string body,
                                               std::vector<std::string> attendees) const {
  Metadata extra;
  json::Value names = json::Value::array();
  for (const std::string& name : attendees) {
    // Each attendee gets a boolean member named by attendee_field, the hex form of the name, which
    // build_attendees_filter matches with eq true; the readable names go in the "attendees" array.
    extra[attendee_field(name)] = true;
    names.push_back(name);
  }
  extra["attendees"] = std::move(names);
  co_return co_await stream.ingest_with(std::move(heading), "scribe", std::move(body), std::move(extra));
}

rt::Task<Result<std::vector<Hit>>> MeetingNotesMemory::recall(std::string query) const {
  co_return co_await stream.recall(std::move(query));
}

MeetingNotesQuery MeetingNotesMemory::attendees(std::vector<std::string> names) const {
  // An empty list narrows to every note, since the filter then keeps only the notes prefix.
  return MeetingNotesQuery{std::move(names), engine};
}

MeetingNotesMemory MeetingNotesMemory::with_graph_pipeline(bool enable) const {
  switch_graph_pipeline(*engine, enable);
  return *this;
}

rt::Task<Result<std::vector<Hit>>> MeetingNotesQuery::recall(std::string query) const {
  // The filter needs the notes prefix and at least one attendee mark, so a row from another source
  // carrying the mark is not returned.
  co_return co_await narrowed_recall(engine, build_attendees_filter(attendees), std::move(query));
}

}  // namespace quorvel::recipes
