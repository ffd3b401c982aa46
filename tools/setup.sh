#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only when one is missing), then
# configures and builds into build/ (with the launcher build/bin/mirvok-radar), and makes
# build/pypi-venv: a venv of Debian's Python with the current NumPy 2 and the peer readers from
# PyPI, in which the Python suite runs a second time against the same built module. Safe to run
# again; quiet while it builds (the compiler's output, warnings included, goes to the build
# log), and its last line says the build is ready and where the command is.
#   tools/setup.sh            install + configure + build build/ + the PyPI venv
#   tools/setup.sh --no-build install only
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries of the product
  libtbb-dev zlib1g-dev libdeflate-dev libpng-dev libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libpugixml-dev
  libcli11-dev libfmt-dev libhowardhinnant-date-dev libzip-dev python3-dev python3-numpy
  # tests, benchmarks and oracles
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3-pytest python3-h5py python3-netcdf4
  netcdf-bin hdf5-tools libbz2-dev bzip2 binutils libeccodes-tools python3-venv nginx-light python3-pil pngcheck
  # peers of the file server's tests and benchmark (its Chromium check runs where chromium is installed)
  curl wrk
)

# The PyPI venv: NumPy 2, the peer-reader oracles (MetPy, Py-ART, xradar, xarray) and Dask (trees
# read in worker processes).
VENV_PACKAGES=("numpy>=2" pytest metpy arm_pyart xradar xarray matplotlib scipy "dask[distributed]")
# The S3 test peers go in a second pip run: xradar's s3fs pins botocore through aiobotocore, and one
# resolution of both sets backtracks through every boto3 release for tens of minutes.
VENV_S3_PACKAGES=(boto3 "moto[server]")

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
# MIRVOK_LEAN_BUILD=1: no C++ test binaries, no debug info, -O1 and a unity build (the sanitizer
# build runs the C++ tests; this build serves the Python suites and checks that the benches build;
# -O1 gives the same results as -O2 for a quarter less compile time, and sixteen sources a unit
# save about half more).
lean=()
[ "${MIRVOK_LEAN_BUILD:-}" = 1 ] && lean=(-DMIRVOK_TESTS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  "$CMAKE" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIRVOK_PYTHON="${MIRVOK_PYTHON:-/usr/bin/python3}" "${lean[@]}" >/dev/null
fi
# The venv is remade only when its package list changed (the stamp holds the list). pip spends
# most of its time waiting on downloads, so it runs beside the build rather than after it.
VENV="$BUILD_DIR/pypi-venv"
stamp="$VENV/.mirvok-packages"
venv_pid=""
if [ "${MIRVOK_NO_VENV:-}" != 1 ] && [ "$(cat "$stamp" 2>/dev/null)" != "${VENV_PACKAGES[*]} ${VENV_S3_PACKAGES[*]}" ]; then
  echo "setup: making $VENV beside the build (${VENV_PACKAGES[*]} ${VENV_S3_PACKAGES[*]})"
  rm -rf "$VENV"
  (
    /usr/bin/python3 -m venv "$VENV" &&
      "$VENV/bin/pip" install -q --disable-pip-version-check "${VENV_PACKAGES[@]}" &&
      "$VENV/bin/pip" install -q --disable-pip-version-check "${VENV_S3_PACKAGES[@]}" &&
      echo "${VENV_PACKAGES[*]} ${VENV_S3_PACKAGES[*]}" >"$stamp"
  ) >"$BUILD_DIR/pypi-venv.log" 2>&1 &
  venv_pid=$!
  trap '[ -n "$venv_pid" ] && kill "$venv_pid" 2>/dev/null || true' EXIT
fi

log="$BUILD_DIR/build.log"
echo "setup: building into $BUILD_DIR with $JOBS jobs (quiet until it ends; progress in $log)"
if ! "$CMAKE" --build "$BUILD_DIR" -j "$JOBS" >"$log" 2>&1; then
  cat "$log"
  echo "setup: build failed" >&2
  exit 1
fi
warnings=$(grep -c -E 'warning:' "$log" || true)

if [ -n "$venv_pid" ]; then
  if ! wait "$venv_pid"; then
    venv_pid=""
    cat "$BUILD_DIR/pypi-venv.log"
    echo "setup: the PyPI venv could not be made" >&2
    exit 1
  fi
  venv_pid=""
fi

built="$(cd "$BUILD_DIR" && pwd)"
note=""
[ "$warnings" -gt 0 ] && note=" ($warnings compiler warnings in $built/build.log)"
echo "setup: build ready$note; the command is $built/bin/mirvok-radar"
