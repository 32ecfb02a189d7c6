// Runs a model call on the async runtime's blocking pool. Shared by the
// embedder and the reranker.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "quorvel/core/error.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::embed_native {

// `job` returns Result<T>. A job that fails to run to its end (it threw)
// gives the storage backend error "{backend} join: {what happened}".
template <class T, class Job>
rt::Task<Result<T>> blocking_call(Job job, std::string backend) {
  std::optional<Result<T>> result;
  std::string failure;
  try {
    result.emplace(co_await rt::blocking(std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "task failed";
  }
  if (!result) co_return std::unexpected(QuorvelError(StorageError::backend(backend + " join: " + failure)));
  co_return std::move(*result);
}

}  // namespace quorvel::embed_native
