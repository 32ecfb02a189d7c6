// The engine end to end on PostgreSQL: open with and without an
// administrator URL, ingest, fused recall, forget, snapshot, and the
// background workers running on the pgmq queues.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "env_guard.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/engine/handle.hpp"
#include "quorvel/engine/scoped.hpp"
#include "support.hpp"
#include "word_embedder.hpp"

using namespace quorvel;
using pgtest::server;
using testing_embed::WordEmbedder;

namespace {

class EngineTest : public pgtest::ServerTest {
 protected:
  void SetUp() override {
    pgtest::ServerTest::SetUp();
    env_.set("QUORVEL_EMBEDDER_DIR", "/nonexistent/quorvel-pg-e");
    env_.set("QUORVEL_RERANKER_DIR", "/nonexistent/quorvel-pg-r");
    for (const char* v : {"QUORVEL_CONSOLIDATOR_BACKEND", "QUORVEL_EMBED_DIM", "QUORVEL_GRAPH_ENABLED",
                          "QUORVEL_CONSOLIDATE_ENABLED", "QUORVEL_VERIFY_ENABLED", "QUORVEL_ADMIN_URL"})
      env_.unset(v);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db_ = "e_" + std::string(info->name());
    for (auto& c : db_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pgtest::fresh_database(db_);
  }
  Quorvel open(const std::string& url) {
    auto q = rt::block_on(Quorvel::open_with_embedder(url, std::make_shared<WordEmbedder>()));
    if (!q) throw std::runtime_error(q.error().message());
    return *q;
  }
  static Episode episode(const Quorvel& q, const Scope& s, std::string source, std::string content) {
    return Episode::make(s, std::move(source), std::move(content), *q.clock());
  }
  static std::vector<std::string> texts(const Result<std::vector<Hit>>& hits) {
    std::vector<std::string> out;
    if (!hits) throw std::runtime_error(hits.error().message());
    for (const auto& h : *hits) out.push_back(h.text);
    return out;
  }
  static Result<std::vector<Hit>> fused(const Quorvel& q, const Scope& s, std::string text,
                                        std::optional<Hlc> as_of = std::nullopt) {
    auto root = std::make_unique<TopRetriever>(
        Vector::make("chunks", 10).and_(Keyword::bm25("chunks", 10)).fuse_rrf(60).top(10));
    Query query = Query::of(std::move(text));
    query.as_of = as_of;
    return rt::block_on(q.scoped(s).dsl().with_root(std::move(root)).execute(std::move(query)));
  }

  testing_env::EnvGuard env_;
  std::string db_;
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

}  // namespace

TEST_F(EngineTest, IngestRecallForgetAndSnapshotThroughTheWorkingRole) {
  // As a user sets it up: the working role owns the database, the tables
  // are the administrator's.
  pgtest::admin_exec("postgres", "ALTER DATABASE " + db_ + " OWNER TO quorvel_app");
  env_.set("QUORVEL_ADMIN_URL", server().url("admin", db_));
  Quorvel q = open(server().url("app", db_));
  const Scope team = Scope::make("team-a").value(), other = Scope::make("team-b").value();
  auto lsn = rt::block_on(q.ingest(episode(q, team, "doc:fox", "# Animals\n\nThe quick brown fox jumps over the dog.")));
  ASSERT_TRUE(lsn) << lsn.error().message();
  ASSERT_TRUE(rt::block_on(q.ingest(episode(q, other, "doc:cat", "# Pets\n\nA quick cat naps in the sun."))));

  auto hits = texts(fused(q, team, "quick fox"));
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(hits[0].find("fox"), std::string::npos);
  for (const auto& t : hits) EXPECT_EQ(t.find("cat"), std::string::npos) << t;

  // Forget works on the development scope: a soft forget hides the episode
  // now and keeps it visible as of a moment before.
  Episode dev = episode(q, Scope::dev(), "doc:owl", "# Birds\n\nThe owl hunts at night.");
  auto dev_lsn = rt::block_on(q.ingest(dev));
  ASSERT_TRUE(dev_lsn);
  EXPECT_EQ(texts(fused(q, Scope::dev(), "owl night")).size(), 1u);
  auto receipt = rt::block_on(q.forget(ForgetRequest{{ForgetTarget::Id{dev.id}}, ForgetOptions{false, false, {}}}));
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_GT(receipt->rows_written, 0u);
  EXPECT_TRUE(texts(fused(q, Scope::dev(), "owl night")).empty());
  EXPECT_EQ(texts(fused(q, Scope::dev(), "owl night", Hlc{dev_lsn->wall_ms, dev_lsn->counter, 0})).size(), 1u);

  auto snap = rt::block_on(q.snapshot());
  ASSERT_TRUE(snap);
  EXPECT_GT(*snap, *dev_lsn);

  // A hard forget erases what it matched, as of any moment.
  Episode gone = episode(q, Scope::dev(), "doc:bat", "# Mammals\n\nThe bat sleeps by day.");
  auto gone_lsn = rt::block_on(q.ingest(gone));
  ASSERT_TRUE(gone_lsn);
  auto hard = rt::block_on(
      q.forget(ForgetRequest{{ForgetTarget::Id{gone.id}}, ForgetOptions{true, false, ForgetConfirmation{Lsn{}}}}));
  ASSERT_TRUE(hard) << hard.error().message();
  EXPECT_GT(hard->rows_deleted, 0u);
  EXPECT_TRUE(texts(fused(q, Scope::dev(), "bat day", Hlc{gone_lsn->wall_ms, gone_lsn->counter, 0})).empty());
  // Both forgets published their audit events (a refused publish would only
  // have been logged).
  EXPECT_EQ(pgtest::admin_query(db_, "SELECT count(*) FROM pgmq.q___quorvel_audit__").int64(0, 0), 2);
}

TEST_F(EngineTest, OpensWithoutAnAdministratorUrlAndRefusesBadOnes) {
  // The administrator's own URL migrates an empty database at open.
  Quorvel q = open(server().url("admin", db_));
  auto stamps = rt::block_on(q.snapshot());
  ASSERT_TRUE(stamps);
  env_.set("QUORVEL_ADMIN_URL", "   ");  // blank: as if unset
  open(server().url("admin", db_));
  env_.set("QUORVEL_ADMIN_URL", "mysql://root@h/db");
  auto refused = rt::block_on(Quorvel::open_with_embedder(server().url("app", db_), std::make_shared<WordEmbedder>()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "storage: unsupported scheme: mysql");
}

TEST_F(EngineTest, WorkersConsumeTheQueues) {
  env_.set("QUORVEL_ADMIN_URL", server().url("admin", db_));
  env_.set("QUORVEL_CONSOLIDATE_ENABLED", "1");
  env_.set("QUORVEL_VERIFY_ENABLED", "1");
  Quorvel q = open(server().url("app", db_));
  const Scope s = Scope::make("w").value();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rt::block_on(q.ingest(episode(q, s, "doc:" + std::to_string(i), "Some words " + std::to_string(i)))));
  auto depth = [&](const char* topic) { return rt::block_on(q.storage()->queue_depth(s, topic, 0)).value_or(99); };
  auto held = [&] {
    return pgtest::admin_query(db_, "SELECT count(*) FROM pgmq.q___quorvel_consolidate__ WHERE vt > now()")
        .int64(0, 0);
  };
  // Each ingest published one event; the worker took every one of them and
  // holds it, unacknowledged, for its debounce.
  EXPECT_TRUE(eventually([&] { return held() == 3; }));
  EXPECT_EQ(depth("__quorvel_consolidate__"), 3u);
  auto published = pgtest::admin_query(db_, "SELECT last_value FROM pgmq.q___quorvel_consolidate___msg_id_seq");
  EXPECT_EQ(published.int64(0, 0), 3);
  // Switched off, it flushes: the events are handled, then acknowledged.
  q.consolidator_pipeline()->disable();
  EXPECT_TRUE(eventually([&] { return depth("__quorvel_consolidate__") == 0; }));
}

namespace {

// Every byte but the URL standard's unreserved ones as %XX.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace

TEST_F(EngineTest, NoErrorOrEventCarriesUserInformation) {
  // A role whose name needs quoting and whose password holds every character
  // a URL gives a meaning to, around fragments that must never show.
  const std::string user = "Xylo\"phone Sp:ecial";
  const std::string specials = ":/?#[]@!$&'()*+,;=% \"<>\\^`{|}~";
  const std::string password = "s3cr" + specials + "etXYZ";
  std::string quoted;
  for (char c : password) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string role = "\"Xylo\"\"phone Sp:ecial\"";
  pgtest::admin_exec("postgres", "DO $$BEGIN CREATE ROLE " + role + " LOGIN; EXCEPTION WHEN duplicate_object THEN "
                                 "NULL; END$$; ALTER ROLE " + role + " PASSWORD '" + quoted + "'");
  const auto& s = server();
  const std::string at = "@" + s.host + ":" + std::to_string(s.port) + "/" + db_;
  const std::string admin = s.url("admin", db_);
  const std::string enc = percent_encoded(password), u = percent_encoded(user);

  // Written properly, name and password reach the server intact, and the
  // open grants the role its rights under its quoted name.
  env_.set("QUORVEL_ADMIN_URL", admin);
  Quorvel q = open("postgresql://" + u + ":" + enc + at);
  ASSERT_TRUE(rt::block_on(q.ingest(episode(q, Scope::dev(), "doc:x", "Some words"))));

  struct Case {
    std::string url;
    std::optional<std::string> admin;
  };
  std::vector<Case> cases;
  auto both_ways = [&](const std::string& url) {
    cases.push_back({url, std::nullopt});
    cases.push_back({s.url("app", db_), url});
  };
  both_ways("postgresql://" + user + ":" + password + at);  // nothing encoded
  both_ways("postgresql://" + u + ":" + enc + "x" + at);     // a wrong password
  for (char c : specials) {  // one character left as written
    std::string one = "s3cr";
    for (char k : specials) one += k == c ? std::string(1, k) : percent_encoded(std::string(1, k));
    both_ways("postgresql://" + u + ":" + one + "etXYZ" + at);
  }
  for (std::string bad : {"s3cr%zzetXYZ", "s3cr%etXYZ", "s3cr%4etXYZ", "s3cretXYZ%", "s3cr%00etXYZ", "%00s3cretXYZ",
                          "12?s3cretXYZ", "12#s3cretXYZ", "12/s3cretXYZ"})
    both_ways("postgresql://" + u + ":" + bad + at);
  both_ways("postgresql://" + u + "%zz:s3cretXYZ" + at);
  both_ways("postgresql:" + u + ":s3cr#etXYZ" + at);
  both_ways("postgresql:/" + u + ":s3cr@etXYZ" + at);
  both_ways("postgresql://" + s.host + ":" + std::to_string(s.port) + "/" + db_ + "?user=" + u +
            "&password=s3cr%zzetXYZ");

  diag::ScopedCapture capture(diag::Level::Debug);
  for (const auto& c : cases) {
    if (c.admin) env_.set("QUORVEL_ADMIN_URL", *c.admin);
    else env_.unset("QUORVEL_ADMIN_URL");
    auto r = rt::block_on(Quorvel::open_with_embedder(c.url, std::make_shared<WordEmbedder>()));
    // A character that leaves the URL's parts where they are stands for
    // itself: such a URL opens.
    if (r) continue;
    for (const char* part : {"s3cr", "etXYZ", "Xylo", "phone"})
      EXPECT_EQ(r.error().message().find(part), std::string::npos)
          << part << " in " << r.error().message() << "\n  url: " << c.url << (c.admin ? " (admin)" : "");
  }
  std::vector<std::string> logged;
  for (const auto& e : capture->events()) {
    logged.push_back(e.message);
    for (const auto& f : e.fields) logged.back().append(" ").append(f.value.to_string());
  }
  for (const auto& span : capture->spans())
    for (const auto& f : span.field_list()) logged.push_back(span.name + " " + f);
  for (const auto& text : logged)
    for (const char* part : {"s3cr", "etXYZ", "Xylo", "phone"})
      EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
}
