/*
 * Reads single records and prefix scans of one scope from the key-value server, where each record
 * is a hash whose "v" field holds the value and whose "bt" field holds its bitemporal stamps as
 * JSON. A point read issues one HMGET. A scan walks SCAN pages through ScanCursor, filters keys by
 * scope, drops repeats, and then fetches values in batches of parallel HMGETs. Both paths decode
 * stamps with stamps_of and, when given a moment, keep only records that are live_at that moment.
 * In a scan, a failure on one key becomes an error item in the returned stream instead of ending
 * it.
 */
#include "quorvel/storage_vesk/storage.hpp"

#include "quorvel/core/keyspace.hpp"
#include "quorvel/core/bitemporal.hpp"

namespace quorvel::storage_vesk {

namespace {

// Record keys of another scope are never handed out by a read or scan of
// this one; keys outside the record-key format belong to no scope.
bool visible_in(const Scope& scope, std::string_view key) {
  auto owner = quorvel::keyspace::parse_scope_from_key(key);
  return !owner || *owner == scope;
}

// Glob characters in a prefix match themselves.
std::string glob_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

using ValueRead = veskdb::VeskResult<std::vector<std::optional<std::string>>>;

// The "v" and "bt" fields of each key, all reads in flight at once on the
// pipelined connection; outcomes in key order.
rt::Task<std::vector<ValueRead>> read_values(veskdb::VeskClient client, std::span<const std::string> keys) {
  using Item = std::pair<std::size_t, ValueRead>;
  // The capacity covers every item, so no spawned reader waits on a full channel; the extra slot
  // keeps the capacity above zero for an empty key list.
  auto [tx, rx] = rt::channel<Item, int>(keys.size() + 1);
  auto sender = std::make_shared<rt::Sender<Item, int>>(std::move(tx));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    rt::spawn([client, sender, key = keys[i], i]() -> rt::Task<void> {
      auto reading = client.hmget(key, {"v", "bt"});
      auto value = co_await std::move(reading);
      Item item{i, std::move(value)};
      auto sending = sender->send(std::move(item));
      co_await std::move(sending);
    });
  }
  // Each task holds its own copy of the sender. Dropping this one lets the channel close once all
  // tasks finish, which is what ends the loop below.
  sender.reset();
  // A slot whose item never arrives stays an empty field list, which scan treats as a missing
  // record.
  std::vector<ValueRead> out(keys.size(), ValueRead(std::vector<std::optional<std::string>>()));
  while (auto item = co_await rx.next())
    if (*item) out[(*item)->first] = std::move((*item)->second);
  co_return out;
}

}  // namespace

namespace kv {

StorageResult<BiTemporal> stamps_of(std::string_view key, const std::optional<std::string>& text) {
  // A hash without a "bt" field reads as zero stamps.
  if (!text) return BiTemporal{};
  auto parsed = json::read_all(*text, [](json::Reader& r) { return bitemporal::read(r); });
  // Taken for zero stamps, such a record would hold at every moment.
  if (!parsed)
    return std::unexpected(StorageError::backend("vesk: unreadable \"bt\" stamps of " + debug_quote(key) + ": " +
                                                 parsed.error()));
  return *parsed;
}

bool live_at(const BiTemporal& bt, Hlc at) {
  // Records without stamps (zero start) hold from the beginning.
  if (bt.sys.start != Hlc{} && at < bt.sys.start) return false;
  // An open end means the record is still current; otherwise the end is exclusive. With start 10
  // and end 20, moments 10 to 19 hold and 20 does not.
  return !bt.sys.end || at < *bt.sys.end;
}

// The prefix is made valid UTF-8 before escaping, and the trailing * matches any rest: the prefix
// "a*b" gives "a\*b*".
std::string scan_pattern(std::string_view prefix) { return glob_escape(veskdb::util::utf8_lossy(prefix)) + "*"; }

rt::Task<StorageResult<std::pair<std::string, std::vector<std::string>>>> scan_page(veskdb::VeskClient client,
                                                                                     std::string cursor,
                                                                                     std::string pattern) {
  // COUNT is only a hint for how many keys the server examines per call, so a page may hold fewer
  // or more keys.
  std::vector<std::string> args{"SCAN", std::move(cursor), "MATCH", std::move(pattern), "COUNT", "1000"};
  auto scanning = client.command(std::move(args));
  auto reply = co_await std::move(scanning);
  if (!reply) co_return std::unexpected(client::redis_err(reply.error()));
  // A SCAN reply is a two-element list: the next cursor, then the keys of this page.
  if (!reply->is_list() || reply->items.size() < 2)
    co_return std::unexpected(StorageError::backend("vesk: unexpected SCAN reply: " + reply->debug()));
  auto next = veskdb::resp::as_text(reply->items[0]);
  auto keys = veskdb::resp::as_text_list(reply->items[1]);
  if (!next) co_return std::unexpected(client::redis_err(next.error()));
  if (!keys) co_return std::unexpected(client::redis_err(keys.error()));
  co_return std::pair{std::move(*next), std::move(*keys)};
}

// Called once per page; pages_ counts only pages that name a further cursor.
StorageResult<void> ScanCursor::advance(std::string next) {
  // The server promises only that 0 ends the iteration: a cursor may come
  // back (its pages are read again, their keys taken once), and a server
  // whose cursor never returns to 0 is stopped by the page bound.
  if (next != "0" && ++pages_ >= kMaxScanPages)
    return std::unexpected(StorageError::backend("vesk: SCAN cursor did not return to 0 (cursor " + debug_quote(next) +
                                                 " after " + std::to_string(pages_) + " pages)"));
  at_ = std::move(next);
  return {};
}

}  // namespace kv

rt::Task<StorageResult<std::optional<Row>>> VeskStorage::read_as_of(const Scope& scope, std::string_view key,
                                                                    Hlc as_of) {
  co_return co_await read_one(scope, key, as_of);
}

rt::Task<StorageResult<std::optional<Row>>> VeskStorage::read_last_version(const Scope& scope, std::string_view key) {
  // With no moment, the record is returned even if its system time has ended.
  co_return co_await read_one(scope, key, std::nullopt);
}

rt::Task<StorageResult<std::optional<Row>>> VeskStorage::read_one(const Scope& scope, std::string_view key,
                                                                  std::optional<Hlc> as_of) {
  // A key of another scope reads as absent, the same as a missing key.
  if (!visible_in(scope, key)) co_return std::optional<Row>();
  auto reading = client_.client.hmget(std::string(key), {"v", "bt"});
  auto reply = co_await std::move(reading);
  if (!reply) co_return std::unexpected(client::vesk_err(reply.error()));
  const auto& values = *reply;
  // HMGET answers one slot per field asked, "v" then "bt"; a missing "v" means there is no record.
  if (values.size() < 2 || !values[values.size() - 2]) co_return std::optional<Row>();
  auto bt = kv::stamps_of(key, values.back());
  if (!bt) co_return std::unexpected(std::move(bt.error()));
  // Nothing held before the record's write, nor after it was closed.
  if (as_of && !kv::live_at(*bt, *as_of)) co_return std::optional<Row>();
  co_return Row{std::string(key), SharedBytes(*values[values.size() - 2]), *bt};
}

rt::Task<StorageResult<ScanStream>> VeskStorage::scan_range(const Scope& scope, std::string_view prefix,
                                                            std::optional<Hlc> as_of) {
  // Without as_of the moment is Hlc::latest(), so records whose end is set are left out;
  // scan_last_versions passes no moment and keeps them.
  co_return co_await scan(scope, prefix, as_of.value_or(Hlc::latest()));
}

rt::Task<StorageResult<ScanStream>> VeskStorage::scan_last_versions(const Scope& scope, std::string_view prefix) {
  co_return co_await scan(scope, prefix, std::nullopt);
}

rt::Task<StorageResult<ScanStream>> VeskStorage::scan(const Scope& scope, std::string_view prefix,
                                                      std::optional<Hlc> moment) {
  const std::string pattern = kv::scan_pattern(prefix);
  std::vector<ScanStream::Item> items;
  // Keys already taken, so a cursor that revisits a page yields each key only once.
  std::set<std::string> seen;
  kv::ScanCursor cursor;
  do {
    auto scanning = kv::scan_page(client_.client, cursor.at(), pattern);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    auto& [next, keys] = *scanned;
    // Up to 32 reads in flight; outcomes are taken in key order.
    std::vector<std::string> page;
    for (auto& k : keys)
      if (visible_in(scope, k) && seen.insert(k).second) page.push_back(std::move(k));
    for (std::size_t at = 0; at < page.size(); at += 32) {
      const std::size_t end = std::min(page.size(), at + 32);
      auto reading = read_values(client_.client, std::span<const std::string>(page).subspan(at, end - at));
      auto values = co_await std::move(reading);
      for (std::size_t i = at; i < end; ++i) {
        auto& got = values[i - at];
        if (!got) {
          items.emplace_back(std::unexpected(client::vesk_err(got.error())));
          continue;
        }
        // A key whose value field is gone by the time of the read is skipped.
        if (got->size() != 2 || !(*got)[0]) continue;
        auto bt = kv::stamps_of(page[i], (*got)[1]);
        if (!bt) items.emplace_back(std::unexpected(std::move(bt.error())));
        else if (!moment || kv::live_at(*bt, *moment)) items.emplace_back(KeyValue{SharedBytes(page[i]), SharedBytes(std::move(*(*got)[0]))});
      }
    }
    if (auto ok = cursor.advance(std::move(next)); !ok) co_return std::unexpected(std::move(ok.error()));
  } while (!cursor.done());
  // Items keep the order in which SCAN returned their keys; nothing is sorted.
  co_return ScanStream::from_items(std::move(items));
}

}  // namespace quorvel::storage_vesk
