// Shared fixture: each test runs against a private in-memory store and a
// store in a temporary file.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/diag.hpp"
#include "quorvel/sqlite.hpp"
#include "quorvel/storage_embedded/storage.hpp"

namespace qtest {

using namespace quorvel;
namespace fs = std::filesystem;

enum class Kind { Memory, File };

struct TempDir {
  fs::path path;
  TempDir() {
    // The counter keeps each TempDir in a process distinct, and the pid keeps concurrent test
    // processes apart, giving names like quorvel-embedded-1234-0.
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() / ("quorvel-embedded-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() {
    // A store's last connection may still be closing on a pool thread and
    // take its -wal and -shm files away while they are being removed here.
    std::error_code ec;
    // Tries up to 50 times, 10 ms apart (about half a second), then gives up without an error; the
    // error_code overload keeps the destructor from throwing.
    for (int tries = 0; tries < 50; ++tries) {
      fs::remove_all(path, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// On a failed connect this records a non-fatal failure and returns nullptr, so callers ASSERT_TRUE
// the result before using it.
inline std::shared_ptr<EmbeddedStorage> open_store(const std::string& url) {
  auto s = rt::block_on(EmbeddedStorage::connect(url));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? *s : nullptr;
}

inline Scope scope(std::string_view s) { return Scope::make(s).value(); }
// The Lsn's wall time and counter become the stamp, with node_id 0.
inline Hlc stamp(Lsn l) { return Hlc{l.wall_ms, l.counter, 0}; }
// The stamp just before `h`.
inline Hlc before(Hlc h) {
  // Decrements like a mixed-radix number with node_id lowest: {5,3,2} gives {5,3,1}, {5,3,0} gives
  // {5,2,65535}, and {5,0,0} gives {4,UINT32_MAX,65535}.
  if (h.node_id) return Hlc{h.wall_ms, h.counter, static_cast<std::uint16_t>(h.node_id - 1)};
  if (h.counter) return Hlc{h.wall_ms, h.counter - 1, 65535};
  return Hlc{h.wall_ms - 1, UINT32_MAX, 65535};
}

inline WriteOp put(std::string k, std::string v) { return write_op::KvPut{std::move(k), std::move(v)}; }
inline WriteOp del(std::string k) { return write_op::KvDelete{std::move(k)}; }
inline WriteOp vec(std::string index, std::string id, std::vector<float> e, json::Value meta = json::Value::object()) {
  return write_op::VectorUpsert{std::move(index), std::move(id), std::move(e), std::move(meta)};
}

class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  TempDir dir;
  std::string file_url() const { return "sqlite://" + (dir.path / "store.db").string(); }
  std::string url() const { return GetParam() == Kind::Memory ? "memory://" : file_url(); }
  // Members initialize in declaration order, so `dir` exists before `url()` builds the file path,
  // and `store` is destroyed before `dir` removes the directory.
  std::shared_ptr<EmbeddedStorage> store = open_store(url());
  Scope alpha = scope("alpha");

  StorageResult<Lsn> try_write(std::vector<WriteOp> ops, const Scope& s) {
    return rt::block_on(store->atomic_write(s, ops));
  }
  Lsn write(std::vector<WriteOp> ops) { return write_in(alpha, std::move(ops)); }
  Lsn write_in(const Scope& s, std::vector<WriteOp> ops) {
    auto r = try_write(std::move(ops), s);
    if (!r) ADD_FAILURE() << r.error().message();
    // A failed write gives a default Lsn after recording the failure, so the test keeps running.
    return r.value_or(Lsn{});
  }
  std::optional<std::string> read(std::string_view key, Hlc at, const Scope* s = nullptr) {
    auto r = rt::block_on(store->read_as_of(s ? *s : alpha, key, at));
    if (!r) ADD_FAILURE() << r.error().message();
    // Both an error and an absent row come back as nullopt; only the recorded failure tells them
    // apart.
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->value.view());
  }
  // A wall time of UINT64_MAX is later than any stamp, so this reads the latest version.
  std::optional<std::string> read_now(std::string_view key) { return read(key, Hlc{UINT64_MAX, 0, 0}); }
  std::vector<std::pair<std::string, std::string>> scan(std::string_view prefix, std::optional<Hlc> as_of = {},
                                                        const Scope* s = nullptr) {
    auto r = rt::block_on(store->scan_range(s ? *s : alpha, prefix, as_of));
    if (!r) ADD_FAILURE() << r.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    if (!r) return out;
    // An empty item ends the scan, and an error item stops it with a failure; rows gathered before
    // the error are still returned.
    for (;;) {
      auto item = rt::block_on(r->next());
      if (!item) break;
      if (!*item) {
        ADD_FAILURE() << item->error().message();
        break;
      }
      out.emplace_back((*item)->first.str(), (*item)->second.str());
    }
    return out;
  }
  void exec(std::string sql) {
    auto r = rt::block_on(embedded::exec_raw(*store, std::move(sql)));
    if (!r) ADD_FAILURE() << r.error().message();
  }
};

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& i) {
  return i.param == Kind::Memory ? "Memory" : "File";
}

// Runs each test of the suite once per backend, with names ending in Memory or File.
#define QUORVEL_BOTH_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(qtest::Kind::Memory, qtest::Kind::File), qtest::kind_name)

}  // namespace qtest
