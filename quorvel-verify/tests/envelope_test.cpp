/*
 * Checks that the envelope written for each record kind reads back to an equal item. It also
 * covers which message shapes the reader accepts or rejects, with which error text, and the
 * behaviour of the no-op verifier and reflection ports. Round trips go through
 * needs_review_envelope, json::dump, VerifyEnvelope::from_json and into_needs_review in that
 * order.
 */
#include <gtest/gtest.h>

#include <regex>

#include "quorvel/verify/envelope.hpp"
#include "quorvel/verify/verifier.hpp"

namespace quorvel {
namespace {

// Every byte of the id is set to `b`; the written form is an array of those bytes, which kOnes and
// kTwos spell out for 1 and 2.
EntityId id_of(std::uint8_t b) {
  EntityId id;
  id.bytes.fill(b);
  return id;
}

const std::string kOnes = "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]";
const std::string kTwos = "[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2]";

NeedsReviewItem fact_item() {
  // An empty fact text and a null valid_to are included so the exact expected output below pins
  // how each is written.
  Fact f{*Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"), id_of(1), "works_at", id_of(2), "", 2.0f, "2020", std::nullopt};
  return {f, {NeedsReviewReason::GbnfFailure{"relations.gbnf", "bad"}}};
}

TEST(VerifyEnvelope, WrittenSortedAndReadBackForEveryKind) {
  // Byte-exact comparison pins sorted keys at every level, raw as a nested object rather than a
  // string, and confidence written as 2.0.
  EXPECT_EQ(json::dump(needs_review_envelope(fact_item())),
            R"({"item":{"raw":{"confidence":2.0,"fact_text":"","id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","object_id":)" + kTwos +
                R"(,"predicate":"works_at","subject_id":)" + kOnes +
                R"(,"valid_from_iso":"2020","valid_to_iso":null},"reason":{"GbnfFailure":{"error":"bad",)"
                R"("schema_path":"relations.gbnf"}}},"kind":"fact"})");

  // One item of each kind, each carrying a different reason variant, so every record reader and
  // several reason shapes are round-tripped.
  const NeedsReviewItem items[] = {
      fact_item(),
      {Entity{id_of(3), "Ann", {"A."}, "person", 0.25f, "2020", "2021"},
       {NeedsReviewReason::TransientAfterRetry{"timeout"}}},
      {Relation{id_of(1), "works_at", id_of(2), 0.5f, "2020", std::nullopt},
       {NeedsReviewReason::StructuralContradiction{id_of(1), "works_at", {id_of(2), id_of(3)}}}},
  };
  for (const auto& item : items) {
    const std::string text = json::dump(needs_review_envelope(item));
    auto env = VerifyEnvelope::from_json(text);
    ASSERT_TRUE(env.has_value()) << text << ": " << env.error();
    EXPECT_EQ(env->kind, item.kind_word());
    auto back = std::move(*env).into_needs_review();
    ASSERT_TRUE(back.has_value()) << back.error();
    // Equality shows that the raw text slice, parsed only in into_needs_review, reproduces the
    // record.
    EXPECT_EQ(*back, item) << text;
  }
}

TEST(VerifyEnvelope, ReadingRules) {
  const std::string reason = R"({"TransientAfterRetry":"x"})";
  const std::string entity = R"({"id":)" + kOnes + R"(,"name":"Ann","entity_type":"p","confidence":1,"valid_from_iso":"a"})";
  // Accepted: member order, unknown members at both levels, the array form.
  for (std::string text : {R"({"item":{"raw":)" + entity + R"(,"reason":)" + reason + R"(},"kind":"entity"})",
                           R"( {"kind":"entity","x":[1,{}],"item":{"reason":)" + reason + R"(,"y":null,"raw":)" +
                               entity + "}}\n",
                           R"(["entity",[)" + reason + "," + entity + "]]"}) {
    auto env = VerifyEnvelope::from_json(text);
    ASSERT_TRUE(env.has_value()) << text << ": " << env.error();
    auto item = std::move(*env).into_needs_review();
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(std::get<Entity>(item->record).name, "Ann");
  }

  struct Bad {
    std::string text;
    std::string error_part;
  };
  // Each case pairs an input with a fragment its error must contain. An empty fragment is always
  // found at offset 0, so those cases only require failure.
  const Bad bad[] = {
      {R"({"kind":"entity"})", "missing field `item`"},
      {R"({"kind":"entity","item":{"reason":)" + reason + "}}", "missing field `raw`"},
      {R"({"item":{"reason":)" + reason + R"(,"raw":{}}})", "missing field `kind`"},
      {R"({"kind":"entity","kind":"fact","item":{"reason":)" + reason + R"(,"raw":{}}})", "duplicate field `kind`"},
      {R"({"kind":"entity","item":{"reason":)" + reason + R"(,"raw":{}}} {})", "trailing"},
      {R"({"kind":"entity","item":{"reason":{"Nope":1},"raw":{}}})", "unknown variant"},
      {R"({"kind":"entity","item":{"reason":)" + reason + R"(,"raw":{]}})", ""},
      {"not json", ""},
  };
  // The unknown reason variant fails already in from_json, because reason is parsed eagerly. Raw
  // "{]" also fails there, since raw_value still skips through its text.
  for (const auto& c : bad) {
    auto env = VerifyEnvelope::from_json(c.text);
    ASSERT_FALSE(env.has_value()) << c.text;
    EXPECT_NE(env.error().find(c.error_part), std::string::npos) << c.text << ": " << env.error();
  }

  // Kinds are exact; a raw record that does not read keeps the reader's text.
  auto capital = VerifyEnvelope::from_json(R"({"kind":"Entity","item":{"reason":)" + reason + R"(,"raw":)" + entity +
                                           "}}");
  ASSERT_TRUE(capital.has_value());
  EXPECT_EQ(std::move(*capital).into_needs_review().error(), "unknown envelope kind: Entity");
  // The entity's byte-array id reaches the fact reader, which reads id as a string, as the written
  // fact above shows; its message comes back untouched.
  auto wrong_raw = VerifyEnvelope::from_json(R"({"kind":"fact","item":{"reason":)" + reason + R"(,"raw":)" + entity +
                                             "}}");
  ASSERT_TRUE(wrong_raw.has_value());
  EXPECT_EQ(std::move(*wrong_raw).into_needs_review().error(), "invalid type: an array, expected a string");
}

TEST(NoopPorts, AbstainAndDoNothing) {
  NoopVerifier verifier;
  EXPECT_FALSE(verifier.applies());
  auto decision = rt::block_on(verifier.verify(fact_item()));
  ASSERT_TRUE(decision.has_value());
  EXPECT_FALSE(decision->applies());
  EXPECT_EQ(decision->reason, "deferred (NoopVerifier or backend abstain)");
  EXPECT_EQ(decision->backend, VerifierBackend::Noop);
  // The fraction is optional but, if present, must be 3, 6 or 9 digits, and the offset must be
  // "+00:00", never "Z".
  EXPECT_TRUE(std::regex_match(decision->decided_at_iso,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << decision->decided_at_iso;

  NoopReflectSupervisor reflect;
  EXPECT_FALSE(reflect.applies());
  EXPECT_EQ(rt::block_on(reflect.reflect(ReflectInput{"s", "q", "a", std::nullopt})), ReflectOutcome{});

  // applies() depends only on both ULIDs being present: the same ULID on both sides counts, and
  // the backend plays no part.
  const Ulid u = Ulid::from_parts(1, 0, 1);
  EXPECT_FALSE((VerifyDecision{u, std::nullopt, "", "", VerifierBackend::Ollama}.applies()));
  EXPECT_FALSE((VerifyDecision{std::nullopt, u, "", "", VerifierBackend::Ollama}.applies()));
  EXPECT_TRUE((VerifyDecision{u, u, "", "", VerifierBackend::Noop}.applies()));

  const std::pair<VerifierBackend, std::string_view> names[] = {
      {VerifierBackend::Native, "Native"},           {VerifierBackend::Ollama, "Ollama"},
      {VerifierBackend::CloudAnthropic, "CloudAnthropic"}, {VerifierBackend::CloudOpenAI, "CloudOpenAI"},
      {VerifierBackend::CloudGemini, "CloudGemini"}, {VerifierBackend::Noop, "Noop"},
  };
  for (const auto& [backend, name] : names) EXPECT_EQ(backend_name(backend), name);
}

}  // namespace
}  // namespace quorvel
