// Shared by the backend's tests.
#pragma once

#include <string>
#include <vector>

#include "quorvel/storage_vesk/storage.hpp"
#include "quorvel/veskdb_test/server.hpp"

namespace quorvel::storage_vesk::test {

using namespace std::chrono_literals;
using veskdb_test::TestServer;
using Args = std::vector<std::string>;

template <class T>
T run(rt::Task<T> t) {
  return rt::block_on(std::move(t));
}

inline Scope scope(std::string_view s) { return Scope::make(s).value(); }

}  // namespace quorvel::storage_vesk::test
