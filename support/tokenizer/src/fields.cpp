/*
 * Shared readers for the JSON configuration. Each one checks the shape of a field and throws
 * LoadError prefixed with `where` when the shape is wrong. byte_char gives the character that each
 * byte is written as in byte-level vocabularies.
 */
#include <array>

#include "errors.hpp"
#include "pipeline.hpp"

namespace quorvel::tok {

const Json& field(const Json& j, const char* key, std::string_view where) {
  if (!j.is_object()) throw LoadError(std::string(where) + ": expected an object");
  auto it = j.find(key);
  if (it == j.end()) throw LoadError(std::string(where) + ": missing field `" + key + "`");
  return *it;
}

std::string string_field(const Json& j, const char* key, std::string_view where) {
  const Json& v = field(j, key, where);
  if (!v.is_string()) throw LoadError(std::string(where) + ": field `" + key + "` must be a string");
  return v.get<std::string>();
}

bool bool_field(const Json& j, const char* key, std::string_view where, bool fallback) {
  if (!j.is_object()) throw LoadError(std::string(where) + ": expected an object");
  auto it = j.find(key);
  // A null value counts as absent, so `"key": null` gives the fallback, just as a missing key
  // does.
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw LoadError(std::string(where) + ": field `" + key + "` must be a boolean");
  return it->get<bool>();
}

std::string type_of(const Json& j, std::string_view where) { return string_field(j, "type", where); }

const std::string& byte_char(unsigned char b) {
  // Printable bytes stand for themselves; the others take the code points
  // from 256 upwards, in byte order.
  static const auto table = [] {
    std::array<std::string, 256> t;
    // Code points are handed out in byte order: byte 0 is the first non-printable byte, so it gets
    // U+0100 (bytes C4 80), and the space, byte 32, gets U+0120.
    char32_t next = 256;
    for (int i = 0; i < 256; ++i) {
      bool printable = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174 && i <= 255);
      char32_t c = printable ? static_cast<char32_t>(i) : next++;
      std::string s;
      if (c < 0x80) {
        s.push_back(static_cast<char>(c));
      } else {
        // Two bytes suffice: 68 bytes are non-printable, so the highest code point used is U+0143,
        // below U+0800.
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
      t[static_cast<std::size_t>(i)] = std::move(s);
    }
    return t;
  }();
  // The table is built once on first use, and the returned reference stays valid for the rest of
  // the program.
  return table[b];
}

}  // namespace quorvel::tok
