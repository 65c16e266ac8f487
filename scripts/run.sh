#!/usr/bin/env bash
# Installs what building and running need (only what is missing), builds a release
# binary and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONTACTS_TESTS=OFF -DCONTACTS_BENCH=OFF
cmake --build build-release --target contacts
exec build-release/app/contacts
