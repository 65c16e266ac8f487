#!/usr/bin/env bash
# Installs what is missing (what building needs and the test tooling), builds, and
# runs every test through the presets of CMakePresets.json:
#   default  g++: unit, window (offscreen), packaging and fuzz-corpus replay tests;
#            the checks that saves survive kills, injected errors and a concurrent
#            reader; the end-to-end tests of the real program in Xvfb
#   asan     clang, under AddressSanitizer, UndefinedBehaviorSanitizer and
#            LeakSanitizer: all of the above but the save checks
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run test

cmake --workflow --preset default
cmake --workflow --preset asan
