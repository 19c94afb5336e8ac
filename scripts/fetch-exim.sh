#!/usr/bin/env bash
# Fetches Debian's exim4-daemon-heavy package and unpacks it, without
# installing it (installing would remove Postfix, which the tests also run),
# into $FV_INTEROP_CACHE/exim4 (default ~/.cache/fvmail-interop/exim4), where
# the interoperability tests run its exim4 privately. The libraries it links
# are installed by install-deps.sh as plain packages. Safe to run again.
set -euo pipefail

cache=${FV_INTEROP_CACHE:-$HOME/.cache/fvmail-interop}
dest=$cache/exim4
if [ -x "$dest/usr/sbin/exim4" ]; then
  chmod -R u-s,g-s "$dest"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt-get download writes as the _apt account where it can.
chmod 755 "$work"
if ! (cd "$work" && apt-get download -qq exim4-daemon-heavy 2>/dev/null); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq || true
  (cd "$work" && apt-get download -qq exim4-daemon-heavy)
fi
dpkg -x "$work"/exim4-daemon-heavy_*.deb "$work/root"
# The package's exim4 is set-user-ID root; the tests run it as they are, and
# a copy in a cache folder must not lend root to anyone.
chmod -R u-s,g-s "$work/root"
if ldd "$work/root/usr/sbin/exim4" | grep -q 'not found'; then
  echo "fetch-exim.sh: libraries of exim4 are missing:" >&2
  ldd "$work/root/usr/sbin/exim4" | grep 'not found' >&2
  exit 1
fi
rm -rf "$dest"
mv "$work/root" "$dest"
echo "exim4 unpacked in $dest"
