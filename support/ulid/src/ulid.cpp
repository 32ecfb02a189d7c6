/*
 * Converts a ULID between its 128-bit value, its 16 big-endian bytes and its 26-character base32
 * text. to_u128 and from_u128 move between the byte array and an unsigned __int128 with the most
 * significant byte first. from_parts builds that value by shifting, while parse and to_string walk
 * it five bits per character starting from the last character. generate stamps the wall-clock
 * milliseconds and adds 80 bits drawn from a per-thread 64-bit Mersenne Twister.
 */
#include "quorvel/ulid.hpp"

#include <chrono>
#include <random>

namespace quorvel {

namespace {

// A character's index here is its digit value. The characters are in ascending ASCII order, which
// lets equal-length texts sort like their values.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;

using u128 = unsigned __int128;

// Value of a base32 character, or -1. Lower case is accepted; the Crockford
// look-alikes I, L, O and the excluded U are not, so a text has one reading.
constexpr int digit_value(char c) {
  // Only ASCII letters are folded, so any other byte falls through to the search and gets -1.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

u128 to_u128(const Ulid::Bytes& b) {
  u128 v = 0;
  // Each step shifts earlier bytes up, so the first byte ends in the top eight bits.
  for (auto byte : b) v = (v << 8) | byte;
  return v;
}

Ulid from_u128(u128 v) {
  Ulid::Bytes b{};
  for (int i = 15; i >= 0; --i) {
    // The cast keeps the low 8 bits, which fills the array from its last byte upward.
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return Ulid(b);
}

std::mt19937_64& rng() {
  // Each thread owns its engine, so generate needs no lock. It is seeded once per thread from
  // eight random_device words.
  thread_local std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return engine;
}

std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is quoted and anything else is shown in hex; for example, 0xC3 renders as
  // "byte 0xc3".
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  constexpr char hex[] = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 0xF];
}

}  // namespace

Ulid Ulid::generate() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto& r = rng();
  const std::uint64_t lo = r();
  // The second draw is cut to 16 bits, which with the 64 bits of lo gives the 80 random bits.
  const auto hi = static_cast<std::uint16_t>(r());
  // A clock reading before the epoch is clamped to 0 instead of wrapping.
  return from_parts(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), hi, lo);
}

Ulid Ulid::from_parts(std::uint64_t ms, std::uint16_t rand_hi, std::uint64_t rand_lo) {
  // The milliseconds land in bits 80 to 127, rand_hi in bits 64 to 79 and rand_lo in bits 0 to 63;
  // for example, ms 1 gives the value 1 << 80.
  const u128 v = (u128{ms & kMask48} << 80) | (u128{rand_hi} << 64) | rand_lo;
  return from_u128(v);
}

std::optional<Ulid> Ulid::from_bytes(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Bytes b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(bytes[i]);
  return Ulid(b);
}

std::expected<Ulid, std::string> Ulid::parse(std::string_view text) {
  if (text.size() != 26) {
    return std::unexpected("invalid ULID length " + std::to_string(text.size()) + ", expected 26");
  }
  u128 v = 0;
  for (std::size_t i = 0; i < 26; ++i) {
    const int d = digit_value(text[i]);
    if (d < 0) {
      return std::unexpected("invalid ULID character " + describe(text[i]) + " at " + std::to_string(i));
    }
    // 26 characters carry 130 bits; the first may use only its low 3.
    if (i == 0 && d > 7) return std::unexpected(std::string("ULID overflow: first character above 7"));
    v = (v << 5) | static_cast<unsigned>(d);
  }
  return from_u128(v);
}

std::string Ulid::to_string() const {
  std::string s(26, '0');
  u128 v = to_u128(bytes_);
  for (int i = 25; i >= 0; --i) {
    // Five bits per character, from the right; a value of 18 ends in 'J', because 'I' is not in
    // the alphabet.
    s[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return s;
}

std::uint64_t Ulid::timestamp_ms() const {
  std::uint64_t ms = 0;
  // The first six bytes are the 48-bit time field.
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | bytes_[i];
  return ms;
}

}  // namespace quorvel

std::size_t std::hash<quorvel::Ulid>::operator()(const quorvel::Ulid& u) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  const auto& b = u.bytes();
  for (std::size_t i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
  for (std::size_t i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
  // The low half is random for generated ids; mix in the time half so ids
  // built from parts with equal randomness still spread.
  return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
}
