#!/usr/bin/env bash
# Installs what building and running need (only what is missing), builds a release
# binary and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake --preset release
cmake --build --preset release
exec build-release/app/contacts
