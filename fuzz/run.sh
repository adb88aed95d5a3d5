#!/usr/bin/env bash
# Builds the model fuzzer and runs it for a bounded time from a copy of the
# committed corpus (which stays untouched).
#   fuzz/run.sh [seconds]                 default 60
#   VORLISK_FUZZ_BUILD_DIR=dir fuzz/run.sh    default build/fuzz in the repository
set -euo pipefail

seconds="${1:-60}"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VORLISK_FUZZ_BUILD_DIR:-$repo/build/fuzz}"

generator=()
if command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S "$repo" -B "$build" "${generator[@]}" \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLISK_BUILD_FUZZ=ON -DVORLISK_BUILD_TESTS=OFF -DVORLISK_BUILD_DEMO=OFF \
  -DVORLISK_BUILD_BENCH=OFF -DVORLISK_INSTALL=OFF >/dev/null
cmake --build "$build" --target vorlisk-fuzz-model

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp "$repo/fuzz/corpus/"* "$corpus/"

log="$build/fuzz.log"
status=0
# -timeout turns a deadlock into a reported failure instead of a stalled run.
"$build/fuzz/vorlisk-fuzz-model" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$build/" "$corpus" >"$log" 2>&1 || status=$?
tail -n 20 "$log"
executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
echo "executions: ${executions:-unknown} in ${seconds} s (log: $log)"
exit "$status"
