#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests, the fuzz-corpus
# replays and the Python suite through CTest. With --sanitize (always when CI=true) the C++
# tests also run built with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")"

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: ./test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done
[ "${CI:-}" = "true" ] && sanitize=1

export MIRVOK_PYTHON=${MIRVOK_PYTHON:-/usr/bin/python3}
JOBS=${MIRVOK_JOBS:-$(nproc)}
start=$(date +%s)

# When the C++ tests run in the sanitizer build, a fresh build/ skips them (and debug info):
# they would only repeat there, and a cold build on a 2-core machine is most of CI's time.
[ "$sanitize" = 1 ] && [ ! -f build/build.ninja ] && export MIRVOK_LEAN_BUILD=1
tools/setup.sh

# The sanitizer build compiles at the lowest priority while the Python suites run: they use about
# one core, and the build takes what they leave, so a 2-core machine stays busy without slowing
# the suites.
asan_pid=""
if [ "$sanitize" = 1 ]; then
  if [ ! -f build-asan/build.ninja ]; then
    # CI keeps no debug info (the reports still name functions); a developer's run keeps lines.
    # The libraries compile at -Og: under the sanitizers that is a fifth to a third less compile
    # time than -O1 per source, for about a tenth more test time. A unity build (sixteen sources a
    # unit) parses the shared headers once per unit: about three fifths less compile time than
    # one source at a time, and three tenths less than eight a unit.
    debug=-g1
    [ "${CI:-}" = "true" ] && debug=-g0
    /usr/bin/cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIRVOK_SANITIZE=ON \
      -DMIRVOK_BENCH=OFF -DMIRVOK_PYTHON_MODULE=OFF -DCMAKE_CXX_FLAGS="-Og" -DCMAKE_CXX_FLAGS_DEBUG="$debug" \
      -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
  fi
  nice -n 19 /usr/bin/cmake --build build-asan -j "$JOBS" >build-asan/build.log 2>&1 &
  asan_pid=$!
  trap '[ -n "$asan_pid" ] && { pkill -TERM -P "$asan_pid"; kill "$asan_pid"; } 2>/dev/null || true' EXIT
fi

# The Python suite runs with Debian's Python, noting what it skipped (what needs a peer reader).
skipped="$PWD/build/pytest-skipped.txt"
rm -f "$skipped" && touch "$skipped"
MIRVOK_SKIPPED_LIST="$skipped" /usr/bin/ctest --test-dir build --output-on-failure -j "$JOBS"
# Then in the PyPI venv (NumPy 2, the peer readers) with the same module: what the first run
# skipped, and the package's own modules as a NumPy 2 check (MIRVOK_FULL_VENV=1: the whole suite).
if [ "${MIRVOK_NO_VENV:-}" != 1 ]; then
  only=(MIRVOK_RUN_LIST="$skipped" MIRVOK_RUN_MODULES="test_module.py test_package.py")
  [ "${MIRVOK_FULL_VENV:-}" = 1 ] && only=()
  env "${only[@]}" MIRVOK_BUILD_PYTHON="$PWD/build/python" MIRVOK_BUILD_DIR="$PWD/build" \
    build/pypi-venv/bin/python -m pytest -q -p no:cacheprovider tests/python
fi
echo "test.sh: the build's tests passed after $(( $(date +%s) - start )) s"

if [ "$sanitize" = 1 ]; then
  status=0
  wait "$asan_pid" || status=$?
  asan_pid=""
  if [ "$status" != 0 ]; then
    cat build-asan/build.log
    echo "test.sh: sanitizer build failed" >&2
    exit 1
  fi
  echo "test.sh: the sanitizer build was ready after $(( $(date +%s) - start )) s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    /usr/bin/ctest --test-dir build-asan --output-on-failure -j "$JOBS" -E '^pytest$'
fi
echo "test.sh: all tests passed in $(( $(date +%s) - start )) s"
