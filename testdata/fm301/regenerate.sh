#!/usr/bin/env bash
# Rewrites the FM301 golden tree dumps of this folder from the hand-built volumes of
# src/mirvok_radar_core/fm301/fixtures_test.h (printer: tree_dump_test.h). Review the
# difference by hand (git diff testdata/fm301) before committing it.
#   testdata/fm301/regenerate.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-build}
/usr/bin/cmake --build "$BUILD_DIR" --target mirvok_radar_core_tests
MIRVOK_REGENERATE_GOLDEN=1 "$BUILD_DIR/src/mirvok_radar_core/mirvok_radar_core_tests" --gtest_filter='Fm301Golden.*'
git --no-pager diff --stat -- testdata/fm301
