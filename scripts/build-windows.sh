#!/usr/bin/env bash
# Builds the library for 32-bit Windows: FVMAIL32.DLL (undecorated
# __stdcall exports from a generated .def, its import library made by
# dlltool, the error texts and version as resources), WIRELOG32.DLL and the
# Windows test programs, with MinGW-w64 in a CMake build of its own
# (win32/, cmake/mingw-i686.cmake); then runs scripts/check-windows.sh
# (the export check and the tests under Wine) unless --no-check is given.
# FV_WIN_BUILD_DIR chooses the build folder (default build-win32).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_WIN_BUILD_DIR:-$top/build-win32}

check=1
for arg in "$@"; do
  case "$arg" in
    --no-check) check=0 ;;
    *) echo "usage: build-windows.sh [--no-check]" >&2; exit 2 ;;
  esac
done

"$top/scripts/install-windows-deps.sh"
cmake -S "$top/win32" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE="${FV_WIN_BUILD_TYPE:-RelWithDebInfo}" -DFV_WERROR=ON
cmake --build "$build"
if [ "$check" -eq 1 ]; then
  FV_WIN_BUILD_DIR="$build" "$top/scripts/check-windows.sh"
fi
