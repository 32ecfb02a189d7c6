// OpenSSL's one-shot SHA256() fetches the digest from the library's
// provider store, which its exit-time cleanup frees while runtime threads
// may still be naming an index or a lock: the low-level functions keep no
// such state.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "digest.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace quorvel::postgres {

std::array<unsigned char, 8> sha256_prefix(std::string_view text) {
  SHA256_CTX ctx;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(digest, &ctx);
  std::array<unsigned char, 8> out{};
  std::copy_n(digest, out.size(), out.begin());
  return out;
}

std::string sha256_hex16(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sha256_prefix(text)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace quorvel::postgres
