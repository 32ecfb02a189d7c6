/*
 * Checks two behaviours of the extraction interface. An EntityId prints as 32 lowercase hex digits
 * with byte 0 first. The NoopExtractor reports that it does not apply, yet still returns one
 * default RawExtraction per chunk input, each carrying only that chunk's id.
 */
#include <gtest/gtest.h>

#include "quorvel/extract/extractor.hpp"

namespace quorvel {
namespace {

TEST(EntityId, TextIsLowercaseHexByteZeroFirst) {
  EntityId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(id.to_string(), "000102030405060708090a0b0c0d0e0f");
  id.bytes.fill(0xAB);
  id.bytes[15] = 0xF0;
  EXPECT_EQ(id.to_string(), "abababababababababababababababf0");
}

TEST(NoopExtractor, AnswersEachInputWithAnEmptyExtraction) {
  NoopExtractor extractor;
  EXPECT_FALSE(extractor.applies());

  // An empty input list still yields a value, an empty batch, rather than an error.
  auto none = rt::block_on(extractor.extract(Ulid::generate(), {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  std::vector<ChunkInput> inputs;
  for (std::uint64_t i = 0; i < 3; ++i)
    inputs.push_back({Ulid::from_parts(1000 + i, 7, i), "text " + std::to_string(i), {"Heading", "Sub"}});
  auto batch = rt::block_on(extractor.extract(Ulid::generate(), inputs));
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    RawExtraction expected;
    // Only chunk_id is set in the expected record, so the input's text and headings leave no trace
    // in the result.
    expected.chunk_id = inputs[i].chunk_id.bytes();
    EXPECT_EQ((*batch)[i], expected) << i;
  }
}

}  // namespace
}  // namespace quorvel
