#!/usr/bin/env bash
# Proves that saving never loses a file, by three checks on the table layer's save
# (driven by table_tool, built with the tests):
#   1. kills: the saving process is killed at each system call a save makes, and
#      then 1,000 times at random moments during a loop of saves. The file must
#      always be the old table or the new one, byte for byte, and at most one
#      temporary file may be left (the next save removes it).
#   2. errors: ENOSPC, EIO and EDQUOT are injected into each of those system calls,
#      once and from then on. A save that fails must report "Cannot create file" with
#      the error, keep the table in memory and the old file (the new one when only
#      the flush of the folder after the rename failed), and leave no temporary file.
#      A save that succeeds despite the error must have written the new file.
#   3. two processes: one saves the file in a loop while another loads it in a loop;
#      every load must give one of the two tables whole.
# Kills and errors are injected with strace. Usage: reliability/run.sh TABLE_TOOL
set -euo pipefail
tool=$(realpath "$1")
rows=${ROWS:-25000}           # about 2.6 MB: three writes per save
loop_rows=${LOOP_ROWS:-2000}  # the random kills and the two processes
kills=${KILLS:-1000}
seconds=${SECONDS_TWO:-20}
seed=${SEED:-$RANDOM}
command -v strace >/dev/null || { echo "strace is missing" >&2; exit 1; }
# A container may forbid tracing; the checks without strace still run then.
can_trace=true
strace -qq -o /dev/null true 2>/dev/null || can_trace=false

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$work/ref
mkdir "$ref"
"$tool" save "$ref/A.xml" A "$rows" >/dev/null
"$tool" save "$ref/B.xml" B "$rows" >/dev/null
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
temporaries() { find "$1" -maxdepth 1 -name '.test.xml.*.tmp' | wc -l; }
# Which reference a file equals: A, B or "neither".
which_table() {
  if cmp -s "$1" "$ref/A.xml"; then echo A; elif cmp -s "$1" "$ref/B.xml"; then echo B; else echo neither; fi
}

if $can_trace; then

# ---- The system calls of one save --------------------------------------------------
calls=openat,getdents64,flock,fchmod,write,fsync,close,rename
d=$work/trace-dir
mkdir "$d"
cp "$ref/A.xml" "$d/test.xml"
strace -f -qq -o "$work/trace" -e trace=getppid,$calls "$tool" save "$d/test.xml" B "$rows" >/dev/null
# One line a call of the save: name, its number among calls of that name in the
# whole run (strace's "when"), and whether it comes after the rename.
awk '{ name = $2; sub(/\(.*/, "", name) }
     name == "getppid" { marks++; next }
     name != "" { n[name]++; if (marks == 1) { print name, n[name], renamed + 0; if (name == "rename") renamed = 1 } }' \
  "$work/trace" >"$work/steps"
steps=$(wc -l <"$work/steps")
[ "$steps" -gt 10 ] && grep -q '^rename ' "$work/steps" && grep -q '^fsync ' "$work/steps" ||
  { echo "could not find the save's system calls in the trace" >&2; cat "$work/trace" >&2; exit 1; }
echo "a save of $(stat -c %s "$ref/B.xml") bytes makes $steps system calls:" \
  "$(awk '{print $1}' "$work/steps" | uniq -c | awk '{printf "%s%s x%d", sep, $2, $1; sep=", "}')"

# ---- 1a. A kill at each system call ------------------------------------------------
# Each kill starts from a folder holding the old file alone, so the calls are counted
# as traced; a save after the kill must then remove what the kill left.
d=$work/kill-each
killed=0 old=0 new=0 most=0
while read -r name when _; do
  rm -rf "$d" && mkdir "$d" && cp "$ref/A.xml" "$d/test.xml"
  out=$(strace -f -qq -o /dev/null -e trace="$name" -e inject="$name":signal=KILL:when="$when" \
    "$tool" save "$d/test.xml" B "$rows" 2>&1) && rc=0 || rc=$?
  [ "$rc" -eq 137 ] && ! grep -q saved <<<"$out" || { fail "kill at $name #$when: not killed (exit $rc: $out)"; continue; }
  killed=$((killed + 1))
  case $(which_table "$d/test.xml") in
    A) old=$((old + 1)) ;;
    B) new=$((new + 1)) ;;
    *) fail "kill at $name #$when: the file is neither table" ;;
  esac
  t=$(temporaries "$d")
  [ "$t" -gt "$most" ] && most=$t
  [ "$t" -le 1 ] || fail "kill at $name #$when: $t temporary files"
  "$tool" save "$d/test.xml" A "$rows" >/dev/null
  t=$(temporaries "$d")
  [ "$t" -eq 0 ] || fail "kill at $name #$when: $t temporary files after the next save"
done <"$work/steps"
echo "kills at each system call: $killed of $steps killed; file old $old, new $new, neither $((killed - old - new));" \
  "at most $most temporary file(s) after a kill, none after the next save"

# ---- 2. Errors at each system call --------------------------------------------------
d=$work/errors
declare -A text=([ENOSPC]="No space left on device" [EIO]="Input/output error" [EDQUOT]="Disk quota exceeded")
runs=0 failed=0 succeeded=0
while read -r name when after; do
  for err in ENOSPC EIO EDQUOT; do
    for mode in once persistent; do
      rm -rf "$d" && mkdir "$d" && cp "$ref/A.xml" "$d/test.xml"
      w=$when
      [ "$mode" = persistent ] && w="$when+"
      what="$err at $name #$when ($mode)"
      out=$(strace -f -qq -o /dev/null -e trace="$name" -e inject="$name":error="$err":when="$w" \
        "$tool" save "$d/test.xml" B "$rows" 2>&1) && rc=0 || rc=$?
      runs=$((runs + 1))
      got=$(which_table "$d/test.xml")
      t=$(temporaries "$d")
      [ "$t" -eq 0 ] || fail "$what: $t temporary files left"
      if [ "$rc" -eq 0 ]; then
        succeeded=$((succeeded + 1))
        [ "$got" = B ] || fail "$what: reported saved but the file is $got"
      elif [ "$rc" -eq 1 ]; then
        failed=$((failed + 1))
        want="failed: Cannot create file \"$d/test.xml\". ${text[$err]}"
        [ "$(head -n 1 <<<"$out")" = "$want" ] || fail "$what: message '$(head -n 1 <<<"$out")'"
        if [ "$after" -eq 1 ]; then
          [ "$got" = B ] || fail "$what: failed after the rename but the file is $got"
        else
          [ "$got" = A ] || fail "$what: failed but the file is $got"
        fi
      else
        fail "$what: exit $rc: $out"
      fi
    done
  done
done <"$work/steps"
echo "errors injected: $runs saves; $failed reported the error, $succeeded did without the failed call"

else
  echo "SKIPPED: strace cannot trace processes here, so no kill or error is injected at each system call" >&2
fi

# ---- 1b. Random kills during a loop of saves ----------------------------------------
d=$work/kill-random
mkdir "$d"
out=$("$tool" kill-loop "$d" "$loop_rows" "$kills" "$seed" 2>&1) || fail "random kills (seed $seed): $out"
echo "random kills ($loop_rows rows, seed $seed): $out"

# ---- 3. A saver beside a loader ----------------------------------------------------
d=$work/two
mkdir "$d"
"$tool" save "$d/test.xml" A "$loop_rows" >/dev/null
"$tool" save-loop "$d/test.xml" "$loop_rows" "$seconds" >"$work/saver" &
saver=$!
loader=$("$tool" load-loop "$d/test.xml" "$loop_rows" "$seconds" 2>&1) || fail "loader: $loader"
wait "$saver" || fail "saver: $(cat "$work/saver")"
echo "two processes for $seconds s: $(cat "$work/saver"), $(tail -n 1 <<<"$loader")"


if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all reliability checks passed"
