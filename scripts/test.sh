#!/usr/bin/env bash
# Installs what the tests need and runs every test: C++ through ctest and
# Python through pytest, from one build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_ensure "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv
"$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-test.txt"
build_module ON
# Apache AGE into the tests' PostgreSQL, once, from QUORVEL_AGE_SOURCE; without
# it the graph tests on PostgreSQL say how to enable them and skip.
"$VENV/bin/python" "$ROOT/quorvel-storage-postgres/tests/pg_test_server.py" install-age

status=0
"$VENV/bin/ctest" --test-dir "$ROOT/$BUILD_DIR" -j "$(nproc)" --output-on-failure || status=1

set +e
(cd "$ROOT" && "$VENV/bin/python" -m pytest -q)
rc=$?
set -e
# Exit 5 means pytest collected nothing, which is not a failure.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
exit $status
