#!/bin/sh
# Runs a Windows program under Wine, for CTest and the scripts that run the
# build's programs: wine-run.sh WINE PROGRAM [ARGS...], with WINEPREFIX set.
# Wine starts its server, and the services beside it, from the first program
# that needs them, and they keep that program's output open until they exit:
# CTest, which reads the output to its end, would wait for them rather than
# for the program. So the first run starts them here, apart from the output,
# the server staying 30 s after its last program; runs at once take turns
# through a lock, so that none of them starts the services itself.
wine=$1
shift
mkdir -p "${WINEPREFIX:?}"
exec 9>"$WINEPREFIX/.wine-run.lock"
flock 9
if "$(dirname "$wine")/wineserver" -p30 </dev/null >/dev/null 2>&1 9>&-; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 9>&-
fi
exec 9>&-

# Wine now and then fails to start a program, more often on a loaded
# machine: it exits at once with a failure, before the program has run,
# having written nothing or only a line of its own ("wine: failed to open
# ..."). Such a run is made once more, saying so: a program that truly
# cannot start, or fails without a word of its own, fails again.
# The program's output still streams, through tee, so that a run stopped by
# CTest's timeout shows what it wrote; its errors follow it from a file.
out=$(mktemp)
err=$(mktemp)
status=$(mktemp)
run() {
  { "$wine" "$@" 2>"$err"; echo $? >"$status"; } | tee "$out"
  cat "$err" >&2
}
run "$@"
if [ "$(cat "$status")" -ne 0 ] && [ ! -s "$out" ] && ! grep -qv '^wine: ' "$err"; then
  echo "wine-run.sh: Wine did not start $1 (status $(cat "$status")); running it again" >&2
  run "$@"
fi
code=$(cat "$status")
rm -f "$out" "$err" "$status"
exit "$code"
