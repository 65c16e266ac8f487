#!/usr/bin/env bash
# Installs what is missing (what building needs and the test tooling), builds, and
# runs every test: unit and GUI tests
# (offscreen, built with g++); all of them and the end-to-end tests of the real
# program in Xvfb again under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (built with clang); the checks that saves survive kills, injected
# errors and a concurrent reader; and the end-to-end tests of the g++ build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run test
jobs=$(nproc)

echo "== build (tests, GUI) =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONTACTS_BENCH=ON
cmake --build build -j "$jobs"

echo "== unit, GUI and replay tests =="
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" -LE e2e)

echo "== every test again under ASan + UBSan + LeakSanitizer (clang) =="
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONTACTS_SANITIZE=ON -DCONTACTS_GUI=ON \
  -DCONTACTS_BENCH=OFF
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
(cd build-asan && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" -LE e2e)
(cd build-asan && ctest --output-on-failure --no-tests=error -L e2e)

echo "== saves under kills, injected errors and a concurrent reader =="
reliability/run.sh build/reliability/table_tool

echo "== end-to-end tests in Xvfb =="
(cd build && ctest --output-on-failure --no-tests=error -L e2e)
