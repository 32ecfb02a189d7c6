/*
 * Lists the scopes that own keys on the server, in sorted pages. Each call scans all keys under
 * the prefix and collects the distinct scope names found in them. It then pages over the sorted
 * names, using the cursor as an exclusive starting point.
 */
#include "quorvel/core/keyspace.hpp"
#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

rt::Task<StorageResult<ScopePage>> VeskStorage::list_scopes(std::optional<std::string_view> prefix,
                                                            std::size_t page_size,
                                                            std::optional<std::string_view> cursor) {
  // A zero page size returns an empty page without scanning.
  if (page_size == 0) co_return ScopePage{};
  // The prefix matches itself: its glob characters are escaped.
  const std::string pattern = kv::scan_pattern("quorvel:" + std::string(prefix.value_or("")));
  std::set<std::string> names;
  kv::ScanCursor at;
  do {
    auto scanning = kv::scan_page(client_.client, at.at(), pattern);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    auto& [next, keys] = *scanned;
    for (const auto& k : keys)
      if (auto s = quorvel::keyspace::parse_scope_from_key(k)) names.insert(s->str());
    if (auto ok = at.advance(std::move(next)); !ok) co_return std::unexpected(std::move(ok.error()));
  } while (!at.done());
  std::vector<std::string> list;
  for (const auto& n : names)
    if (!cursor || n > *cursor) list.push_back(n);
  ScopePage page;
  if (list.size() > page_size) {
    list.resize(page_size);
    // With names a, b, c, cursor "a" and page size 1, the page holds b and next_cursor is "b"; a
    // last page leaves next_cursor unset.
    page.next_cursor = list.back();
  }
  for (const auto& n : list) page.scopes.push_back(*Scope::make(n));
  co_return page;
}

}  // namespace quorvel::storage_vesk
