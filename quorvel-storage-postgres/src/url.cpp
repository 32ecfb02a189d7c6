/*
 * Parses and checks PostgreSQL connection URLs, and hides their credentials in text. `parse_url`
 * walks the URL once: scheme, then user information, path and query, then the comma-separated host
 * list. It records the problems that libpq would read differently (a stray '@', a NUL, a bad
 * `search_path` or `pool_size`) as fields of `PgUrl` instead of failing. `check_url` turns those
 * fields into errors in a fixed order. `scrub` replaces every raw and decoded form of the user
 * names and passwords that `parse_url` collected, so it needs a `PgUrl` from the same URL.
 */
#include "url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "quorvel/core/env.hpp"

namespace quorvel::postgres {

namespace {

// Compared as unsigned, so bytes 0x80 and above (UTF-8) are not trimmed or refused as control
// characters.
bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL standard's percent-decoding: "%" and two hex digits give a byte,
// any other "%" stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' counts only with two hex digits after it: "%2F" gives '/' (2*16+15 = 47), while "%2"
    // at the end or "%zz" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Not UnsupportedScheme: the scheme is known, the rest of the URL is not.
StorageError parse_failure(std::string_view why) {
  return StorageError::backend("invalid URL: " + std::string(why));
}

void keep(std::vector<std::string>& into, std::string_view raw) {
  // Both the form as written and the decoded one are kept, because an error text may echo either.
  // Empty forms are dropped, so `scrub` never searches for an empty string, which would match at
  // every position.
  for (std::string form : {std::string(raw), percent_decode(raw)})
    if (!form.empty() && std::find(into.begin(), into.end(), form) == into.end()) into.push_back(std::move(form));
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// libpq's `options`, split as the server splits them: words apart at white
// space, a backslash keeping the next character.
std::vector<std::string> option_words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    word.push_back(s[i]);
    in_word = true;
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

// The one schema a `search_path` value names, as the server reads it: a
// double-quoted name as written (doubled quotes one), any other lower-cased.
std::optional<std::string> one_schema(std::string_view list) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!list.empty() && blank(list.front())) list.remove_prefix(1);
  while (!list.empty() && blank(list.back())) list.remove_suffix(1);
  std::string name;
  if (list.size() >= 2 && list.front() == '"' && list.back() == '"') {
    for (std::size_t i = 1; i + 1 < list.size(); ++i) {
      if (list[i] == '"') {
        // Inside the quotes a '"' must be doubled and must not be the closing quote: `"a""b"`
        // gives a"b, while `"a","b"` is refused as two names.
        if (i + 2 >= list.size() || list[i + 1] != '"') return std::nullopt;
        ++i;
      }
      name.push_back(list[i]);
    }
  } else {
    for (char c : list) {
      // An unquoted value with a comma, a quote or inner white space names more than one schema,
      // or none, and is refused.
      if (c == '"' || c == ',' || blank(c)) return std::nullopt;
      name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  }
  // "$user" is refused because it names no fixed schema.
  if (name.empty() || name == "$user" || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

// The schema named by the `search_path` that `options` sets (the last
// setting wins, as on the server), else "public".
void read_schema(std::string_view options, PgUrl& out) {
  const auto words = option_words(options);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string setting;
    // Three spellings are read: "-c key=value" as two words, "-ckey=value" and "--key=value". The
    // key is then lower-cased with '-' read as '_'.
    if (words[i] == "-c" && i + 1 < words.size()) setting = words[++i];
    else if (words[i].starts_with("-c")) setting = words[i].substr(2);
    else if (words[i].starts_with("--")) setting = words[i].substr(2);
    else continue;
    const auto eq = setting.find('=');
    std::string key = setting.substr(0, eq);
    for (char& c : key) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "search_path") continue;
    auto name = eq == std::string::npos ? std::nullopt : one_schema(std::string_view(setting).substr(eq + 1));
    // A bad setting after a good one sets the problem but leaves the earlier schema. A good one
    // later clears the problem, so only the last setting decides.
    if (!name) {
      out.schema_problem =
          "the search_path in the URL's options must name exactly one schema, the one that holds the engine's "
          "tables (options=-csearch_path%3DNAME)";
      continue;
    }
    out.schema = std::move(*name);
    out.schema_problem.clear();
  }
}

void read_pool_size(const std::string& value, PgUrl& out) {
  const auto n = env::parse_unsigned(value);
  // Zero, a non-number and anything above `kMaxPoolSize` all clear the size and leave a problem
  // for `check_url`.
  if (!n || *n == 0 || *n > kMaxPoolSize) {
    out.pool_size.reset();
    out.pool_size_problem =
        "pool_size must be a whole number of connections from 1 to " + std::to_string(kMaxPoolSize);
    return;
  }
  out.pool_size = static_cast<std::size_t>(*n);
  out.pool_size_problem.clear();
}

}  // namespace

StorageResult<PgUrl> parse_url(std::string_view url) {
  while (!url.empty() && c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && c0_or_space(url.back())) url.remove_suffix(1);
  PgUrl out;
  std::string_view t = url;
  std::size_t i = 0;
  // The scheme must start with a letter and end at ':'. A URL without one is reported the way the
  // URL standard words it.
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return std::unexpected(parse_failure("relative URL without a base"));
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
    ++i;
  if (i == t.size() || t[i] != ':') return std::unexpected(parse_failure("relative URL without a base"));
  for (char c : t.substr(0, i)) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  out.rest = std::string(t);
  std::string_view after = t.substr(i + 1);
  // Without "//" nothing past the scheme is read, and `check_url` refuses the URL for lacking an
  // authority.
  if (!after.starts_with("//")) return out;
  out.authority = true;
  // Skips the ':' and the "//".
  const std::size_t auth_at = i + 3;
  const std::size_t auth_end = std::min(t.find_first_of("/?#", auth_at), t.size());
  std::string_view auth = t.substr(auth_at, auth_end - auth_at);
  std::string_view host = auth;
  // The last '@' ends the user information, so "u:p@ss@h" gives host "h" and password "p@ss". The
  // first ':' splits user from password, so a password may hold ':'.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    host = auth.substr(at + 1);
    const std::string_view info = auth.substr(0, at);
    const auto colon = info.find(':');
    const std::string_view user = info.substr(0, colon);
    out.user = percent_decode(user);
    keep(out.users, user);
    if (colon != std::string_view::npos) {
      const std::string_view password = info.substr(colon + 1);
      out.password = percent_decode(password);
      keep(out.passwords, password);
    }
    out.nul = out.user.find('\0') != std::string::npos || out.password.find('\0') != std::string::npos;
    // `rest` keeps the URL without the user information and its '@'.
    out.rest = std::string(t.substr(0, auth_at)) + std::string(t.substr(auth_at + at + 1));
  }
  // libpq ends user information at the first '/', not at '?' or '#'.
  if (auth_end < t.size() && t[auth_end] != '/') {
    const auto slash = std::min(t.find('/', auth_end), t.size());
    out.stray_at = t.substr(auth_end, slash - auth_end).find('@') != std::string_view::npos;
  }
  const std::size_t path_end = std::min(t.find_first_of("?#", auth_end), t.size());
  // An '@' in the path is flagged as well.
  if (auth_end < path_end && t.substr(auth_end, path_end - auth_end).find('@') != std::string_view::npos)
    out.stray_at = true;
  if (path_end < t.size() && t[path_end] == '?') {
    std::string_view query = t.substr(path_end + 1);
    // The fragment keeps its '#' so it can be appended to `rest` unchanged.
    const std::string_view fragment = query.substr(std::min(query.find('#'), query.size()));
    query = query.substr(0, query.find('#'));
    std::string kept;  // the query without pool_size, for libpq
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const auto eq = pair.find('=');
      const std::string key = percent_decode(pair.substr(0, eq));
      if (eq != std::string_view::npos) {
        // The key is decoded for matching, while the value goes to `keep` raw so that both its
        // forms are recorded.
        if (key == "user") keep(out.users, pair.substr(eq + 1));
        if (key == "password") keep(out.passwords, pair.substr(eq + 1));
        if (key == "options") read_schema(percent_decode(pair.substr(eq + 1)), out);
      }
      // `pool_size` is never passed on, even without '='. A bare "pool_size" is read as an empty
      // value and so fails its check.
      if (key == "pool_size") {
        read_pool_size(eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)), out);
      } else {
        if (!kept.empty()) kept += '&';
        kept += pair;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    // The query is the end of `rest` as of `t` (only user information,
    // before it, was left out).
    const std::size_t query_len = t.size() - path_end;
    out.rest.resize(out.rest.size() - query_len);
    if (!kept.empty()) out.rest += "?" + kept;
    out.rest += fragment;
  }

  // libpq's URLs may list several hosts separated by commas, each with its
  // own port; each is read as the URL standard reads one.
  for (;;) {
    // Inside brackets an IPv6 address holds ':', so the comma is looked for only after ']'.
    const auto comma = host.starts_with('[') ? host.find(',', host.find(']')) : host.find(',');
    std::string_view one = host.substr(0, comma);
    std::string_view port;
    if (one.starts_with('[')) {
      auto close = one.find(']');
      if (close == std::string_view::npos) return std::unexpected(parse_failure("invalid IPv6 address"));
      for (char c : one.substr(1, close - 1))
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
          return std::unexpected(parse_failure("invalid IPv6 address"));
      std::string_view rest = one.substr(close + 1);
      // Only ":port" may follow ']'. "[::1]x" is refused.
      if (!rest.empty() && rest[0] != ':') return std::unexpected(parse_failure("invalid IPv6 address"));
      if (!rest.empty()) port = rest.substr(1);
    } else {
      // The first ':' ends the host, as in the URL standard.
      const auto colon = one.find(':');
      for (char c : one.substr(0, colon))
        if (c0_or_space(c) || std::string_view("#<>?@[\\]^|").find(c) != std::string_view::npos)
          return std::unexpected(parse_failure("invalid domain character"));
      if (colon != std::string_view::npos) port = one.substr(colon + 1);
    }
    if (!port.empty()) {
      unsigned value = 0;
      // `from_chars` takes no sign, so "+5" and "-1" fail, and so does a value too large for
      // `unsigned`. An empty port, as in "h:", is allowed.
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
        return std::unexpected(parse_failure("invalid port number"));
    }
    if (comma == std::string_view::npos) break;
    host.remove_prefix(comma + 1);
  }
  return out;
}

StorageResult<PgUrl> check_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return parsed;
  // Both spellings of the scheme are accepted. Any other scheme is reported as unsupported rather
  // than as a bad URL.
  if (parsed->scheme != "postgres" && parsed->scheme != "postgresql")
    return std::unexpected(StorageError::unsupported_scheme(parsed->scheme));
  if (!parsed->authority) return std::unexpected(parse_failure("no authority: write postgresql://host/db"));
  // The flags are tested in a fixed order, so a URL with several problems reports only the first
  // of them.
  if (parsed->stray_at)
    return std::unexpected(parse_failure(
        "'@' outside the user information: percent-encode '@', '/', '?' and '#' in a user name or password"));
  if (parsed->nul) return std::unexpected(parse_failure("NUL byte (%00) in the user information"));
  if (!parsed->schema_problem.empty()) return std::unexpected(parse_failure(parsed->schema_problem));
  if (!parsed->pool_size_problem.empty()) return std::unexpected(parse_failure(parsed->pool_size_problem));
  return parsed;
}

std::string scrub(std::string text, const PgUrl& url) {
  // Longest first, so a secret holding another is replaced whole.
  std::vector<std::pair<std::string_view, bool>> all;
  for (const auto& p : url.passwords) all.emplace_back(p, false);
  for (const auto& u : url.users) all.emplace_back(u, true);
  // Sorting longest first means a password containing the user name is replaced whole. The sort is
  // stable, so among equal lengths passwords keep their place before users.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [secret, word] : all) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      const std::size_t end = at + secret.size();
      // A user name is replaced only where it is not part of a longer word. User "bob" is hidden
      // in "role bob denied" but not in "bobby". Passwords are replaced wherever they appear.
      if (word && ((at > 0 && word_char(text[at - 1]) && word_char(secret.front())) ||
                   (end < text.size() && word_char(text[end]) && word_char(secret.back())))) {
        at += 1;
        continue;
      }
      text.replace(at, secret.size(), "***");
      // The search resumes after the "***", so the replacement text is never searched again.
      at += 3;
    }
  }
  return text;
}

}  // namespace quorvel::postgres
