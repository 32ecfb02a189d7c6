#include <gtest/gtest.h>

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/scope.hpp"

using namespace quorvel;

TEST(Scope, AcceptsAndRefusesByTheCharacterRule) {
  const std::string max(128, 'a');
  for (std::string ok : {std::string("_dev_"), std::string("-"), std::string("."), std::string(".."),
                         std::string("a.b-c_D9"), max}) {
    auto s = Scope::make(ok);
    ASSERT_TRUE(s.has_value()) << ok;
    EXPECT_EQ(s->as_str(), ok);
  }
  for (std::string bad : {std::string(""), std::string(129, 'a'), std::string("a:b"), std::string("a b"),
                          std::string("a/b"), std::string("\xc3\xa9"), std::string("ab\xc3\xa9")}) {
    auto s = Scope::make(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().input, bad);
  }
}

TEST(Scope, ErrorQuotesTheInput) {
  EXPECT_EQ(Scope::make("a:b").error().message(), "scope must be 1..=128 chars of [A-Za-z0-9_\\-.]; got \"a:b\"");
  EXPECT_EQ(Scope::make("a\"b\\c\n\t").error().message(),
            "scope must be 1..=128 chars of [A-Za-z0-9_\\-.]; got \"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Scope::make(std::string("a\0b", 3)).error().debug(), "Invalid(\"a\\0b\")");
  EXPECT_EQ(Scope::make("\x01").error().message().substr(52), "\"\\u{1}\"");
  EXPECT_EQ(Scope::make("caf\xc3\xa9:").error().debug(), "Invalid(\"caf\xc3\xa9:\")");
}

TEST(Scope, DevAndCopies) {
  EXPECT_EQ(Scope::dev().as_str(), "_dev_");
  EXPECT_EQ(Scope::dev(), *Scope::make("_dev_"));
  // Long scopes live in a shared buffer; copies compare and hash by text.
  Scope long_scope = *Scope::make(std::string(100, 'x'));
  Scope copy = long_scope;
  EXPECT_EQ(copy, long_scope);
  EXPECT_EQ(std::hash<Scope>()(copy), std::hash<Scope>()(long_scope));
  EXPECT_LT(*Scope::make("a"), *Scope::make("b"));
}

TEST(Keyspace, BuildsEveryKind) {
  Scope s = *Scope::make("team-a");
  Ulid id = *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  const std::string tail = ":01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_EQ(keyspace::scope_prefix(s), "quorvel:team-a:");
  EXPECT_EQ(keyspace::episode_key(s, id), "quorvel:team-a:episode" + tail);
  EXPECT_EQ(keyspace::chunk_key(s, id), "quorvel:team-a:chunk" + tail);
  EXPECT_EQ(keyspace::entity_key(s, id), "quorvel:team-a:entity" + tail);
  EXPECT_EQ(keyspace::relation_key(s, id), "quorvel:team-a:relation" + tail);
  EXPECT_EQ(keyspace::fact_key(s, id), "quorvel:team-a:fact" + tail);
  EXPECT_EQ(keyspace::community_key(s, id), "quorvel:team-a:community" + tail);
  EXPECT_EQ(keyspace::doctree_key(s, id), "quorvel:team-a:doctree" + tail);
}

TEST(Keyspace, ParsesTheScopeField) {
  Scope s = *Scope::make("team-a");
  Ulid id = Ulid::generate();
  EXPECT_EQ(keyspace::parse_scope_from_key(keyspace::chunk_key(s, id)), s);
  EXPECT_EQ(keyspace::parse_scope_from_key("quorvel:team-a:anything at all"), s);
  for (std::string bad : {std::string("quorvel:team-a"), "quorvel::chunk:" + id.to_string(),
                          std::string("other:team-a:chunk:x"), std::string("quorvel:team a:chunk:x"),
                          std::string("quorvel:team-a\xff:chunk"), std::string("quorvel:team-a:\xc0\xaf"),
                          std::string("")}) {
    EXPECT_EQ(keyspace::parse_scope_from_key(bad), std::nullopt) << bad;
  }
}
