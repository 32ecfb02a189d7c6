#!/usr/bin/env bash
# Installs what the tests need and runs every test: C++ through ctest and
# Python through pytest, from one build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Apache AGE into the tests' PostgreSQL, once, from QUORVEL_AGE_SOURCE; without
# it the graph tests on PostgreSQL say how to enable them and skip.
install_age() { "$VENV/bin/python" "$ROOT/quorvel-storage-postgres/tests/pg_test_server.py" install-age; }

status=0
run_ctest() { "$VENV/bin/ctest" --test-dir "$ROOT/$BUILD_DIR" -j "$(nproc)" --output-on-failure || status=1; }
run_pytest() {
  local rc=0
  (cd "$ROOT" && "$VENV/bin/python" -m pytest -q) || rc=$?
  # Exit 5 means pytest collected nothing, which is not a failure.
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
}

STEPS=6
started=$SECONDS
step "system packages (apt-get)" "seconds, 1-3 minutes when packages are missing" \
  apt_ensure "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
step "Python environment (.venv, pip: torch, the test servers)" "a few minutes the first time (torch is large), seconds after" \
  python_env requirements-test.txt
step "building the module and the C++ tests (CMake, ninja)" "7-30 minutes the first time (the fewer cores, the longer), seconds after" \
  build_module ON
step "Apache AGE for the tests' PostgreSQL" "under a minute the first time, seconds after" install_age
step "C++ tests (ctest)" "6 minutes on 8 cores, longer on fewer" run_ctest
step "Python tests (pytest)" "9 minutes" run_pytest
echo "==> finished in $(duration $((SECONDS - started)))"
exit $status
