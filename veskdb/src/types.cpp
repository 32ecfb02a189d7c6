/*
 * Turns client-side values into the text and byte arguments of commands: metric names, schema
 * field words, packed float vectors, integers, and doubles printed in their shortest round-trip
 * form. A FilterValidator walks a HybridFilter tree, limiting its depth and counting leaves over
 * the whole walk. The double printers follow one path. Non-finite values and zeros are handled
 * first. shortest_digits then splits a value into significant digits and a decimal-point position,
 * and fixed lays those digits out without an exponent. f64_arg switches to an exponent form for
 * very large or very small values; f64_plain never does.
 */
#include "quorvel/veskdb/types.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvel::veskdb {

std::string_view as_str(DistanceMetric m) {
  switch (m) {
    case DistanceMetric::L2: return "L2";
    case DistanceMetric::COSINE: return "COSINE";
    case DistanceMetric::IP: return "IP";
  }
  return "COSINE";
}

std::vector<std::string> SchemaField::to_args() const {
  // Any kind other than TEXT or TAG is written as NUMERIC, after the field name, e.g. {"content",
  // TEXT} gives content TEXT.
  const char* word = kind == Kind::TEXT ? "TEXT" : kind == Kind::TAG ? "TAG" : "NUMERIC";
  return {name, word};
}

VectorIndexOptions VectorIndexOptions::make(std::size_t dim, DistanceMetric metric) {
  VectorIndexOptions o;
  o.dim = dim;
  o.metric = metric;
  return o;
}

// leaves_ is a member that this method only increments, so the leaf limit covers every node
// visited through this validator, not one subtree.
std::expected<void, VeskError> FilterValidator::validate(const HybridFilter& node, std::size_t depth) {
  if (depth > kMaxDepth) return std::unexpected(VeskError::invalid_arg("FILTER too complex (depth > 4)"));
  auto members = [&](const std::vector<HybridFilter>& list) -> std::expected<void, VeskError> {
    for (const HybridFilter& m : list)
      if (auto r = validate(m, depth + 1); !r) return r;
    return {};
  };
  if (const auto* a = std::get_if<HybridFilter::And>(&node.node)) return members(a->all);
  if (const auto* o = std::get_if<HybridFilter::Or>(&node.node)) return members(o->any);
  // Every node that is not an And or Or counts as one leaf; an empty And or Or passes without
  // adding any.
  if (++leaves_ > kMaxLeaves) return std::unexpected(VeskError::invalid_arg("FILTER too complex (> 16 leaves)"));
  return {};
}

namespace types {

std::string encode_vector(std::span<const float> v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::string int_arg(std::int64_t v) { return std::to_string(v); }
std::string uint_arg(std::uint64_t v) { return std::to_string(v); }

namespace {

// The shortest round-trip digits of |v| and the position of the decimal
// point relative to them (value = 0.DIGITS x 10^point).
struct Digits {
  std::string digits;
  int point = 0;
};

Digits shortest_digits(double v) {
  char buf[64];
  // Scientific to_chars without a precision prints the shortest digits that read back to the same
  // double; e.g. 1234.5 prints as 1.2345e+03, giving digits 12345 and point 4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  const std::size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars takes a leading '-' but not '+', so the '+' of a positive exponent is dropped
  // first.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::optional<std::string> non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return std::nullopt;
}

// digits placed around the point without an exponent.
std::string fixed(const Digits& d, bool negative, bool keep_point_zero) {
  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Digits 5 with point -2 give 0.005; digits 12 with point 4 give 1200 (or 1200.0 with
  // keep_point_zero); digits 12345 with point 4 give 1234.5.
  if (d.point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-d.point), '0').append(d.digits);
  } else if (d.point >= n) {
    out.append(d.digits).append(static_cast<std::size_t>(d.point - n), '0');
    if (keep_point_zero) out.append(".0");
  } else {
    out.append(d.digits.substr(0, d.point)).push_back('.');
    out.append(d.digits.substr(d.point));
  }
  return out;
}

}  // namespace

std::string f64_arg(double v) {
  if (auto s = non_finite(v)) return *s;
  const bool neg = std::signbit(v);
  if (v == 0) return neg ? "-0.0" : "0.0";
  const Digits d = shortest_digits(v);
  // Fixed form for points -4 through 16: 1.0 gives "1.0" and 0.5 gives "0.5", while 1e20 (point
  // 21) and 1.5e-7 (point -6) take the exponent form below, as "1e20" and "1.5e-7".
  if (d.point > -5 && d.point <= 16) return fixed(d, neg, true);
  std::string out = neg ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) out.append(".").append(d.digits.substr(1));
  out.append("e").append(std::to_string(d.point - 1));
  return out;
}

// Same digits, but with no ".0" suffix and never an exponent, so 1.0 gives "1" and 1e20 gives
// twenty-one digits.
std::string f64_plain(double v) {
  if (auto s = non_finite(v)) return *s;
  const bool neg = std::signbit(v);
  if (v == 0) return neg ? "-0" : "0";
  return fixed(shortest_digits(v), neg, false);
}

}  // namespace types
}  // namespace quorvel::veskdb
