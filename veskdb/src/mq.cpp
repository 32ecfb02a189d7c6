/*
 * Implements the message-queue commands as MQ subcommand argument lists sent through the shared
 * client. push and dlq_len convert their replies to a message id and a count, and pass on RESP
 * type mismatches as Redis errors. pop turns the reply into messages through parse_mq_messages,
 * which skips anything it cannot read rather than failing. push stores the payload under the field
 * "body", and the parser finds the payload under that same field name.
 */
#include "quorvel/veskdb/modules.hpp"
#include "quorvel/veskdb/util.hpp"

namespace quorvel::veskdb {

namespace mq {

namespace {

// Compares the name with "body" ignoring ASCII case: "BODY" and "Body" match, while "bodies" fails
// on length.
bool is_body(std::string_view name) {
  constexpr std::string_view body = "body";
  if (name.size() != body.size()) return false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != body[i]) return false;
  }
  return true;
}

}  // namespace

// Expects an array of entries, each shaped [id, body]. A reply that is not an array gives an empty
// list. Entries that are not arrays are skipped. An entry with no id or no body still produces a
// message with those fields left default.
std::vector<MqMessage> parse_mq_messages(const resp::Value& reply) {
  using K = resp::Value::Kind;
  std::vector<MqMessage> out;
  if (reply.kind != K::Array) return out;
  for (const resp::Value& entry : reply.items) {
    if (entry.kind != K::Array) continue;
    MqMessage m;
    if (!entry.items.empty()) m.id = util::value_to_string(entry.items[0]);
    if (entry.items.size() > 1) {
      const resp::Value& body = entry.items[1];
      if (body.kind == K::Bulk) {
        m.payload = body.text;
      } else if (body.kind == K::Array) {
        // A field/value array such as ["body", "hi", "x", "y"]. Only the first field that matches
        // is used, and only a bulk value there becomes the payload. A trailing field with no value
        // is never read.
        for (std::size_t i = 0; i + 1 < body.items.size(); i += 2) {
          if (!is_body(util::value_to_string(body.items[i]))) continue;
          if (body.items[i + 1].kind == K::Bulk) m.payload = body.items[i + 1].text;
          break;
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace mq

rt::Task<VeskResult<void>> MqClient::create(std::string queue, std::optional<std::uint64_t> max_deliveries) const {
  std::vector<std::string> args{"MQ", "CREATE", std::move(queue)};
  // MAXDELIVERY is sent only when a limit was given, so the server's default applies otherwise.
  if (max_deliveries) args.insert(args.end(), {"MAXDELIVERY", types::uint_arg(*max_deliveries)});
  co_return co_await client_.call_ignored(std::move(args));
}

rt::Task<VeskResult<std::string>> MqClient::push(std::string queue, std::string payload) const {
  std::vector<std::string> args{"MQ", "PUSH", std::move(queue), "body", std::move(payload)};
  auto reply = co_await client_.call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto id = resp::as_text(*reply);
  // A reply that is not text becomes a Redis error wrapping the type mismatch.
  if (!id) co_return std::unexpected(VeskError::redis(std::move(id.error())));
  co_return std::move(*id);
}

rt::Task<VeskResult<std::vector<MqMessage>>> MqClient::pop(std::string queue, std::size_t count) const {
  std::vector<std::string> args{"MQ", "POP", std::move(queue), "COUNT", types::uint_arg(count)};
  auto reply = co_await client_.call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply of the wrong shape gives an empty or partial list, not an error.
  co_return mq::parse_mq_messages(*reply);
}

rt::Task<VeskResult<void>> MqClient::ack(std::string queue, std::string id) const {
  std::vector<std::string> args{"MQ", "ACK", std::move(queue), std::move(id)};
  co_return co_await client_.call_ignored(std::move(args));
}

rt::Task<VeskResult<std::int64_t>> MqClient::dlq_len(std::string queue) const {
  std::vector<std::string> args{"MQ", "DLQLEN", std::move(queue)};
  auto reply = co_await client_.call(std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // as_i64 also accepts a decimal text reply as well as an integer.
  auto n = resp::as_i64(*reply);
  if (!n) co_return std::unexpected(VeskError::redis(std::move(n.error())));
  co_return *n;
}

}  // namespace quorvel::veskdb
