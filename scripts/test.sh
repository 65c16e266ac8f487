#!/usr/bin/env bash
# Installs what is missing (what building needs and the test tooling), builds, and
# runs every test through the presets of CMakePresets.json:
#   default  g++: unit, window (offscreen), packaging and fuzz-corpus replay tests;
#            the checks that saves survive kills, injected errors and a concurrent
#            reader; the end-to-end tests of the real program in Xvfb; then the
#            README's own commands: scripts/run.sh (the release build, its window
#            shown and closed), its install, and its Debian package (dpkg-deb,
#            lintian, apt's simulation, the program unpacked and started), in a
#            copy of the tree in build/, installing or removing no package
#   asan     clang, under AddressSanitizer, UndefinedBehaviorSanitizer and
#            LeakSanitizer: all of the above but the save checks and the README's
#            commands
#   tsan     clang, under ThreadSanitizer: the engine and table tests and the fuzz
#            corpora's replay (the work the engine does on two threads)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run test

start=$SECONDS
cmake --workflow --preset default
echo "test.sh: the default workflow took $((SECONDS - start)) s"
start=$SECONDS
cmake --workflow --preset asan
echo "test.sh: the asan workflow took $((SECONDS - start)) s"
start=$SECONDS
cmake --workflow --preset tsan
echo "test.sh: the tsan workflow took $((SECONDS - start)) s"
