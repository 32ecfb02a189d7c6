#!/usr/bin/env bash
# Installs everything quorvel needs on Debian 12 or 13, fetches the embedding
# model and runs the demo. Arguments go to the model step (--reranker fetches
# the reranker too); QUORVEL_SKIP_MODEL_DOWNLOAD=1 skips that step.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

apt_ensure "${BASE_PACKAGES[@]}"
ensure_venv
"$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-model.txt"
build_module OFF
# Offline the model step explains and exits 0; a refused download still lets
# the demo run, and the install reports it at the end.
model_status=0
"$VENV/bin/python" "$ROOT/scripts/fetch_model.py" "$@" || model_status=$?
"$VENV/bin/python" "$ROOT/examples/demo.py"
exit $model_status
