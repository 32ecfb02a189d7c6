#include <algorithm>
// Opening: URL checks, pools, migrations; and the pure conversions every
// statement relies on.
#include <charconv>
#include <chrono>
#include <cmath>

#include "pool.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_postgres/storage.hpp"
#include "schema.hpp"

namespace quorvel {
namespace postgres {

namespace {

constexpr std::string_view kHint =
    "\n\nhint: the Quorvel schema is missing or out of date and this role cannot run DDL. Apply migrations as an "
    "admin role:\n  quorvel-server migrate --storage <admin_postgres_url>\nor set QUORVEL_ADMIN_URL=<admin_postgres_url> "
    "so the server migrates on start.";

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

struct ParsedUrl {
  std::string text;  // without leading and trailing blanks and controls
  std::string scheme;
};

std::string parse_failure(std::string_view why) { return "postgres parse: " + std::string(why); }

// The parts of the URL standard that decide whether a URL parses: scheme,
// authority, IPv6 brackets, port.
StorageResult<ParsedUrl> parse_url(std::string_view url) {
  while (!url.empty() && c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && c0_or_space(url.back())) url.remove_suffix(1);
  ParsedUrl out;
  out.text = std::string(url);
  std::string_view t = out.text;
  std::size_t i = 0;
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0])))
    return std::unexpected(StorageError::unsupported_scheme(parse_failure("relative URL without a base")));
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
    ++i;
  if (i == t.size() || t[i] != ':')
    return std::unexpected(StorageError::unsupported_scheme(parse_failure("relative URL without a base")));
  for (char c : t.substr(0, i)) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = t.substr(i + 1);
  if (!rest.starts_with("//")) return out;
  std::string_view auth = rest.substr(2);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  std::string_view host = auth;
  if (auto at = auth.rfind('@'); at != std::string_view::npos) host = auth.substr(at + 1);
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(StorageError::unsupported_scheme(parse_failure("invalid IPv6 address")));
    for (char c : host.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::unexpected(StorageError::unsupported_scheme(parse_failure("invalid IPv6 address")));
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':')
      return std::unexpected(StorageError::unsupported_scheme(parse_failure("invalid IPv6 address")));
    if (!after.empty()) port = after.substr(1);
  } else {
    // libpq's URLs may list several hosts separated by commas; each has its
    // own port.
    for (char c : host)
      if (c0_or_space(c) || std::string_view("#<>?@[\\]^|").find(c) != std::string_view::npos)
        return std::unexpected(StorageError::unsupported_scheme(parse_failure("invalid domain character")));
    if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(',') == std::string_view::npos)
      port = host.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
      return std::unexpected(StorageError::unsupported_scheme(parse_failure("invalid port number")));
  }
  return out;
}

StorageResult<ParsedUrl> check_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return parsed;
  if (parsed->scheme != "postgres" && parsed->scheme != "postgresql")
    return std::unexpected(StorageError::unsupported_scheme(parsed->scheme));
  return parsed;
}

PoolOptions pool_of(std::size_t max) {
  PoolOptions o;
  o.max = max;
  return o;
}

// Opens a pool and its first connection, so an unreachable server or a
// refused login fails the open.
rt::Task<StorageResult<std::shared_ptr<Pool>>> open_pool(const std::string& url, std::size_t max) {
  auto pool = std::make_shared<Pool>(url, pool_of(max));
  auto ok = co_await pool->with_conn([](Conn&) -> StorageResult<void> { return {}; });
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return pool;
}

rt::Task<StorageResult<void>> migrate_on(Pool& pool, std::span<const Migration> set) {
  co_return co_await pool.with_conn([set](Conn& c) -> StorageResult<void> {
    auto r = run_migrations(c, set);
    if (!r) return std::unexpected(StorageError::backend("postgres migrate: " + r.error().message));
    return {};
  });
}

struct PgmqFound {
  bool queue_length = false;
};

// "1.13.0" as numbers; nullopt for text that is not dotted numbers.
std::optional<std::vector<unsigned>> dotted(std::string_view text) {
  std::vector<unsigned> out;
  for (;;) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc()) return std::nullopt;
    out.push_back(v);
    text.remove_prefix(static_cast<std::size_t>(p - text.data()));
    if (text.empty()) return out;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
}

// The queues read pgmq's queue tables and call its functions: an older pgmq
// fails the open here rather than every queue call later.
rt::Task<StorageResult<PgmqFound>> check_pgmq(Pool& pool) {
  co_return co_await pool.with_conn([](Conn& c) -> StorageResult<PgmqFound> {
    auto r = c.query(
        "SELECT e.extversion, EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
        "n.nspname = 'pgmq' AND p.proname = 'queue_length'), (SELECT count(*) FROM pg_attribute a JOIN pg_class t ON "
        "t.oid = a.attrelid JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = 'pgmq' AND t.relname = "
        "'q___quorvel_verify__' AND a.attname IN ('msg_id', 'vt', 'read_ct', 'message') AND NOT a.attisdropped) "
        "FROM pg_extension e WHERE e.extname = 'pgmq'");
    if (!r) return std::unexpected(backend(r.error()));
    const std::string needed = "Quorvel needs pgmq " + std::string(kPgmqNeeded) + " or later";
    if (r->size() == 0)
      return std::unexpected(StorageError::backend("postgres: the pgmq extension is not installed; " + needed));
    const std::string version(r->text(0, 0).value_or(""));
    const auto have = dotted(version), want = dotted(kPgmqNeeded);
    if (!have || *have < *want || r->int64(0, 2) != 4)
      return std::unexpected(StorageError::backend("postgres: pgmq " + version + " is installed; " + needed +
                                                   " (ALTER EXTENSION pgmq UPDATE)"));
    return PgmqFound{r->text(0, 1) == "t"};
  });
}

}  // namespace

// ------------------------------------------------------------ conversions

std::optional<std::int64_t> hlc_micros(const Hlc& h) {
  constexpr std::uint64_t kLastMs = 253402300799999;  // 9999-12-31T23:59:59.999Z
  // Timestamps hold microseconds: the counter takes the microseconds of its
  // millisecond, so stamps of one millisecond stay apart (an as-of read at
  // one of them never sees a later write); past 999 it stays at the last.
  const std::uint64_t extra_us = std::min<std::uint64_t>(h.counter, 999);
  if (h.wall_ms > kLastMs) return std::nullopt;
  const std::uint64_t us = h.wall_ms * 1000 + extra_us;
  if (us > kLastMs * 1000 + 999) return std::nullopt;
  return static_cast<std::int64_t>(us);
}

std::string hlc_to_ts(const Hlc& h) {
  auto us = hlc_micros(h);
  if (!us) return "infinity";
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<microseconds>(microseconds(*us)));
  const year_month_day ymd(day);
  const std::int64_t in_day = *us - duration_cast<microseconds>(day.time_since_epoch()).count();
  const std::int64_t secs = in_day / 1000000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60), static_cast<long long>(in_day % 1000000));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::int64_t hlc_packed(const Hlc& h) {
  return static_cast<std::int64_t>((h.wall_ms << 32) + static_cast<std::uint64_t>(h.counter));
}

std::string vec_to_literal(std::span<const float> v) {
  std::string out;
  out.reserve(v.size() * 8 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    const float x = v[i];
    if (std::isnan(x)) {
      out += "NaN";
    } else if (std::isinf(x)) {
      out += x < 0 ? "-inf" : "inf";
    } else {
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
      out.append(buf, p);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace postgres

using namespace postgres;

// ---------------------------------------------------------------- opening

rt::Task<StorageResult<PgClient>> PgClient::open(std::string url, bool run_migrations) {
  auto parsed = check_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto pool = co_await open_pool(parsed->text, 8);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  if (run_migrations) {
    auto ok = co_await migrate_on(**pool, migrations());
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }
  auto pgmq = co_await check_pgmq(**pool);
  if (!pgmq) co_return std::unexpected(std::move(pgmq.error()));
  PgClient client(std::move(url), std::move(*pool));
  client.pgmq_queue_length_ = pgmq->queue_length;
  co_return client;
}

rt::Task<StorageResult<PgClient>> PgClient::connect(std::string url) { co_return co_await open(std::move(url), true); }

rt::Task<StorageResult<PgClient>> PgClient::connect_no_migrate(std::string url) {
  co_return co_await open(std::move(url), false);
}

rt::Task<StorageResult<void>> PgClient::migrate(std::string url, MigrateOptions options) {
  auto parsed = check_url(url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto pool = co_await open_pool(parsed->text, 2);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto ok = co_await migrate_on(**pool, options.set);
  (*pool)->close();
  co_return ok;
}

rt::Task<StorageResult<bool>> PgClient::schema_is_current(std::string url) {
  auto parsed = parse_url(url);
  auto pool = co_await open_pool(parsed ? parsed->text : url, 1);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto version = co_await (*pool)->with_conn([](Conn& c) -> StorageResult<std::optional<std::int64_t>> {
    auto v = applied_version(c);
    return v ? *v : std::nullopt;  // no bookkeeping table: nothing applied
  });
  (*pool)->close();
  co_return version && *version && **version == kLatestVersion;
}

PostgresStorage::PostgresStorage(PgClient client) : client_(std::move(client)), clock_(HlcClock::make()) {}

rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> PostgresStorage::connect(std::string url) {
  auto c = co_await PgClient::connect(std::move(url));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return std::make_shared<PostgresStorage>(std::move(*c));
}

rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> PostgresStorage::connect_no_migrate(std::string url) {
  auto c = co_await PgClient::connect_no_migrate(std::move(url));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return std::make_shared<PostgresStorage>(std::move(*c));
}

rt::Task<StorageResult<std::shared_ptr<PostgresStorage>>> PostgresStorage::connect_with_admin(
    std::string url, std::optional<std::string> admin_url) {
  if (admin_url) {
    auto migrated = co_await PgClient::migrate(*admin_url);
    if (!migrated) co_return std::unexpected(std::move(migrated.error()));
    co_return co_await connect_no_migrate(std::move(url));
  }
  auto store = co_await connect(url);
  if (store) co_return store;
  auto current = co_await PgClient::schema_is_current(url);
  if (current && *current) co_return store;
  co_return std::unexpected(StorageError::backend(store.error().message() + std::string(kHint)));
}

StorageCapabilities PostgresStorage::capabilities() const {
  StorageCapabilities c;
  c.figure = 0;
  c.max_vector_dim = 1536;
  c.flag_1 = true;
  c.flag_3 = true;
  c.queues = true;
  return c;
}

rt::Task<StorageResult<ScopePage>> PostgresStorage::list_scopes(std::optional<std::string_view>, std::size_t,
                                                               std::optional<std::string_view>) {
  co_return std::unexpected(StorageError::not_supported(
      "list_scopes: Postgres backend enforces FORCE ROW LEVEL SECURITY per migration "
      "20260510000005_scope_partitioning; cross-scope enumeration would require BYPASSRLS which the app role MUST "
      "NOT hold. Callers should supply a known scope list or enumerate via a Vesk/embedded backend."));
}

}  // namespace quorvel
