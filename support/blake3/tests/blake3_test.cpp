/*
 * Checks the hasher against the external b3sum command, whose output serves as the reference.
 * Inputs are seeded pseudo-random bytes sized around block, chunk and subtree edges. The tests
 * cover one-shot hashing, input split into many update sizes, finalizing mid-stream and after
 * reset, and extended output read at an offset.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/blake3.hpp"

namespace b3 = quorvel::blake3;

namespace {

// The reference digest, computed by the b3sum tool on a temporary file.
std::string b3sum(const std::string& data, std::size_t length = b3::kOutLen) {
  // The process id and data length keep concurrent runs and different inputs from sharing one
  // file.
  auto path = std::filesystem::temp_directory_path() /
              ("quorvel-b3-" + std::to_string(::getpid()) + "-" + std::to_string(data.size()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // --no-names prints only the hex; --length sets the number of output bytes.
  std::string cmd = "b3sum --no-names --length " + std::to_string(length) + " '" + path.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    // A failed command yields the empty text, so the comparison fails instead of matching stale
    // output.
    if (rc != 0) out.clear();
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Same seed, same bytes, so results can be reproduced.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string hex(const b3::Digest& d) { return b3::to_hex(d); }

// Lengths around every block, chunk and subtree boundary the tree shape
// depends on.
const std::size_t kLengths[] = {0,    1,    63,   64,   65,   1023, 1024,  1025,  2048,  2049,
                                3072, 3073, 4096, 4097, 8193, 31744, 65536, 65537, 100003};

TEST(Blake3, OneShotMatchesB3sum) {
  // Confirms that the tool exists and works before it is trusted for any other case.
  ASSERT_EQ(b3sum("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85")
      << "the b3sum tool (Debian package b3sum) is needed as the oracle";
  for (std::size_t n : kLengths) {
    std::string data = random_bytes(n, static_cast<std::uint32_t>(n) + 7);
    EXPECT_EQ(hex(b3::hash(data)), b3sum(data)) << "length " << n;
  }
  std::string text = "quorvel::episode::source::1::Heading";
  EXPECT_EQ(hex(b3::hash(text)), b3sum(text));
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  std::mt19937 rng(42);
  for (std::size_t n : {std::size_t{1025}, std::size_t{4097}, std::size_t{65537}}) {
    std::string data = random_bytes(n, static_cast<std::uint32_t>(n));
    const std::string expected = b3sum(data);
    // Step 0 stands for random update sizes from 1 to 3000 drawn from rng, which is shared across
    // the cases.
    for (std::size_t step : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1024}, std::size_t{0}}) {
      b3::Hasher h;
      std::size_t at = 0;
      while (at < n) {
        std::size_t take = step ? step : 1 + rng() % 3000;  // 0: random sizes
        take = std::min(take, n - at);
        h.update(std::string_view(data).substr(at, take));
        at += take;
      }
      // An empty update must not close the pending chunk or change the digest.
      h.update(std::string_view());
      EXPECT_EQ(hex(h.finalize()), expected) << "length " << n << " in updates of " << step;
    }
  }
}

TEST(Blake3, FinalizeKeepsStateAndResetStartsOver) {
  std::string data = random_bytes(3000, 3);
  b3::Hasher h;
  // Exactly one chunk: it stays pending, so finalize must treat it as the root chunk.
  h.update(std::string_view(data).substr(0, 1024));
  EXPECT_EQ(hex(h.finalize()), b3sum(data.substr(0, 1024)));
  h.update(std::string_view(data).substr(1024));
  EXPECT_EQ(hex(h.finalize()), b3sum(data));
  h.reset();
  EXPECT_EQ(hex(h.finalize()), b3sum(""));
}

TEST(Blake3, ExtendedOutputMatchesB3sumAndSeeks) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1025}, std::size_t{5000}}) {
    std::string data = random_bytes(n, 99);
    b3::Hasher h;
    h.update(data);
    std::vector<std::uint8_t> out(300);
    h.finalize_xof(out);
    const std::string full = b3sum(data, out.size());
    EXPECT_EQ(b3::to_hex(out), full) << "length " << n;
    // A window that starts inside a 64-byte output block.
    std::vector<std::uint8_t> window(100);
    h.finalize_xof(window, 37);
    // Byte offset 37 is hex offset 74, and 100 bytes are 200 hex digits.
    EXPECT_EQ(b3::to_hex(window), full.substr(74, 200)) << "length " << n;
  }
}

}  // namespace
