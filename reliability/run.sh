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
#      every load must give one of the two tables whole. Either may be refused
#      because the other has the file open, and only for that reason.
# Kills and errors are injected with strace. Usage: reliability/run.sh TABLE_TOOL
set -euo pipefail
tool=$(realpath "$1")
rows=${ROWS:-25000}           # about 2.6 MB: three writes per save
loop_rows=${LOOP_ROWS:-2000}  # the random kills and the two processes
kills=${KILLS:-1000}
seconds=${SECONDS_TWO:-20}
seed=${SEED:-$RANDOM}
command -v strace >/dev/null || { echo "strace is missing" >&2; exit 1; }
# A container may forbid tracing; the checks without strace still run then, and
# say so. In CI (CI=true: root on Debian, where tracing works) that is a failure.
can_trace=true
strace -qq -o /dev/null true 2>/dev/null || can_trace=false
if [ "$can_trace" = false ] && [ "${CI:-}" = true ]; then
  echo "FAIL: strace cannot trace processes in CI, so no kill or error would be injected" >&2
  exit 1
fi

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
calls=openat,getdents64,flock,fchmod,write,fsync,close,renameat,renameat2,rename
d=$work/trace-dir
mkdir "$d"
cp "$ref/A.xml" "$d/test.xml"
strace -f -qq -o "$work/trace" -e trace=getppid,$calls "$tool" save "$d/test.xml" B "$rows" >/dev/null
# One line a call of the save: name, its number among calls of that name in the
# whole run (strace's "when"), and whether it comes after the rename.
awk '{ name = $2; sub(/\(.*/, "", name) }
     name == "getppid" { marks++; next }
     name != "" { n[name]++; if (marks == 1) { print name, n[name], renamed + 0; if (name ~ /^rename/) renamed = 1 } }' \
  "$work/trace" >"$work/steps"
steps=$(wc -l <"$work/steps")
[ "$steps" -gt 10 ] && grep -q '^rename' "$work/steps" && grep -q '^fsync ' "$work/steps" ||
  { echo "could not find the save's system calls in the trace" >&2; cat "$work/trace" >&2; exit 1; }
echo "a save of $(stat -c %s "$ref/B.xml") bytes makes $steps system calls:" \
  "$(awk '{print $1}' "$work/steps" | uniq -c | awk '{printf "%s%s x%d", sep, $2, $1; sep=", "}')"

# ---- 1a and 2. A kill, then each error, at each system call ---------------------------
# Each run starts from a folder holding the old file alone, so the calls are counted
# as traced. After a kill, a save must remove what the kill left.
d=$work/step
declare -A text=([ENOSPC]="No space left on device" [EIO]="Input/output error" [EDQUOT]="Disk quota exceeded")
killed=0 old=0 new=0 most=0 runs=0 failed=0 succeeded=0
fresh() { rm -rf "$d" && mkdir "$d" && cp "$ref/A.xml" "$d/test.xml"; }
printf '  %-28s %-20s %s\n' "system call of the save" "killed there" "ENOSPC, EIO, EDQUOT there, once and from then on"
while read -r name when after; do
  step="$name #$when"
  [ "$after" -eq 1 ] && step="$step (after rename)"
  fresh
  out=$(strace -f -qq -o /dev/null -e trace="$name" -e inject="$name":signal=KILL:when="$when" \
    "$tool" save "$d/test.xml" B "$rows" 2>&1) && rc=0 || rc=$?
  if [ "$rc" -eq 137 ] && ! grep -q saved <<<"$out"; then
    killed=$((killed + 1))
    case $(which_table "$d/test.xml") in
      A) old=$((old + 1)) kill_result="old file" ;;
      B) new=$((new + 1)) kill_result="new file" ;;
      *) kill_result="NEITHER"; fail "kill at $step: the file is neither table" ;;
    esac
    t=$(temporaries "$d")
    [ "$t" -gt "$most" ] && most=$t
    [ "$t" -le 1 ] || fail "kill at $step: $t temporary files"
    kill_result="$kill_result, $t temp"
    "$tool" save "$d/test.xml" A "$rows" >/dev/null
    t=$(temporaries "$d")
    [ "$t" -eq 0 ] || fail "kill at $step: $t temporary files after the next save"
  else
    kill_result="NOT KILLED"
    fail "kill at $step: not killed (exit $rc: $out)"
  fi

  reported=0 saved=0 files=""
  for err in ENOSPC EIO EDQUOT; do
    for w in "$when" "$when+"; do
      fresh
      what="$err at $step (when=$w)"
      out=$(strace -f -qq -o /dev/null -e trace="$name" -e inject="$name":error="$err":when="$w" \
        "$tool" save "$d/test.xml" B "$rows" 2>&1) && rc=0 || rc=$?
      runs=$((runs + 1))
      got=$(which_table "$d/test.xml")
      t=$(temporaries "$d")
      [ "$t" -eq 0 ] || fail "$what: $t temporary files left"
      if [ "$rc" -eq 0 ]; then
        saved=$((saved + 1))
        [ "$got" = B ] || fail "$what: reported saved but the file is $got"
      elif [ "$rc" -eq 1 ]; then
        reported=$((reported + 1))
        want="failed: Cannot create file \"$d/test.xml\". ${text[$err]}"
        [ "$(head -n 1 <<<"$out")" = "$want" ] || fail "$what: message '$(head -n 1 <<<"$out")'"
        expect=A
        [ "$after" -eq 1 ] && expect=B
        [ "$got" = "$expect" ] || fail "$what: failed but the file is $got"
        files=$([ "$got" = A ] && echo "old file" || echo "new file")
      else
        fail "$what: exit $rc: $out"
      fi
    done
  done
  failed=$((failed + reported)) succeeded=$((succeeded + saved))
  summary=""
  [ "$reported" -gt 0 ] && summary="$reported failed with the message ($files, table kept, no temp)"
  [ "$saved" -gt 0 ] && summary="$summary${summary:+; }$saved saved (not needed)"
  printf '  %-28s %-20s %s\n' "$step" "$kill_result" "$summary"
done <"$work/steps"
echo "kills at each system call: $killed of $steps killed; file old $old, new $new, neither $((killed - old - new));" \
  "at most $most temporary file(s) after a kill, none after the next save"
echo "errors injected: $runs saves; $failed failed with the error's message, $succeeded saved without the failed call"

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
