#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when they are missing. Safe to run again: it installs nothing present.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc clang clang-format libclang-rt-14-dev pkg-config binutils
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libunistring-dev
  gcc-multilib g++-multilib
  postfix python3 python3-aiosmtpd libcurl4-openssl-dev openssl dante-server
  dovecot-core libsasl2-modules sasl2-bin libgsasl18
  libnss-wrapper libmariadb3 libspf2-2 libidn12
  valgrind
  python3-pytest python3-venv python3-pip python3-setuptools python3-wheel man-db dpkg-dev file lintian
  ${FV_EXTRA_PACKAGES:-}
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Exim is unpacked, not installed (it would replace Postfix); the libraries
# it links are in the list above. Without it its tests skip, except on CI,
# which must have it.
fetch_exim() {
  if ! "$(dirname "$0")/fetch-exim.sh"; then
    echo "install-deps.sh: exim4 could not be fetched; its tests will skip" >&2
    [ "${CI:-}" != true ] || exit 1
  fi
}
if [ ${#missing[@]} -eq 0 ]; then
  fetch_exim
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Postfix is wanted only for its test servers (smtp-sink, and smtpd in a
# private instance that the tests set up themselves): install it without
# configuring or starting a mail system.
if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
fi
# Dovecot and saslauthd are wanted only as libraries of programs that the
# tests run privately: no service of theirs may start on installing. Where
# the machine has no policy-rc.d of its own, one that refuses every start is
# put in place for the install and removed after it.
policy=/usr/sbin/policy-rc.d
placed=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  placed=1
fi
trap '[ -z "$placed" ] || $sudo rm -f "$policy"' EXIT
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# A system that starts services without asking policy-rc.d (systemd) may
# have started Dovecot: stop it by its process id, so that nothing clashes
# with the tests' private instances.
for pidfile in /run/dovecot/master.pid /var/run/dovecot/master.pid; do
  if [ -r "$pidfile" ]; then
    $sudo kill "$(cat "$pidfile")" 2>/dev/null || true
  fi
done
fetch_exim
