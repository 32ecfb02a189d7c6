/*
 * Sorts extracted records into accepted lists or the review queue. validate walks each extraction
 * in batch order. Entities are checked for the sentinel that marks a transient failure; then every
 * record is checked for valid-time order, required text and a confidence within [0, 1]. Each
 * accepted relation is also filed in a group keyed by its subject bytes and predicate. After the
 * walk, conflicting sweeps each group, and every relation of a conflicting group moves to review
 * with the group's object list. debug_text and display_f32 render values for the review messages.
 */
#include "quorvel/extract/validator.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <queue>
#include <unordered_map>

#include <unicode/uchar.h>

#include "quorvel/core/error.hpp"

namespace quorvel::validator {

namespace {

// Decodes one UTF-8 code point at `i`; -1 for an invalid byte (consumed).
bool shown_as_is(long cp) {
  // The ASCII space stays as it is, while other space separators are escaped.
  if (cp == ' ') return true;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      // Grapheme-extending marks are escaped because they would visually join the preceding
      // character inside the quote.
      return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

// NaN fails both comparisons and so counts as out of range; 0 and 1 themselves are in range.
bool in_range(float c) { return c >= 0.0f && c <= 1.0f; }

// Valid time in order: open-ended, or the start's bytes precede the end's.
bool in_order(const std::string& from, const std::optional<std::string>& to) { return !to || from < *to; }

NeedsReviewReason invalid_bitemporal(const std::string& from, const std::optional<std::string>& to) {
  return {NeedsReviewReason::InvalidBitemporal{from, to}};
}

NeedsReviewReason gbnf(std::string_view schema, std::string error) {
  return {NeedsReviewReason::GbnfFailure{std::string(schema), std::move(error)}};
}

// Relations sharing a subject and a predicate, as indexes into the
// accepted list.
struct Groups {
  // The subject is a fixed 16 bytes, so two different (subject, predicate) pairs can never build
  // the same key.
  std::unordered_map<std::string, std::size_t> index;  // subject bytes + predicate
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::size_t> group_of;  // per accepted relation

  void add(const Relation& r, std::size_t accepted_index) {
    std::string key = r.subject_id.byte_string();
    key += r.predicate;
    // A new key gets the next group number, and an empty member list is added at that same index.
    auto [it, fresh] = index.try_emplace(std::move(key), members.size());
    if (fresh) members.emplace_back();
    members[it->second].push_back(accepted_index);
    // group_of grows in step with the accepted list, so add must be called exactly once per
    // accepted relation, using the index it is about to take.
    group_of.push_back(it->second);
  }
};

// True when two members with different objects overlap in valid time.
// A sweep over the starts in byte order keeps the intervals still open;
// every open one overlaps the newcomer (all intervals are non-empty), so a
// conflict is an open interval with another object. O(n log n) whatever
// the group's shape.
bool conflicting(const std::vector<Relation>& relations, const std::vector<std::size_t>& members) {
  // A single member cannot conflict.
  if (members.size() < 2) return false;
  std::vector<std::size_t> order(members);
  // Once sorted by start, each newcomer starts no earlier than any interval still open.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return relations[a].valid_from_iso < relations[b].valid_from_iso;
  });
  // Open intervals by end, earliest on top; an absent end never closes.
  auto later_end = [&](std::size_t a, std::size_t b) {
    const auto& ea = relations[a].valid_to_iso;
    const auto& eb = relations[b].valid_to_iso;
    // An absent end ranks as the latest, so open-ended intervals sit below every bounded one and
    // are never popped.
    if (!ea) return static_cast<bool>(eb);
    return eb && *eb < *ea;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later_end)> open(later_end);
  std::unordered_map<EntityId, std::size_t> open_per_object;
  std::size_t open_total = 0;
  for (std::size_t i : order) {
    const Relation& r = relations[i];
    while (!open.empty()) {
      const Relation& top = relations[open.top()];
      // Intervals that end at or before the newcomer's start are closed. An interval ending at "b"
      // and one starting at "b" do not overlap.
      if (!top.valid_to_iso || r.valid_from_iso < *top.valid_to_iso) break;
      --open_per_object[top.object_id];
      --open_total;
      open.pop();
    }
    auto& same = open_per_object[r.object_id];
    // open_total counts all open intervals, and `same` counts those with this object, so any
    // excess is an open interval with another object. Example: X is open until "c" and Y arrives
    // from "b", giving total 1 and same 0, which is a conflict.
    if (open_total > same) return true;
    ++same;
    ++open_total;
    open.push(i);
  }
  return false;
}

}  // namespace

// debug_quote does the quoting; shown_as_is decides which code points stay unescaped.
std::string debug_text(std::string_view text) { return debug_quote(text, &shown_as_is); }

std::string display_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back, so only the
  // decimal point needs to move.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // e.g. "-1.5e+00"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // "1.5e+00" yields digits "15" and exponent 0.
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // `point` digits stand before the decimal point.
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  // 1e-07 gives point -6, which yields "0." plus six zeros plus "1". 1e+02 gives point 3 against
  // one digit, which yields "100". 1.5e+00 gives point 1, which yields "1.5".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

ValidatedExtraction validate(RawExtractionBatch batch) {
  ValidatedExtraction out;
  Groups groups;
  for (RawExtraction& extraction : batch) {
    for (Entity& e : extraction.entities) {
      // The sentinel entity is checked before time order, so it is never reported as
      // InvalidBitemporal. Its valid_from_iso carries the message, with a leading "transient: "
      // stripped.
      if (e.entity_type == kSentinelType && e.name == kSentinelName) {
        constexpr std::string_view prefix = "transient: ";
        std::string message = e.valid_from_iso.starts_with(prefix) ? e.valid_from_iso.substr(prefix.size())
                                                                   : e.valid_from_iso;
        out.needs_review.push_back({std::move(e), {NeedsReviewReason::TransientAfterRetry{std::move(message)}}});
      } else if (!in_order(e.valid_from_iso, e.valid_to_iso)) {
        // The reason copies the times before e is moved into the item.
        NeedsReviewReason reason = invalid_bitemporal(e.valid_from_iso, e.valid_to_iso);
        out.needs_review.push_back({std::move(e), std::move(reason)});
      } else if (!e.name.empty() && !e.entity_type.empty() && in_range(e.confidence)) {
        out.entities.push_back(std::move(e));
      } else {
        std::string error = "invalid name/type/confidence: name=" + debug_text(e.name) +
                            " type=" + debug_text(e.entity_type) + " conf=" + display_f32(e.confidence);
        out.needs_review.push_back({std::move(e), gbnf("entities.gbnf", std::move(error))});
      }
    }
    for (Relation& r : extraction.relations) {
      if (!in_order(r.valid_from_iso, r.valid_to_iso)) {
        NeedsReviewReason reason = invalid_bitemporal(r.valid_from_iso, r.valid_to_iso);
        out.needs_review.push_back({std::move(r), std::move(reason)});
      } else if (!r.predicate.empty() && in_range(r.confidence)) {
        // The group must record the index before the push, since that index is the relation's
        // future position.
        groups.add(r, out.relations.size());
        out.relations.push_back(std::move(r));
      } else {
        std::string error =
            "invalid predicate/confidence: pred=" + debug_text(r.predicate) + " conf=" + display_f32(r.confidence);
        out.needs_review.push_back({std::move(r), gbnf("relations.gbnf", std::move(error))});
      }
    }
    for (Fact& f : extraction.facts) {
      if (!in_order(f.valid_from_iso, f.valid_to_iso)) {
        NeedsReviewReason reason = invalid_bitemporal(f.valid_from_iso, f.valid_to_iso);
        out.needs_review.push_back({std::move(f), std::move(reason)});
      } else if (!f.predicate.empty() && !f.fact_text.empty() && in_range(f.confidence)) {
        out.facts.push_back(std::move(f));
      } else {
        // Facts share the relations grammar.
        std::string error = "invalid predicate/fact_text/confidence: pred=" + debug_text(f.predicate) +
                            " fact_text_len=" + std::to_string(f.fact_text.size()) +
                            " conf=" + display_f32(f.confidence);
        out.needs_review.push_back({std::move(f), gbnf("relations.gbnf", std::move(error))});
      }
    }
  }

  std::vector<bool> conflict(groups.members.size(), false);
  bool any = false;
  // Groups span the whole batch. `any` lets the common case return without rebuilding the list.
  for (std::size_t g = 0; g < groups.members.size(); ++g) any |= conflict[g] = conflicting(out.relations, groups.members[g]);
  if (!any) return out;

  // Every relation of a conflicting group leaves with the same object list.
  std::vector<std::vector<EntityId>> objects(groups.members.size());
  for (std::size_t g = 0; g < groups.members.size(); ++g) {
    if (!conflict[g]) continue;
    // Every member's object is collected in accepted order, including members that overlap
    // nothing.
    for (std::size_t i : groups.members[g]) objects[g].push_back(out.relations[i].object_id);
  }
  std::vector<Relation> kept;
  kept.reserve(out.relations.size());
  // Kept relations retain their accepted order. Held-back ones are appended after all the
  // per-record review items.
  for (std::size_t i = 0; i < out.relations.size(); ++i) {
    const std::size_t g = groups.group_of[i];
    if (!conflict[g]) {
      kept.push_back(std::move(out.relations[i]));
      continue;
    }
    Relation& r = out.relations[i];
    // Each held-back relation gets its own copy of the group's object list.
    NeedsReviewReason reason{NeedsReviewReason::StructuralContradiction{r.subject_id, r.predicate, objects[g]}};
    out.needs_review.push_back({std::move(r), std::move(reason)});
  }
  out.relations = std::move(kept);
  return out;
}

}  // namespace quorvel::validator
