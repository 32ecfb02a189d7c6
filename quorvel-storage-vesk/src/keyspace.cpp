/*
 * Builds the names this backend gives server objects of a scope: a full-text index name and a
 * graph key joined with underscores, a queue topic joined with colons, and a lowercase hex form of
 * raw bytes. Each name starts with the quorvel marker followed by the scope text, so names of
 * different scopes differ.
 */
#include "quorvel/storage_vesk/storage.hpp"

namespace quorvel::storage_vesk {

namespace keyspace {

std::string ft_index_name(const Scope& scope, std::string_view kind) {
  std::string out = "quorvel_";
  out.append(scope.as_str()).append("_").append(kind).append("_idx");
  return out;
}

std::string graph_key(const Scope& scope) {
  std::string out = "quorvel_";
  out.append(scope.as_str()).append("_graph");
  return out;
}

std::string mq_topic(const Scope& scope, std::string_view topic) {
  std::string out = "quorvel:";
  out.append(scope.as_str()).append(":").append(topic);
  return out;
}

// Two digits per byte, high nibble first: the bytes 0x0a 0xff give "0aff", and an empty input
// gives an empty string.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace keyspace

// Matching ignores ASCII case, so "Tq2" gives TQ2; any other text, empty included, is an error
// that names the accepted spellings.
StorageResult<Quantization> quantization_from_str(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "tq1") return Quantization::TQ1;
  if (lower == "tq2") return Quantization::TQ2;
  if (lower == "tq3") return Quantization::TQ3;
  if (lower == "tq4") return Quantization::TQ4;
  if (lower == "sq8") return Quantization::SQ8;
  return std::unexpected(StorageError::backend("vesk_invalid_quantization: got '" + std::string(text) +
                                               "', expected tq1|tq2|tq3|tq4|sq8"));
}

// Upper-case names as the server expects them; the final return is reached only by a value outside
// the listed enumerators.
std::string_view as_wire(Quantization q) {
  switch (q) {
    case Quantization::TQ1: return "TQ1";
    case Quantization::TQ2: return "TQ2";
    case Quantization::TQ3: return "TQ3";
    case Quantization::TQ4: return "TQ4";
    case Quantization::SQ8: return "SQ8";
  }
  return "SQ8";
}

}  // namespace quorvel::storage_vesk
