// The client library's errors: the RESP layer's own error, and VeskError,
// whose rendered texts are what callers classify errors by.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quorvel::veskdb {

// A failure of the RESP layer: connection, time-out, an error reply, a
// malformed reply, or a reply of the wrong type for the command.
class RespError {
 public:
  enum class Kind : std::uint8_t { Address, Io, Timeout, Server, Protocol, Type, Auth };

  static RespError address(std::string t) { return {Kind::Address, std::move(t)}; }
  static RespError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static RespError timeout() { return {Kind::Timeout, {}}; }
  // Making a connection took longer than its deadline; `what` names it.
  static RespError connect_timeout(std::string what) { return {Kind::Timeout, std::move(what)}; }
  static RespError server(std::string line) { return {Kind::Server, std::move(line)}; }
  static RespError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static RespError type(std::string t) { return {Kind::Type, std::move(t)}; }
  // The server refused the connection's AUTH; carries its error line.
  static RespError auth(std::string line) { return {Kind::Auth, std::move(line)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // A server error renders as the line the server sent, code first.
  std::string message() const;
  bool operator==(const RespError&) const = default;

 private:
  RespError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

class VeskError {
 public:
  enum class Kind : std::uint8_t {
    Redis,
    InvalidArgument,
    Parse,
    IndexNotFound,
    GraphNotFound,
    Workspace,
    TransactionAborted,
    AuthenticationFailed,
    CommandNotSupported,
  };

  static VeskError redis(RespError e) { return VeskError(std::move(e)); }
  static VeskError invalid_arg(std::string t) { return {Kind::InvalidArgument, std::move(t)}; }
  static VeskError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static VeskError index_not_found(std::string t) { return {Kind::IndexNotFound, std::move(t)}; }
  static VeskError graph_not_found(std::string t) { return {Kind::GraphNotFound, std::move(t)}; }
  static VeskError workspace(std::string t) { return {Kind::Workspace, std::move(t)}; }
  static VeskError transaction_aborted(std::string t) { return {Kind::TransactionAborted, std::move(t)}; }
  static VeskError authentication_failed() { return {Kind::AuthenticationFailed, {}}; }
  static VeskError command_not_supported(std::string t) { return {Kind::CommandNotSupported, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Redis kind only.
  const RespError& resp() const { return resp_; }
  std::string message() const;
  bool operator==(const VeskError&) const = default;

 private:
  explicit VeskError(RespError e) : kind_(Kind::Redis), resp_(std::move(e)) {}
  VeskError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  RespError resp_ = RespError::io({});
};

}  // namespace quorvel::veskdb
