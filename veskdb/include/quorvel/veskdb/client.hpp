// VeskClient: one multiplexed RESP connection shared by every copy of the
// handle. Requests from any number of callers are pipelined on the one
// socket and their replies paired in order. A reply that misses its time-out
// ends the connection, as does a drop: what was in flight fails and the next
// request makes a new connection, which authenticates before anything else.
// A connection that ends inside a server transaction (TXN BEGIN sent, no
// COMMIT or ABORT yet) is never replaced under it: the transaction's later
// commands fail until its COMMIT or ABORT, which fails too, or a new BEGIN.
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

struct ConnectOptions {
  // Every reply must arrive within this.
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(10)};
  // Resolving and connecting, for the first connection and every later one.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // With a password, AUTH ([user] password) is the first command of every
  // connection; a refusal fails the connection with RespError::Kind::Auth.
  std::optional<std::string> user;
  std::optional<std::string> password;
};

class VeskClient {
 public:
  // `url` is "redis://host[:port]" (port 6379 by default). The connection is
  // made, and authenticated when asked, before this returns.
  static rt::Task<VeskResult<VeskClient>> connect(std::string url, ConnectOptions options);
  // connect() with `timeout` as the reply time-out and nothing sent.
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
