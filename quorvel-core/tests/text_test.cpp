#include <gtest/gtest.h>

#include "quorvel/core/text.hpp"

using namespace quorvel;

TEST(Text, Utf8Validity) {
  for (std::string ok : {"", "abc", "caf\xc3\xa9", "\xef\xbf\xbd", "\xf0\x9f\x98\x80"}) EXPECT_TRUE(text::valid_utf8(ok)) << ok;
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(text::valid_utf8(bad)) << bad;
}

TEST(Text, TrimsUnicodeSpace) {
  EXPECT_EQ(text::trim_unicode_space("  16 \t"), "16");
  EXPECT_EQ(text::trim_unicode_space("\xc2\xa0x y\xe3\x80\x80"), "x y");  // NBSP and ideographic space
  EXPECT_EQ(text::trim_unicode_space(" \n "), "");
  EXPECT_EQ(text::trim_unicode_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
}

TEST(Text, RedactsUrlUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://user:pw@host:5432/db?sslmode=require", "postgresql://***@host:5432/db?sslmode=require"},
      {"postgresql:/user:pw@host/db", "postgresql:/***@host/db"},
      {"postgresql:user:pw@host/db", "postgresql:***@host/db"},
      {"vesk://:secret@h", "vesk://***@h"},
      {"vesk://a:b@c@h:6380", "vesk://***@h:6380"},
      {"user:pw@host", "user:***@host"},
      {"postgresql://u:12?pw@host/db", "postgresql://***@host/db"},
      {"postgres:u:p#w@h", "postgres:***@h"},
      {"vesk://h?q=a@b", "vesk://***@b"},
      {"postgres://host/db", "postgres://host/db"},
      {"sqlite:///var/a@b.db", "sqlite:///var/a@b.db"},
      {"memory://", "memory://"},
      {"http://h/p?u=a@b", "http://h/p?u=a@b"},
      {"nourl", "nourl"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::redact_url(in), want) << in;
}
