#!/usr/bin/env bash
# Installs everything quorvel needs on Debian 12 or 13, fetches the embedding
# model and runs the demo. Arguments go to the model step (--reranker fetches
# the reranker too); QUORVEL_SKIP_MODEL_DOWNLOAD=1 skips that step.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Offline the model step explains and exits 0; a refused download still lets
# the demo run, and the install reports it at the end.
model_status=0
fetch_model() { "$VENV/bin/python" "$ROOT/scripts/fetch_model.py" "$@" || model_status=$?; }

STEPS=5
started=$SECONDS
step "system packages (apt-get)" "seconds, 1-3 minutes when packages are missing" apt_ensure "${BASE_PACKAGES[@]}"
step "Python environment (.venv, pip)" "under a minute" python_env requirements-model.txt
step "building the module (CMake, ninja)" "5-25 minutes the first time (the fewer cores, the longer), seconds after" build_module OFF
step "embedding model (from the Hugging Face hub)" "a few minutes the first time, seconds after" fetch_model "$@"
step "demo (examples/demo.py)" "a few seconds" "$VENV/bin/python" "$ROOT/examples/demo.py"
echo "==> installed in $(duration $((SECONDS - started)))"
exit $model_status
