#!/usr/bin/env bash
# Runs the demonstration RUNS times (default 1) and checks every run: exit
# status 0, nothing on standard error, about one second of run time, and the
# seven lines in an order the program allows. VORLISK_EMULATOR, when set,
# is the command that runs it (a cross build's).
set -u
demo=${1:?usage: check_demo_output.sh PATH-TO-vorlisk-demo [RUNS]}
runs=${2:-1}
read -ra emulator <<<"${VORLISK_EMULATOR:-}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check_run() {
  local out="$scratch/out.$1" err="$scratch/err.$1" start end status
  start=$(date +%s%N)
  "${emulator[@]}" "$demo" >"$out" 2>"$err"
  status=$?
  end=$(date +%s%N)
  local elapsed_ms=$(((end - start) / 1000000))
  fail() { echo "run $1: $2"; echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"; return 1; }

  [ "$status" -eq 0 ] || { fail "$1" "exit status $status"; return 1; }
  [ ! -s "$err" ] || { fail "$1" "standard error is not empty"; return 1; }
  [ "$elapsed_ms" -ge 1000 ] && [ "$elapsed_ms" -lt 5000 ] ||
    { fail "$1" "ran ${elapsed_ms} ms, expected about one second"; return 1; }

  # Windows's text mode ends each line with CR LF: taken as LF when every line does.
  if [ "$(grep -c $'\r$' "$out")" -eq "$(wc -l <"$out")" ]; then
    sed -i 's/\r$//' "$out"
  fi
  mapfile -t lines <"$out"
  [ "${#lines[@]}" -eq 7 ] || { fail "$1" "${#lines[@]} lines, expected 7"; return 1; }
  [ "$(tail -c1 "$out" | od -An -c | tr -d ' ')" = '\n' ] || { fail "$1" "last line unterminated"; return 1; }

  # The synchronous emission comes first, in registration order.
  local expected=("hello world" "testeer" "hello world" "Once helloworld")
  for i in 0 1 2 3; do
    [ "${lines[$i]}" = "${expected[$i]}" ] ||
      { fail "$1" "line $((i + 1)) is '${lines[$i]}', expected '${expected[$i]}'"; return 1; }
  done
  # Then the two tasks: the echo line anywhere, Print's two lines in order.
  local rest="${lines[4]}|${lines[5]}|${lines[6]}"
  case "$rest" in
    "hello world2|testeer|hello world2" | "testeer|hello world2|hello world2") ;;
    *) fail "$1" "lines 5-7 are '$rest'"; return 1 ;;
  esac
  [ "$(grep -c '^Once' "$out")" -eq 1 ] || { fail "$1" "'Once' line count is not one"; return 1; }
  [ "$(grep -cx 'testeer' "$out")" -eq 2 ] || { fail "$1" "'testeer' line count is not two"; return 1; }
}

pids=()
for ((run = 1; run <= runs; run++)); do
  check_run "$run" >"$scratch/report.$run" &
  pids+=($!)
done
failed=0
for ((run = 1; run <= runs; run++)); do
  if ! wait "${pids[$((run - 1))]}"; then
    failed=$((failed + 1))
    cat "$scratch/report.$run"
  fi
done
echo "demo output: $((runs - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
