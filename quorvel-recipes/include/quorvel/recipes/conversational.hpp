// Ready-made conversational memories, each over one message stream with
// fixed source prefixes, thread and participant values; the Slack archive
// and the meeting notes also offer narrowed queries with a metadata filter.
// Values never change: narrowing and switching return new values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvel/consolidate/records.hpp"
#include "quorvel/engine/working_memory.hpp"
#include "quorvel/recipes/message_stream.hpp"

namespace quorvel::recipes {

inline constexpr std::uint64_t kNarrowedCandidates = 24;
inline constexpr std::uint64_t kNarrowedTop = 8;

// Vector + keyword for 24 candidates each, RRF, top 8, with `filter`; the
// hits as they come (no prefix test, no recency order).
rt::Task<Result<std::vector<Hit>>> narrowed_recall(SharedEngine engine, Filter filter, std::string query);

// Channel and user narrows: Eq on "channel" and on "participant_id", both
// ANDed; neither: the archive's source prefix.
Filter build_filter(const std::optional<std::string>& channel, const std::optional<std::string>& user);
// The notes' source prefix, and with names the notes that record any of
// them as an attendee.
Filter build_attendees_filter(const std::vector<std::string>& attendees);
// The metadata member that marks `name` as an attendee of a note.
std::string attendee_field(std::string_view name);

// Switches the engine's graph-extraction pipeline (engine-wide).
void switch_graph_pipeline(const Quorvel& engine, bool on);

struct ChatAgentMemory {
  MessageStream stream;

  static ChatAgentMemory make(SharedEngine engine, Scope scope, const std::string& user_id);
  rt::Task<Result<Lsn>> remember(std::string turn) const;
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
};

struct MultiTurnConversation {
  MessageStream stream;
  WorkingMemory memory;

  static MultiTurnConversation make(SharedEngine engine, Scope scope, const std::string& user_id);
  rt::Task<Result<Lsn>> remember(std::string turn, std::string thread_id) const;
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
  rt::Task<Result<ConsolidationReport>> consolidate() const;
};

struct SlackArchiveQuery {
  std::optional<std::string> channel;
  std::optional<std::string> user;
  SharedEngine engine;

  SlackArchiveQuery with_user(std::string id) const;
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
};

struct SlackArchive {
  MessageStream stream;
  SharedEngine engine;

  static SlackArchive make(SharedEngine engine, Scope scope);
  // Thread = channel; the channel is also stored under "channel", the key
  // the channel narrow reads.
  rt::Task<Result<Lsn>> ingest_channel(std::string channel, std::string participant_id, std::string message) const;
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
  SlackArchiveQuery channel(std::string id) const;
  SlackArchiveQuery user(std::string id) const;
};

struct EmailThreading {
  MessageStream stream;
  Scope scope;
  SharedEngine engine;

  static EmailThreading make(SharedEngine engine, Scope scope);
  rt::Task<Result<Lsn>> ingest(std::string root_id, std::string from, std::string body) const;
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
  // Always from the base prefix: "email:thread/" + root_id + "/".
  EmailThreading thread(const std::string& root_id) const;
  EmailThreading with_graph_pipeline(bool enable) const;
};

struct MeetingNotesQuery {
  std::vector<std::string> attendees;
  SharedEngine engine;

  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
};

struct MeetingNotesMemory {
  MessageStream stream;
  SharedEngine engine;

  static MeetingNotesMemory make(SharedEngine engine, Scope scope);
  rt::Task<Result<Lsn>> note(std::string heading, std::string body) const;
  // A note that records who attended, so `attendees` can find it: the
  // metadata "attendees" lists the names and one "attendee_{hex of name}"
  // member per name is true.
  rt::Task<Result<Lsn>> note(std::string heading, std::string body, std::vector<std::string> attendees) const;
  rt::Task<Result<std::vector<Hit>>> recall(std::string query) const;
  // Notes whose attendees include any of the names; no names: every note.
  MeetingNotesQuery attendees(std::vector<std::string> names) const;
  MeetingNotesMemory with_graph_pipeline(bool enable) const;
};

}  // namespace quorvel::recipes
