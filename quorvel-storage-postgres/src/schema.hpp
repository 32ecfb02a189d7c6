// The migration runner, for the connection code and the tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pool.hpp"
#include "quorvel/storage_postgres/storage.hpp"

namespace quorvel::postgres {

struct ShippedScript {
  std::int64_t version;
  std::string_view description;
  std::string_view script;
};
// Generated from migrations/*.sql at build time, in version order.
std::span<const ShippedScript> shipped_scripts();

std::array<unsigned char, 48> sha384(std::string_view text);

// The statements of a script, each without its ';'. Semicolons inside
// quotes, quoted names, dollar quotes and comments do not split; blank and
// comment-only pieces are left out.
std::vector<std::string> split_statements(std::string_view script);

// Runs `body` holding the database's runner lock on `c`. Waits for another
// holder at most `migration_wait()`, saying so in an INFO event; fails after.
PgResult<void> with_runner_lock(Conn& c, const std::function<PgResult<void>()>& body);

// Holds the database's runner lock on `c` for the run; applies what the
// bookkeeping lacks, each script with its bookkeeping row in one transaction.
PgResult<void> run_migrations(Conn& c, std::span<const Migration> set);
// The highest successfully applied version; an error when there is no
// bookkeeping table or this role may not read it.
PgResult<std::optional<std::int64_t>> applied_version(Conn& c);

inline constexpr std::string_view kInsufficientPrivilege = "42501";
// A refused read of the bookkeeping table says so.
PgError bookkeeping_error(PgError e);

}  // namespace quorvel::postgres
