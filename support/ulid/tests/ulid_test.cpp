/*
 * Checks Ulid against fixed texts, its byte layout, parse errors, generation and ordering.
 * KnownTexts round-trips exact values through to_string and parse, and ParseErrors pins each error
 * message word for word. The generation test brackets 1000 new ids between two clock readings and
 * checks that they are unique. The last test compares text order with value order over random
 * parts.
 */
#include <chrono>
#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "quorvel/ulid.hpp"

using quorvel::Ulid;

namespace {

// Values fill the array from the front; the bytes not given stay zero.
Ulid::Bytes bytes_of(std::initializer_list<int> v) {
  Ulid::Bytes b{};
  std::size_t i = 0;
  for (int x : v) b[i++] = static_cast<std::uint8_t>(x);
  return b;
}

TEST(Ulid, KnownTexts) {
  const struct {
    Ulid id;
    const char* text;
  } cases[] = {
      {Ulid(), "00000000000000000000000000"},
      {Ulid(bytes_of({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255})),
       "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {Ulid::from_parts(0, 0, 1), "00000000000000000000000001"},
      {Ulid::from_parts(0, 0, 31), "0000000000000000000000000Z"},
      {Ulid::from_parts(0, 0, 18), "0000000000000000000000000J"},
      {Ulid::from_parts(1, 0, 0), "00000000010000000000000000"},
      {Ulid::from_parts(1469918176385, 0, 0), "01ARYZ6S410000000000000000"},
      {Ulid::from_parts(0x0123456789AB, 0xCDEF, 0x0011223344556677), "014D2PF2DBSQQG04926D25ASKQ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    auto back = Ulid::parse(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.id) << c.text;
  }
}

TEST(Ulid, BigEndianLayoutWithTimestampFirst) {
  // The 0xFF above bit 48 is masked off, so only 0x0123456789AB remains as the timestamp.
  const Ulid u = Ulid::from_parts(0xFF'0123456789AB, 0xCDEF, 0x0011223344556677);  // bits above 48 dropped
  EXPECT_EQ(u.bytes(), bytes_of({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x11, 0x22, 0x33, 0x44,
                                 0x55, 0x66, 0x77}));
  EXPECT_EQ(u.timestamp_ms(), 0x0123456789ABu);
  EXPECT_EQ(Ulid::from_bytes(u.byte_string()), u);
  // 15 bytes and 17 bytes are both refused, since only exactly 16 bytes are accepted.
  EXPECT_EQ(Ulid::from_bytes(u.byte_string().substr(1)), std::nullopt);
  EXPECT_EQ(Ulid::from_bytes(u.byte_string() + "x"), std::nullopt);
  EXPECT_TRUE(Ulid().is_nil());
  EXPECT_FALSE(u.is_nil());
}

TEST(Ulid, ParseAcceptsEitherCase) {
  // Mixed case parses, and the text prints back in upper case.
  auto lower = Ulid::parse("01arYz6s41tsv4rrffq69g5fav");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->to_string(), "01ARYZ6S41TSV4RRFFQ69G5FAV");
}

TEST(Ulid, ParseErrors) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "invalid ULID length 0, expected 26"},
      {"0000000000000000000000000", "invalid ULID length 25, expected 26"},
      {"000000000000000000000000000", "invalid ULID length 27, expected 26"},
      {"000U0000000000000000000000", "invalid ULID character 'U' at 3"},
      {"I0000000000000000000000000", "invalid ULID character 'I' at 0"},
      {"0000000000000000000000000l", "invalid ULID character 'l' at 25"},
      {"0000000000o000000000000000", "invalid ULID character 'o' at 10"},
      {"00000000000-00000000000000", "invalid ULID character '-' at 11"},
      {"0000000000000000000000000\xC3", "invalid ULID character byte 0xc3 at 25"},
      {"80000000000000000000000000", "ULID overflow: first character above 7"},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "ULID overflow: first character above 7"},
  };
  for (const auto& c : cases) {
    auto r = Ulid::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Ulid, GenerateStampsWallTimeWithFreshRandomness) {
  using namespace std::chrono;
  auto now_ms = [] {
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const auto before = now_ms();
  std::vector<Ulid> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(Ulid::generate());
  const auto after = now_ms();

  // This set relies on the std::hash<Ulid> specialization.
  std::unordered_set<Ulid> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  std::unordered_set<std::string> tails;  // the 80 random bits alone differ too
  for (const auto& id : ids) {
    EXPECT_GE(id.timestamp_ms(), before);
    EXPECT_LE(id.timestamp_ms(), after);
    // The bytes from offset 6 on are the 80 random bits, so these must be distinct even among ids
    // with the same millisecond.
    tails.insert(id.byte_string().substr(6));
    EXPECT_EQ(Ulid::parse(id.to_string()), id);
  }
  EXPECT_EQ(tails.size(), ids.size());
}

// Stores sort ids by their text, so text order must match value order.
TEST(Ulid, TextOrderMatchesValueOrder) {
  std::mt19937_64 gen(3);
  for (int i = 0; i < 2000; ++i) {
    // The narrow ranges for ms and rand_hi make many pairs share leading characters, so the
    // comparison has to reach the random tail.
    const Ulid a = Ulid::from_parts(gen() % 4, static_cast<std::uint16_t>(gen() % 3), gen());
    const Ulid b = Ulid::from_parts(gen() % 4, static_cast<std::uint16_t>(gen() % 3), gen());
    EXPECT_EQ(a < b, a.to_string() < b.to_string());
  }
}

}  // namespace
