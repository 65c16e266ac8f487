#!/usr/bin/env bash
# Start-up time to the first shown window: the program against the minimal Qt
# window (bench/startup/min_window.cpp), both built in the same build folder, each
# started RUNS times in one Xvfb; prints the median of each and their ratio.
# Usage: bench/startup/startup.sh [build-folder] [runs]
set -euo pipefail
build=${1:-build-release}
runs=${2:-15}
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
export XDG_RUNTIME_DIR=$(mktemp -d)
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

measure() {  # prints milliseconds from exec to a visible window with the caption
  local exe=$1 start end pid
  start=$(date +%s%N)
  (cd "$work" && exec "$exe") &
  pid=$!
  # (xdotool's own --sync waits half a second between looks: poll instead.)
  until xdotool search --onlyvisible --name 'Работа с файловыми' >/dev/null 2>&1; do sleep 0.005; done
  end=$(date +%s%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo $(( (end - start) / 1000000 ))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Taken in turns, so that a change in the machine's load falls on both alike.
: >"$work/prog" >"$work/ref"
for _ in $(seq "$runs"); do
  measure "$PWD/$build/app/contacts" >>"$work/prog"
  measure "$PWD/$build/bench/min_window" >>"$work/ref"
done
prog=$(median <"$work/prog")
ref=$(median <"$work/ref")
echo "program: ${prog} ms  minimal Qt window: ${ref} ms  ratio: $(awk -v a="$prog" -v b="$ref" 'BEGIN {printf "%.2f", a/b}')"
