#!/usr/bin/env bash
# The installation as a user gets it: builds a Release tree (without the
# tests), installs it into a temporary prefix, builds a small consumer
# program against the installed files both with CMake (find_package) and
# with pkg-config, sends a message with each (and with the Python module,
# pip-installed into a virtual environment) to the installed scripted
# server, builds the Debian package and lists it, and renders the manual
# pages with every warning turned on. The Python module is also built as a
# wheel, which a bare virtual environment installs and sends with. Every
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
cleanup() {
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
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFV_TESTS=OFF -DFV_WERROR=OFF >/dev/null
cmake --build "$build"

echo "== installing into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc_file=$(find "$prefix" -name fvmail32.pc)
[ -n "$pc_file" ] || fail "no fvmail32.pc installed"
libdir=$(dirname "$(dirname "$pc_file")")
for file in include/fvmail32/fvmail32.h include/fvmail32/windows.h include/fvmail32/winsock.h \
  bin/fvsend bin/fvscriptserver share/man/man1/fvsend.1 share/man/man3/fvmail32.3; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
modules=(wsock32 security crypt32)
[ -e "$libdir/libwirelog32.so" ] && modules+=(wirelog32)
for library in fvmail32 fvplatform "${modules[@]}"; do
  soname=$(readelf -d "$libdir/lib$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$library.so.3" ] || fail "lib$library.so has SONAME '$soname'"
  if [ ! -L "$libdir/lib$library.so" ] || [ ! -f "$libdir/$soname" ]; then
    fail "lib$library.so has no version links"
  fi
done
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

echo "== Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(find "$build/packages" -maxdepth 1 -name 'fvmail32_*.deb' | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/   \1:/p'
dpkg-deb -c "$deb" | awk '{ print "   " $6 ($7 ? " " $7 " " $8 : "") }'
for file in ./usr/lib/libfvmail32.so.3 ./usr/lib/libwsock32.so ./usr/include/fvmail32/fvmail32.h \
  ./usr/bin/fvsend ./usr/share/man/man3/fvmail32.3 ./usr/lib/pkgconfig/fvmail32.pc; do
  dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx "$file" || fail "the package lacks $file"
done

echo "== manual pages (man --warnings)"
for page in "$prefix/share/man/man1/fvsend.1" "$prefix/share/man/man3/fvmail32.3"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  echo "   $(basename "$page"): $(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l) lines, no warnings"
done
# The example program of fvmail32(3) compiles against the installation.
sed -n '/^\.SH EXAMPLES/,/^\.fi/p' "$prefix/share/man/man3/fvmail32.3" | sed -n '/^\.nf/,/^\.fi/p' | sed '1d;$d' |
  sed -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$work/example.c"
# shellcheck disable=SC2086 # the flags are words
cc -Wall -Wextra -Werror -o "$work/example" "$work/example.c" $flags ||
  fail "the example of fvmail32(3) does not compile"
# fvsend(1) describes every long option of fvsend --help, and fvmail32(3)
# names every export (the A and W forms by their common name).
undocumented=$("$prefix/bin/fvsend" --help | grep -oE -- '(^|[ ,])--[a-z][a-z0-9-]*' | sed 's/^[ ,]*//' | sort -u |
  while read -r option; do
    pattern=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
    grep -qE -- "$pattern([^a-z\\\\]|\\\\[^-]|\$)" "$prefix/share/man/man1/fvsend.1" || echo "$option"
  done)
[ -z "$undocumented" ] || fail "fvsend(1) does not describe: $undocumented"
undocumented=$(sed -E 's/([a-z])[AW]$/\1/' "$top/tests/exports/exported_functions.txt" | sort -u |
  while read -r name; do grep -qw "$name" "$prefix/share/man/man3/fvmail32.3" || echo "$name"; done)
[ -z "$undocumented" ] || fail "fvmail32(3) does not name: $undocumented"
echo "== installation checked"
