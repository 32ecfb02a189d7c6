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
  libcmark-gfm-dev libcmark-gfm-extensions-dev libonig-dev libicu-dev libopenblas-dev)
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

# Builds and installs the module into the venv; with tests=ON the same
# build tree also holds the C++ test binaries.
build_module() {
  local tests="$1"
  (cd "$ROOT" && "$VENV/bin/python" -m pip install -q --no-build-isolation \
    -C build-dir="$BUILD_DIR" \
    -C cmake.define.QUORVEL_BUILD_TESTS="$tests" .)
}
