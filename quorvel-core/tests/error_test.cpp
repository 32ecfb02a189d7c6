/*
 * Tests that every error family reports its code and a message made of family, kind and detail.
 * Also tests that lift carries a StorageError into the general Result without losing its kind.
 */
#include <gtest/gtest.h>

#include "quorvel/core/error.hpp"

using namespace quorvel;

TEST(Errors, NestedMessagesAndCodes) {
  struct Case {
    QuorvelError error;
    std::string_view code;
    std::string message;
  };
  // Each family in the table shares one code across all its kinds; only the message text tells the
  // kinds apart.
  const Case cases[] = {
      {StorageError::backend("sqlite: disk full"), "STORAGE", "storage: backend: sqlite: disk full"},
      {StorageError::not_supported("hot_keys_unsupported: backend has no hot-key sketch"), "STORAGE",
       "storage: not supported: hot_keys_unsupported: backend has no hot-key sketch"},
      {StorageError::unsupported_scheme("ftp"), "STORAGE", "storage: unsupported scheme: ftp"},
      {StorageError::serialization("trailing characters"), "STORAGE", "storage: serialization: trailing characters"},
      {StorageError::io("No such file or directory"), "STORAGE", "storage: io: No such file or directory"},
      {ExtractError::model_timeout(), "EXTRACT", "extract: model timeout"},
      {ExtractError::grammar_reject("bad"), "EXTRACT", "extract: grammar reject: bad"},
      {ExtractError::backend("x"), "EXTRACT", "extract: backend: x"},
      {ValidateError::temporal(), "VALIDATE", "validate: temporal: valid_from >= valid_to"},
      {ValidateError::contradiction("a vs b"), "VALIDATE", "validate: contradiction: a vs b"},
      {ValidateError::confirmation_required("token"), "VALIDATE", "validate: confirmation required: token"},
      {RetrieveError::operator_failed("k"), "RETRIEVE", "retrieve: operator failed: k"},
      {RetrieveError::backend("b"), "RETRIEVE", "retrieve: backend: b"},
      {ConsolError::activation_underflow(), "CONSOLIDATE", "consolidate: activation underflow"},
      {ConsolError::backend("c"), "CONSOLIDATE", "consolidate: backend: c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// After lift, the error is still a StorageError whose kind is Io, so callers can branch on it.
// Plain values and void results pass through as successes.
TEST(Errors, LiftKeepsTheStorageError) {
  StorageResult<int> bad = std::unexpected(StorageError::io("boom"));
  Result<int> lifted = lift(std::move(bad));
  ASSERT_FALSE(lifted);
  ASSERT_NE(lifted.error().get<StorageError>(), nullptr);
  EXPECT_EQ(lifted.error().get<StorageError>()->kind(), StorageError::Kind::Io);
  EXPECT_EQ(lift(StorageResult<int>(7)).value(), 7);
  EXPECT_TRUE(lift(StorageResult<void>()).has_value());
}
