#!/usr/bin/env bash
# Copies the source tree to DEST (made anew) without its build folders and its
# version control, so that the README's commands, which build build-release/
# beside the sources, run there as a user runs them and leave the source tree as
# it was. Builds in the copy hit the compiler cache of the original (the cache's
# base folder is each tree's own root).
# Usage: copy-tree.sh SOURCE_DIR DEST
set -euo pipefail
src=$1 dest=$2
rm -rf "$dest"
mkdir -p "$dest"
tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . | tar -C "$dest" -xf -
