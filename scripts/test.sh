#!/usr/bin/env bash
# The test command: installs what is missing, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer and warnings as errors, runs every test,
# compiles the library folders for 32-bit x86, checks the source layout,
# builds and briefly runs the fuzz targets, and builds FVMAIL32.DLL for
# 32-bit Windows and runs its tests under Wine (scripts/build-windows.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_BUILD_DIR:-$top/build-test}

"$top/scripts/install-deps.sh"
"$top/scripts/check-format.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFV_SANITIZE=ON -DFV_WERROR=ON
cmake --build "$build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
"$top/scripts/check-m32.sh"
"$top/scripts/check-install.sh"
# The fuzz build exactly as documented, and a short run of every target.
FV_FUZZ_BUILD_DIR=${FV_FUZZ_BUILD_DIR:-$top/build-fuzz} "$top/scripts/fuzz.sh" 5
# The 32-bit Windows build (MinGW-w64) and its tests under Wine.
"$top/scripts/build-windows.sh"
