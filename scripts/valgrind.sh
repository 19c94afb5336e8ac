#!/usr/bin/env bash
# Runs the integration test programs under valgrind's memcheck in a plain
# Debug build (no sanitizers): any invalid access or uninitialised use, and
# any block lost by the end of the process (after the tests' last
# SmtpUninitialize), fails the run. Every program runs to its end; the
# summary names the ones that failed.
# Usage: scripts/valgrind.sh [PROGRAM...]
#   PROGRAM: test programs of the build's bin folder (default: the
#   conversation, data and envelope tests, the fault sweep without its
#   one-second time-outs, and the interop tests); GTEST_FILTER narrows the
#   tests as usual.
#   FV_VALGRIND_BUILD_DIR: the build folder (default build-valgrind).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_VALGRIND_BUILD_DIR:-$top/build-valgrind}
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(smtp_tests data_tests envelope_tests fault_sweep_tests interop_tests)

command -v valgrind >/dev/null || "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFV_SANITIZE=OFF >/dev/null
cmake --build "$build" --target "${programs[@]}" wsock32 >/dev/null

logs=$(mktemp -d)
failed=()
for program in "${programs[@]}"; do
  echo "== $program"
  # The sweeps with a one-second time-out cannot keep it under valgrind.
  filter=${GTEST_FILTER:-}
  [ -n "$filter" ] || [ "$program" != fault_sweep_tests ] || filter='-*FallsSilent*'
  # Definite, indirect and possible losses count; memory still reachable
  # at exit (process-wide tables of the platform) does not.
  status=0
  env ${filter:+GTEST_FILTER=$filter} valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
      --track-origins=yes --num-callers=30 --log-file="$logs/$program.%p.log" \
      "$build/bin/$program" --gtest_brief=1 || status=$?
  # A forked child (a test's server process) reports in a log of its own.
  if [ $status -eq 0 ] && grep -qE 'ERROR SUMMARY: [1-9]' "$logs/$program".*.log; then
    status=99
  fi
  if [ $status -eq 0 ]; then
    echo "   clean"
  elif [ $status -ne 99 ]; then
    failed+=("$program")
    echo "   FAILED: a test failed (exit status $status)"
  else
    failed+=("$program")
    echo "   FAILED: memory errors; valgrind's report:"
    grep -hE '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and|Argument|[0-9,]+ bytes in)' \
      "$logs/$program".*.log | head -20 || true
  fi
  grep -hE 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' "$logs/$program".*.log | sed 's/^/   /' | sort -u
done
echo "valgrind logs: $logs"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed under valgrind: ${failed[*]}"
  exit 1
fi
echo "all clean under valgrind"
