#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

rt::Task<StorageResult<std::vector<VectorHit>>> VeskStorage::vector_search(const Scope&, std::string_view,
                                                                           std::span<const float>, std::size_t,
                                                                           const Filter*, std::optional<Hlc>, bool) {
  co_return std::unexpected(StorageError::not_supported("vesk vector_search"));
}

rt::Task<StorageResult<std::vector<NavigateHit>>> VeskStorage::vector_navigate(const Scope&, std::string_view,
                                                                               std::span<const float>, std::size_t,
                                                                               const NavigateOptions&) {
  co_return std::unexpected(StorageError::not_supported("vesk vector_navigate"));
}

rt::Task<StorageResult<std::vector<KeywordHit>>> VeskStorage::keyword_search(const Scope&, std::string_view,
                                                                             std::string_view, std::size_t,
                                                                             const Filter*, std::optional<Hlc>) {
  co_return std::unexpected(StorageError::not_supported("vesk keyword_search"));
}

}  // namespace quorvel::storage_vesk
