// VeskClient: one multiplexed RESP connection shared by every copy of the
// handle. Requests from any number of callers are pipelined on the one
// socket and their replies paired in order; each reply has its own time-out;
// a dropped connection fails what was in flight and is made again by the
// next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/rt.hpp"
#include "quorvel/veskdb/error.hpp"
#include "quorvel/veskdb/resp.hpp"

namespace quorvel::veskdb {

template <class T>
using VeskResult = std::expected<T, VeskError>;
using RespResult = std::expected<resp::Value, RespError>;

class VectorClient;
class TextClient;
class GraphClient;
class MqClient;
class TemporalClient;

namespace detail {
class Connection;
struct Handle;
}  // namespace detail

class VeskClient {
 public:
  // `url` is "redis://host[:port]" (port 6379 by default). The connection is
  // made before this returns; `timeout` bounds the connect and then every
  // reply. Nothing is sent.
  static rt::Task<VeskResult<VeskClient>> connect_with_timeout(std::string url, std::chrono::milliseconds timeout);

  // One command of bulk-string arguments; the raw reply. An error reply is
  // returned as RespError::Kind::Server.
  rt::Task<RespResult> command(std::vector<std::string> args) const;

  VectorClient vector() const;
  TextClient text() const;
  GraphClient graph() const;
  MqClient mq() const;
  TemporalClient temporal() const;

  rt::Task<VeskResult<std::int64_t>> hset(std::string key, std::string field, std::string value) const;
  rt::Task<VeskResult<void>> hset_multiple(std::string key,
                                           std::vector<std::pair<std::string, std::string>> pairs) const;
  rt::Task<VeskResult<std::optional<std::string>>> hget(std::string key, std::string field) const;
  rt::Task<VeskResult<std::vector<std::optional<std::string>>>> hmget(std::string key,
                                                                     std::vector<std::string> fields) const;
  rt::Task<VeskResult<std::int64_t>> del(std::string key) const;
  rt::Task<VeskResult<void>> txn_begin() const;
  rt::Task<VeskResult<void>> txn_commit() const;
  rt::Task<VeskResult<void>> txn_abort() const;

  // Library methods: the command's reply, or its failure as the Redis kind.
  rt::Task<VeskResult<resp::Value>> call(std::vector<std::string> args) const;
  rt::Task<VeskResult<void>> call_ignored(std::vector<std::string> args) const;

 private:
  explicit VeskClient(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::Handle> handle_;
};

}  // namespace quorvel::veskdb
