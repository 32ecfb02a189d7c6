#include "support.hpp"
#include "../src/internal.hpp"

#include <charconv>
#include <mutex>
#include <set>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace qtest;

namespace {

// Every number reader this processor runs.
std::vector<embedded::Decoder> decoders() {
  std::vector<embedded::Decoder> all;
  for (auto d : {embedded::Decoder::Best, embedded::Decoder::Portable, embedded::Decoder::Avx2,
                 embedded::Decoder::Avx512})
    if (embedded::decoder_runs(d)) all.push_back(d);
  return all;
}

struct UrlCase {
  std::string url;
  bool memory;
  std::string path;   // for a file URL
  std::string error;  // empty when the URL is accepted
};

}  // namespace

TEST(ParseUrl, AcceptsMemoryAndSqlitePathsAndRefusesTheRest) {
  const std::string not_url = " is not a `memory://` or `sqlite:` URL";
  const std::string empty = " (use `memory://` or `sqlite:///path`)";
  const UrlCase cases[] = {
      {"memory://", true, "", ""},
      {"memory://anything?x=1", true, "", ""},
      {"sqlite:///var/lib/m.db", false, "/var/lib/m.db", ""},
      {"sqlite://m.db", false, "m.db", ""},
      {"sqlite:m.db", false, "m.db", ""},
      {"sqlite:/m.db", false, "/m.db", ""},
      {"sqlite:////m.db", false, "m.db", ""},
      {"sqlite:///a%20b.db?mode=ro", false, "/a%20b.db?mode=ro", ""},
      {"Memory://", false, "", "embedded: \"Memory://\"" + not_url},
      {"memory:/", false, "", "embedded: \"memory:/\"" + not_url},
      {"file:x.db", false, "", "embedded: \"file:x.db\"" + not_url},
      {"memory", false, "", "embedded: \"memory\"" + not_url},
      {"say \"hi\"\n", false, "", "embedded: \"say \\\"hi\\\"\\n\"" + not_url},
      {"sqlite:", false, "", "embedded: empty sqlite path in \"sqlite:\"" + empty},
      {"sqlite://", false, "", "embedded: empty sqlite path in \"sqlite://\"" + empty},
      {"sqlite:/", false, "", "embedded: empty sqlite path in \"sqlite:/\"" + empty},
      {"sqlite:///", false, "", "embedded: empty sqlite path in \"sqlite:///\"" + empty},
      {"sqlite:////", false, "", "embedded: empty sqlite path in \"sqlite:////\"" + empty},
      // SQLite's in-memory name is the private in-memory store, never a
      // file store without its tables.
      {"sqlite://:memory:", true, "", ""},
      {"sqlite::memory:", true, "", ""},
      {"sqlite:///:memory:", false, "/:memory:", ""},
      // SQLite stops at a NUL and would open another file.
      {std::string("sqlite:///d/a\0b.db", 18), false, "",
       "embedded: NUL character in sqlite path in \"sqlite:///d/a\\0b.db\""},
      {std::string("sqlite:\0", 8), false, "", "embedded: NUL character in sqlite path in \"sqlite:\\0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = embedded::parse_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), StorageError::Kind::UnsupportedScheme);
      EXPECT_EQ(r.error().detail(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->in_memory, c.memory);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->journal_mode, "WAL");
    EXPECT_EQ(r->synchronous, "NORMAL");
    EXPECT_EQ(r->busy_timeout, std::chrono::milliseconds(5000));
  }
}

TEST(Connect, FailsCleanlyForBadUrlsAndMissingDirectories) {
  auto bad = rt::block_on(EmbeddedStorage::connect("postgres://x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported scheme: embedded: \"postgres://x\" is not a `memory://` or `sqlite:` URL");

  TempDir dir;
  auto missing = rt::block_on(EmbeddedStorage::connect("sqlite://" + (dir.path / "nope" / "m.db").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::Backend);
  EXPECT_EQ(missing.error().detail(), "embedded(sqlite): unable to open database file");
}

TEST(Connect, CreatesSchemaAndReopensWithData) {
  TempDir dir;
  const auto path = dir.path / "x.db";
  const std::string url = "sqlite://" + path.string();
  Lsn lsn;
  {
    auto s = open_store(url);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->in_memory());
    std::vector<WriteOp> ops{put("quorvel:alpha:episode:1", "v1"), vec("chunks", "id1", {1, 0})};
    auto r = rt::block_on(s->atomic_write(scope("alpha"), ops));
    ASSERT_TRUE(r);
    lsn = *r;
  }
  ASSERT_TRUE(fs::exists(path));
  sqlite::OpenOptions existing;
  existing.path = path.string();
  existing.create_if_missing = false;
  auto raw = sqlite::Connection::open(existing);
  ASSERT_TRUE(raw);
  auto names = (*raw)->prepare("SELECT type, name FROM sqlite_master WHERE name LIKE 'quorvel_%' ORDER BY name");
  std::vector<std::string> got;
  while (*names->step()) got.push_back(std::string(*names->column_text(0)) + " " + std::string(*names->column_text(1)));
  EXPECT_EQ(got, (std::vector<std::string>{"table quorvel_clock", "table quorvel_dedupe", "table quorvel_graph_edge",
                                           "table quorvel_graph_node", "table quorvel_kv", "index quorvel_kv_key_live",
                                           "table quorvel_vec", "table quorvel_vec_copy_state", "table quorvel_vec_f32",
                                           "index quorvel_vec_f32_loose", "table quorvel_vec_f32_state",
                                           "index quorvel_vec_f32_tail",
                                           "table quorvel_vec_pack", "index quorvel_vec_pack_idx"}));
  auto cols = (*raw)->prepare("SELECT group_concat(name, ',') FROM pragma_table_info('quorvel_vec')");
  ASSERT_TRUE(*cols->step());
  EXPECT_EQ(*cols->column_text(0), "idx,id,embedding,metadata,sys_from,sys_to,scope");
  auto mode = (*raw)->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(*mode->column_text(0), "wal");

  auto again = open_store(url);
  ASSERT_TRUE(again);
  auto row = rt::block_on(again->read_as_of(scope("alpha"), "quorvel:alpha:episode:1", stamp(lsn)));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->value.view(), "v1");
  EXPECT_EQ((*row)->bt, embedded::bt_open(stamp(lsn)));
  const float q[] = {1, 0};
  auto hits = rt::block_on(again->vector_search(scope("alpha"), "chunks", q, 5, nullptr, std::nullopt, false));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "id1");
}

TEST(Connect, OlderFilesGainTheScopeColumnAndForeignTablesFailOnUse) {
  TempDir dir;
  const auto path = dir.path / "old.db";
  {
    sqlite::OpenOptions fresh;
    fresh.path = path.string();
    auto raw = sqlite::Connection::open(fresh);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->exec(
        "CREATE TABLE quorvel_vec (idx TEXT NOT NULL, id BLOB NOT NULL, embedding TEXT NOT NULL, metadata TEXT NOT "
        "NULL, sys_from TEXT NOT NULL, sys_to TEXT, PRIMARY KEY (idx, id, sys_from));"
        "INSERT INTO quorvel_vec VALUES ('quorvel_a_b_c_idx', X'6C', '[1.0,0.0]', '{}', "
        "'00000000000000000001.0000000000.00000', NULL);"
        "CREATE TABLE quorvel_dedupe (something_else TEXT)"));
  }
  auto s = open_store("sqlite://" + path.string());
  ASSERT_TRUE(s);
  // A row without a scope predates the column: both scopes whose names give
  // its idx text see it, as they always did.
  const float q[] = {1, 0};
  for (auto [sc, index] : {std::pair{"a_b", "c"}, std::pair{"a", "b_c"}}) {
    auto hits = rt::block_on(s->vector_search(scope(sc), index, q, 5, nullptr, std::nullopt, false));
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u) << sc;
    EXPECT_EQ((*hits)[0].id, "l");
  }
  // A write from one of them closes the legacy row for both.
  std::vector<WriteOp> ops{vec("c", "l", {0, 1})};
  ASSERT_TRUE(rt::block_on(s->atomic_write(scope("a_b"), ops)));
  auto other = rt::block_on(s->vector_search(scope("a"), "b_c", q, 5, nullptr, std::nullopt, false));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  auto dedupe = rt::block_on(s->insert_dedupe_key(scope("a"), "k", Lsn{1, 2}));
  ASSERT_FALSE(dedupe);
  EXPECT_TRUE(dedupe.error().detail().starts_with("embedded(sqlite): ")) << dedupe.error().detail();
}

TEST(Connect, MemoryStoresArePrivate) {
  auto a = open_store("memory://");
  auto b = open_store("memory://same");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->in_memory());
  std::vector<WriteOp> ops{put("k", "v")};
  ASSERT_TRUE(rt::block_on(a->atomic_write(scope("s"), ops)));
  auto row = rt::block_on(b->read_as_of(scope("s"), "k", Hlc{UINT64_MAX, 0, 0}));
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(Store, CapabilitiesAndUnsupportedOperations) {
  auto s = open_store("memory://");
  ASSERT_TRUE(s);
  StorageCapabilities want;
  want.max_vector_dim = 4096;
  want.flag_2 = true;
  EXPECT_EQ(s->capabilities(), want);
  EXPECT_EQ(s->capabilities(), want);

  const Scope sc = scope("s");
  auto text = [](const auto& r) {
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::NotSupported);
    return r ? std::string() : r.error().message();
  };
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(rt::block_on(s->graph_traverse(sc, GraphQuery{}, std::nullopt))),
              "not supported: embedded backend: graph_traverse not yet implemented (adjacency walk pending)");
    EXPECT_EQ(text(rt::block_on(s->graph_traverse_decayed(sc, GraphQuery{}, std::nullopt, nullptr))),
              "not supported: embedded backend: graph_traverse not yet implemented (adjacency walk pending)");
    EXPECT_EQ(text(rt::block_on(s->publish(sc, "__quorvel_audit__", 0, SharedBytes("x")))),
              "not supported: embedded backend: publish not yet implemented (in-table SKIP-LOCKED queue pending)");
    EXPECT_EQ(text(rt::block_on(s->subscribe(sc, "g", "q", 0))),
              "not supported: embedded backend: subscribe not yet implemented (in-table SKIP-LOCKED queue pending)");
    EXPECT_EQ(text(rt::block_on(s->queue_depth(sc, "q", 0))),
              "not supported: embedded backend: queue_depth not yet implemented");
    EXPECT_EQ(text(rt::block_on(s->keyword_search(sc, "chunks", "q", 5, nullptr, std::nullopt))),
              "not supported: embedded backend: keyword_search not yet implemented (FTS5 BM25 pending)");
    EXPECT_EQ(text(rt::block_on(s->hot_keys(3))),
              "not supported: hot_keys_unsupported: backend has no hot-key sketch");
    EXPECT_EQ(text(rt::block_on(s->vector_navigate(sc, "chunks", {}, 3, NavigateOptions{}))),
              "not supported: graph_navigate_unsupported: backend has no native navigate");
    EXPECT_EQ(text(rt::block_on(s->invalidate_range(sc, "i", "a", "b", "c", 0, 1))),
              "not supported: invalidate_range not implemented for this StoragePort backend");
  }
  EXPECT_TRUE(rt::block_on(s->health_check()));
}

TEST(StoredText, EmbeddingsRoundTripInTheWriterForm) {
  std::mt19937 rng(3);
  std::vector<float> v;
  for (int i = 0; i < 20000; ++i) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) v.push_back(f);
  }
  for (float f : {0.0f, -0.0f, 1.0f, -2.0f, 1e-7f, 1e20f, 16777216.0f, 0.1f, 3.4028235e38f, 1.4e-45f}) v.push_back(f);
  json::Writer w;
  w.f32_array(v);
  const std::string text = embedded::encode_embedding(v);
  EXPECT_EQ(text, w.str());
  auto back = embedded::parse_embedding(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  EXPECT_EQ(embedded::encode_embedding({}), "[]");
}

TEST(StoredText, EmbeddingParsingAcceptsJsonNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<std::vector<float>> want;
  };
  const Case cases[] = {
      {"[1,2.5e3, -0.5 ,1E-2]", std::vector<float>{1, 2500, -0.5f, 0.01f}},
      {" [ ] ", std::vector<float>{}},
      {"[1e-50]", std::vector<float>{0}},
      {"[1,null]", std::nullopt},
      {"[NaN]", std::nullopt},
      {"[inf]", std::nullopt},
      {"[1e400]", std::nullopt},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[1] x", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
      {"[0.5e,1]", std::nullopt},
      {"[0.5,,1]", std::nullopt},
      {"[0.5 0.25]", std::nullopt},
      {"[ , ]", std::nullopt},
      {"[-]", std::nullopt},
      {"[00.5]", std::nullopt},
      {"[0.5]]", std::nullopt},
      {"[0.5", std::nullopt},
      {"[0.x5]", std::nullopt},
      {"[+0.5]", std::nullopt},
      // Near the writer's form: a vector reader must not take them for it.
      {"[12.5,-12.25,0.0000000000001,-0.0000000000001,-0.1234567890123,0.12345678901234,-0.12345678901234]",
       std::vector<float>{12.5f, -12.25f, 1e-13f, -1e-13f, -0.1234567890123f, 0.12345678901234f,
                          -0.12345678901234f}},
      {"[-0.5-0.5]", std::nullopt},
      {"[1.2.5]", std::nullopt},
      {"[-.5]", std::nullopt},
      {"[1-0.5]", std::nullopt},
      {"[0.5-]", std::nullopt},
      {"[--0.5]", std::nullopt},
  };
  // Each case also after many numbers, so that its own is read in place,
  // and between many, so that it is not among the last read.
  std::string lead = "[", trail;
  for (int i = 0; i < 20; ++i) {
    lead += "-0.0625,";
    trail += ",-0.0625";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto open = c.text.find('[');
    if (open != std::string::npos && open + 1 < c.text.size() && c.text[open + 1] != ']' && c.text[open + 1] != ' ') {
      std::string longer = c.text.substr(0, open) + lead + c.text.substr(open + 1);
      std::optional<std::string> between;
      if (open == 0 && c.text.back() == ']' && c.text.find(']') == c.text.size() - 1)
        between = lead + c.text.substr(1, c.text.size() - 2) + trail + "]";
      for (auto decoder : decoders()) {
        std::vector<float> got;
        auto read = embedded::parse_embedding(longer, got, decoder);
        EXPECT_EQ(read.has_value(), c.want.has_value()) << longer;
        if (read && c.want) {
          EXPECT_EQ(got.size(), c.want->size() + 20);
          EXPECT_TRUE(std::equal(c.want->begin(), c.want->end(), got.begin() + 20));
        }
        if (!between) continue;
        read = embedded::parse_embedding(*between, got, decoder);
        EXPECT_EQ(read.has_value(), c.want.has_value()) << *between;
        if (read && c.want) {
          EXPECT_EQ(got.size(), c.want->size() + 40);
          EXPECT_TRUE(std::equal(c.want->begin(), c.want->end(), got.begin() + 20));
          EXPECT_TRUE(std::all_of(got.begin() + 20 + static_cast<std::ptrdiff_t>(c.want->size()), got.end(),
                                  [](float f) { return f == -0.0625f; }));
        }
      }
    }
    auto got = embedded::parse_embedding(c.text);
    if (!c.want) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_FALSE(got.error().empty());
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.want);
  }
  // Errors are the JSON reader's, worded with the place they were found.
  EXPECT_EQ(embedded::parse_embedding(lead + "0.5,,1]").error(), "expected a value, found ',' at offset 165");
  EXPECT_EQ(embedded::parse_embedding(lead + "0.5e]").error(), "expected a digit in exponent, found ']' at offset 165");
}

// Numbers in other forms than the writer's (more digits, exponents, halfway
// between two floats, at the edges of the range) read as std::from_chars
// reads them.
TEST(StoredText, EmbeddingNumbersReadAsFromChars) {
  std::vector<std::string> numbers = {
      "16777217", "16777219", "-16777217", "33554435", "1.00000005960464477539062500", "0.1", "0.30000001192092896",
      "3.4028235e38", "3.40282347e+38", "3.4028236e38", "1.17549435e-38", "1.1754942e-38", "1.4e-45", "7e-46",
      "1e-46", "-0", "-0.0e5", "0e10", "123456789012345678901234567890", "0.000000000000000000000000000001e5",
      "9007199254740993", "9007199254740992e-22", "1e22", "1e23", "4.5e-22", "12345678901234567890e-5",
      "0.0000000000000000000000123", "-2.5E+3", "1E-2", "7.038531e-26", "16777217.000000001",
      "16777218.999999999", "-16777217.000000001"};
  std::mt19937 rng(9);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 30000; ++i) {
    std::string s(pick(0, 1) ? "-" : "");
    int digits = pick(1, 24);
    s += static_cast<char>('1' + pick(0, 8));
    int point = pick(0, digits);
    for (int d = 1; d < digits; ++d) {
      if (d == point) s += '.';
      s += static_cast<char>('0' + pick(0, 9));
    }
    if (pick(0, 2) == 0) {
      s += 'e';
      s += std::to_string(pick(-50, 40));
    }
    numbers.push_back(s);
  }
  // Integers next to float halfway points, where one rounding of a double
  // could differ from rounding the decimal.
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t m = (std::uint64_t{1} << pick(24, 52)) + static_cast<std::uint64_t>(rng()) % 1000;
    numbers.push_back(std::to_string(m));
  }
  // Decimals near the point halfway between a float and the next one, which
  // round to a double on that point.
  for (int i = 0; i < 20000; ++i) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()) & 0x7FFFFFFFu);
    if (!std::isnormal(f) || f > 1e30f || f < 1e-30f) continue;
    const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", pick(9, 19), mid);
    numbers.emplace_back(buf);
  }
  // The writer's form below 10: one digit, '.', fractions of every length
  // (leading and trailing zeros among them) on both sides of 8 and 16.
  for (int i = 0; i < 20000; ++i) {
    std::string s(pick(0, 1) ? "-" : "");
    s += static_cast<char>('0' + pick(0, 9));
    s += '.';
    const int digits = pick(1, 18), zeros = pick(0, 3) == 0 ? pick(1, digits) : 0;
    for (int d = 0; d < digits; ++d) s += static_cast<char>(d < zeros ? '0' : '0' + pick(0, 9));
    numbers.push_back(s);
  }
  for (const char* n : {"0.0", "-0.0", "0.000000000000000", "9.999999999999999", "9.9999999999999999", "1.0",
                        "0.1", "-9.0", "0.00000000000001", "1.000000059604645", "1.0000000596046448"})
    numbers.emplace_back(n);
  std::size_t read = 0;
  std::vector<std::string> row;  // the numbers from_chars reads
  std::vector<float> want_row;
  for (const auto& n : numbers) {
    SCOPED_TRACE(n);
    float want = 0;
    auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), want);
    std::string text = "[";
    text += n;
    text += ']';
    auto got = embedded::parse_embedding(text);
    if (ec != std::errc() || ptr != n.data() + n.size()) continue;  // the full reader's case
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[0]), std::bit_cast<std::uint32_t>(want));
    row.push_back(n);
    want_row.push_back(want);
    ++read;
  }
  EXPECT_GT(read, numbers.size() / 2);
  // Every reader the processor runs, whichever the store picks.
  for (auto decoder : decoders()) {
    SCOPED_TRACE(static_cast<int>(decoder));
    // Numbers at every distance from either end of a text held without
    // anything around it (a read past it fails under the address sanitizer).
    for (std::size_t digits = 1; digits <= 16; ++digits) {
      for (std::size_t blanks = 0; blanks <= 4; ++blanks) {
        const std::string last = "-0." + std::string(digits, '7');
        const std::string text = "[" + last + ",-0.0625," + last + std::string(blanks, ' ') + "]";
        const std::vector<char> exact(text.begin(), text.end());
        std::vector<float> got;
        ASSERT_TRUE(embedded::parse_embedding(std::string_view(exact.data(), exact.size()), got, decoder)) << text;
        float want = 0;
        std::from_chars(last.data(), last.data() + last.size(), want);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), std::bit_cast<std::uint32_t>(want)) << text;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[2]), std::bit_cast<std::uint32_t>(want)) << text;
      }
    }
    // The same numbers read in long rows, where most are read in place and
    // not near either end of the text, with and without blanks around them.
    for (const char* separator : {",", " , ", ",\n"}) {
      SCOPED_TRACE(separator);
      std::string text = "[";
      for (std::size_t i = 0; i < row.size(); ++i) text += (i ? separator : "") + row[i];
      text += ']';
      std::vector<float> got;
      ASSERT_TRUE(embedded::parse_embedding(text, got, decoder));
      ASSERT_EQ(got.size(), want_row.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want_row[i])) << row[i];
    }
  }
}

// The helpers of a search work for its caller: the events they emit carry
// the caller's tag, as its own steps' do, so the Python module waits for
// them before the call returns.
TEST(VectorCache, HelpersWorkUnderTheCallersTag) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::uint64_t> tags;
  {
    diag::TagScope scope(77);
    embedded::parallel_for(64, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // long enough for helpers to take some
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      tags.push_back(diag::current_tag());
    });
  }
  EXPECT_EQ(diag::current_tag(), 0u);
  if (embedded::usable_cores() > 1) {
    EXPECT_GT(threads.size(), 1u);
  }
  EXPECT_EQ(tags, std::vector<std::uint64_t>(64, 77));
}

// A search waits for its helpers and for a load's threads, so they take no
// more cores than the process may use (taskset; on one core no helper at
// all) and run at the caller's priority: below it, processes busy beside
// the store would leave them a sliver of each core.
TEST(VectorCache, HelpersFollowTheCallersCoresAndPriority) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(embedded::usable_cores(), static_cast<std::size_t>(CPU_COUNT(&all)));
  {
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    struct Restore {
      cpu_set_t set;
      ~Restore() { (void)::sched_setaffinity(0, sizeof set, &set); }
    } restore{all};
    EXPECT_EQ(embedded::usable_cores(), 1u);
    std::mutex mu;
    std::set<std::thread::id> threads;
    embedded::parallel_for(16, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // long enough for a helper to take some
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  const auto nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int caller = nice();
  std::vector<int> seen(4, caller + 100);
  embedded::on_own_threads(seen.size(), [&](std::size_t i) { seen[i] = nice(); });
  EXPECT_EQ(seen, std::vector<int>(seen.size(), caller));
  EXPECT_EQ(nice(), caller);
}

// The decoded copy of an index, read through one connection or joined from
// rowid ranges read through several: its floats take at most a fifth more
// than the rows' floats, its rows are in table order, as the search's ties
// need, and both give the same hits. Small rows fill pages from the heap;
// long ones fill mapped pages (huge ones for the parts), whose room for the
// rowids another index holds is given back.
TEST(VectorCache, DecodedCopyIsCompactAndInRowOrder) {
  struct Case {
    std::size_t dim;
    std::size_t connections;
    std::size_t other_rows;  // of another index, between the batches
  };
  for (const Case& c : {Case{48, 3, 0}, Case{512, 1, 500}}) {
    SCOPED_TRACE(c.dim);
    TempDir dir;
    const std::string path = (dir.path / "store.db").string();
    const Scope scope = Scope::make("s").value();
    const std::size_t dim = c.dim, rows = 5000;
    {
      auto store = rt::block_on(EmbeddedStorage::connect("sqlite://" + path));
      ASSERT_TRUE(store) << store.error().message();
      std::mt19937 rng(1);
      std::normal_distribution<float> nd;
      for (std::size_t first = 0; first < rows; first += 500) {
        std::vector<WriteOp> ops;
        for (std::size_t i = first; i < first + 500; ++i) {
          std::vector<float> v(dim);
          for (auto& x : v) x = nd(rng);
          // Ids in falling order, so key order is not row order.
          std::string id = std::to_string(100000 - i);
          ops.push_back(write_op::VectorUpsert{"chunks", id, v, json::Value{{"i", i}}});
        }
        for (std::size_t i = 0; i < c.other_rows; ++i)
          ops.push_back(write_op::VectorUpsert{"elsewhere", std::to_string(first + i), std::vector<float>(4, 1.0f), {}});
        ASSERT_TRUE(rt::block_on((*store)->atomic_write(scope, ops)));
      }
      // The same vector under three ids, written in this order: equal scores.
      std::vector<float> same(dim, 0.5f);
      std::vector<WriteOp> ties;
      for (std::string id : {"tie-c", "tie-a", "tie-b"}) ties.push_back(write_op::VectorUpsert{"chunks", id, same, {}});
      ASSERT_TRUE(rt::block_on((*store)->atomic_write(scope, ties)));
      // Rows of another index and of another length between them, a
      // rewritten row (closed version) and a row whose text is no embedding.
      std::vector<WriteOp> more{write_op::VectorUpsert{"other", "o", std::vector<float>(dim, 1.0f), {}},
                                write_op::VectorUpsert{"chunks", "short", std::vector<float>(5, 1.0f), {}},
                                write_op::VectorUpsert{"chunks", "99990", std::vector<float>(dim, -0.25f), {}},
                                write_op::VectorUpsert{"chunks", "broken", std::vector<float>(dim, 1.0f), {}}};
      ASSERT_TRUE(rt::block_on((*store)->atomic_write(scope, more)));
      ASSERT_TRUE(rt::block_on(
          embedded::exec_raw(**store, "UPDATE quorvel_vec SET embedding = '[1,' WHERE id = CAST('broken' AS BLOB)")));
    }
    sqlite::OpenOptions options;
    options.path = path;
    // As the store's own: the store's last checkpoint may still hold the file.
    options.busy_timeout = std::chrono::milliseconds(5000);
    std::vector<std::unique_ptr<sqlite::Connection>> conns;
    std::vector<sqlite::Connection*> raw_conns;
    for (std::size_t i = 0; i < c.connections; ++i) {
      auto conn = sqlite::Connection::open(options);
      ASSERT_TRUE(conn);
      raw_conns.push_back(conn->get());
      conns.push_back(std::move(*conn));
    }
    const std::string idx = embedded::scoped_idx(scope, "chunks");
    const auto last_rowid = static_cast<std::int64_t>(rows + 10 + rows / 500 * c.other_rows);
    auto one = embedded::VecIndex::load(*conns[0], idx, scope.as_str());
    auto joined = embedded::VecIndex::load_ranges(raw_conns, idx, scope.as_str(), 1, last_rowid);
    std::vector<std::vector<std::pair<std::string, float>>> found[2];
    for (int which = 0; which < 2; ++which) {
      auto& index = which == 0 ? one : joined;
      ASSERT_TRUE(index) << index.error().message();
      ASSERT_EQ((*index)->versions(), rows + 6);
      const double raw = static_cast<double>((rows + 6) * dim * sizeof(float));
      EXPECT_LE(static_cast<double>((*index)->float_bytes()), 1.2 * raw);
      std::vector<float> q(dim, 0.5f);
      auto hits = (*index)->search({q, std::sqrt(embedded::sum_squares(q)), 3, nullptr, std::nullopt});
      ASSERT_EQ(hits.size(), 3u);
      EXPECT_EQ(hits[0].id, "tie-c");
      EXPECT_EQ(hits[1].id, "tie-a");
      EXPECT_EQ(hits[2].id, "tie-b");
      std::mt19937 rng(2);
      std::normal_distribution<float> nd;
      for (int round = 0; round < 2; ++round) {
        for (auto& x : q) x = nd(rng);
        std::vector<std::pair<std::string, float>> all;
        for (const auto& h :
             (*index)->search({q, std::sqrt(embedded::sum_squares(q)), rows + 10, nullptr, std::nullopt}))
          all.emplace_back(h.id + h.metadata.dump(), h.score);
        found[which].push_back(std::move(all));
      }
    }
    EXPECT_EQ(found[0], found[1]);
    EXPECT_EQ(found[0][0].size(), rows + 3);  // the live rows of the searched length
  }
}
