#!/usr/bin/env bash
# Installs the Debian packages that the Windows build and its run under Wine
# need, when they are missing: the 32-bit MinGW-w64 cross compiler and tools
# (windres, dlltool, widl), GoogleTest's sources, and Wine with its 32-bit
# half (the i386 architecture is added for it). Safe to run again.
set -euo pipefail

packages=(
  g++-mingw-w64-i686 gcc-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-tools
  googletest cmake ninja-build
  wine wine32:i386
  ${FV_EXTRA_PACKAGES:-}
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
