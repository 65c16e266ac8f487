#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and GUI tests
# (offscreen, built with g++), the engine and table tests and the fuzz corpus
# replays again under AddressSanitizer and UndefinedBehaviorSanitizer (built with
# clang), and the end-to-end tests of the real program in Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== build (tests, GUI) =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONTACTS_BENCH=ON
cmake --build build -j "$jobs"

echo "== unit, GUI and replay tests =="
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" -LE e2e)

echo "== engine and table tests under ASan + UBSan (clang) =="
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONTACTS_SANITIZE=ON \
  -DCONTACTS_GUI=OFF -DCONTACTS_BENCH=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

echo "== saves under kills, injected errors and a concurrent reader =="
reliability/run.sh build/reliability/table_tool

echo "== end-to-end tests in Xvfb =="
(cd build && ctest --output-on-failure --no-tests=error -L e2e)
