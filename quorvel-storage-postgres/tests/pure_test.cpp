// The backend's pure parts: conversions, filters, Cypher building, Base64.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvel/storage_postgres/storage.hpp"
#include <thread>
#include <condition_variable>
#include <map>
#include <mutex>

#include "quorvel/rt_cancel.hpp"

#include "cypher_forms.hpp"
#include "cypher_rows.hpp"
#include "cypher_sorts.hpp"
#include "cypher_tokens.hpp"
#include "digest.hpp"
#include "env_guard.hpp"
#include "names.hpp"
#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "schema.hpp"
#include "scope_index.hpp"
#include "url.hpp"

using namespace quorvel;
using namespace quorvel::postgres;

TEST(PostgresConversions, StampsBecomeOrderedTimestampsAndPackedKeys) {
  EXPECT_EQ(hlc_to_ts(Hlc{0, 0, 0}), "1970-01-01 00:00:00.000000+00");
  EXPECT_EQ(hlc_to_ts(Hlc{1700000000123, 0, 9}), "2023-11-14 22:13:20.123000+00");
  // The counter is read as microseconds: stamps of one millisecond stay
  // apart, and a large counter stays inside its millisecond.
  EXPECT_EQ(hlc_to_ts(Hlc{1700000000123, 1, 0}), "2023-11-14 22:13:20.123001+00");
  EXPECT_EQ(hlc_to_ts(Hlc{1700000000123, 999, 0}), "2023-11-14 22:13:20.123999+00");
  EXPECT_EQ(hlc_to_ts(Hlc{1700000000123, 4000, 0}), "2023-11-14 22:13:20.123999+00");
  EXPECT_EQ(hlc_to_ts(Hlc{1700000000999, 2000000000, 0}), "2023-11-14 22:13:20.999999+00");
  EXPECT_LT(*hlc_micros(Hlc{5, 1, 0}), *hlc_micros(Hlc{5, 2, 0}));
  EXPECT_EQ(hlc_to_ts(Hlc{253402300799999, 0, 0}), "9999-12-31 23:59:59.999000+00");
  EXPECT_EQ(hlc_to_ts(Hlc{253402300800000, 0, 0}), "infinity");
  EXPECT_EQ(hlc_to_ts(Hlc::latest()), "infinity");
  EXPECT_LT(*hlc_micros(Hlc{5, 999999, 0}), *hlc_micros(Hlc{6, 0, 0}));

  EXPECT_EQ(hlc_packed(Hlc{1, 2, 0}), (std::int64_t{1} << 32) + 2);
  EXPECT_EQ(hlc_packed(Hlc{0x1'8000'0000ull, 0, 0}), std::int64_t(0x8000'0000ll << 32));
}

TEST(PostgresConversions, VectorLiteralsUseShortestPlainDecimals) {
  const float v[] = {1.0f, -0.5f, 0.25f, -0.0f, 1e-7f, 0.1f, 1048576.0f};
  EXPECT_EQ(vec_to_literal(v), "[1,-0.5,0.25,-0,0.0000001,0.1,1048576]");
  EXPECT_EQ(vec_to_literal({}), "[]");
}

TEST(PostgresFilters, RenderWithBoundValuesOnly) {
  const std::string hostile = "x' OR '1'='1";
  std::vector<std::string> params{"[1]"};
  Filter f = Filter::all({Filter::eq(hostile, hostile), Filter::prefix("src", "50%_off"),
                          Filter::any({}), Filter::all({}), Filter::valid_time(Hlc{1000, 0, 0}, std::nullopt)});
  const std::string sql = filter_to_sql(f, "payload", params);
  EXPECT_EQ(sql,
            "((payload #> $2::text[]) = $3::jsonb AND (jsonb_typeof(payload #> $4::text[]) = 'string' AND "
            "starts_with(payload #>> $4::text[], $5)) AND FALSE AND TRUE AND (valid_from >= $6::timestamptz))");
  EXPECT_EQ(params, (std::vector<std::string>{"[1]", "{\"x' OR '1'='1\"}", "\"x' OR '1'='1\"", "{\"src\"}",
                                              "50%_off", "1970-01-01 00:00:01.000000+00"}));
  EXPECT_EQ(sql.find(hostile), std::string::npos);
  std::vector<std::string> none;
  EXPECT_EQ(filter_to_sql(Filter::valid_time(std::nullopt, std::nullopt), "payload", none), "TRUE");
  EXPECT_EQ(filter_to_sql(Filter::eq("n", 42), "payload", none), "(payload #> $1::text[]) = $2::jsonb");
  EXPECT_EQ(none[0], "{\"n\"}");
  EXPECT_EQ(none[1], "42");
}

TEST(PostgresGraph, ReturnAliasesFollowTheProjection) {
  struct Case {
    std::string query;
    std::vector<std::string> aliases;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN n", {}},
      {"MATCH (n) RETURN n.name AS name, n.age AS age", {"name", "age"}},
      {"MATCH (n) RETURN DISTINCT n.name AS name ORDER BY name LIMIT 3", {"name"}},
      {"MATCH (n) RETURN n.skipped AS s, n.x AS x", {"s", "x"}},
      {"match (n) return n.a as a", {"a"}},
      {"MATCH (n) RETURN\nn.a AS a", {"a"}},
      {"MATCH (n) RETURN n.a AS `a`, n.b AS b\xC3\xA9, n.c AS c", {"a", "c"}},
      {"MATCH (n) RETURN coalesce(n.a, n.b) AS v, n.c AS c", {"v", "c"}},
      {"RETURN 1 AS one RETURN 2 AS two", {"two"}},
      // Only the query's own RETURN, wherever else the word stands.
      {"MATCH (n) RETURN n.a AS a, COUNT { MATCH (n)-->(m) RETURN m AS m } AS c", {"a", "c"}},
      {"MATCH (n) WHERE n.t = 'return x AS y' RETURN n.t AS t // return z AS z", {"t"}},
      {"MATCH (n) RETURN [x IN n.l | x] AS l, {a: 1, b: 2} AS m, n.c AS c", {"l", "m", "c"}},
      {"RETURN 1 AS x UNION RETURN 2 AS x", {"x"}},
      // Keys spelt like keywords are not clauses.
      {"MATCH (n) RETURN n.order AS o, n.skip AS s, n.return AS r", {"o", "s", "r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(graph::parse_return_aliases(c.query), c.aliases) << c.query;
  // A traversal's columns: one for each item, those without an alias named
  // by their variable or their text.
  const Case columns[] = {
      {"MATCH (n) RETURN n", {"v"}},
      {"MATCH (n) RETURN n.name", {"v"}},
      {"MATCH (n) RETURN n.name AS name", {"name"}},
      {"MATCH (n) RETURN n.name, n.age AS age, n, `n`, count( * ) /* c */, n.x\n+ 1",
       {"n.name", "age", "n", "n", "count( * )", "n.x + 1"}},
      {"MATCH (n) RETURN DISTINCT n.name, n.age ORDER BY n.age LIMIT 2", {"n.name", "n.age"}},
      {"MATCH (n) RETURN n.a AS `a b`, [x IN n.l | x], COUNT { MATCH (n)-->(m) RETURN m, m.a } AS c",
       {"a b", "[x IN n.l | x]", "c"}},
      {"RETURN 1 AS x UNION RETURN 2 AS x", {"x"}},
  };
  for (const auto& c : columns) EXPECT_EQ(graph::return_columns(c.query), c.aliases) << c.query;
  auto t = graph::traversal(Scope::make("a").value(),
                            GraphQuery{"quorvel_graph", "MATCH (n {scope: $scope}) RETURN n.name, n AS quorvel_c1, n", {}});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_NE(t->sql.find("AS (quorvel_c0 ag_catalog.agtype, quorvel_c1 ag_catalog.agtype, n ag_catalog.agtype)"),
            std::string::npos)
      << t->sql;
  EXPECT_TRUE(graph::is_valid_alias("_a1"));
  EXPECT_FALSE(graph::is_valid_alias("1a"));
  EXPECT_FALSE(graph::is_valid_alias(""));
  EXPECT_FALSE(graph::is_valid_alias("a-b"));
}

TEST(PostgresGraph, ParametersQuotingAndIds) {
  std::map<std::string, json::Value> params{{"name", "O'Brien"}, {"n", 3}, {"m", json::Value{{"b", 1}, {"a", 2}}}};
  EXPECT_EQ(graph::inline_params("MATCH (p {name: $name, n: $n}) SET p += $m RETURN $missing, $1, $$, $", params),
            "MATCH (p {name: \"O'Brien\", n: 3}) SET p += {\"a\":2,\"b\":1} RETURN $missing, $1, $$, $");
  EXPECT_EQ(graph::dollar_tag("MATCH (n) RETURN n"), "$q$");
  EXPECT_EQ(graph::dollar_tag("x $q$ y $q1$"), "$q2$");
  EXPECT_EQ(graph::hex_id(std::string("\x00\xff\x10", 3)), "00ff10");
}

// AGE's tables have no row-level security: a traversal runs only when it
// reads and binds every node and relationship to the scope.
TEST(PostgresGraph, TraversalsMustBindTheScopeAndOnlyRead) {
  const std::string_view bound[] = {
      "MATCH (n:Person {scope: $scope}) RETURN n.name AS name",
      "MATCH (a {scope: $scope, id: $id})-[r:KNOWS|LIKES {scope: $scope}]->(b {scope: $scope}) RETURN b",
      "match p = (a {scope: $scope})<-[:R*1..3 {scope: $scope}]-(b:X:Y {`scope`: $scope}) WHERE a.age > (b.age - 1) "
      "AND exists((a {scope: $scope})-[{scope: $scope}]-(b {scope: $scope})) RETURN count(b) AS c, size(nodes(p)) AS s",
      "RETURN 1 AS one",
      "MATCH (n {scope: $scope}) WHERE n.text CONTAINS 'MATCH (m) CREATE (x)' RETURN n // (m) DELETE m",
      "MATCH (n {scope: $scope, tags: [1, {a: -2}]}) /* (m) */ RETURN n {.name, .set} AS p, n.create AS c",
  };
  for (std::string_view q : bound) EXPECT_EQ(graph::scope_unbound(q), std::nullopt) << q;

  const std::string node = pgtest::kNodeUnbound;
  const std::string rel = pgtest::kRelUnbound;
  const std::pair<std::string_view, std::string> refused[] = {
      {"MATCH (n) RETURN n", node},
      {"match(n) return n", node},
      {"MATCH (n {scope: $scope}), (m) RETURN m", node},
      {"MATCH (n {scope: 'other'}) RETURN n", node},
      {"MATCH (n {scope: $scope, scope: 'other'}) RETURN n", node},
      {"MATCH (n {scope: $other}) RETURN n", node},
      {"MATCH (n {Scope: $scope}) RETURN n", node},
      {"MATCH (n $props) RETURN n", node},
      {"MATCH (n {scope: $scope}) WHERE (n)-[*0..1 {scope: $scope}]->() RETURN n", node},
      {"MATCH (n {scope: $scope}) RETURN n UNION MATCH (`m`) RETURN m", node},
      {"MATCH (n {scope: $scope})-->(m {scope: $scope}) RETURN m", rel},
      {"MATCH (n {scope: $scope})<--(m {scope: $scope}) RETURN m", rel},
      {"MATCH (n {scope: $scope})--(m {scope: $scope}) RETURN m", rel},
      {"MATCH (n {scope: $scope})-[r]->(m {scope: $scope}) RETURN m", rel},
      {"MATCH (n {scope: $scope})-[*]->(m {scope: $scope}) RETURN m", rel},
      {"MATCH (n {scope: $scope})-[r {scope: $scope}}]->(m {scope: $scope}) RETURN m", pgtest::unreadable_at(44)},
      {"MATCH (n {scope: $scope}) DETACH DELETE n", "a traversal only reads (DETACH)"},
      {"MATCH (n {scope: $scope}) SET n.x = 1", "a traversal only reads (SET)"},
      {"create (n {scope: $scope})", "a traversal only reads (create)"},
      {"MATCH (n {scope: $scope}) CALL db.labels() YIELD label RETURN label", "a traversal only reads (CALL)"},
      {"MATCH (n {scope: $scope}) RETURN public.query_to_xml('TABLE quorvel_kv', true, true, '') AS x",
       "a qualified function call (query_to_xml)"},
      {"MATCH (n {scope: $scope}) RETURN n /* (m)", "an unterminated comment"},
      {"MATCH (n {scope: $scope}) WHERE n.name = 'x\\' RETURN n", "an unterminated quote"},
  };
  for (const auto& [q, why] : refused) EXPECT_EQ(graph::scope_unbound(q), why) << q;
  for (const auto& [q, why] : pgtest::cypher_bypasses()) EXPECT_EQ(graph::scope_unbound(q), why) << q;

  // The statement binds the call's scope as AGE's parameter map, whatever
  // the parameters say, and leaves the text as the check read it.
  auto sql = graph::traversal(Scope::make("team-a").value(),
                              GraphQuery{"quorvel_graph", "MATCH (n {scope: $scope, id: $id}) RETURN n.id AS id",
                                         {{"scope", "team-b"}, {"id", "it's \"$scope\""}}});
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(sql->sql,
            "SELECT ag_catalog.agtype_out(id) AS id FROM ag_catalog.cypher('quorvel_graph', $q$ MATCH (n {scope: "
            "$scope, id: $id}) RETURN n.id AS id $q$, $1) AS (id ag_catalog.agtype)");
  EXPECT_EQ(sql->params_json, R"({"id":"it's \"$scope\"","scope":"team-a"})");
  EXPECT_EQ(sql->columns, std::vector<std::string>{"id"});
  auto no_params = graph::traversal(Scope::make("team-a").value(),
                                    GraphQuery{"quorvel_graph", "MATCH (n {scope: $scope}) RETURN n", {}});
  ASSERT_TRUE(no_params);
  EXPECT_EQ(no_params->params_json, R"({"scope":"team-a"})");
  auto unbound = graph::traversal(Scope::make("team-a").value(), GraphQuery{"quorvel_graph", "MATCH (n) RETURN n", {}});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().detail(), "postgres: graph query refused: " + node);
}

// A parameter the JSON writer refuses (nested past what any reader takes)
// is an error value, never an exception out of the traversal.
TEST(PostgresGraph, ParametersNestedTooDeeplyAreAnError) {
  auto nested = [](int levels) {
    json::Value v = 1;
    for (int i = 0; i < levels; ++i) {
      json::Value outer = json::Value::array();
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  const Scope scope = Scope::make("team-a").value();
  const std::string q = "MATCH (n {scope: $scope}) WHERE n.x = $p RETURN n.name AS name";
  // The parameter map is one level itself.
  EXPECT_TRUE(graph::traversal(scope, GraphQuery{"quorvel_graph", q, {{"p", nested(127)}}}));
  for (int levels : {128, 1000}) {
    auto deep = graph::traversal(scope, GraphQuery{"quorvel_graph", q, {{"p", nested(levels)}}});
    ASSERT_FALSE(deep) << levels;
    EXPECT_EQ(deep.error().detail(), "postgres: graph query parameters: nesting deeper than 128 levels");
  }
}

// The check ends tokens where AGE's scanner does and reads AGE's grammar:
// text hidden from one and seen by the other is how a check is passed by.
TEST(PostgresGraph, TheCheckReadsCypherAsAgeDoes) {
  for (const auto& [q, why] : pgtest::cypher_forms()) EXPECT_EQ(graph::scope_unbound(q), why) << q;
}

// range() reads its parameters' values: a traversal's memory is bounded
// by what the call gives, not only by its text.
TEST(PostgresGraph, RangeParametersAreReadFromTheCall) {
  const std::string q = "UNWIND range($a, $b) AS x RETURN count(x) AS v";
  using P = std::map<std::string, json::Value>;
  const std::pair<P, std::optional<std::string>> cases[] = {
      {{{"a", 1}, {"b", 10000}}, std::nullopt},
      {{{"a", 1}}, std::nullopt},  // $b is null: range() fails in AGE
      {{{"a", 1}, {"b", 10001}}, "a range() of more than 10000 numbers at byte 7"},
      {{{"a", -2000000000}, {"b", 2000000000}}, "a range() of more than 10000 numbers at byte 7"},
      {{{"a", 1}, {"b", 1e12}}, "a parameter of range() that is not a small integer ($b)"},
      {{{"a", 1}, {"b", "10"}}, "a parameter of range() that is not a small integer ($b)"},
      {{{"a", 1}, {"b", json::Value::array({1})}}, "a parameter of range() that is not a small integer ($b)"},
  };
  for (const auto& [params, why] : cases) {
    EXPECT_EQ(graph::scope_unbound(q, &params), why) << json::Value(params).dump();
    auto t = graph::traversal(Scope::make("a").value(), GraphQuery{"quorvel_graph", q, params});
    EXPECT_EQ(t ? std::nullopt : std::optional(t.error().detail()),
              why ? std::optional("postgres: graph query refused: " + *why) : std::nullopt);
  }
}

// What a traversal makes of its literals, parameters and range(), by rows
// and comprehensions, is bounded whatever the values: the check reads the
// call's parameters. The graph's data is the tenant's own.
TEST(PostgresGraph, WhatATraversalMakesOfItsTextIsBounded) {
  using P = std::map<std::string, json::Value>;
  json::Value ids = json::Value::array();
  for (int i = 0; i < 10000; ++i) ids.push_back(i);
  json::Value few = json::Value::array();
  for (int i = 0; i < 400; ++i) few.push_back(i);
  const P params = {{"s", std::string(10240, 'a')}, {"t", std::string(10240, 'b')}, {"l", ids},
                    {"a", std::string(32768, 'a')}, {"small", "ab"}, {"s1500", std::string(1500, 'a')},
                    {"a4000", std::string(4000, 'a')}, {"s2000", std::string(2000, 'a')},
                    {"t6000", std::string(6000, 'b')}, {"few", few}};
  const std::string lit = "'" + std::string(10240, 'x') + "'";
  const std::string bound = "a traversal that may make more than 16 MB of its literals, parameters and range() (";
  const std::pair<std::string, bool> cases[] = {
      {"UNWIND range(1, 1000) AS x UNWIND range(1, 1000) AS y RETURN collect($s) AS v", false},
      {"UNWIND range(1, 10000) AS x RETURN collect(" + lit + ") AS v", false},
      {"RETURN [x IN range(1, 10000) | [y IN range(1, 100) | $s]] AS v", false},
      {"RETURN [x IN range(1, 10000) | replace($s, 'a', $s)] AS v", false},
      {"RETURN [x IN split($s, '') | $t] AS v", false},
      {"UNWIND $l AS a UNWIND $l AS b RETURN collect(a) AS v", false},
      {"RETURN replace($a, 'a', $a) AS v", false},
      {"UNWIND range(1, 10000) AS x WITH x, $s AS s RETURN count(*) AS v", false},
      {"UNWIND range(1, 10000) AS x RETURN {k: $s, i: x} AS v", false},
      {"UNWIND range(1, 10000) AS x WITH collect({k: $s}) AS v RETURN size(v) AS v", false},
      {"UNWIND range(1, 10000) AS x RETURN collect(toUpper($s)) AS v", false},
      {"UNWIND range(1, 1000) AS x RETURN collect($small) AS v", true},
      {"UNWIND range(1, 10000) AS x RETURN collect(x) AS v, $small AS s", true},
      {"UNWIND range(1, 10000) AS x WITH collect(x) AS l UNWIND l AS y RETURN count(y) AS v", true},
      {"RETURN [x IN $l | x * 2] AS v, replace($small, 'a', $small) AS w", true},
      {"RETURN [x IN split($small, '') | $s] AS v", true},
      {"MATCH (n {scope: $scope}) RETURN collect(n.name + '!') AS v, collect(n {.*, s: $small}) AS w", true},
      // The largest of each shape within the bound (the figures docs/postgres.md gives).
      {"UNWIND range(1, 10000) AS x RETURN collect($s1500) AS v", true},
      {"RETURN [x IN range(1, 10000) | $s1500] AS v", true},
      {"RETURN replace($a4000, 'a', $a4000) AS v", true},
      {"RETURN [x IN split($s2000, '') | $t6000] AS v", true},
      {"UNWIND $few AS a UNWIND $few AS b RETURN collect(a) AS v", true},
      {"UNWIND range(1, 1000) AS x UNWIND range(1, 200) AS y RETURN x AS v, y AS w", true},
      {"UNWIND range(1, 1000) AS x UNWIND range(1, 400) AS y RETURN x AS v, y AS w", false},
  };
  for (const auto& [q, ok] : cases) {
    auto why = graph::scope_unbound(q, &params);
    if (ok) EXPECT_EQ(why, std::nullopt) << q;
    else EXPECT_TRUE(why && why->starts_with(bound)) << q << ": " << why.value_or("accepted");
  }
}

// AGE's text form read as JSON: its graph ids leave nodes and
// relationships at any depth, the engine's own `id` property stays.
TEST(PostgresGraph, AgtypeTextBecomesJsonWithoutGraphIds) {
  const std::string vertex =
      R"({"id": 844424930131969, "label": "Person", "properties": {"id": "01", "name": "a"}}::vertex)";
  const std::string edge =
      R"({"id": 1125899906842625, "label": "KNOWS", "end_id": 844424930131970, "start_id": 844424930131969, )"
      R"("properties": {"since": 2020}}::edge)";
  const json::Value node = json::Value::parse(R"({"label": "Person", "properties": {"id": "01", "name": "a"}})");
  const json::Value rel = json::Value::parse(R"({"label": "KNOWS", "properties": {"since": 2020}})");
  const std::pair<std::string, json::Value> cases[] = {
      {vertex, node},
      {edge, rel},
      {"[" + vertex + ", " + edge + ", " + vertex + "]::path", json::Value::array({node, rel, node})},
      {R"({"a": [)" + vertex + R"(], "b": {"c": )" + edge + "}}", json::Value{{"a", json::Value::array({node})},
                                                                              {"b", json::Value{{"c", rel}}}}},
      {"[1, -2.5e+30, 3.25::numeric, NaN, -Infinity, Infinity, null, true]",
       json::Value::array({1, -2.5e30, 3.25, "NaN", "-Infinity", "Infinity", nullptr, true})},
      {R"("a \"quoted\" ::vertex \u00e9")", "a \"quoted\" ::vertex \u00e9"},
      {R"({"id": 1})", json::Value{{"id", 1}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(graph::agtype_json(text), want) << text;
  // Plain JSON reads as JSON does: numbers of every size and sign, escapes,
  // text of every UTF-8 length, keys given twice.
  for (std::string text : {"[0, -0, 7, -7, 123456789012345678, -123456789012345678, 1234567890123456789, "
                           "18446744073709551615, 18446744073709551616, -9223372036854775809, 1.5, -2e-3, 1E+2]",
                           R"({"k": "h\u00e9 \ud83d\ude00 \"\\\/\b\f\n\r\t", "x": "é ✓ 😀 \u0000", "k": 2})"})
    EXPECT_EQ(graph::agtype_json(text), json::Value::parse(text)) << text;
  for (std::string bad : {"", "[1", "{\"a\": 1}::table", "{\"a\" 1}", "1 2", "[1]::vertex", "abc", "01", "-", "[1.]",
                          // a control character, malformed UTF-8: cut short, overlong, a surrogate, past U+10FFFF
                          "\"a\x01\"", "\"\xC3\"", "\"\xE2\x82\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"",
                          "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "\"\\ud800\""})
    EXPECT_EQ(graph::agtype_json(bad), std::nullopt) << bad;
}

// Deep nesting is refused before it exhausts the stack, and a pattern tried
// inside a pattern is read once per start, not once per way of reaching it.
TEST(PostgresGraph, NestingIsBoundedAndReadOnce) {
  std::string deep = "RETURN ";
  for (int i = 0; i < 100000; ++i) deep += "[";
  EXPECT_EQ(graph::scope_unbound(deep), "text nested too deeply at byte 207");
  std::string nested = "1";
  for (int i = 0; i < 60; ++i) nested = "(x {k: " + nested + "})";
  EXPECT_EQ(graph::scope_unbound("MATCH (n {scope: $scope}) RETURN " + nested + " AS v"), pgtest::kNodeUnbound);
  nested = "1";
  for (int i = 0; i < 60; ++i) nested = "(x {k: " + nested + ", .y})";
  EXPECT_EQ(graph::scope_unbound("MATCH (n {scope: $scope}) RETURN " + nested + " AS v"), std::nullopt);
}

// Each call of collect() runs beside the engine's guard, whatever way it is
// written; what only looks like one is left as it is.
TEST(PostgresGraph, EveryCollectRunsBesideItsGuard) {
  const std::string_view q =
      "MATCH (n {scope: $scope}) /* collect(n) */ WITH n, 'collect(x)' AS s, n.collect AS c "
      "RETURN COLLECT(n.name), `collect`(DISTINCT [n, (n)]) // collect(n)\n, size(collect( n.name ))";
  EXPECT_EQ(graph::guard_collects(q, "my`s"),
            "MATCH (n {scope: $scope}) /* collect(n) */ WITH n, 'collect(x)' AS s, n.collect AS c "
            "RETURN coalesce(COLLECT(n.name), `my``s`.quorvel_collected(n.name)), "
            "coalesce(`collect`(DISTINCT [n, (n)]), `my``s`.quorvel_collected(DISTINCT [n, (n)])) // collect(n)\n, "
            "size(coalesce(collect( n.name ), `my``s`.quorvel_collected( n.name )))");
  auto t = graph::traversal(Scope::make("a").value(), GraphQuery{"quorvel_graph", std::string(q), {}}, "sa");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_NE(t->sql.find("coalesce(COLLECT(n.name), `sa`.quorvel_collected(n.name))"), std::string::npos) << t->sql;
  // The first collect() of a grouping that a later MATCH may read again
  // also gets a DISTINCT companion, so the grouping is sorted, not hashed;
  // a projection of aggregates only, one with a DISTINCT aggregate, one no
  // MATCH follows in its part and the query's own RETURN do not.
  const std::string m = "MATCH (n {scope: $scope}) ";
  auto guarded = [](std::string x, bool companion) {
    std::string out = "coalesce(collect(" + x + "), `s`.quorvel_collected(" + x + ")";
    if (companion)
      out += ", `s`.quorvel_collected(DISTINCT CASE WHEN (" + x + ") IS NULL AND (" + x + ") IS NOT NULL THEN 1 END)";
    return out + ")";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"WITH n, collect(n.a) AS l, collect(n) AS k MATCH (n)-->(m) RETURN l",
       "WITH n, " + guarded("n.a", true) + " AS l, " + guarded("n", false) + " AS k MATCH (n)-->(m) RETURN l"},
      {"WITH {k: n.k, l: collect(n.a)} AS l MATCH (m) RETURN l",
       "WITH {k: n.k, l: " + guarded("n.a", false) + "} AS l MATCH (m) RETURN l"},
      {"WITH n.k + 1 AS k, size(collect(n.a)) AS c WITH k UNWIND [1] AS x OPTIONAL MATCH (m) RETURN k",
       "WITH n.k + 1 AS k, size(" + guarded("n.a", true) + ") AS c WITH k UNWIND [1] AS x OPTIONAL MATCH (m) RETURN k"},
      {"WITH collect(n.a) AS l, count(*) AS c MATCH (m) RETURN l",
       "WITH " + guarded("n.a", false) + " AS l, count(*) AS c MATCH (m) RETURN l"},
      {"WITH n, collect(n.a) AS l, count(DISTINCT n.b) AS c MATCH (m) RETURN l",
       "WITH n, " + guarded("n.a", false) + " AS l, count(DISTINCT n.b) AS c MATCH (m) RETURN l"},
      {"WITH n, collect(n.a) AS l WHERE EXISTS { MATCH (n)-->(m) } RETURN l",
       "WITH n, " + guarded("n.a", false) + " AS l WHERE EXISTS { MATCH (n)-->(m) } RETURN l"},
      {"WITH n, collect(n.a) AS l RETURN l UNION MATCH (n) RETURN n AS l",
       "WITH n, " + guarded("n.a", false) + " AS l RETURN l UNION MATCH (n) RETURN n AS l"},
      {"RETURN n, collect(n.a) AS l", "RETURN n, " + guarded("n.a", false) + " AS l"},
      {"RETURN COUNT { MATCH (n)-->(m) RETURN m, collect(m.a) AS l } AS c, collect(n) AS l",
       "RETURN COUNT { MATCH (n)-->(m) RETURN m, " + guarded("m.a", true) + " AS l } AS c, " + guarded("n", false) +
           " AS l"},
      {"WITH n, COUNT { MATCH (n)-->(m) RETURN collect(m) AS l } AS c RETURN c",
       "WITH n, COUNT { MATCH (n)-->(m) RETURN " + guarded("m", false) + " AS l } AS c RETURN c"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(graph::guard_collects(m + q, "s"), m + want) << q;
}

// Every ORDER BY sorts rows of two columns at least, by a last key of the
// same value on every row; after DISTINCT (whose keys must be items), in a
// second projection of the items' names. Comments, quoted names and
// look-alikes change nothing.
TEST(PostgresGraph, EveryOrderBySortsRowsOfTwoColumns) {
  const std::string m = "MATCH (n {scope: $scope}) ", k = ", pg_catalog.pg_is_in_recovery()";
  const std::pair<std::string, std::string> cases[] = {
      {"RETURN n.name AS v ORDER BY v", "RETURN n.name AS v ORDER BY v" + k},
      {"RETURN n.name ORDER BY n.name DESC SKIP 1 LIMIT 2",
       "RETURN n.name ORDER BY n.name DESC" + k + " SKIP 1 LIMIT 2"},
      {"WITH n ORDER BY n.order /* x */ LIMIT 3 WHERE n.name STARTS WITH 'a' RETURN n.limit AS v",
       "WITH n ORDER BY n.order" + k + " /* x */ LIMIT 3 WHERE n.name STARTS WITH 'a' RETURN n.limit AS v"},
      {"WITH n.name AS k, count(*) AS c ORDER BY c // last\nRETURN k AS k",
       "WITH n.name AS k, count(*) AS c ORDER BY c" + k + " // last\nRETURN k AS k"},
      {"RETURN [x IN [3, 1] WHERE x > 0 | x] AS v ORDER BY size([y IN v WHERE y > 1]), v[0]",
       "RETURN [x IN [3, 1] WHERE x > 0 | x] AS v ORDER BY size([y IN v WHERE y > 1]), v[0]" + k},
      {"RETURN COUNT { MATCH (n)-[{scope: $scope}]->(m) RETURN m ORDER BY m.name } AS v",
       "RETURN COUNT { MATCH (n)-[{scope: $scope}]->(m) RETURN m ORDER BY m.name" + k + " } AS v"},
      {"RETURN n.name AS v", "RETURN n.name AS v"},
      {"RETURN n.name AS v ORDER BY v + 'it''s \\' //' /* c */ DESC // d",
       "RETURN n.name AS v ORDER BY v + 'it''s \\' //' /* c */ DESC" + k + " // d"},
      {"RETURN n.name AS v ORDER BY n.`é ``x` + 1.5e3", "RETURN n.name AS v ORDER BY n.`é ``x` + 1.5e3" + k},
      {"WITH DISTINCT n.name AS `k``` ORDER BY n.name SKIP 1 WHERE `k``` <> 'x' RETURN `k``` AS v",
       "WITH DISTINCT n.name AS `k```" + k + " AS quorvel_sort_0 ORDER BY n.name, quorvel_sort_0 SKIP 1 WHERE "
       "`k``` <> 'x' WITH `k``` RETURN `k``` AS v"},
      {"RETURN DISTINCT n.name, n ORDER BY n.name /* c */ ASC, n DESC LIMIT 2",
       "WITH DISTINCT n.name AS quorvel_sort_0, n" + k + " AS quorvel_sort_1 ORDER BY n.name /* c */ ASC, n DESC, "
       "quorvel_sort_1 LIMIT 2 RETURN quorvel_sort_0, `n`"},
      {"RETURN DISTINCT n.age AS x ORDER BY (n.age) DESC",
       "WITH DISTINCT n.age AS x" + k + " AS quorvel_sort_0 ORDER BY (n.age) DESC, quorvel_sort_0 RETURN `x`"},
      {"WITH n.name AS s WITH DISTINCT * ORDER BY s RETURN s AS v",
       "WITH n.name AS s WITH DISTINCT * WITH * ORDER BY s" + k + " RETURN s AS v"},
      // A DISTINCT aggregate of a bare name sorts it beside an expression.
      {"WITH n.name AS x SKIP 0 RETURN count(DISTINCT x) AS a, collect(DISTINCT (`x`)) AS b, "
       "count(DISTINCT x.y) AS c, percentileDisc(DISTINCT x, 0.5) AS d, collect(DISTINCT [x]) AS e",
       "WITH n.name AS x SKIP 0 RETURN count(DISTINCT [x][0]) AS a, collect(DISTINCT ([`x`][0])) AS b, "
       "count(DISTINCT x.y) AS c, percentileDisc(DISTINCT x, 0.5) AS d, collect(DISTINCT [x]) AS e"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(graph::sort_as_tuples(m + q), m + want) << q;
  auto t = graph::traversal(Scope::make("a").value(),
                            GraphQuery{"quorvel_graph", m + "RETURN collect(n.name) AS v ORDER BY v", {}}, "sa");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_NE(t->sql.find("AS v ORDER BY v" + k), std::string::npos) << t->sql;
}

// DISTINCT aggregates of one projection read one expression, or numbers
// only, and a few of them: each other expression is sorted as bare values.
TEST(PostgresGraph, DistinctAggregatesSortOneExpressionOrNumbers) {
  const std::string m = "MATCH (n {scope: $scope}) RETURN ";
  const std::string two = "aggregates of DISTINCT values of more than one expression in one WITH or RETURN, one that "
                          "may not be a number, at byte ";
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += (i ? ", " : "") + std::string("count(DISTINCT toInteger(n.a) + ") +
                                      std::to_string(i) + ") AS c" + std::to_string(i);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"count(DISTINCT n.name) AS a, collect(DISTINCT ((n.name))) AS b, count(n.age) AS c", std::nullopt},
      {"count(DISTINCT (n.name) + (n.a)) AS a, collect(DISTINCT n.name) AS b", two + "48"},
      {"count(DISTINCT toInteger(n.age)) AS a, count(DISTINCT size(n.name)) AS b, count(DISTINCT n) AS c",
       two + "122"},
      {"count(DISTINCT n.name) AS a, count(DISTINCT toInteger(n.age)) AS b", two + "48"},
      {"n.age AS k, count(DISTINCT n) AS a, count(DISTINCT toInteger(n.age)) AS b", two + "60"},
      {"count(DISTINCT toInteger(n.age)) AS a, sum(DISTINCT toFloat(n.w)) AS b", std::nullopt},
      // A subquery's projections are its own.
      {"COUNT { MATCH (n)-[{scope: $scope}]->(m) WITH count(DISTINCT m.a) AS a, count(DISTINCT m.b) AS b "
       "RETURN a } AS a",
       two + "94"},
      {"COUNT { MATCH (n)-[{scope: $scope}]->(m) WITH count(DISTINCT m.a) AS a, collect(DISTINCT m.a) AS b "
       "RETURN a } AS a, count(DISTINCT n.c) AS b",
       std::nullopt},
      {nine.substr(0, nine.rfind(", count")), std::nullopt},
      {nine, "aggregates of DISTINCT values of more than 8 expressions in one WITH or RETURN at byte 384"},
  };
  for (const auto& [q, why] : cases) EXPECT_EQ(graph::scope_unbound(m + q), why) << q;
}

// Which variable-length forms become breadth-first expansions, and which
// stay with AGE's own match; the clause's WHERE stays where it was, and
// nothing of the pattern's text is copied into the expansion.
TEST(PostgresGraph, BoundedVariableLengthClausesBecomeExpansions) {
  const std::string m = "MATCH (a {scope: $scope})", e = "(b {scope: $scope}) RETURN b.name AS n";
  const std::string r = "-[:R*1..2 {scope: $scope}]->";
  const std::pair<std::string, bool> cases[] = {
      {m + r + e, true},
      {m + "<-[x:R*2 {scope: $scope}]-" + e, true},
      {m + "-[*..4 {scope: $scope}]-" + e, true},
      {"MATCH p = " + m.substr(6) + r + e, true},
      {m + "-[:R* {scope: $scope}]->" + e, false},      // no upper bound
      {m + "-[:R*2.. {scope: $scope}]->" + e, false},   // no upper bound
      {m + "-[:R*0..2 {scope: $scope}]->" + e, true},   // with the start itself
      {"MATCH (a:P {scope: $scope})-[:R*0..1 {scope: $scope}]->(b:P {scope: $scope}) RETURN b.name AS n", true},
      {m + "-[:R*0..2 {scope: $scope}]->(b:P {scope: $scope}) RETURN b.name AS n", true},
      {m + "-[:R*0 {scope: $scope}]->" + e, false},
      {m + "-[:R*1..5 {scope: $scope}]->" + e, false},  // more hops than expanded
      {"OPTIONAL " + m + r + e, false},
      {m + r + "(b {scope: $scope}), (c {scope: $scope}) RETURN c.name AS n", false},
      {m + " WHERE EXISTS { (a)" + r + "(b {scope: $scope}) } RETURN a.name AS n", false},
      {"MATCH (b {scope: $scope}) " + m + r + e, false},  // an end bound before
      {m + r + "(b {scope: $scope}) RETURN *", false},
      {m + r + "(quorvel_vle_0_b {scope: $scope}) RETURN 1 AS n", false},
      {m + "-[:R*1..2 {scope: $scope, w: 1}]->" + e, false},  // a number: containment is not equality
      {m + r + "(b {scope: $scope, tags: ['x']}) RETURN b.name AS n", false},
      {m + "-[:R|S*1..2 {scope: $scope}]->" + e, false},  // two labels
      {"MATCH (a {scope: $scope, n: 1})" + r + e, true},    // the start keeps containment
      {m + " MATCH (a)" + r + e, true},                     // a start bound before
      {m + "-[r:R*1..2 {scope: $scope}]->(b {scope: $scope}) RETURN r AS n", true},
      // An end named later is matched by its id, with its properties as
      // AGE's containment; otherwise it is tested in place, by equality.
      {m + r + "(b {scope: $scope, n: 1}) MATCH (b)-[:S {scope: $scope}]->(c) RETURN c.name AS n", true},
      {m + r + "(b {scope: $scope, n: 1}) RETURN 1 AS n", false},
  };
  for (const auto& [q, rewritten] : cases) {
    const auto out = graph::expand_lengths(q);
    EXPECT_EQ(out.has_value(), rewritten) << q << "\n" << (out ? out->text : "");
    if (out) EXPECT_FALSE(graph::variable_length(out->text)) << out->text;
    if (out) EXPECT_EQ(graph::scope_unbound(q), std::nullopt) << q;
  }
  const auto where = graph::expand_lengths(m + r + "(b {scope: $scope}) WHERE b.name STARTS WITH 'x' // c\n" +
                                           "RETURN b.name AS n");
  ASSERT_TRUE(where);
  EXPECT_TRUE(where->text.ends_with(" WHERE b.name STARTS WITH 'x' // c\nRETURN b.name AS n")) << where->text;
  // Comments, quotes and escapes in the pattern reach the expansion only as
  // names and values.
  const auto odd = graph::expand_lengths(
      "MATCH (a:`P``q` /* ) */ {scope: $scope, `na me`: 'it''s \\u00e9 // x'})-[:R // ]\n*1..2 {scope: "
      "$scope}]->(b // )\n {scope: $scope, ok: true}) RETURN b AS n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->text.find("/*"), std::string::npos) << odd->text;
  EXPECT_EQ(odd->text.find("//"), std::string::npos) << odd->text;
  EXPECT_NE(odd->text.find("MATCH (`a`:`P``q` {`scope`: $scope, `na me`: $quorvel_vle_0_v0})"),
            std::string::npos)
      << odd->text;
  EXPECT_EQ(odd->params.at("quorvel_vle_0_v0"), json::Value("it's \u00e9 // x"));
  EXPECT_EQ(odd->params.at("quorvel_vle_0_v1"), json::Value(true));
}

// The working role's temp_file_limit as pg_db_role_setting holds it.
TEST(PostgresGraph, TempFileLimitSettingsAreRead) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"temp_file_limit=1048576kB", 1048576}, {"temp_file_limit=512MB", 524288}, {"temp_file_limit=2GB", 2097152},
      {"temp_file_limit=1TB", 1073741824},    {"temp_file_limit=100", 100},      {"temp_file_limit=-1", -1},
      {"temp_file_limit=1 GB", std::nullopt}, {"temp_file_limit=", std::nullopt}, {"work_mem=1GB", std::nullopt}};
  for (const auto& [setting, kb] : cases) EXPECT_EQ(graph::temp_file_limit_kb(setting), kb) << setting;
}

TEST(PostgresQueue, Base64IsStrictAndTopicsAreChecked) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x00\xff\xfe\x01", 4)}) {
    const std::string text = queue::base64_encode(bytes);
    EXPECT_EQ(queue::base64_decode(text), bytes);
  }
  EXPECT_EQ(queue::base64_encode("a"), "YQ==");
  EXPECT_EQ(queue::base64_encode("ab"), "YWI=");
  for (std::string bad : {"YQ=", "Y!==", "YQ==YQ==", "YR==", "=QQQ", "YQ=a"})
    EXPECT_EQ(queue::base64_decode(bad), std::nullopt) << bad;
  EXPECT_TRUE(queue::validate_topic("__quorvel_audit__"));
  for (std::string bad : {"", "1abc", "a-b", "a b"}) {
    auto r = queue::validate_topic(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backend: invalid pgmq topic: " + bad);
  }
}

TEST(PostgresSchema, ShippedScriptsAreVersionedAndChecksummed) {
  const auto set = migrations();
  ASSERT_EQ(set.size(), 24u);
  // Databases recorded the digests of the first eight as they were shipped:
  // their texts never change.
  struct Expected {
    std::int64_t version;
    std::string_view description, sha384;
    bool no_transaction;
  };
  const Expected expected[] = {
      {20260420000001, "init extensions",
       "7cedf3f6080d3a15490cedd8f2c86c4216d91faedd319a374bf6b34df164b9cf29d406b3675c8ff5db816a6f5072a3c1", false},
      {20260420000002, "primitive tables",
       "0b0ee3a0f2a1ac1d9b15d0b2fad79f81ae7e8300cee7474dd443df1492c0847d0ded7f93883e66b734c8d83d9a1434ce", false},
      {20260420000003, "pgmq topics",
       "b1e51f750b7db08de84e583560b54d9c4f72e3c212d87b871ae7a349659b28ed98985f86b085d1fbf6c7329df2c71949", false},
      {20260421000004, "tsvector bm25",
       "a54cdf9c792e0acc5bd4371d02eb72b1fb6a8e7665c830648ac714d660b5fb36648aab4c9fe43587041e13a9bedbedc4", false},
      {20260510000005, "scope partitioning",
       "c2ed0d7cf2bd6b530a353a2708db56ad15806331602b77f8912bd3c8cec1feb59947ecb91b462f481f7d5ba34477bb35", false},
      {20260511000006, "rls with check",
       "6fd7e6f1ac72331444e29eda5165798d1827fc5d7d317744b4320f2b52062da481d6b6616bdd82c771e7f651b6401d0f", false},
      {20260512000007, "scope regex tighten",
       "397efef43e7f41d88da10ac07e9184670e8a030f9ea8b1790bb2d1275f6c5858621888b734f22ee788200bc18d1cc5f3", false},
      {20260601000008, "chunk parent id",
       "4fbde2b0251e5dcf6cc34a2249754291efdb4d36037e93536d1af6c740950c0e830fc99a68f30b6cde4e3b893c331244", false},
      {20261213000009, "hnsw vector indexes", "", true},
      {20261213000010, "write clock", "", false},
      {20261214000021, "parallel writers", "", false},
      {20261215000022, "graph on age", "", false},
      {20261215000023, "position order", "", false},
      {20261216000024, "lock slots", "", false},
      {20261217000025, "scoped writers", "", false},
      {20261217000026, "stamp columns", "", false},
      {20261217000030, "graph labels in order", "", false},
      {20261217000031, "graph label indexes", "", false},
      {20261218000040, "settled positions", "", false},
      {20261218000070, "index build locks", "", false},
      {20261219000080, "collect guard", "", false},
      {20261220000090, "collect guard entities", "", false},
      {20261221000100, "position waiting", "", false},
      {20261222000110, "reads past the newest", "", false}};
  auto hex = [](const std::array<unsigned char, 48>& sum) {
    return graph::hex_id(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  };
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set[i].version, expected[i].version);
    EXPECT_EQ(set[i].description, expected[i].description);
    EXPECT_EQ(set[i].checksum, sha384(set[i].script));
    if (!expected[i].sha384.empty()) {
      EXPECT_EQ(hex(set[i].checksum), expected[i].sha384) << set[i].version;
    }
    EXPECT_EQ(set[i].no_transaction, expected[i].no_transaction) << set[i].version;
  }
  EXPECT_EQ(set.back().version, kLatestVersion);
  EXPECT_EQ(set[7].script, "ALTER TABLE chunks ADD COLUMN IF NOT EXISTS parent_id BYTEA NULL;\n");
  // SHA-384 of "abc" (FIPS 180-2).
  EXPECT_EQ(hex(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

// What runs is the shipped script with names qualified and nothing else
// changed; filled, it keeps no marker.
TEST(PostgresSchema, QualifiedScriptsAreTheShippedOnesWithTheirNamesQualified) {
  const Names names{"o'dd\\s", "\"o'dd\\s\"", "\"vec\""};
  for (const auto& m : migrations()) {
    if (m.qualified.empty()) continue;
    EXPECT_EQ(unqualified_script(m.qualified), m.script) << m.version;
    const std::string filled = qualified_script(m.qualified, names);
    for (std::string_view marker : {"{s}", "{v}", "{l}", "{+", "+}", "{-", "-}"})
      EXPECT_EQ(filled.find(marker), std::string::npos) << m.version << " keeps " << marker;
  }
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE TABLE {s}.t (v {v}.vector(3))", "CREATE TABLE \"o'dd\\s\".t (v \"vec\".vector(3))"},
      {"SELECT {-current_schema()-}{+{l}+}", "SELECT E'o''dd\\\\s'"},
      {"CREATE EXTENSION x{+ SCHEMA {s}+};", "CREATE EXTENSION x SCHEMA \"o'dd\\s\";"},
      {"CHECK (scope ~ '^[a-z]{1,128}$')", "CHECK (scope ~ '^[a-z]{1,128}$')"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(qualified_script(text, names), want) << text;
  EXPECT_EQ(unqualified_script("SELECT {-current_schema()-}{+{l}+} FROM {s}.t{+ x+}"), "SELECT current_schema() FROM t");
}

TEST(PostgresSchema, ScriptsSplitIntoStatementsOutsideQuotesAndComments) {
  using V = std::vector<std::string>;
  const std::pair<std::string_view, V> cases[] = {
      {"SELECT 1;\nSELECT 2;\n", V{"SELECT 1", "SELECT 2"}},
      {"SELECT 1", V{"SELECT 1"}},
      {"-- a; comment\nSELECT 1; -- trailing; note\n", V{"SELECT 1"}},
      {"/* x; y */ SELECT 2 /* ; */;", V{"SELECT 2"}},
      {"SELECT 'a;b''c;', \"q;\"\"x\" FROM t;", V{"SELECT 'a;b''c;', \"q;\"\"x\" FROM t"}},
      {"DO $b$ BEGIN PERFORM 1; END $b$; DO $$ SELECT ';' $$;", V{"DO $b$ BEGIN PERFORM 1; END $b$", "DO $$ SELECT ';' $$"}},
      {"SELECT $1; SELECT a$b FROM t;", V{"SELECT $1", "SELECT a$b FROM t"}},
      {"SELECT '--not a comment;';", V{"SELECT '--not a comment;'"}},
      {" ;\n;-- only\n", V{}},
  };
  for (const auto& [script, statements] : cases) EXPECT_EQ(split_statements(script), statements) << script;
}

TEST(PostgresPool, WaitersGetFreedPermitsOrTimeOut) {
  PoolOptions o;
  o.max = 1;
  o.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = std::make_shared<Pool>("postgresql://nowhere.invalid/db", o);
  auto held = rt::block_on(pool->acquire());
  ASSERT_TRUE(held);
  auto late = rt::block_on(pool->acquire());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "backend: postgres: pool timed out while waiting for an open connection");
  // A permit given back while someone waits goes to that waiter.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto gone = std::move(*held);
  });
  auto next = rt::block_on(pool->acquire());
  release.join();
  EXPECT_TRUE(next);
}

namespace {

using Ms = std::chrono::milliseconds;

Scope scope(std::string_view s) { return Scope::make(s).value(); }

// A lease taken at once, or none: a wait of 1 ms tells whether the call
// fits beside what the pool lends now.
std::optional<Pool::Lease> now(Pool& pool, const char* scope_name, Use use = Use::call) {
  const Scope s = scope(scope_name);
  auto lease = rt::block_on(pool.acquire(&s, Ms(1), use));
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

std::shared_ptr<Pool> pool_of(std::size_t max, Ms acquire = Ms(5000)) {
  PoolOptions o;
  o.max = max;
  o.acquire_timeout = acquire;
  return std::make_shared<Pool>("postgresql://nowhere.invalid/db", o);
}

}  // namespace

// Of 8: writes hold at most 7 and batches 6, a scope at most 3 for writes
// and 4 for calls, counted apart: a scope's own writers never take the
// room of its reads, and busy tenants' batches never that of small writes.
TEST(PostgresPool, WritesAndBatchesHoldOnlyTheirPartAndAScopesReadsTheirOwn) {
  auto pool = pool_of(8);
  ASSERT_EQ(pool->writers(), 7u);
  ASSERT_EQ(pool->batches(), 6u);
  std::vector<Pool::Lease> held;
  auto take = [&](const char* s, Use use) {
    auto l = now(*pool, s, use);
    if (l) held.push_back(std::move(*l));
    return l.has_value();
  };
  // Busy tenants: six batches, then no more, whoever asks.
  for (const char* s : {"b1", "b2", "b3", "b4", "b5", "b6"}) EXPECT_TRUE(take(s, Use::batch)) << s;
  EXPECT_FALSE(take("b7", Use::batch));
  // A small write still fits, then no more writes: the last place is a read's.
  EXPECT_TRUE(take("z", Use::write));
  EXPECT_FALSE(take("q", Use::write)) << "writes hold more than their part";
  EXPECT_TRUE(take("z", Use::call));
  EXPECT_FALSE(take("q", Use::call)) << "the pool is full";
  held.clear();

  // One scope: three writes at most, and its four calls beside them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take("z", Use::write)) << i;
  EXPECT_FALSE(take("z", Use::write)) << "one scope's writes fill the writers' part";
  EXPECT_FALSE(take("z", Use::batch));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(take("z", Use::call)) << "read " << i << " waits for its scope's writers";
  EXPECT_FALSE(take("z", Use::call)) << "one scope's calls take more than half the pool";
  EXPECT_TRUE(take("q", Use::write));
  held.clear();
  // Calls made for no scope are bound by the pool alone.
  for (int i = 0; i < 8; ++i) {
    auto l = rt::block_on(pool->acquire(nullptr, Ms(1)));
    ASSERT_TRUE(l) << i;
    held.push_back(std::move(*l));
  }
}

// A freed place goes to the waiter whose scope holds the fewest, the
// earliest among equals; arrival order alone would serve a, b, d, c.
TEST(PostgresPool, AFreedPlaceGoesToTheScopeHoldingFewest) {
  auto pool = pool_of(8);
  std::map<std::string, std::vector<Pool::Lease>> held;
  for (auto [s, n] : {std::pair{"a", 3}, std::pair{"b", 3}, std::pair{"c", 2}})
    for (int i = 0; i < n; ++i) held[s].push_back(std::move(*now(*pool, s)));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> served;
  std::vector<Pool::Lease> kept;
  for (const char* s : {"a", "b", "d", "c"}) {
    rt::spawn([pool, s, &mu, &cv, &served, &kept]() -> rt::Task<void> {
      const Scope sc = scope(s);
      auto l = co_await pool->acquire(&sc);
      std::lock_guard lock(mu);
      served.push_back(l ? s : std::string("timed out: ") + s);
      if (l) kept.push_back(std::move(*l));
      cv.notify_all();
    });
    std::this_thread::sleep_for(Ms(30));  // queued in this order
  }
  auto next_served = [&](std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return served.size() >= n; });
    return served.size() >= n ? served[n - 1] : std::string("none");
  };
  held["c"].pop_back();  // c holds 1: d (0) goes first
  EXPECT_EQ(next_served(1), "d");
  held["c"].pop_back();  // c holds 0
  EXPECT_EQ(next_served(2), "c");
  held["b"].pop_back();  // a and b hold 3 and 2: b
  EXPECT_EQ(next_served(3), "b");
  held["b"].pop_back();
  EXPECT_EQ(next_served(4), "a");
  std::lock_guard lock(mu);
  kept.clear();
}

// A call cancelled while it waits leaves the queue at once, takes no place,
// and the next waiter is served when a place frees.
TEST(PostgresPool, ACancelledWaiterLeavesTheQueueAtOnce) {
  auto pool = pool_of(1, Ms(10000));
  auto held = now(*pool, "a");
  ASSERT_TRUE(held);
  const Scope b = scope("b");
  const auto t0 = std::chrono::steady_clock::now();
  auto run = rt::run_cancelled(pool->acquire(&b), std::chrono::microseconds(50000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(2000)) << "the cancel waited for the acquire time-out";
  EXPECT_FALSE(run.value);
  EXPECT_TRUE(rt::is_cancel(run.failure));
  held.reset();
  EXPECT_TRUE(now(*pool, "c")) << "the cancelled waiter kept a place";
}

// Both waits are whole seconds; a value that is not one warns and gives
// the default rather than failing or waiting forever.
TEST(PostgresPool, WaitSettingsReadWholeSecondsOrWarnAndKeepTheirDefault) {
  using std::chrono::seconds;
  struct Case {
    const char* value;  // nullptr: unset
    seconds op, migration;
    bool warns;
  };
  const Case cases[] = {{nullptr, seconds(30), seconds(3600), false},
                        {" 45 ", seconds(45), seconds(45), false},
                        {"99999999", seconds(86400), seconds(7 * 86400), false},
                        {"0", seconds(30), seconds(3600), true},
                        {"-5", seconds(30), seconds(3600), true},
                        {"1.5", seconds(30), seconds(3600), true}};
  testing_env::EnvGuard env;
  for (const auto& c : cases) {
    for (const char* name : {"QUORVEL_PG_OP_TIMEOUT", "QUORVEL_PG_MIGRATION_WAIT"})
      c.value ? env.set(name, c.value) : env.unset(name);
    diag::ScopedCapture capture(diag::Level::Warn);
    EXPECT_EQ(op_timeout(), c.op) << (c.value ? c.value : "unset");
    EXPECT_EQ(migration_wait(), c.migration) << (c.value ? c.value : "unset");
    if (c.warns) {
      EXPECT_EQ(capture.sink().count("ignoring invalid QUORVEL_PG_MIGRATION_WAIT (want a positive whole number of "
                                     "seconds); using 3600s default"), 1u);
      EXPECT_EQ(capture.sink().with_message("ignoring invalid QUORVEL_PG_MIGRATION_WAIT (want a positive whole number "
                                            "of seconds); using 3600s default")[0].field_text("value"), c.value);
      EXPECT_EQ(capture.sink().count("ignoring invalid QUORVEL_PG_OP_TIMEOUT (want a positive whole number of "
                                     "seconds); using 30s default"), 1u);
    } else {
      EXPECT_TRUE(capture.sink().events().empty());
    }
  }
}

TEST(PostgresUrl, UserInformationIsSplitOffAndDecoded) {
  struct Case {
    std::string url, rest, user, password;
  };
  const Case cases[] = {
      {"postgresql://u:p%40ss@h:5432/db?sslmode=disable", "postgresql://h:5432/db?sslmode=disable", "u", "p@ss"},
      // A '%' without two hex digits stands for itself; blanks around go.
      {" postgres://a%zz:b%25%@[::1]:5/db\n", "postgres://[::1]:5/db", "a%zz", "b%%"},
      // The last '@' of the authority ends the user information.
      {"postgresql://u:a@b:c@h/db", "postgresql://h/db", "u", "a@b:c"},
      {"postgresql://:only@h", "postgresql://h", "", "only"},
      {"postgresql://h1:1,h2:2,[::1]:3/db?user=x@y", "postgresql://h1:1,h2:2,[::1]:3/db?user=x@y", "", ""},
  };
  for (const auto& c : cases) {
    auto u = check_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->rest, c.rest) << c.url;
    EXPECT_EQ(u->user, c.user) << c.url;
    EXPECT_EQ(u->password, c.password) << c.url;
  }
}

TEST(PostgresUrl, UrlsLibpqWouldReadOtherwiseAreRefusedWithoutQuotingThem) {
  struct Case {
    std::string url;
    StorageError::Kind kind;
    std::string detail;
  };
  using K = StorageError::Kind;
  const Case cases[] = {
      {"postgresql://u:12?s3cret@h/db", K::Backend, "invalid URL: '@' outside the user information"},
      {"postgresql://u:12#s3cret@h/db", K::Backend, "invalid URL: '@' outside the user information"},
      {"postgresql://u:12/s3cret@h/db", K::Backend, "invalid URL: '@' outside the user information"},
      {"postgresql://u:s3cr%00et@h/db", K::Backend, "invalid URL: NUL byte (%00) in the user information"},
      {"postgresql:u:s3cret@h/db", K::Backend, "invalid URL: no authority"},
      {"postgresql://u:s3cr/et@h/db", K::Backend, "invalid URL: invalid port number"},
      {"postgresql://u:s3cr:/?#et@h/db", K::Backend, "invalid URL: invalid port number"},
      {"postgresql://h:1,h2:s3cret/db", K::Backend, "invalid URL: invalid port number"},
      {"postgresql://u:p@[::1/db", K::Backend, "invalid URL: invalid IPv6 address"},
      {"mysql://u:s3cret@h/db", K::UnsupportedScheme, "mysql"},
  };
  for (const auto& c : cases) {
    auto u = check_url(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().kind(), c.kind) << c.url;
    EXPECT_TRUE(u.error().detail().starts_with(c.detail)) << c.url << ": " << u.error().detail();
    EXPECT_EQ(u.error().detail().find("s3c"), std::string::npos) << u.error().detail();
    // "unsupported scheme" only for a scheme that is not the engine's.
    EXPECT_EQ(u.error().message().find("unsupported scheme") != std::string::npos, c.detail == "mysql") << c.url;
  }
  // Connections refuse them the same way, before libpq sees them.
  auto conn = Conn::open("postgresql://u:12?s3cret@h/db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message.find("s3c"), std::string::npos) << conn.error().message;
}

// pool_size is the engine's: taken out of what libpq reads, 1 to 1000.
TEST(PostgresUrl, PoolSizeIsReadAndLeftOutOfLibpqsUrl) {
  struct Case {
    std::string url, rest;
    std::optional<std::size_t> size;  // nullopt: refused
  };
  const Case cases[] = {
      {"postgresql://h/db?pool_size=12", "postgresql://h/db", 12},
      {"postgresql://u:p@h/db?sslmode=disable&pool_size=3&application_name=x#f",
       "postgresql://h/db?sslmode=disable&application_name=x#f", 3},
      {"postgresql://h/db?pool_size=2&pool_size=1000", "postgresql://h/db", 1000},
      {"postgresql://h/db?sslmode=disable", "postgresql://h/db?sslmode=disable", std::nullopt},
      {"postgresql://h/db?pool_size=0", "", std::nullopt},
      {"postgresql://h/db?pool_size=1001", "", std::nullopt},
      {"postgresql://h/db?pool_size=eight", "", std::nullopt},
      {"postgresql://h/db?pool_size=", "", std::nullopt},
      {"postgresql://h/db?pool_size", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = check_url(c.url);
    if (c.rest.empty()) {
      ASSERT_FALSE(u) << c.url;
      EXPECT_EQ(u.error().detail(), "invalid URL: pool_size must be a whole number of connections from 1 to 1000")
          << c.url;
      continue;
    }
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->rest, c.rest) << c.url;
    EXPECT_EQ(u->pool_size, c.size) << c.url;
  }
}

// The URL's pool_size wins over QUORVEL_PG_POOL_SIZE; a variable that is not
// a size fails the open before any connection, saying what it wants.
TEST(PostgresUrl, AnInvalidPoolSizeFailsTheOpenUnlessTheUrlSetsOne) {
  testing_env::EnvGuard env;
  struct Case {
    const char* env;
    const char* query;
    bool env_refused;
  };
  const Case cases[] = {{"0", "", true},         {"abc", "", true},         {"1001", "", true},
                        {"-3", "", true},        {"abc", "?pool_size=4", false}, {"12", "", false},
                        {" 12 ", "", false}};
  for (const auto& c : cases) {
    env.set("QUORVEL_PG_POOL_SIZE", c.env);
    auto opened = rt::block_on(PgClient::connect_no_migrate(std::string("postgresql://nowhere.invalid/db") + c.query));
    ASSERT_FALSE(opened) << c.env;
    const bool env_refused = opened.error().message().find("QUORVEL_PG_POOL_SIZE") != std::string::npos;
    EXPECT_EQ(env_refused, c.env_refused) << c.env << c.query << ": " << opened.error().message();
    if (c.env_refused)
      EXPECT_EQ(opened.error().detail(), std::string("postgres: QUORVEL_PG_POOL_SIZE must be a whole number of "
                                                     "connections from 1 to 1000, not \"") +
                                             c.env + "\"");
  }
}

TEST(PostgresUrl, ScrubbingHidesEveryFormOfTheSecrets) {
  auto u = check_url("postgresql://al%69ce:p%40ss@h/db?password=q%zz&user=bob");
  ASSERT_TRUE(u);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"password authentication failed for user \"alice\"", "password authentication failed for user \"***\""},
      {"user al%69ce; password p@ss or p%40ss", "user ***; password *** or ***"},
      {"invalid percent-encoded token: \"q%zz\"", "invalid percent-encoded token: \"***\""},
      {"role \"bob\" does not exist; bobby and alicea stay", "role \"***\" does not exist; bobby and alicea stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in, *u), c.out) << c.in;
}

// Index names, lock keys and the wake channel are hashed on runtime
// threads, which run on while the process exits, after OpenSSL's exit-time
// cleanup (registered by whoever initialised it first, in Python asyncio):
// a hash that needed the library's state then crashed the process.
TEST(PostgresDigest, HashesAnswerTheSameAfterOpenSslsCleanup) {
  const std::string abc = "ba7816bf8f01cfea";  // SHA-256("abc"), its first 8 bytes
  EXPECT_EQ(sha256_hex16("abc"), abc);
  const std::string index = scope_index_name("chunks", Scope::dev());
  // In a child of its own, since the cleanup cannot be undone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OPENSSL_cleanup();
    const bool same = sha256_hex16("abc") == abc && scope_index_name("chunks", Scope::dev()) == index;
    std::_Exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
