#!/usr/bin/env bash
# Builds the tree with fuzzer coverage exactly as the README documents it
# (clang, -DFV_FUZZ=ON) and runs every fuzz target for a time budget.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 10)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${1:-10}

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DFV_FUZZ=ON >/dev/null
cmake --build "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "$build"/bin/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "$work/$name"
  echo "$name: ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$work/$name" 2>"$work/$name.log" ||
    { tail -40 "$work/$name.log" >&2; echo "$name failed" >&2; exit 1; }
  grep -E 'stat::number_of_executed_units' "$work/$name.log" || true
done
