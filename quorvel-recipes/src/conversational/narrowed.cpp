// The narrowed recalls of the Slack archive and the meeting notes, their
// filters, and the graph switch the recipes share.
#include "quorvel/recipes/conversational.hpp"

namespace quorvel::recipes {

namespace {
constexpr std::string_view kSlackPrefix = "slack:archive/";
constexpr std::string_view kNotesPrefix = "meeting:notes/";
}  // namespace

rt::Task<Result<std::vector<Hit>>> narrowed_recall(SharedEngine engine, Filter filter, std::string query) {
  co_return co_await run_plan(std::move(engine), fused_plan(kNarrowedCandidates, kNarrowedTop), std::move(filter),
                              std::move(query));
}

Filter build_filter(const std::optional<std::string>& channel, const std::optional<std::string>& user) {
  std::vector<Filter> parts;
  if (channel) parts.push_back(Filter::eq("channel", json::Value(*channel)));
  if (user) parts.push_back(Filter::eq("participant_id", json::Value(*user)));
  if (parts.empty()) return Filter::prefix("source", std::string(kSlackPrefix));
  if (parts.size() == 1) return std::move(parts.front());
  return Filter::all(std::move(parts));
}

// A name in hex: any text makes a member name every backend can filter on.
std::string attendee_field(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "attendee_";
  for (unsigned char c : name) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Filter build_attendees_filter(const std::vector<std::string>& attendees) {
  Filter notes = Filter::prefix("source", std::string(kNotesPrefix));
  if (attendees.empty()) return notes;
  std::vector<Filter> parts;
  for (const std::string& name : attendees) parts.push_back(Filter::eq(attendee_field(name), json::Value(true)));
  Filter any = parts.size() == 1 ? std::move(parts.front()) : Filter::any(std::move(parts));
  return Filter::all({std::move(notes), std::move(any)});
}

void switch_graph_pipeline(const Quorvel& engine, bool on) {
  if (on)
    engine.graph_pipeline()->enable();
  else
    engine.graph_pipeline()->disable();
}

}  // namespace quorvel::recipes
