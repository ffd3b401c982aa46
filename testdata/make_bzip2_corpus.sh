#!/bin/sh
# Rewrites the seed corpus of the bzip2 decoder's fuzz target (testdata/bzip2_decode/): each
# file is what our encoder writes for one input of the FuzzCorpus test (empty, one byte, text
# at level 1, random bytes, a 1000-byte run, periodic data, all byte values, and a radar-like
# three-block stream at level 1). The same test checks the committed files on every run.
set -e
cd "$(dirname "$0")/.."
MIRVOK_WRITE_CORPUS=1 build/src/mirvok_radar_bzip2/mirvok_radar_bzip2_tests --gtest_filter='FuzzCorpus.*'
