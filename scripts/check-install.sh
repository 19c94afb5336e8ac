#!/usr/bin/env bash
# The installation as a user gets it: builds a Release tree (without the
# tests, for the prefix /usr), installs it into a temporary prefix, builds a
# small consumer program against the installed files both with CMake
# (find_package) and with pkg-config, sends a message with each (and with
# the Python module, pip-installed into a virtual environment) to the
# installed scripted server, and renders the manual pages with every warning
# turned on. The Python module is also built as a wheel, which a bare
# virtual environment installs and sends with. Then the Debian packages:
# made with cpack, checked by lintian (no error, no warning), installed with
# dpkg into a scratch root (this system's own packages are left alone), the
# consumers built against that root and a message sent with each, with its
# fvsend and its Python module, and purged, leaving nothing behind. Every
# server and wait is bounded.
#   scripts/check-install.sh     (build tree: $FV_INSTALL_BUILD_DIR or build-install)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_INSTALL_BUILD_DIR:-$top/build-install}
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/fvmail32-install.XXXXXX")
prefix=$work/prefix
server_pid=""
danted_pid=""
cleanup() {
  if [ -n "$danted_pid" ]; then
    kill -TERM "$danted_pid" 2>/dev/null || true
    wait "$danted_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "check-install: $*" >&2
  exit 1
}

echo "== building (Release) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFV_TESTS=OFF -DFV_WERROR=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build"

echo "== installing into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc_file=$(find "$prefix" -name fvmail32.pc)
[ -n "$pc_file" ] || fail "no fvmail32.pc installed"
libdir=$(dirname "$(dirname "$pc_file")")
for file in include/fvmail32/fvmail32.h include/fvmail32/windows.h include/fvmail32/winsock.h \
  bin/fvsend bin/fvscriptserver share/man/man1/fvsend.1.gz share/man/man3/fvmail32.3.gz; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
for library in fvmail32 fvplatform; do
  soname=$(readelf -d "$libdir/lib$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$library.so.3" ] || fail "lib$library.so has SONAME '$soname'"
  if [ ! -L "$libdir/lib$library.so" ] || [ ! -f "$libdir/$soname" ]; then
    fail "lib$library.so has no version links"
  fi
done
# The modules, loaded by name, lie in the private folder fvmail32/ beside
# the platform library; nothing else of ours is in the library folder.
for module in wsock32 security crypt32 bcrypt normaliz wirelog32; do
  [ -f "$libdir/fvmail32/lib$module.so" ] || fail "lib$module.so is not in $libdir/fvmail32"
done
others=$(find "$libdir" -maxdepth 1 ! -type d ! -name 'libfvmail32.so*' ! -name 'libfvplatform.so*' -printf '%f ')
[ -z "$others" ] || fail "the library folder holds more than the two libraries: $others"
# Nothing installed points back into the build tree.
if grep -rl --binary-files=text "$build" "$prefix" >/dev/null; then
  fail "installed files refer to the build tree: $(grep -rl --binary-files=text "$build" "$prefix" | head -3)"
fi
find "$prefix" -type f -o -type l | sed "s|^$prefix/|   |" | sort

mkdir -p "$work/consumer"
cat >"$work/consumer/consumer.c" <<'EOF'
#include <fvmail32.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char **argv)
{
    static const char text[] = "Subject: installed\r\n\r\nSent through the installed library.";
    INT h = argc == 3 && SmtpInitialize(NULL, NULL) ? SmtpConnect("127.0.0.1", atoi(argv[1]), 10) : INVALID_CLIENT;
    INT ok = h != INVALID_CLIENT && SmtpHello(h, "consumer.test") == 250 && SmtpBeginMessage(h, argv[2]) == 250 &&
             SmtpAddRecipient(h, "bob@example.org") == 250 && SmtpWriteEx(h, text, sizeof text - 1, 1) > 0 &&
             SmtpEndMessage(h) == 250;
    printf("%s (last error %d)\n", ok ? "sent" : "not sent", SmtpGetLastError());
    if (h != INVALID_CLIENT)
        SmtpDisconnect(h);
    SmtpUninitialize();
    return ok ? 0 : 1;
}
EOF
cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(fvmail32 3 CONFIG REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE fvmail32::fvmail32)
EOF

echo "== consumer built with CMake (find_package)"
cmake -S "$work/consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
echo "== consumer built with pkg-config"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs fvmail32)
echo "   pkg-config --cflags --libs fvmail32: $flags"
# shellcheck disable=SC2086 # the flags are words
cc -Wall -Wextra -Werror -o "$work/consumer-pc" "$work/consumer/consumer.c" $flags -Wl,-rpath,"$libdir"

echo "== Python module (pip install into a virtual environment, a wheel into a bare one)"
# Without a package index: the system's setuptools and wheel build it, seen
# through --system-site-packages. Installing from the source tree leaves
# it as it was.
"$python" -m venv --system-site-packages "$work/venv"
source_files() { find "$top/python" -print | LC_ALL=C sort; }
before=$(source_files)
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$top/python"
"$work/venv/bin/pip" wheel --quiet --no-build-isolation --no-index --no-deps -w "$work/wheel" "$top/python"
after=$(source_files)
[ "$before" = "$after" ] ||
  fail "installing from python/ left files behind: $(comm -13 <(echo "$before") <(echo "$after") | head -n 5)"
wheel=$(find "$work/wheel" -name 'fvmail32-*.whl')
[ -n "$wheel" ] || fail "no wheel was built"
"$python" -c 'import sys, zipfile; sys.exit("fvmail32/py.typed" not in zipfile.ZipFile(sys.argv[1]).namelist())' "$wheel" ||
  fail "the wheel lacks fvmail32/py.typed"
echo "   $(basename "$wheel")"
# The wheel alone is enough: a virtual environment without the system's
# packages, and no index.
"$python" -m venv "$work/bare"
"$work/bare/bin/pip" install --quiet --no-index "$wheel"
cat >"$work/send.py" <<'EOF'
import sys
from email.message import EmailMessage
import fvmail32
message = EmailMessage()
message["From"] = sys.argv[2]
message["To"] = "bob@example.org"
message["Subject"] = "python"
message.set_content("Sent from Python.")
with fvmail32.Client("127.0.0.1", int(sys.argv[1]), local_hostname="python.test", timeout=10) as client:
    print("sent, refused: %r" % client.send_message(message))
EOF

# The installed sender over STARTTLS, trusting the scripted server's test CA:
# the security provider and certificate modules load from the prefix too.
export FV_CHECK_PREFIX=$prefix FV_CHECK_WORK=$work
cat >"$work/fvsend-tls" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
ca=$(sed -n 's/^fvscriptserver: CA certificate //p' "$FV_CHECK_WORK/server.err")
printf 'Subject: tls\n\nSent over STARTTLS.\n' |
  "$FV_CHECK_PREFIX/bin/fvsend" --server 127.0.0.1 --port "$1" --from "$2" --to bob@example.org \
    --starttls --ca-file "$ca" --quiet
echo sent
EOF
chmod +x "$work/fvsend-tls"

# Runs "$@ PORT SENDER" against a new scripted server (the installed one,
# with the options in server_options) and checks that the message arrived
# with SENDER.
server_options=()
send_to_scripted_server() {
  local name=$1 sender=$1@example.org
  shift
  rm -rf "$work/received" "$work/server.out"
  "$prefix/bin/fvscriptserver" --once --save "$work/received" --idle-timeout 30 --read-timeout 10000 \
    "${server_options[@]}" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  local port="" _
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/server.out" 2>/dev/null || true)
    [[ "$port" =~ ^[0-9]+$ ]] && break
    port=""
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || fail "the scripted server did not start: $(cat "$work/server.err")"
  # Without LD_LIBRARY_PATH: the installed platform finds its modules
  # beside itself.
  env -u LD_LIBRARY_PATH timeout 60 "$@" "$port" "$sender" | sed 's/^/   /' || fail "$name: the message was not sent"
  # The server ends by itself after its one connection; at most 30 s more.
  local status=0
  for _ in $(seq 300); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" || status=$?
  server_pid=""
  [ "$status" -eq 0 ] || fail "$name: the server saw another conversation: $(cat "$work/server.err")"
  grep -q "MAIL FROM:<$sender>" "$work/received/connection-0.received" || fail "$name: no MAIL FROM:<$sender>"
  [ -s "$work/received/connection-0-message-0.eml" ] || fail "$name: no message stored"
}
echo "== sending with each consumer to the scripted server"
send_to_scripted_server cmake "$work/consumer-cmake/consumer"
send_to_scripted_server pkgconfig "$work/consumer-pc"
FVMAIL32_LIBRARY="$libdir/libfvmail32.so" send_to_scripted_server python "$work/bare/bin/python" "$work/send.py"
grep -qx 'Sent from Python.' <(tr -d '\r' <"$work/received/connection-0-message-0.eml") ||
  fail "python: the stored message differs"
echo "== the Python module's tests against the installed package and library"
# From the work folder, so that only the installed package can be imported.
status=0
(cd "$work" && env -u LD_LIBRARY_PATH -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 \
  FVMAIL32_LIBRARY="$libdir/libfvmail32.so" FVMAIL32_HEADER="$prefix/include/fvmail32/fvmail32.h" \
  timeout 240 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$top/tests/python") >"$work/pytest.log" 2>&1 ||
  status=$?
tail -n 1 "$work/pytest.log" | sed 's/^/   /'
if [ "$status" -ne 0 ]; then
  cat "$work/pytest.log" >&2
  fail "the Python tests failed against the installation"
fi
server_options=(--test-certs)
send_to_scripted_server fvsend-starttls "$work/fvsend-tls"
grep -qx 'Sent over STARTTLS.' <(tr -d '\r' <"$work/received/connection-0-message-0.eml") ||
  fail "fvsend-starttls: the stored message differs"

echo "== fvsend and the Python module over IPv6 and through a SOCKS5 proxy"
cat >"$work/fvsend-to" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
host=$1
shift
port=${*: -2:1} sender=${*: -1}
set -- "${@:1:$#-2}"
printf 'Subject: reached\n\nSent to the server.\n' |
  "$FV_CHECK_PREFIX/bin/fvsend" --server "$host" --port "$port" --from "$sender" --to bob@example.org --quiet "$@"
echo sent
EOF
chmod +x "$work/fvsend-to"
cat >"$work/send-to.py" <<'EOF'
import sys
import fvmail32
host, proxy, port, sender = sys.argv[1], sys.argv[2] or None, int(sys.argv[3]), sys.argv[4]
with fvmail32.Client(host, port, local_hostname="python.test", timeout=10, proxy=proxy) as client:
    print("sent, refused: %r" % client.sendmail(sender, ["bob@example.org"], b"Subject: reached\r\n\r\nSent.\r\n"))
EOF
# A server on ::1, where the machine has it.
server_options=()
if "$python" -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  server_options=(--ipv6)
  send_to_scripted_server fvsend-ipv6 "$work/fvsend-to" ::1
  FVMAIL32_LIBRARY="$libdir/libfvmail32.so" send_to_scripted_server python-ipv6 "$work/bare/bin/python" \
    "$work/send-to.py" ::1 ""
  server_options=()
else
  echo "   skipped IPv6: ::1 is not configured on this machine"
fi
# Dante's SOCKS server (dante-server), private to this check, on 127.0.0.1;
# it resolves the server's name "localhost" itself.
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || fail "danted is missing (scripts/install-deps.sh installs dante-server)"
socks_port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/danted.conf" <<EOF
logoutput: $work/danted.log
internal: 127.0.0.1 port = $socks_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: $(id -un)
user.unprivileged: $([ "$(id -u)" -eq 0 ] && echo nobody || id -un)
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: connect error
}
socks block {
  from: 0.0.0.0/0 to: 0.0.0.0/0
}
EOF
timeout 120 "$danted" -f "$work/danted.conf" -p "$work/danted.pid" -N 1 2>"$work/danted.err" &
danted_pid=$!
for _ in $(seq 100); do
  "$python" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
    "$socks_port" 2>/dev/null && break
  kill -0 "$danted_pid" 2>/dev/null || fail "danted did not start: $(cat "$work/danted.err" "$work/danted.log")"
  sleep 0.1
done
send_to_scripted_server fvsend-proxy "$work/fvsend-to" localhost --proxy "socks5://127.0.0.1:$socks_port"
FVMAIL32_LIBRARY="$libdir/libfvmail32.so" send_to_scripted_server python-proxy "$work/bare/bin/python" \
  "$work/send-to.py" localhost "socks5://127.0.0.1:$socks_port"
kill -TERM "$danted_pid" 2>/dev/null || true
wait "$danted_pid" 2>/dev/null || true
danted_pid=""
[ "$(grep -c 'pass(1): tcp/connect \[' "$work/danted.log")" -eq 2 ] ||
  fail "the proxy did not carry both connections: $(cat "$work/danted.log")"

echo "== manual pages (man --warnings)"
# Installed compressed (gzip -9n: no name, no time stamp); read as installed
# and checked in their source form.
mkdir -p "$work/man"
for page in "$prefix/share/man/man1/fvsend.1.gz" "$prefix/share/man/man3/fvmail32.3.gz"; do
  name=$(basename "$page" .gz)
  gzip -dc "$page" >"$work/man/$name"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$name: $warnings"
  echo "   $name: $(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l) lines, no warnings"
done
# The example program of fvmail32(3) compiles against the installation.
sed -n '/^\.SH EXAMPLES/,/^\.fi/p' "$work/man/fvmail32.3" | sed -n '/^\.nf/,/^\.fi/p' | sed '1d;$d' |
  sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$work/example.c"
# shellcheck disable=SC2086 # the flags are words
cc -Wall -Wextra -Werror -o "$work/example" "$work/example.c" $flags ||
  fail "the example of fvmail32(3) does not compile"
# fvsend(1) describes every long option of fvsend --help, and fvmail32(3)
# names every export (the A and W forms by their common name).
undocumented=$("$prefix/bin/fvsend" --help | grep -oE -- '(^|[ ,])--[a-z][a-z0-9-]*' | sed 's/^[ ,]*//' | sort -u |
  while read -r option; do
    pattern=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
    grep -qE -- "$pattern([^a-z\\\\]|\\\\[^-]|\$)" "$work/man/fvsend.1" || echo "$option"
  done)
[ -z "$undocumented" ] || fail "fvsend(1) does not describe: $undocumented"
undocumented=$(sed -E 's/([a-z])[AW]$/\1/' "$top/tests/exports/exported_functions.txt" | sort -u |
  while read -r name; do grep -qw "$name" "$work/man/fvmail32.3" || echo "$name"; done)
[ -z "$undocumented" ] || fail "fvmail32(3) does not name: $undocumented"
echo "== Debian packages (cpack -G DEB)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || fail "cpack failed: $(cat "$work/cpack.log")"
packages=(libfvmail32-3 libfvmail32-dev fvsend python3-fvmail32)
debs=()
for package in "${packages[@]}"; do
  deb=$(find "$build/packages" -maxdepth 1 -name "${package}_*.deb")
  [ -n "$deb" ] || fail "cpack made no $package package"
  debs+=("$deb")
  echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
[ "$(find "$build/packages" -maxdepth 1 -name '*.deb' | wc -l)" -eq ${#packages[@]} ] ||
  fail "cpack made other packages: $(ls "$build/packages")"
# The test server and the sample stay out of every package.
if dpkg-deb -c "${debs[@]}" 2>/dev/null | grep -E 'fvscriptserver|fvasyncsend'; then
  fail "a package holds the test server or the sample"
fi

echo "== lintian"
# No error and no warning; an override in a package says why it is there.
lintian_status=0
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/   /' || true
[ "$lintian_status" -eq 0 ] || fail "lintian found errors or warnings"
echo "   no errors, no warnings"

echo "== installing the packages into a scratch root (dpkg --root)"
# A dpkg database of its own: this system's packages are not touched. The
# packages' dependencies on the system's libraries and Python are checked
# against this system instead; maintainer scripts run outside the root and
# see it in DPKG_ROOT.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --log="$work/dpkg.log" --force-script-chrootless)
[ "$(id -u)" -eq 0 ] || dpkg_root+=(--force-not-root)
for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | while read -r name op version; do
    op=${op#(} version=${version%)}
    printf '%s\n' "${packages[@]}" | grep -qx "$name" && continue
    installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true)
    [[ "$installed" == "install ok installed "* ]] || fail "$(basename "$deb") needs $name, which is not installed here"
    if [ -n "$op" ] && ! dpkg --compare-versions "${installed##* }" "$op" "$version"; then
      fail "$(basename "$deb") needs $name $op $version; here ${installed##* }"
    fi
  done
done
"${dpkg_root[@]}" --force-depends -i "${debs[@]}" >"$work/dpkg-install.log" 2>&1 ||
  fail "dpkg -i into the scratch root failed: $(cat "$work/dpkg-install.log")"
for package in "${packages[@]}"; do
  status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$package")
  [ "$status" = "install ok installed" ] || fail "$package: $status"
done
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
rootlib=$root/usr/lib/$triplet
# The loader's cache is made from the library folder (not its subfolders):
# only the two libraries (and, from the -dev package, their name links).
others=$(find "$rootlib" -maxdepth 1 ! -type d ! -name 'libfvmail32.so*' ! -name 'libfvplatform.so*' -printf '%f ')
[ -z "$others" ] || fail "the packages put more into /usr/lib/$triplet: $others"
for module in wsock32 security crypt32 bcrypt normaliz wirelog32; do
  [ -f "$rootlib/fvmail32/lib$module.so" ] || fail "lib$module.so is not in /usr/lib/$triplet/fvmail32"
done

echo "== consumers built against the scratch root"
cmake -S "$work/consumer" -B "$work/consumer-deb-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/consumer-deb-cmake" >/dev/null
deb_flags=$(PKG_CONFIG_PATH="$rootlib/pkgconfig" pkg-config --cflags --libs fvmail32)
echo "   pkg-config --cflags --libs fvmail32: $deb_flags"
# shellcheck disable=SC2086 # the flags are words
cc -Wall -Wextra -Werror -o "$work/consumer-deb-pc" "$work/consumer/consumer.c" $deb_flags -Wl,-rpath,"$rootlib"
# The packaged Python module, without FVMAIL32_LIBRARY: it finds the library
# of its own installation; the loaded files are checked to be the root's.
cat >"$work/send-deb.py" <<'EOF'
import sys
import fvmail32
root = sys.argv[3]
assert fvmail32.__file__.startswith(root + "/usr/lib/python3/dist-packages/"), fvmail32.__file__
with fvmail32.Client("127.0.0.1", int(sys.argv[1]), local_hostname="python.test", timeout=10) as client:
    refused = client.sendmail(sys.argv[2], ["bob@example.org"], b"Subject: python\r\n\r\nSent from Python.\r\n")
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "/libfvmail32.so" in line or "/libwsock32.so" in line}
    assert loaded and all(path.startswith(root + "/") for path in loaded), loaded
    print("sent, refused: %r, with %s" % (refused, ", ".join(sorted(p[len(root):] for p in loaded))))
EOF
cat >"$work/python-deb" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
cd "$FV_CHECK_WORK"
env -u FVMAIL32_LIBRARY -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$FV_CHECK_ROOT/usr/lib/python3/dist-packages" \
  /usr/bin/python3 "$FV_CHECK_WORK/send-deb.py" "$1" "$2" "$FV_CHECK_ROOT"
EOF
cat >"$work/fvsend-deb" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
printf 'Subject: fvsend\n\nSent by the packaged fvsend.\n' |
  "$FV_CHECK_ROOT/usr/bin/fvsend" --server 127.0.0.1 --port "$1" --from "$2" --to bob@example.org --quiet
echo sent
EOF
chmod +x "$work/python-deb" "$work/fvsend-deb"
export FV_CHECK_ROOT=$root
echo "== sending with the packaged files"
server_options=()
send_to_scripted_server deb-cmake "$work/consumer-deb-cmake/consumer"
send_to_scripted_server deb-pkgconfig "$work/consumer-deb-pc"
send_to_scripted_server deb-python "$work/python-deb"
grep -qx 'Sent from Python.' <(tr -d '\r' <"$work/received/connection-0-message-0.eml") ||
  fail "deb-python: the stored message differs"
send_to_scripted_server deb-fvsend "$work/fvsend-deb"
grep -qx 'Sent by the packaged fvsend.' <(tr -d '\r' <"$work/received/connection-0-message-0.eml") ||
  fail "deb-fvsend: the stored message differs"
# Python wrote the module's byte code into the root; the package's prerm
# removes it with the package.
[ -d "$root/usr/lib/python3/dist-packages/fvmail32/__pycache__" ] ||
  fail "no byte code was written, so its removal is not checked"

echo "== removing the packages (dpkg --purge)"
"${dpkg_root[@]}" --purge "${packages[@]}" >"$work/dpkg-purge.log" 2>&1 ||
  fail "dpkg --purge failed: $(cat "$work/dpkg-purge.log")"
if grep -i 'warning' "$work/dpkg-purge.log"; then
  fail "dpkg warned while removing the packages"
fi
left=$(find "$root" -mindepth 1 \( -path "$root/var" -prune \) -o -print)
[ -z "$left" ] || fail "left behind after removal: $left"
left=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Package} ${Status}\n' 2>/dev/null | grep -v ' not-installed$' || true)
[ -z "$left" ] || fail "still known to dpkg: $left"
echo "   nothing left behind"
echo "== installation checked"
