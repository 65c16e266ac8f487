#!/usr/bin/env bash
# The packaging tests leave the host's package set as they found it.
#   host-packages.sh save FILE    keeps `dpkg -l` in FILE (before the tests)
#   host-packages.sh check FILE   fails when `dpkg -l` differs from FILE (after)
set -euo pipefail
mode=$1 file=$2
case "$mode" in
  save) dpkg -l >"$file" ;;
  check)
    [ -f "$file" ] || { echo "FAIL: no package list kept before the tests ($file)" >&2; exit 1; }
    if ! diff -u "$file" <(dpkg -l) >&2; then
      echo "FAIL: the host's packages changed during the packaging tests" >&2
      exit 1
    fi
    echo "the host's packages are as they were"
    ;;
  *) echo "usage: host-packages.sh save|check FILE" >&2; exit 2 ;;
esac
