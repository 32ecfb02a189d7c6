// Shared by the two searches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pool.hpp"
#include "quorvel/core/hlc.hpp"

namespace quorvel::postgres {

// Every list of the ivfflat indexes (created WITH lists = 100).
inline constexpr int kIvfflatProbes = 100;

// "scope = $n": every search names its scope besides row-level security,
// which a superuser or BYPASSRLS working role is exempt from.
std::string scope_condition(const Scope& scope, std::vector<std::string>& params);
// Rows visible now (not closed by a soft forget), or as of a stamp on both
// axes; the stamp is appended to `params`.
std::string visibility(std::optional<Hlc> as_of, std::vector<std::string>& params);
Params to_params(const std::vector<std::string>& values);

inline StorageError corrupt_row(std::string_view table, std::string_view what) {
  return StorageError::backend("postgres: corrupt row in " + std::string(table) + ": " + std::string(what));
}

}  // namespace quorvel::postgres
