// Reads as of a write position: what makes a position handed out final.
#pragma once

#include <optional>
#include <vector>

#include "names.hpp"
#include "pool.hpp"
#include "quorvel/core/hlc.hpp"
#include "quorvel/core/scope.hpp"
#include "wake.hpp"

namespace quorvel::postgres {

// What a read as of a position fails with while a writer of its scope that
// took a smaller position is still running: its answer could still change.
// What it waited for, and how long, follows in parentheses.
inline constexpr std::string_view kPositionNotFinal =
    "postgres: the read as of this position waits for an earlier write of its scope that is still running; try "
    "again once that write has ended";

// What a write fails with when its connection was lost once its COMMIT was
// sent: the server may have committed it. The driver's message follows.
inline constexpr std::string_view kOutcomeUnknown =
    "postgres: the write's outcome is unknown: the connection was lost after its COMMIT was sent, so the batch "
    "may have committed; read its keys to learn whether it did";

// A write at or below a read's position whose earlier writers of the scope
// still run: its position (packed), their tokens and their sessions' pids
// (as the server writes an int[]).
struct Unsettled {
  std::int64_t position = 0;
  std::vector<std::int64_t> running;
  std::string sessions;
};

// The packed position a read as of `as_of` waits at; none for a live read or
// a stamp beyond every position (it waits for nothing and costs no
// statement).
std::optional<std::int64_t> packed_position(std::optional<Hlc> as_of);

// One look at what a read as of `at` waits for, never waiting on the
// server; records found settled go.
PgResult<std::optional<Unsettled>> position_waiting(Conn& c, const Names& names, const Scope& scope, std::int64_t at);

// Waits, holding no connection between asks, until no write at or below
// `at` waits for an earlier writer; `first` is what the first look found.
// The bound is half the pool's operation time-out, of waiting for writers:
// the waits for a pooled connection to ask on are not taken from it (each
// is bounded by the pool's own acquire time-out). Past the bound it fails
// with `kPositionNotFinal`, naming the write and the sessions it waited for.
rt::Task<StorageResult<void>> await_unsettled(Pool& pool, const Names& names, const Scope& scope, std::int64_t at,
                                              Unsettled first, std::shared_ptr<Wakes::Watch> watch);

// Runs the read `body` as of `as_of` once every writer of the scope that
// took a position at or below it has ended. The first look runs on the
// read's own connection, so a read with nothing to wait for takes one
// connection, once; only a read that must wait gives it back and asks again.
template <class F>
rt::Task<std::invoke_result_t<F&, Conn&>> read_settled(Pool& pool, const Names& names, const Scope& scope,
                                                       std::optional<Hlc> as_of, F body) {
  using R = std::invoke_result_t<F&, Conn&>;
  const auto at = packed_position(as_of);
  if (!at) co_return co_await pool.with_read(scope, std::move(body));
  // Registered before the look, so the end of a writer it finds running is
  // heard however soon it comes.
  auto watch = pool.wakes().watch();
  std::optional<Unsettled> pending;
  auto look_then_read = [&](Conn& c) -> R {
    pending.reset();
    auto found = position_waiting(c, names, scope, *at);
    if (!found) return R(std::unexpected(backend(found.error())));
    if (*found) {
      pending = std::move(**found);
      return R(std::unexpected(StorageError::backend("postgres: waits for an earlier writer")));
    }
    return body(c);
  };
  auto read = co_await pool.with_read(scope, look_then_read);
  if (!pending) co_return read;
  auto settled = co_await await_unsettled(pool, names, scope, *at, std::move(*pending), std::move(watch));
  if (!settled) co_return R(std::unexpected(std::move(settled.error())));
  co_return co_await pool.with_read(scope, std::move(body));
}

}  // namespace quorvel::postgres
