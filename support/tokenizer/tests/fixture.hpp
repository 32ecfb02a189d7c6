// Reads a file from tests/data, without its final line break.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string fixture(const char* name) {
  const char* dir = std::getenv("QUORVEL_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "support/tokenizer/tests/data") + "/" + name);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string s = buf.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
