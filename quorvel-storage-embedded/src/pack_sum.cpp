// The checksum a pack of the binary copy carries. It guards against damage,
// not against an adversary (one who can write the file can write the
// texts), so a fast non-cryptographic hash serves: XXH3 sums a pack as a
// load reads it, while it is in the cache.
#include <xxhash.h>
#if defined(__x86_64__)
// The library's own runtime choice of the widest vector unit for the bulk of
// the bytes (it is built for the baseline x86-64, SSE2 only); the sums are
// the same on every unit.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#define QV_XXH3_UPDATE XXH3_64bits_update_dispatch
#else
#define QV_XXH3_UPDATE XXH3_64bits_update
#endif

#include <sqlite3.h>

#include <algorithm>

#include "internal.hpp"
#include "quorvel/diag.hpp"

namespace quorvel::embedded {
namespace {

bool matches(std::int64_t sum, std::int64_t first, std::int64_t last, std::optional<std::int64_t> stored,
             bool warn = true) {
  if (!stored) return false;
  if (sum == *stored) return true;
  if (warn)
    diag::warn(kVectorTarget, "vector pack fails its checksum; its rows are read from their texts and it is laid again",
               {{"first", first}, {"last", last}});
  return false;
}

}  // namespace

void PackSum::Free::operator()(XXH3_state_s* s) const { XXH3_freeState(s); }

PackSum::PackSum() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_64bits_reset(state_.get());
}

void PackSum::feed(const void* data, std::size_t n) {
  QV_XXH3_UPDATE(state_.get(), data, n);
  part_ += n;
}

// Each part closed by its length, so bytes moved from one part to the next
// change the sum.
void PackSum::end_part() {
  const std::uint64_t n = part_;
  QV_XXH3_UPDATE(state_.get(), &n, sizeof n);
  part_ = 0;
}

std::int64_t PackSum::value() const { return static_cast<std::int64_t>(XXH3_64bits_digest(state_.get())); }

std::int64_t PackSum::sum(std::int64_t first, std::int64_t last, std::int64_t dim, std::string_view rows,
                          std::string_view norms, const void* vec, std::size_t vec_bytes) {
  PackSum s;
  s.head(first, last, dim, rows, norms);
  s.add(vec, vec_bytes);
  return s.value();
}

void PackSum::head(std::int64_t first, std::int64_t last, std::int64_t dim, std::string_view rows,
                   std::string_view norms) {
  const std::int64_t head[3] = {first, last, dim};
  add(head, sizeof head);
  add(rows.data(), rows.size());
  add(norms.data(), norms.size());
}

int read_pack_floats(sqlite3_blob* blob, float* into, std::size_t bytes, std::int64_t first, std::int64_t last,
                     std::size_t dim, std::string_view rows, std::string_view norms,
                     std::optional<std::int64_t> stored, bool& proved, bool warn) {
  // Summed a piece at a time as it is read, while it is in the cache.
  constexpr std::size_t kPiece = 256 * 1024;
  PackSum s;
  s.head(first, last, static_cast<std::int64_t>(dim), rows, norms);
  auto* at = reinterpret_cast<unsigned char*>(into);
  for (std::size_t off = 0; off < bytes; off += kPiece) {
    const std::size_t n = std::min(kPiece, bytes - off);
    if (int rc = sqlite3_blob_read(blob, at + off, static_cast<int>(n), static_cast<int>(off)); rc != SQLITE_OK)
      return rc;
    if (stored) s.feed(at + off, n);
  }
  s.end_part();
  proved = matches(s.value(), first, last, stored, warn);
  return SQLITE_OK;
}

bool pack_proved(std::int64_t first, std::int64_t last, std::size_t dim, std::string_view rows,
                 std::string_view norms, const void* vec, std::size_t vec_bytes, std::optional<std::int64_t> stored,
                 bool warn) {
  return stored &&
         matches(PackSum::sum(first, last, static_cast<std::int64_t>(dim), rows, norms, vec, vec_bytes), first, last,
                 stored, warn);
}

}  // namespace quorvel::embedded
