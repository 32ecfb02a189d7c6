# Shared by install.sh and test.sh: system packages, the virtual
# environment and the one CMake build that both the module and the C++
# tests come from.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
BUILD_DIR="build/main"

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

debian_major() {
  cut -d. -f1 /etc/debian_version 2>/dev/null || echo 12
}

# Boost comes in one version per release; never mix two.
boost_package() {
  case "$(debian_major)" in
    12) echo libboost1.81-dev ;;
    *) echo libboost1.83-dev ;;
  esac
}

BASE_PACKAGES=(g++ ninja-build ccache pkg-config "$(boost_package)" nlohmann-json3-dev libsqlite3-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libonig-dev libicu-dev libopenblas-dev libxxhash-dev)
# The PostgreSQL backend: libpq, and OpenSSL for its schema checksums.
BASE_PACKAGES+=(libpq-dev libssl-dev)
# bison and flex build Apache AGE from its source, when the tests are given it.
TEST_PACKAGES=(libgtest-dev b3sum bison flex make)

apt_ensure() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing system packages: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

ensure_venv() {
  if ! python3 -c 'import ensurepip, venv' >/dev/null 2>&1; then
    apt_ensure python3-venv
  fi
  if [ ! -x "$VENV/bin/python" ]; then
    python3 -m venv "$VENV"
  fi
  "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-build.txt"
}

# The venv with the build's tools and one requirements file of the root.
python_env() {
  ensure_venv
  "$VENV/bin/python" -m pip install -q -r "$ROOT/$1"
}

# Builds and installs the module into the venv; with tests=ON the same
# build tree also holds the C++ test binaries. The whole output goes to
# BUILD_LOG; the terminal gets the build tool's counter, and the log's end
# when the build fails.
BUILD_LOG="$ROOT/build/build.log"
build_module() {
  local tests="$1"
  mkdir -p "$(dirname "$BUILD_LOG")"
  : >"$BUILD_LOG"
  echo "    the build's whole output: $BUILD_LOG"
  # Verbose, or pip keeps the build's output to itself until it ends;
  # unbuffered, or the counter arrives in lumps.
  if ! (cd "$ROOT" && PYTHONUNBUFFERED=1 "$VENV/bin/python" -m pip install -v --no-build-isolation \
    -C build-dir="$BUILD_DIR" \
    -C cmake.define.QUORVEL_BUILD_TESTS="$tests" . 2>&1) | build_progress "$BUILD_LOG"; then
    # The first failed command's output, else the end (pip's or CMake's own).
    local first
    first=$(grep -n -m1 '^ *FAILED: ' "$BUILD_LOG" | cut -d: -f1 || true)
    if [ -n "$first" ]; then
      echo "the build failed; from $BUILD_LOG:" >&2
      tail -n "+$first" "$BUILD_LOG" | head -n 80 >&2
    else
      echo "the build failed; the end of $BUILD_LOG:" >&2
      tail -n 60 "$BUILD_LOG" >&2
    fi
    return 1
  fi
}

# Copies every line to the log and shows ninja's [done/total] counter at
# each 5 % and at least every 30 s: a few dozen lines for the whole build.
build_progress() {
  local log="$1" line n total pct shown=-5 of=0 last=$SECONDS started=$SECONDS
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    case "$line" in
      *"*** Configuring CMake"*) echo "    configuring" ;;
      *"*** Installing project"*) echo "    installing the module into $VENV" ;;
    esac
    [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\][[:space:]] ]] || continue
    n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    [ "$n" -gt 0 ] || continue
    [ "$total" = "$of" ] || shown=-5 of=$total  # ninja runs again with a new plan
    pct=$((100 * n / total))
    if [ $((pct / 5)) -gt $((shown / 5)) ] || [ $((SECONDS - last)) -ge 30 ] || [ "$n" = "$total" ]; then
      printf '    building [%d/%d] %3d%%  %s\n' "$n" "$total" "$pct" "$(duration $((SECONDS - started)))"
      shown=$pct last=$SECONDS
    fi
  done
}

duration() {
  local s="$1"
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# Runs one step of a set-up, naming it and what it usually takes as it
# starts and saying how long it took as it ends. STEPS is the script's count.
STEP=0
step() {
  local what="$1" usually="$2"
  shift 2
  STEP=$((STEP + 1))
  echo "==> [$STEP/$STEPS] $what: usually $usually"
  local started=$SECONDS
  "$@"
  echo "    done in $(duration $((SECONDS - started)))"
}
