#!/usr/bin/env bash
# Installs everything quorvel needs on Debian 12 or 13 and runs the demo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_ensure "${BASE_PACKAGES[@]}"
ensure_venv
build_module OFF
"$VENV/bin/python" "$ROOT/examples/demo.py"
