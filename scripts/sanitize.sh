#!/usr/bin/env bash
# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build tree of their own.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_ensure "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv
"$VENV/bin/cmake" -S "$ROOT" -B "$ROOT/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=OFF \
  -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja"
"$VENV/bin/cmake" --build "$ROOT/build/sanitize"
ASAN_OPTIONS=detect_leaks=1 "$VENV/bin/ctest" --test-dir "$ROOT/build/sanitize" -j "$(nproc)" --output-on-failure
