#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need,
# when they are missing. Safe to run again: it installs nothing present.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc clang clang-format libclang-rt-14-dev pkg-config binutils
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  gcc-multilib g++-multilib
  postfix python3 python3-aiosmtpd libcurl4-openssl-dev openssl dante-server
  valgrind
  python3-pytest python3-venv python3-pip python3-setuptools python3-wheel man-db dpkg-dev file lintian
  ${FV_EXTRA_PACKAGES:-}
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
