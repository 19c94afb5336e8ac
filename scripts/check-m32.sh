#!/usr/bin/env bash
# Compiles the library's own folders for 32-bit x86, where WINAPI is the real
# __stdcall: a function pointer that lost its convention fails to compile.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake -DFV_GENERATED_DIR="$out/generated" -P "$top/cmake/version.cmake"
status=0
for src in "$top"/core/*.cpp "$top"/net/*.cpp "$top"/secure/*.cpp "$top"/smtp/*.cpp "$top"/events/*.cpp; do
  [ -e "$src" ] || continue
  g++ -m32 -std=c++20 -fno-exceptions -fvisibility=hidden -Wall -Wextra -Werror -DFV_BUILDING_LIBRARY \
      -I"$top" -I"$top/include" -I"$top/platform/include" -I"$out/generated" -c "$src" -o "$out/$(basename "$src").o" || status=1
done
[ $status -eq 0 ] && echo "32-bit x86 compile of the library folders: ok"
exit $status
