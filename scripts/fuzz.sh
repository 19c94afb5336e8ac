#!/usr/bin/env bash
# Builds the tree with fuzzer coverage as the README documents it (clang,
# -DFV_FUZZ=ON, here with AddressSanitizer and UndefinedBehaviorSanitizer so
# that a read out of bounds or a leak counts as a crash) and runs every fuzz
# target for a time budget, each starting from its seed corpus in
# fuzz/corpus/<name>. Prints each target's executions; a crash, a leak or a
# hang fails the run and leaves its input in the build's fuzz-artifacts.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 10)
#   FV_FUZZ_BUILD_DIR  the build tree (default build-fuzz)
#   FV_FUZZ_PARALLEL=1 runs the targets side by side instead of in turn
#   FV_FUZZ_WORK_DIR   keeps the logs and the inputs found there (default: a
#                      temporary folder, removed at the end)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${1:-10}

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DFV_FUZZ=ON -DFV_SANITIZE=ON -DFV_TESTS=OFF >/dev/null
cmake --build "$build"
if [ -n "${FV_FUZZ_WORK_DIR:-}" ]; then
  work=$FV_FUZZ_WORK_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

# One target: a corpus of its own (new inputs) beside the seeds (read only).
run_target() {
  local target=$1 name
  name=$(basename "$target")
  mkdir -p "$work/$name"
  "$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$work/$name" "$top/fuzz/corpus/${name#fuzz_}" >"$work/$name.log" 2>&1
}

report() {
  local name=$1 status=$2
  if [ "$status" -ne 0 ]; then
    tail -40 "$work/$name.log" >&2
    echo "$name failed" >&2
    return 1
  fi
  echo "$name: $(grep -E 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') executions in ${seconds}s"
}

failed=0
if [ "${FV_FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for target in "$build"/bin/fuzz_*; do
    run_target "$target" &
    pids[$(basename "$target")]=$!
  done
  for name in "${!pids[@]}"; do
    status=0
    wait "${pids[$name]}" || status=$?
    report "$name" "$status" || failed=1
  done
else
  for target in "$build"/bin/fuzz_*; do
    status=0
    run_target "$target" || status=$?
    report "$(basename "$target")" "$status" || { failed=1; break; }
  done
fi
exit "$failed"
