// The four vector tables by index name.
#pragma once

#include <string_view>

namespace quorvel::postgres {

struct VectorTable {
  std::string_view table;
  std::string_view column;
};

// Names compare exactly; nullptr for any other name.
inline const VectorTable* vector_table(std::string_view index) {
  static constexpr VectorTable kTables[] = {
      {"chunks", "embedding"}, {"entities", "embedding"}, {"facts", "embedding"}, {"communities", "summary_embedding"}};
  for (const auto& t : kTables)
    if (t.table == index) return &t;
  return nullptr;
}

}  // namespace quorvel::postgres
