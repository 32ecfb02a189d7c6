// The benchmark programs' command lines: "--name value" pairs.
#pragma once

#include <map>
#include <string>

namespace quorvel::bench {

// The pairs from argv[first] on, over `defaults`; a name given twice keeps
// its last value, and a name without a value is ignored.
inline std::map<std::string, std::string> flags(int argc, char** argv, int first,
                                                std::map<std::string, std::string> defaults = {}) {
  for (int i = first; i + 1 < argc; i += 2) defaults[std::string(argv[i]).substr(2)] = argv[i + 1];
  return defaults;
}

}  // namespace quorvel::bench
