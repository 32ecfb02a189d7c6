// What a role that migrates a store, and is not a superuser, lacks of what a
// superuser made for it (the extensions, pgmq's and Apache AGE's schemas):
// read before it changes anything, so that one message lists it all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pool.hpp"

namespace quorvel::postgres {

// Each entry is a statement for a superuser to run in the database, the
// migrating role written as "<admin>" (role names are never shown).
struct LackedRights {
  std::vector<std::string> store;  // without these the store cannot open
  std::vector<std::string> graph;  // without these Apache AGE is of no use to it
};

// `grants`: the role also grants the working role what it uses (the
// administrator's open), which needs the grant option on pgmq's and AGE's
// schemas and the queue tables as its own. Nothing for a superuser. Every
// name qualified: it runs on whatever path the session has.
PgResult<LackedRights> lacked_rights(Conn& c, bool grants);

// Fails listing all the store lacks, and AGE's lack with it; else returns
// AGE's lack alone (empty when AGE is usable or not installed).
PgResult<std::vector<std::string>> require_rights(Conn& c, bool grants);

// Row-level security lifted on the engine's scoped tables, or a right on the
// engine's tables (or their columns) held by a role other than their owner,
// this role, superusers and the working role: `working`, or when empty the
// roles holding the runner lock's row rights. `repair` (under the runner
// lock), by a role that may act as the tables' owner: undone in one
// transaction and said once as a warning; else the open fails saying which.
PgResult<void> guard_tables(Conn& c, const std::string& schema, const std::string& working, bool repair);

// The statements, one a line, each ending in ';'.
std::string statement_lines(const std::vector<std::string>& statements);

// Scripts whose work is Apache AGE's alone: recorded without running when
// AGE is installed and this role may not use it (an open made with the
// rights makes the graph; there are no labels to index before it).
bool graph_only_script(std::int64_t version);

inline constexpr std::string_view kAgeUnusable =
    "Apache AGE is installed but the role that migrates may not use it: graph writes and traversals fail, the rest "
    "of the store works; as a superuser, in this database, run the statements of `grants` (<admin> being that "
    "role), then open again";

}  // namespace quorvel::postgres
