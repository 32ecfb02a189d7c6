/*
 * Checks that only insertions, not look-ups, decide which entry is evicted, and that a capacity of
 * zero acts as one.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/lru.hpp"

using quorvel::InsertionLru;

TEST(InsertionLru, LookupsDoNotRefreshButInsertionsDo) {
  InsertionLru<std::string, int> lru(2);
  lru.insert("A", 1);
  lru.insert("B", 2);
  ASSERT_NE(lru.find("A"), nullptr);  // a hit, not a refresh
  // A was looked up but is still the oldest insertion, so inserting C evicts it.
  lru.insert("C", 3);
  EXPECT_EQ(lru.find("A"), nullptr);
  EXPECT_EQ(*lru.find("B"), 2);
  EXPECT_EQ(*lru.find("C"), 3);

  lru.insert("B", 20);  // re-insertion replaces and makes B the newest
  lru.insert("D", 4);
  EXPECT_EQ(lru.find("C"), nullptr);
  EXPECT_EQ(*lru.find("B"), 20);
  EXPECT_EQ(lru.size(), 2u);
}

TEST(InsertionLru, CapacityIsAtLeastOne) {
  InsertionLru<int, int> lru(0);
  EXPECT_EQ(lru.capacity(), 1u);
  lru.insert(1, 1);
  lru.insert(2, 2);
  EXPECT_EQ(lru.find(1), nullptr);
  EXPECT_EQ(*lru.find(2), 2);
}
