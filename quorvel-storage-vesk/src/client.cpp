#include "quorvel/core/env.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk::client {

namespace {

// Returns the value 0–15 of one hex digit in either case, or -1 so the caller can reject the
// escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component; '+' is a blank there.
std::optional<std::string> decode_component(std::string_view s, bool plus_is_space) {
  std::string out;
  // Each '%' must be followed by two hex digits, and a short or bad escape makes the whole
  // component fail with nullopt rather than pass through. For example, "p%40ss" decodes to "p@ss",
  // while "50%" and "%4g" both fail. With plus_is_space false, as for the user and password, '+'
  // stays literal.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits just consumed.
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Every parse failure built here uses the unsupported_scheme kind with a "vesk parse: " prefix.
StorageError parse_error(std::string why) { return StorageError::unsupported_scheme("vesk parse: " + why); }

}  // namespace

StorageResult<VeskUrl> parse_url(std::string_view url, std::size_t dim) {
  const std::size_t sep = url.find("://");
  // A URL with no "://" or with an empty scheme before it is rejected first.
  if (sep == std::string_view::npos || sep == 0) return std::unexpected(parse_error("relative URL without a base"));
  const std::string_view scheme = url.substr(0, sep);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected(parse_error("invalid scheme"));
  std::string_view rest = url.substr(sep + 3);
  // The fragment is cut off before the query is looked for, so a '?' after '#' never starts a
  // query.
  std::string_view fragmentless = rest.substr(0, rest.find('#'));
  std::string_view query;
  if (const std::size_t q = fragmentless.find('?'); q != std::string_view::npos) {
    query = fragmentless.substr(q + 1);
    fragmentless = fragmentless.substr(0, q);
  }
  // Everything from the first '/' on is path and is not used.
  std::string_view authority = fragmentless.substr(0, fragmentless.find('/'));
  if (scheme != "vesk") return std::unexpected(StorageError::unsupported_scheme(std::string(scheme)));
  // Checked only after the scheme matches, so a wrong scheme is reported ahead of a zero
  // dimension.
  if (dim == 0) return std::unexpected(StorageError::backend("vector dim must be > 0"));

  VeskUrl out;
  // The last '@' ends the userinfo, so an unencoded '@' in the password still leaves the host
  // intact. The first ':' inside the userinfo splits user from password, so a password may itself
  // contain ':'.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto user = decode_component(userinfo.substr(0, colon), false);
    if (!user) return std::unexpected(parse_error("invalid percent-encoding in the user name"));
    if (!user->empty()) out.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = decode_component(userinfo.substr(colon + 1), false);
      if (!password) return std::unexpected(parse_error("invalid percent-encoding in the password"));
      out.password = std::move(*password);
    }
  }
  std::string_view host = authority, port;
  // A bracketed IPv6 literal keeps its brackets in host, and the colons inside it are not read as
  // a port separator. Anything after ']' must be ':' followed by a port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(parse_error("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(parse_error("invalid port number"));
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(StorageError::backend("vesk URL missing host"));
  out.host = std::string(host);
  // Only ASCII letters are lowercased.
  for (char& c : out.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!port.empty()) {
    auto p = env::parse_unsigned(port);
    // A leading '+' is rejected explicitly, and any value above 65535 does not fit the 16-bit
    // port.
    if (!p || port[0] == '+' || *p > 65535) return std::unexpected(parse_error("invalid port number"));
    out.port = static_cast<std::uint16_t>(*p);
  }
  std::optional<std::string> quant_text;
  // Each '&'-separated pair is decoded with '+' read as a blank. A pair whose key or value fails
  // to decode is skipped, a key without '=' gets an empty value, and unknown keys are ignored. For
  // ws and quant the first occurrence wins.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    auto key = decode_component(pair.substr(0, eq), true);
    auto value = decode_component(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (*key == "ws" && !out.ws) out.ws = std::move(*value);
    if (*key == "quant" && !quant_text) quant_text = std::move(*value);
  }
  // quant is validated only after the whole query is read, and an unknown value fails the parse
  // with the error from quantization_from_str.
  if (quant_text) {
    auto q = quantization_from_str(*quant_text);
    if (!q) return std::unexpected(std::move(q.error()));
    out.quant = *q;
  }
  return out;
}

namespace {

constexpr std::string_view kClientTarget = "quorvel_storage_vesk::client";
// Beyond this the timer arithmetic would overflow; nobody waits that long.
constexpr std::uint64_t kSecondsCap = 100ull * 365 * 24 * 3600;

}  // namespace

// Reads QUORVEL_VESK_OP_TIMEOUT through env::seconds, passing 10 and kSecondsCap and logging under
// kClientTarget; connect_with_dim uses the result as the reply timeout.
std::chrono::seconds vesk_op_timeout() {
  return env::seconds("QUORVEL_VESK_OP_TIMEOUT", 10, kSecondsCap, kClientTarget);
}

// Reads QUORVEL_VESK_CLOCK_SKEW the same way with 300; in this file the result is only stored in
// the VeskClient.
std::chrono::seconds vesk_clock_skew() {
  return env::seconds("QUORVEL_VESK_CLOCK_SKEW", 300, kSecondsCap, kClientTarget);
}

namespace {

// True for text that starts with "NOSUPPORT" or contains "not supported", and, when
// with_unsupported is set, for text containing "Unsupported". All three matches are
// case-sensitive.
bool not_supported_text(std::string_view text, bool with_unsupported) {
  return (text.size() >= 9 && text.starts_with("NOSUPPORT")) || text.find("not supported") != std::string_view::npos ||
         (with_unsupported && text.find("Unsupported") != std::string_view::npos);
}

}  // namespace

// A CommandNotSupported kind, or a server error line matching not_supported_text, becomes
// not_supported with a fixed text. Any other error becomes backend, with its message prefixed by
// "vesk: ".
StorageError vesk_err(const veskdb::VeskError& e) {
  const std::string text = e.message();
  // Only the server's own error line says that a command is missing; other
  // texts (a reply rendered into a type error, an address) may carry the
  // words by chance.
  const bool from_server =
      e.kind() == veskdb::VeskError::Kind::Redis && e.resp().kind() == veskdb::RespError::Kind::Server;
  if (e.kind() == veskdb::VeskError::Kind::CommandNotSupported ||
      (from_server && not_supported_text(e.resp().detail(), true)))
    return StorageError::not_supported("vesk: command not supported on this server build");
  return StorageError::backend("vesk: " + text);
}

// Applies the same mapping to raw command errors, but only server errors are inspected. The whole
// message is searched, and the "Unsupported" match is not used.
StorageError redis_err(const veskdb::RespError& e) {
  const std::string text = e.message();
  if (e.kind() == veskdb::RespError::Kind::Server && not_supported_text(text, false))
    return StorageError::not_supported("vesk: command not supported on this server build");
  return StorageError::backend("vesk: " + text);
}

// Parses the URL, connects, then checks the dimensions of existing indexes before ensure_indexes
// runs. ensure_indexes accepts an "already exists" reply as success, so without the earlier check
// an index built for another dimension would pass unnoticed. Any failing step ends the task with
// that step's error.
rt::Task<StorageResult<VeskClient>> VeskClient::connect_with_dim(std::string url, std::size_t dim) {
  auto parsed = parse_url(url, dim);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const std::chrono::seconds op_timeout = vesk_op_timeout();

  auto connecting = connect_new(parsed->host, parsed->port, parsed->user, parsed->password, op_timeout);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  VeskClient out{std::move(*connected), parsed->host, parsed->port, parsed->ws, parsed->quant, dim,
                 parsed->user, parsed->password, op_timeout, vesk_clock_skew()};
  if (auto ok = co_await out.assert_existing_index_dims_match(dim); !ok) co_return std::unexpected(std::move(ok.error()));
  auto ensuring = out.ensure_indexes(dim, out.quant);
  if (auto ok = co_await std::move(ensuring); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return out;
}

// Looks up one index and, when its stored dimension differs from dim, fails with a backend error
// that describes both ways to proceed.
rt::Task<StorageResult<void>> check_index_dim(veskdb::VeskClient client, std::string name, std::size_t dim) {
  // Module clients are named: a temporary inside a co_await expression is
  // destroyed twice by GCC 12.
  const veskdb::VectorClient vectors = client.vector();
  auto asking = vectors.index_info(name);
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(vesk_err(info.error()));
  // A dimension of 0 or below is treated as unknown and passes. An existing 768 checked against
  // dim 1536 fails.
  if (info->dimension > 0 && static_cast<std::uint64_t>(info->dimension) != dim) {
    const std::string existing = std::to_string(info->dimension);
    co_return std::unexpected(StorageError::backend(
        "vesk: vector dim mismatch on index " + debug_quote(name) + " \u2014 existing index is " + existing +
        "-d, this Quorvel handle is configured for " + std::to_string(dim) +
        "-d. The Vesk FT.CREATE schema is sticky and does NOT auto-resize. To proceed: (a) reopen the handle at "
        "the existing dim by passing an embedder that reports " +
        existing +
        "; OR (b) drop the stale indices (FT.DROPINDEX chunks entities facts communities) and re-ingest from "
        "source. There is no in-place rewrite path in v0.3 \u2014 see docs/migration/0.2-to-0.3-optional-embedder.md."));
  }
  co_return StorageResult<void>();
}

// Only indexes named by list_indexes are checked, in keyspace::kKinds order, and the first lookup
// error or mismatch is returned unchanged. Kinds with no index yet are left for ensure_indexes to
// create.
rt::Task<StorageResult<void>> VeskClient::assert_existing_index_dims_match(std::size_t dim) const {
  const veskdb::VectorClient vectors = client.vector();
  auto names = co_await vectors.list_indexes();
  if (!names) co_return std::unexpected(vesk_err(names.error()));
  for (const char* kind : keyspace::kKinds) {
    if (std::find(names->begin(), names->end(), kind) == names->end()) continue;
    auto checking = check_index_dim(client, kind, dim);
    if (auto ok = co_await std::move(checking); !ok) co_return ok;
  }
  co_return StorageResult<void>();
}

namespace {

// A case-sensitive substring test that treats a create failure as the object already being
// present.
bool already_exists(std::string_view text) { return text.find("already exists") != std::string_view::npos; }

}  // namespace

// Creates one vector index over hash keys with the given prefix and a TEXT content field; the
// "chunks" kind also gets NUMERIC valid_time and TAG source. The result is false when the index
// was created and true when the server reported that it already exists. Any other failure becomes
// an error.
rt::Task<StorageResult<bool>> create_quorvel_index_named(veskdb::VeskClient client, std::string name,
                                                         std::string prefix, std::string kind, std::size_t dim,
                                                         std::optional<Quantization> quant) {
  std::vector<veskdb::SchemaField> fields{{"content", veskdb::SchemaField::Kind::TEXT}};
  if (kind == "chunks") {
    fields.push_back({"valid_time", veskdb::SchemaField::Kind::NUMERIC});
    fields.push_back({"source", veskdb::SchemaField::Kind::TAG});
  }
  // Without quantization the library builder is used, with COSINE distance and "vec" as the vector
  // field.
  if (!quant) {
    veskdb::VectorIndexOptions o = veskdb::VectorIndexOptions::make(dim, veskdb::DistanceMetric::COSINE);
    o.with_prefix(std::move(prefix)).with_field_name("vec");
    for (auto& f : fields) o.add_field(std::move(f));
    const veskdb::VectorClient vectors = client.vector();
    auto creating = vectors.create_index(std::move(name), std::move(o));
    auto created = co_await std::move(creating);
    if (!created && !already_exists(created.error().message())) co_return std::unexpected(vesk_err(created.error()));
    co_return !created;
  }
  // With quantization the FT.CREATE command is built by hand, and "PREFIX 1" announces a single
  // prefix.
  std::vector<std::string> args{"FT.CREATE", std::move(name), "ON", "HASH", "PREFIX", "1", std::move(prefix), "SCHEMA"};
  for (const auto& f : fields)
    for (std::string& a : f.to_args()) args.push_back(std::move(a));
  // "12" counts the attribute tokens that follow it: six name/value pairs (TYPE, DIM,
  // DISTANCE_METRIC, M, EF_CONSTRUCTION, QUANTIZATION) make 12.
  args.insert(args.end(), {"vec", "VECTOR", "HNSW", "12", "TYPE", "FLOAT32", "DIM", std::to_string(dim),
                           "DISTANCE_METRIC", "COSINE", "M", "16", "EF_CONSTRUCTION", "200", "QUANTIZATION",
                           std::string(as_wire(*quant))});
  auto creating = client.command(std::move(args));
  auto created = co_await std::move(creating);
  // Errors here come from the raw command path, so they go through redis_err rather than vesk_err.
  if (!created && !already_exists(created.error().message())) co_return std::unexpected(redis_err(created.error()));
  co_return !created;
}

// Creates one index per kind with the prefix kind + ":", such as "chunks:", then the graph
// "quorvel_graph". Every create tolerates an existing object, so repeated calls succeed. The first
// index failure stops the loop before the graph is created.
rt::Task<StorageResult<void>> VeskClient::ensure_indexes(std::size_t dim, std::optional<Quantization> q) const {
  for (const char* kind : keyspace::kKinds) {
    auto making = create_quorvel_index_named(client, kind, std::string(kind) + ":", kind, dim, q);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  const veskdb::GraphClient graphs = client.graph();
  auto creating = graphs.create("quorvel_graph");
  auto graph = co_await std::move(creating);
  if (!graph && !already_exists(graph.error().message())) co_return std::unexpected(vesk_err(graph.error()));
  co_return StorageResult<void>();
}

rt::Task<StorageResult<veskdb::VeskClient>> connect_new(std::string host, std::uint16_t port,
                                                        std::optional<std::string> user,
                                                        std::optional<std::string> password,
                                                        std::chrono::milliseconds op_timeout,
                                                        std::chrono::milliseconds connect_timeout) {
  veskdb::ConnectOptions options;
  options.reply_timeout = op_timeout;
  options.connect_timeout = connect_timeout;
  // Credentials in the URL go out with AUTH on every connection the library
  // makes; the password never reaches an error text.
  options.user = std::move(user);
  options.password = std::move(password);
  const std::string address = "redis://" + host + ":" + std::to_string(port);
  auto connecting = veskdb::VeskClient::connect(address, std::move(options));
  auto connected = co_await std::move(connecting);
  if (connected) co_return std::move(*connected);
  const veskdb::VeskError& e = connected.error();
  if (e.kind() == veskdb::VeskError::Kind::Redis) {
    // Authentication failures get a fixed text, so no server detail is passed on.
    if (e.resp().kind() == veskdb::RespError::Kind::Auth)
      co_return std::unexpected(StorageError::backend("vesk: authentication failed"));
    // The timeout is reported in whole seconds of connect_timeout, truncated, so 2500 ms shows as
    // "2s". A timeout with an empty detail falls through to vesk_err.
    if (e.resp().kind() == veskdb::RespError::Kind::Timeout && !e.resp().detail().empty())
      co_return std::unexpected(
          StorageError::backend("vesk connect timed out after " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(connect_timeout).count()) +
                                "s"));
  }
  co_return std::unexpected(vesk_err(e));
}

// Sends PING and requires the reply to read as text; a reply that does not becomes an error
// through redis_err.
rt::Task<StorageResult<void>> VeskClient::ping() const {
  std::vector<std::string> args{"PING"};
  auto pinging = client.command(std::move(args));
  auto reply = co_await std::move(pinging);
  if (!reply) co_return std::unexpected(redis_err(reply.error()));
  if (!veskdb::resp::as_text(*reply)) co_return std::unexpected(redis_err(veskdb::resp::as_text(*reply).error()));
  co_return StorageResult<void>();
}

}  // namespace quorvel::storage_vesk::client
