#!/usr/bin/env bash
# The test command: installs what is missing, checks the source layout, and
# builds and runs every test four times: with AddressSanitizer and
# UndefinedBehaviorSanitizer, with ThreadSanitizer, in the default
# configuration, and in Release (all with warnings as errors); compiles the library folders for 32-bit
# x86, runs the install check,
# builds and briefly runs the fuzz targets, and builds FVMAIL32.DLL for
# 32-bit Windows and runs its tests under Wine (scripts/build-windows.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_BUILD_DIR:-$top/build-test}

"$top/scripts/install-deps.sh"
"$top/scripts/check-format.sh"

# One build and one whole CTest run per configuration: the two sanitizer
# builds, the default build exactly as the README's "Building by hand" makes
# it, and the Release build that the demo, the benchmark, the install and the
# packages use. Each has its own folder; they share nothing but the source.
# ctest_prefix runs CTest under a launcher (empty: directly).
ctest_prefix=()
run_suite() { # folder, configure options...
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja "$@"
  cmake --build "$dir"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "${ctest_prefix[@]}" ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300
}
run_suite "$build" -DCMAKE_BUILD_TYPE=Debug -DFV_SANITIZE=ON -DFV_WERROR=ON
# ThreadSanitizer cannot share a build with AddressSanitizer: its own folder
# and its own whole run, stopping at the first report. Its runtime keeps its
# shadow memory at fixed addresses, which a kernel that randomises mappings
# with more than 28 bits can place libraries on ("unexpected memory
# mapping"); there the run goes without address randomisation.
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then
  ctest_prefix=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  run_suite "${FV_TSAN_BUILD_DIR:-$top/build-tsan}" -DCMAKE_BUILD_TYPE=Debug -DFV_TSAN=ON -DFV_WERROR=ON
ctest_prefix=()
run_suite "${FV_DEFAULT_BUILD_DIR:-$top/build-default}" -DFV_WERROR=ON
run_suite "${FV_RELEASE_BUILD_DIR:-$top/build-release}" -DCMAKE_BUILD_TYPE=Release -DFV_WERROR=ON
"$top/scripts/check-m32.sh"
"$top/scripts/check-install.sh"
# The fuzz build exactly as documented, and a short run of every target.
FV_FUZZ_BUILD_DIR=${FV_FUZZ_BUILD_DIR:-$top/build-fuzz} "$top/scripts/fuzz.sh" 5
# The 32-bit Windows build (MinGW-w64) and its tests under Wine.
"$top/scripts/build-windows.sh"
