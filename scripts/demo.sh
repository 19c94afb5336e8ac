#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and its tools
# (Release, in build-demo), starts the bundled scripted SMTP server on
# 127.0.0.1 with a certificate made here, sends a sample message through it
# with fvsend, upgraded with STARTTLS and logged in as "demo", and shows what
# the server received. The server is stopped on every
# path, and every wait is bounded.
#   scripts/demo.sh [MESSAGE-FILE]     (default: tools/sender/sample.eml)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_DEMO_BUILD_DIR:-$top/build-demo}
message=${1:-$top/tools/sender/sample.eml}
[ -r "$message" ] || { echo "demo: cannot read $message" >&2; exit 1; }

"$top/scripts/install-deps.sh"
echo "== building in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFV_TESTS=OFF >/dev/null
cmake --build "$build" --target fvsend fvscriptserver security crypt32

work=$(mktemp -d "${TMPDIR:-/tmp}/fvsend-demo.XXXXXX")
server_pid=""
server_status=""

# Ends the server: first up to $1 tenths of a second to finish by itself,
# then TERM, then KILL.
stop_server() {
  [ -n "$server_pid" ] || return 0
  local i
  for i in $(seq "${1:-0}"); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for i in $(seq 30); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  server_status=0
  wait "$server_pid" 2>/dev/null || server_status=$?
  server_pid=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A certificate authority of the demo's own and a server certificate for
# 127.0.0.1 signed by it: fvsend trusts that authority alone (--ca-file), so
# the login goes only over a verified, encrypted connection.
certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" -days 1 \
    -subj "/CN=fvsend demo CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" &&
    openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
      -subj "/CN=127.0.0.1" &&
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$work/ext" &&
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
      -out "$work/server.crt" -days 1 -extfile "$work/ext"
}
certificate >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; echo "demo: no certificate" >&2; exit 1; }

echo "== starting the scripted server (one connection, STARTTLS, any login accepted)"
"$build/bin/fvscriptserver" --once --save "$work/received" --idle-timeout 30 \
  --tls-cert "$work/server.crt" --tls-key "$work/server.key" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

# Its first line of output is the port it listens on.
port=""
for _ in $(seq 100); do
  line=$(head -n 1 "$work/server.out" 2>/dev/null || true)
  if [[ "$line" =~ ^[0-9]+$ ]]; then port=$line; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the scripted server did not start" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "   listening on 127.0.0.1 port $port"

# The password travels in a file only the user can read, never on a command line.
(umask 077 && printf 'demo-password\n' >"$work/password")

echo "== sending $message"
send_status=0
timeout 120 "$build/bin/fvsend" --server 127.0.0.1 --port "$port" --helo localhost --timeout 10 \
  --starttls --ca-file "$work/ca.crt" --user demo --password-file "$work/password" --verbose \
  --from demo@localhost --to friend@localhost "$message" || send_status=$?

# After a send, the server ends by itself once the client has said QUIT.
if [ "$send_status" -eq 0 ]; then stop_server 50; else stop_server 5; fi
echo "== what the server received (the login lines by their length only)"
if [ -r "$work/received/connection-0.received" ]; then
  # Lines end in CR LF on the wire; the message text is summed up here and
  # shown as delivered below.
  awk '
    { sub(/\r$/, "") }
    hide > 0 { printf "   <credential line of %d characters>\n", length($0); hide--; next }
    data && $0 == "." { printf "   <%d lines of message text>\n   .\n", lines; data = 0; next }
    data { lines++; next }
    { print "   " $0 }
    $0 == "AUTH LOGIN" { hide = 2 }
    $0 == "DATA" { data = 1; lines = 0 }
  ' "$work/received/connection-0.received"
else
  echo "   (nothing)"
fi
if [ -r "$work/received/connection-0-message-0.eml" ]; then
  echo "== the message as delivered"
  sed -e 's/\r$//' -e 's/^/   /' "$work/received/connection-0-message-0.eml"
fi

if [ "$send_status" -ne 0 ]; then
  echo "demo: fvsend ended with exit status $send_status (see fvsend --help)" >&2
  exit "$send_status"
fi
if [ "$server_status" != 0 ]; then
  echo "demo: the server saw a conversation other than its script:" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "== done: the message was sent and the server followed its script"
