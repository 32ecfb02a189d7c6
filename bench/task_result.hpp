// A benchmark's wait for an engine call: its value, or an exception that
// ends the run with the call's error.
#pragma once

#include <stdexcept>

#include "quorvel/core/storage/types.hpp"
#include "quorvel/rt.hpp"

namespace quorvel::bench {

template <class T>
T get(rt::Task<StorageResult<T>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

}  // namespace quorvel::bench
