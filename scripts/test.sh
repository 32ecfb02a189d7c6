#!/usr/bin/env bash
# Installs what the tests need and runs every test: C++ through ctest and
# Python through pytest, from one build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_ensure "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
ensure_venv
"$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-test.txt"
build_module ON

status=0
"$VENV/bin/ctest" --test-dir "$ROOT/$BUILD_DIR" -j "$(nproc)" --output-on-failure || status=1

set +e
(cd "$ROOT" && "$VENV/bin/python" -m pytest -q)
rc=$?
set -e
# Exit 5 means pytest collected nothing, which is not a failure.
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
exit $status
