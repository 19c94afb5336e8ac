#!/usr/bin/env bash
# Checks the Windows build (scripts/build-windows.sh makes it):
#  1. the export table of FVMAIL32.DLL lists exactly the public functions
#     (tests/exports/exported_functions.txt), undecorated, and the DLLs
#     import nothing but system DLLs;
#  2. under Wine (a private 32-bit prefix in the build folder, headless):
#     fvwin_loadcheck loads the DLL by name, calls DllGetVersion and loads
#     an error text; fvwin_unit_tests runs the POSIX build's unit suites
#     that build for Windows; fvwin_tests runs the core, conversation,
#     asynchronous, trace and STARTTLS tests against scripted servers started here on
#     the Linux side over 127.0.0.1 (a test CA made here is added to the
#     prefix's root store; a second CA is not, for the refusal);
#     fvwin_suites and fvwin_secure run the POSIX build's integration suites
#     (conversation, connect, data, envelope, asynchronous mode; the secure
#     channel and required TLS), whose scripted servers, test certificates
#     and quiet listeners fvscriptserver --control makes on request (its
#     control port in FVWIN_CONTROL_PORT; its test CA is added to the
#     prefix's root store); a case of them that rests on what Wine does
#     otherwise than Windows is skipped, and listed with its reason.
# No Wine process is left behind. FV_WIN_BUILD_DIR: the build folder
# (default build-win32); FV_SCRIPTSERVER: a native fvscriptserver to use
# (default: one built in the build folder's native/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_WIN_BUILD_DIR:-$top/build-win32}
bin=$build/bin
objdump=i686-w64-mingw32-objdump

fail() { echo "check-windows: $*" >&2; exit 1; }

# ---- 1. exports and imports ----
exports() {
  "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p'
}
expected=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$top/tests/exports/exported_functions.txt" | sort)
actual=$(exports "$bin/FVMAIL32.DLL" | sort)
if [ "$expected" != "$actual" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "FVMAIL32.DLL does not export exactly the public functions"
fi
for name in WSAEnableTrace WSADisableTrace WSATraceWrite TX_send TX_recv TX_connect; do
  exports "$bin/WIRELOG32.DLL" | grep -qx "$name" || fail "WIRELOG32.DLL lacks the export $name"
done
for dll in FVMAIL32.DLL WIRELOG32.DLL; do
  imports=$("$objdump" -p "$bin/$dll" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
  for module in $imports; do
    case "$module" in
      kernel32.dll | user32.dll | msvcrt.dll) ;;
      *) fail "$dll imports $module (the socket, security and certificate modules are loaded by name)" ;;
    esac
  done
done
echo "check-windows: exports: $(echo "$actual" | wc -l) public functions, undecorated; imports: system DLLs only"

# ---- 2. under Wine ----
command -v wine > /dev/null || fail "wine is not installed (scripts/install-windows-deps.sh)"
server=${FV_SCRIPTSERVER:-}
if [ -z "$server" ]; then
  native=$build/native
  cmake -S "$top" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFV_TESTS=OFF > /dev/null
  cmake --build "$native" --target fvscriptserver > /dev/null
  server=$native/bin/fvscriptserver
fi

export WINEPREFIX=$build/wineprefix WINEARCH=win32 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d "${TMPDIR:-/tmp}/fvwin.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wineserver -k 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One wine server for the whole run (it makes the prefix on first use);
# console programs need no display.
mkdir -p "$WINEPREFIX"
wineserver -p
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; fail "wineboot failed"; }
fi
timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f > /dev/null
wine_run() { timeout "$1" wine "${@:2}"; }

wine_run 60 "$bin/fvwin_loadcheck.exe"

# Certificates for "localhost": one CA the prefix trusts, one it does not.
make_certs() { # folder, CA name
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 \
    -subj "/O=fvwin/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2> /dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/O=fvwin/CN=localhost" 2> /dev/null
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > "$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/server.crt" -days 2 -extfile "$dir/ext" 2> /dev/null
}
make_certs "$work/trusted" "fvwin trusted CA"
make_certs "$work/untrusted" "fvwin untrusted CA"
wine_run 60 "$bin/fvwin_addca.exe" "Z:$work/trusted/ca.crt" || fail "the test CA could not be added"

# One server per scenario, one connection each.
declare -A port status_pid
start_server() { # scenario, arguments...
  local name=$1
  shift
  "$server" --once --idle-timeout 120 "$@" > "$work/$name.out" 2> "$work/$name.err" &
  status_pid[$name]=$!
  pids+=($!)
  for _ in $(seq 50); do
    [ -s "$work/$name.out" ] && break
    sleep 0.1
  done
  port[$name]=$(head -1 "$work/$name.out")
  [ -n "${port[$name]}" ] || fail "the $name server did not start"
  export "FVWIN_PORT_$name=${port[$name]}"
}
start_server SUBMIT
start_server ASYNC
start_server TRACE
start_server SILENT "$top/tests/windows/scripts/silent.script"
start_server STARTTLS --tls-cert "$work/trusted/server.crt" --tls-key "$work/trusted/server.key"
# The untrusted server sends its whole chain, so that the verdict is the
# untrusted root's (Wine's policy passes a chain whose issuer it cannot find).
cat "$work/untrusted/server.crt" "$work/untrusted/ca.crt" > "$work/untrusted/chain.crt"
start_server UNTRUSTED --tls-chain "$work/untrusted/chain.crt" --tls-key "$work/untrusted/server.key"

# The suites' servers, made on request over one control line.
"$server" --control --idle-timeout 120 > "$work/control.out" 2> "$work/control.err" &
control_pid=$!
pids+=($control_pid)
for _ in $(seq 50); do
  [ -s "$work/control.out" ] && break
  sleep 0.1
done
FVWIN_CONTROL_PORT=$(head -1 "$work/control.out")
[ -n "$FVWIN_CONTROL_PORT" ] || fail "the control server did not start"
export FVWIN_CONTROL_PORT
# Its test certificates' CA (the second line) is trusted like the first one.
for _ in $(seq 50); do
  [ "$(wc -l < "$work/control.out")" -ge 2 ] && break
  sleep 0.1
done
control_ca=$(sed -n 2p "$work/control.out")
[ -f "$control_ca" ] || fail "the control server made no test CA"
wine_run 60 "$bin/fvwin_addca.exe" "Z:$control_ca" || fail "the control server's test CA could not be added"

result=0
wine_run 120 "$bin/fvwin_unit_tests.exe" || result=$?
# Wine's SSL policy matches no iPAddress name, and the burst's servers
# present 127.0.0.1's certificate: that case is left out, and said so.
echo "check-windows: fvwin_suites leaves out ConnectBurst.TwoHundredImplicitTlsConnectsFromOneThreadAllSucceed (Wine's SSL policy matches no iPAddress name)"
wine_run 280 "$bin/fvwin_suites.exe" --gtest_filter=-ConnectBurst.TwoHundredImplicitTlsConnectsFromOneThreadAllSucceed || result=$?
# The secure-channel suites (they connect by "localhost", since Wine's SSL
# policy matches no iPAddress name). The cases that rest on what Wine does
# otherwise than Windows skip themselves there, each with its reason (and a
# reproduction in tests/windows/repro/): the summary, the skipped cases with
# their reasons and any failures are listed (the whole log in the build
# folder).
secure_code=0
wine_run 280 "$bin/fvwin_secure.exe" > "$work/secure.log" 2>&1 || secure_code=$?
grep -E '^\[  (PASSED|SKIPPED|FAILED) +\] [0-9]+ test' "$work/secure.log" | sed 's/^/check-windows: fvwin_secure: /'
# (Wine's console ends its lines with CR LF.)
awk '{ sub(/\r$/, "") }
  /: Skipped$/ { if ((getline line) > 0) { sub(/\r$/, "", line); reason = line }; next }
  /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
    name = $0; sub(/^\[  SKIPPED \] /, "", name); sub(/ \([0-9]+ ms\)$/, "", name)
    print "check-windows: fvwin_secure skips " name ": " (reason != "" ? reason : "(no reason given)")
    reason = ""
  }' "$work/secure.log"
sed -n '/^\[  FAILED  \] [0-9]* tests\?, listed below/,$p' "$work/secure.log" | grep -E '^\[  FAILED  \] [A-Za-z]' |
  sed 's/^/check-windows: fvwin_secure: /' || true
cp "$work/secure.log" "$build/fvwin_secure.log"
if [ "$secure_code" -ne 0 ]; then
  echo "check-windows: fvwin_secure failed under Wine (exit $secure_code; the log: $build/fvwin_secure.log)" >&2
  result=1
fi
wine_run 240 "$bin/fvwin_tests.exe" || result=$?

# The servers that must have seen their whole script exit with 0.
for name in SUBMIT ASYNC TRACE STARTTLS; do
  pid=${status_pid[$name]}
  code=0
  timeout 30 tail --pid="$pid" -f /dev/null || true
  wait "$pid" || code=$?
  if [ "$code" -ne 0 ]; then
    echo "check-windows: the $name server reports (exit $code):" >&2
    cat "$work/$name.err" >&2
    result=1
  fi
done
[ "$result" -eq 0 ] || fail "the Windows tests failed"
echo "check-windows: OK"
