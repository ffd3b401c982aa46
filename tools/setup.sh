#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only when one is missing), then
# configures and builds into build/. Safe to run again; quiet when nothing changed.
#   tools/setup.sh            install + configure + build build/
#   tools/setup.sh --no-build install only
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries of the product
  libtbb-dev zlib1g-dev libpng-dev libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev
  libcli11-dev libfmt-dev libhowardhinnant-date-dev libzip-dev python3-dev python3-numpy
  # tests, benchmarks and oracles
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3-pytest python3-h5py python3-netcdf4
  netcdf-bin hdf5-tools libbz2-dev bzip2 binutils libeccodes-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = "--no-build" ] && exit 0

# Debian's cmake and Python, not whatever comes first on PATH.
CMAKE=/usr/bin/cmake
JOBS=${MIRVOK_JOBS:-$(nproc)}
BUILD_DIR=${MIRVOK_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  "$CMAKE" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIRVOK_PYTHON="${MIRVOK_PYTHON:-/usr/bin/python3}" >/dev/null
fi
log="$BUILD_DIR/build.log"
if ! "$CMAKE" --build "$BUILD_DIR" -j "$JOBS" >"$log" 2>&1; then
  cat "$log"
  echo "setup: build failed" >&2
  exit 1
fi
grep -E 'warning:' "$log" || true
