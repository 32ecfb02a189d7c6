#!/usr/bin/env bash
# The C++ tests, and the Python module's thread stress test, under
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build tree of their
# own. GCC, because it builds the module: its coroutine faults (see
# ARCHITECTURE.md) only show up in code it compiled.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_ensure "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# The test servers the ctest fixtures start (PostgreSQL with pgmq) come from
# the test requirements, run by the venv's interpreter.
python_env requirements-test.txt
# Apache AGE from QUORVEL_AGE_SOURCE, as the test command builds it: without
# it the graph tests on PostgreSQL skip.
"$VENV/bin/python" "$ROOT/quorvel-storage-postgres/tests/pg_test_server.py" install-age

# A sanitized test unit can take 1.5 GB in the compiler; never start more
# jobs than memory holds, or the kernel kills the compiler mid-build.
jobs=$(nproc)
mem_jobs=$(($(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / 1500000))
if [ "$mem_jobs" -lt 1 ]; then mem_jobs=1; fi
if [ "$mem_jobs" -lt "$jobs" ]; then jobs=$mem_jobs; fi

TREE="$ROOT/build/sanitize"
# A tree configured with another compiler is configured afresh: changing the
# compiler in place would drop every other cached setting.
fresh=()
cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$TREE/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$cached" ] && ! "$cached" --version 2>/dev/null | grep -q "Free Software Foundation"; then fresh=(--fresh); fi
CC=gcc CXX=g++ "$VENV/bin/cmake" "${fresh[@]}" -S "$ROOT" -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_PYTHON=ON \
  -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" -DPython3_EXECUTABLE="$VENV/bin/python" -DPython_EXECUTABLE="$VENV/bin/python"
"$VENV/bin/cmake" --build "$TREE" -j "$jobs"
# The timeout is a deadlock guard: a lost wake-up fails the test by name
# instead of hanging the run.
status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$VENV/bin/ctest" --test-dir "$TREE" -j "$(nproc)" --timeout 600 --output-on-failure || status=1

# The sanitized module, found before the venv's own, in an interpreter that
# is not sanitized: the runtime comes first into the process, with the C++
# library (loaded later, the sanitizer could not find the `__cxa_throw` it
# wraps, and fails at the first exception), and leaks are not looked for
# (the interpreter keeps memory to its end by design). The test's child
# processes inherit all of it.
module="$TREE/quorvel-py"
# The tests' model is staged by an interpreter without the sanitizer (torch
# is not loaded in the sanitized one).
if [ -z "${QUORVEL_EMBEDDER_DIR:-}" ]; then
  QUORVEL_EMBEDDER_DIR="$(mktemp -d)"
  trap 'rm -rf "$QUORVEL_EMBEDDER_DIR"' EXIT
  (cd "$ROOT/quorvel-py/tests" && "$VENV/bin/python" -c 'import pathlib, sys, tiny_model; tiny_model.stage_model(pathlib.Path(sys.argv[1]))' "$QUORVEL_EMBEDDER_DIR")
fi
export QUORVEL_EMBEDDER_DIR
export PYTHONPATH="$module" QUORVEL_SANITIZED=1
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
"$VENV/bin/python" -c 'import quorvel, sys; sys.exit(not quorvel.__file__.startswith(sys.argv[1]))' "$module"
# The threads that each run their own loops, the loops dropped unclosed, the
# exits with calls in flight or threads still running, and
# daemon threads inside a call or a handler at the exit.
# Not the forks: GCC 12's sanitizer does not hold its allocator's locks
# across a fork, so a forked child can hang in free() on a lock a parent
# thread held (OpenSSL's exit cleanup, seen one child in a few hundred).
(cd "$ROOT" && timeout 600 "$VENV/bin/python" -m pytest -q -p no:cacheprovider quorvel-py/tests/test_threads.py \
  -k "own_loops or dropped_unclosed or inside_a_call or past_the_exit or calls_in_flight or ctrl_c_while") || status=1
# Every awaitable cancelled at random moments, with the model loaded, on
# every backend.
(cd "$ROOT" && timeout 1200 "$VENV/bin/python" -m pytest -q -p no:cacheprovider quorvel-py/tests/test_cancel.py) ||
  status=1
exit $status
