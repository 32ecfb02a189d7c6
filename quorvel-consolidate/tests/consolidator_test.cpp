/*
 * Checks the scope filter in consolidate_scoped through a recording backend. That backend captures
 * the sources it receives and echoes their count in communities_rebuilt. Also checks that the
 * no-op backend reports it does not apply and returns an empty report.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/consolidate/consolidator.hpp"

namespace quorvel {
namespace {

// Reports which events reached `consolidate`, by source.
class RecordingConsolidator final : public Consolidator {
 public:
  std::vector<std::string> seen;

  // seen is cleared on each call so it reflects only the latest pass. The returned count lets the
  // test confirm the report passed through unchanged.
  rt::Task<Result<ConsolidationReport>> consolidate(SharedStorage, std::span<const ConsolidateEvent> events) override {
    seen.clear();
    for (const auto& e : events) seen.push_back(e.source);
    co_return ConsolidationReport{{}, {}, events.size()};
  }
  bool applies() const override { return true; }
  std::string_view debug_name() const override { return "Recording"; }
};

std::vector<ConsolidateEvent> events_from(const std::vector<std::string>& sources) {
  std::vector<ConsolidateEvent> out;
  std::uint64_t n = 0;
  for (const auto& s : sources) out.push_back({"ingest_committed", Ulid::from_parts(++n, 0, n), n, 0, s});
  return out;
}

TEST(Consolidator, ScopedPassKeepsEventsWhoseSourceStartsWithTheScope) {
  // The sources cover prefix matches, an exact match, a case difference, the empty source and a
  // source equal to the scope.
  const auto events = events_from({"meeting:notes/a", "chat:1", "meeting:notes/b", "meeting:", "Meeting:notes/c",
                                   "", "meeting:notes/"});
  struct Case {
    std::optional<std::string> scope;
    std::vector<std::string> kept;
  };
  // The empty scope keeps everything, just like no scope. "chat:10" keeps nothing because it is
  // longer than "chat:1", and "%" has no special meaning. Kept events stay in input order.
  const Case cases[] = {
      {std::nullopt, {"meeting:notes/a", "chat:1", "meeting:notes/b", "meeting:", "Meeting:notes/c", "",
                      "meeting:notes/"}},
      {"", {"meeting:notes/a", "chat:1", "meeting:notes/b", "meeting:", "Meeting:notes/c", "", "meeting:notes/"}},
      {"meeting:notes/", {"meeting:notes/a", "meeting:notes/b", "meeting:notes/"}},
      {"chat:1", {"chat:1"}},
      {"chat:10", {}},
      {"%", {}},
  };
  for (const auto& c : cases) {
    RecordingConsolidator rec;
    std::optional<std::string_view> scope;
    if (c.scope) scope = *c.scope;
    auto report = rt::block_on(rec.consolidate_scoped(nullptr, events, scope));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(rec.seen, c.kept) << c.scope.value_or("<none>");
    // The report's count must equal the number of kept events, proving the filtered span was what
    // reached consolidate.
    EXPECT_EQ(report->communities_rebuilt, c.kept.size());
  }
}

TEST(Consolidator, NoopYieldsTheEmptyReportForAnyInput) {
  NoopConsolidator noop;
  EXPECT_FALSE(noop.applies());
  const auto events = events_from({"a", "b"});
  // Even with two events, the no-op backend returns a report equal to the empty one.
  auto report = rt::block_on(noop.consolidate_scoped(nullptr, events, std::nullopt));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, ConsolidationReport{});
}

}  // namespace
}  // namespace quorvel
