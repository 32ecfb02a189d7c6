// Thrown inside the library only; the public API turns them into error values.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::tok {

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel::tok
