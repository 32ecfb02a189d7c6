/*
 * Turns the error kinds of the client into readable messages. RespError covers connection,
 * timeout, protocol, type and authentication failures and server error replies. VeskError covers
 * failures at the API level, and its Redis kind wraps a RespError and prefixes that error's own
 * message. Each message is a fixed prefix for its kind followed by the stored detail text.
 */
#include "quorvel/veskdb/error.hpp"

namespace quorvel::veskdb {

std::string RespError::message() const {
  switch (kind_) {
    case Kind::Address: return "invalid connection address: " + detail_;
    case Kind::Io: return "connection error: " + detail_;
    // With an empty detail this gives "response timed out"; with detail "read" it gives "read
    // timed out".
    case Kind::Timeout: return detail_.empty() ? "response timed out" : detail_ + " timed out";
    // Server error text is passed on unchanged, with no prefix.
    case Kind::Server: return detail_;
    case Kind::Protocol: return "protocol error: " + detail_;
    case Kind::Type: return "response was of incompatible type: " + detail_;
    case Kind::Auth: return "authentication failed: " + detail_;
  }
  // Only reached for a kind value outside the listed enumerators; the bare detail is returned.
  return detail_;
}

std::string VeskError::message() const {
  switch (kind_) {
    case Kind::Redis: return "redis error: " + resp_.message();
    case Kind::InvalidArgument: return "invalid argument: " + detail_;
    case Kind::Parse: return "parse error: " + detail_;
    case Kind::IndexNotFound: return "index not found: " + detail_;
    case Kind::GraphNotFound: return "graph not found: " + detail_;
    case Kind::Workspace: return "workspace error: " + detail_;
    case Kind::TransactionAborted: return "transaction aborted: " + detail_;
    // This kind ignores detail_, so the message is always the same fixed text.
    case Kind::AuthenticationFailed: return "authentication failed";
    case Kind::CommandNotSupported: return "command not supported: " + detail_;
  }
  return detail_;
}

}  // namespace quorvel::veskdb
