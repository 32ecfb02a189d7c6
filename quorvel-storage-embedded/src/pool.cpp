#include <algorithm>

#include "internal.hpp"

namespace quorvel::embedded {

namespace {

sqlite::Result<void> select_one(sqlite::Connection& c) { return c.exec("SELECT 1"); }

}  // namespace

StorageError pool_timed_out() {
  return StorageError::backend("embedded(sqlite): pool timed out while waiting for an open connection");
}

Pool::Pool(sqlite::OpenOptions options, PoolSettings settings, Check check)
    : options_(std::move(options)),
      settings_(settings),
      check_(check ? std::move(check) : Check(&select_one)),
      sem_(settings.max) {}

Pool::Lease::~Lease() {
  if (conn_) pool_->give_back(std::move(conn_), opened_);
}

void Pool::put(std::unique_ptr<sqlite::Connection> c) { give_back(std::move(c), std::chrono::steady_clock::now()); }

void Pool::give_back(std::unique_ptr<sqlite::Connection> c, std::chrono::steady_clock::time_point opened) {
  std::lock_guard lock(mu_);
  idle_.push_back({std::move(c), opened, std::chrono::steady_clock::now()});
}

bool Pool::expired(const Idle& c, std::chrono::steady_clock::time_point now) const {
  if (settings_.keep_forever) return false;
  return now - c.returned >= settings_.idle_timeout || now - c.opened >= settings_.max_lifetime;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

rt::Task<StorageResult<Pool::Lease>> Pool::acquire(std::optional<std::chrono::milliseconds> within) {
  auto permit = co_await sem_.acquire_for(within.value_or(settings_.acquire_timeout));
  if (!permit) co_return std::unexpected(pool_timed_out());
  Lease lease;
  lease.permit_ = std::move(*permit);
  lease.pool_ = this;

  // Aged connections are taken out under the lock and closed with the rest
  // of the work on the blocking pool, like every SQLite call.
  std::vector<std::unique_ptr<sqlite::Connection>> retired;
  std::vector<Idle> candidates;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : idle_) {
      if (expired(c, now)) retired.push_back(std::move(c.conn));
      else candidates.push_back(std::move(c));
    }
    idle_.clear();
    // The most recently used is lent first; the others go back.
    if (candidates.size() > 1) {
      std::sort(candidates.begin(), candidates.end(),
                [](const Idle& a, const Idle& b) { return a.returned < b.returned; });
      for (std::size_t i = 0; i + 1 < candidates.size(); ++i) idle_.push_back(std::move(candidates[i]));
      candidates.erase(candidates.begin(), candidates.end() - 1);
    }
  }
  // From here the lease holds the connection, so whatever ends this frame
  // (a cancel at the next co_await included) gives it back to the pool: for
  // an in-memory store it is the database itself.
  if (!candidates.empty()) {
    lease.conn_ = std::move(candidates.back().conn);
    lease.opened_ = candidates.back().opened;
  }

  auto lend = [&]() -> StorageResult<void> {
    retired.clear();
    if (lease.conn_) {
      auto checked = check_(*lease.conn_);
      if (checked) return {};
      // A replacement would be an empty database: its failure is the caller's.
      if (settings_.keep_forever) return std::unexpected(backend(checked.error()));
      lease.conn_.reset();
    }
    auto conn = sqlite::Connection::open(options_);
    if (!conn) return std::unexpected(backend(conn.error()));
    lease.conn_ = std::move(*conn);
    lease.opened_ = std::chrono::steady_clock::now();
    return {};
  };
  auto lent = co_await rt::blocking(lend);
  if (!lent) co_return std::unexpected(std::move(lent.error()));
  co_return std::move(lease);
}

}  // namespace quorvel::embedded
