#!/usr/bin/env bash
# bench/run.sh - the benchmark in one command. Builds what it needs in a
# Release build of its own, starts the servers on 127.0.0.1, and runs every
# client in turn within each repetition (the order rotating), so that all
# figures come from the same run:
#   small   1 KiB messages over one connection to smtp-sink: the library,
#           the library in asynchronous mode from a message loop, libcurl
#           (one reused easy handle), Python's smtplib (one SMTP object);
#           and SmtpSendMessage from a file, its envelope pipelined
#           (SMTP_OPTION_PIPELINE) and step by step; the yardstick of the
#           pipelined send: a bare client sending each message's pre-built
#           bytes, pipelined as the server allows; to bench_sink, which
#           offers CHUNKING: SmtpSendMessage pipelined with its text in BDAT
#           chunks beside libcurl (DATA) to the same server
#   large   one 64 MiB text message to bench_sink (finds the end of data and
#           discards): the library in convert and in raw mode (text stuffed
#           beforehand) and appended from its file, in convert and in raw
#           mode (the text as it is, unstuffed) in BDAT chunks (bench_sink
#           drops each chunk's count), libcurl; the yardsticks:
#           plain loopback TCP for the same bytes, one send of the stuffed
#           text, and a bare loop that waits for writability and sends
#           4096-byte pieces
#   tls     implicit TLS 1.3 (AES-GCM) to bench_sink --tls, the certificate
#           verified: the same 64 MiB message in convert mode from the
#           library and libcurl, and the stuffed text from a bare OpenSSL
#           client in 16 KiB records; connect + handshake + EHLO + QUIT per
#           second, the library and libcurl (a new handle each time)
#   logins  connect + EHLO + one login + QUIT per second on a plain
#           connection to aiosmtpd (bench_login_server.py, which offers PLAIN
#           and SCRAM-SHA-256): PLAIN beside SCRAM-SHA-256, whose PBKDF2 at
#           4096 iterations is the client's cost
# and the heap allocations per message of the library on a plain connection;
# the library once more with the trace component loaded but the trace off
# (small and convert), and with the trace on, hex dumps included (small).
# It ends with a table of every ratio, its target, and whether it is met.
# Settings: FV_BENCH_BUILD_DIR, FV_BENCH_REPS (7), FV_BENCH_SMALL_COUNT (2000),
# FV_BENCH_LARGE_SIZE (67108864 bytes), FV_BENCH_HANDSHAKES (500),
# FV_BENCH_LOGINS (300); FV_BENCH_LIBRARY_DIR runs the library's clients over
# the library (and its platform library and modules) of another build's lib
# folder instead, so that two builds can be compared with the same clients
# and servers.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_BENCH_BUILD_DIR:-$top/build-bench}
reps=${FV_BENCH_REPS:-7}
small_count=${FV_BENCH_SMALL_COUNT:-2000}
large_size=${FV_BENCH_LARGE_SIZE:-67108864}
handshakes=${FV_BENCH_HANDSHAKES:-500}
logins=${FV_BENCH_LOGINS:-300}

sink_program=$(command -v smtp-sink || true)
[ -n "$sink_program" ] || [ ! -x /usr/sbin/smtp-sink ] || sink_program=/usr/sbin/smtp-sink
if [ -z "$sink_program" ]; then
  echo "run.sh: smtp-sink is missing (Debian package postfix; scripts/install-deps.sh installs it)" >&2
  exit 1
fi
python=$(command -v python3)

echo "== building (Release) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFV_TESTS=OFF -DFV_BENCH=ON >/dev/null
cmake --build "$build" --target fvmail32 wsock32 bench_ours bench_async bench_curl bench_limits bench_sink bench_gen \
  security crypt32 bench_tls bench_curl_tls bench_pipeline bench_bare_pipeline wirelog32 bcrypt bench_login >/dev/null
bin=$build/bin
if [ -n "${FV_BENCH_LIBRARY_DIR:-}" ]; then
  # The clients' run path names their own build's lib folder; the library
  # path comes first. The modules are loaded from beside the platform
  # library, so they come from the same folder.
  export LD_LIBRARY_PATH=$FV_BENCH_LIBRARY_DIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  echo "== the library from $FV_BENCH_LIBRARY_DIR"
fi

work=$(mktemp -d)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/bench_gen" 1024 "$work/small.txt" "$work/small.stuffed"
"$bin/bench_gen" "$large_size" "$work/large.txt" "$work/large.stuffed"
# The TLS sink's certificate (P-256), which every TLS client verifies: the
# library through SSL_CERT_FILE, libcurl and the bare client as their CA file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:FALSE \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

# Starts a server that prints "PORT n" and stores n in the variable named
# first (bounded wait). Not in a subshell, so that its process id is kept
# for the clean-up.
start_announcing() {
  local variable=$1 out=$2
  shift 2
  "$@" >"$out" 2>&1 &
  server_pids+=($!)
  for _ in $(seq 200); do
    if grep -q '^PORT ' "$out" 2>/dev/null; then
      printf -v "$variable" '%s' "$(awk '/^PORT /{print $2; exit}' "$out")"
      return 0
    fi
    sleep 0.05
  done
  echo "run.sh: $* did not start" >&2
  return 1
}

sink_port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sink_user=()
[ "$(id -u)" -ne 0 ] || sink_user=(-u nobody)
timeout -k 5 1800 "$sink_program" "${sink_user[@]}" "127.0.0.1:$sink_port" 64 >"$work/smtp-sink.log" 2>&1 &
server_pids+=($!)
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break
  sleep 0.05
done
start_announcing data_port "$work/bench_sink.out" "$bin/bench_sink" --lifetime 1800
start_announcing discard_port "$work/discard.out" "$bin/bench_sink" --discard --lifetime 1800
start_announcing tls_port "$work/tls_sink.out" "$bin/bench_sink" --tls "$work/tls.crt" "$work/tls.key" --lifetime 1800
# The login server needs aiosmtpd, which Debian's interpreter has; its
# user's password is made here.
login_password=$("$python" -c 'import secrets; print(secrets.token_hex(12))')
start_announcing login_port "$work/login_server.out" /usr/bin/python3 "$top/bench/bench_login_server.py" \
  --user bench --password "$login_password" --lifetime 1800

results=$work/results
: >"$results"
# Runs one client and records "name messages seconds [allocations]".
measure() {
  local name=$1 messages=$2
  shift 2
  local out
  out=$("$@")
  local seconds allocations
  seconds=$(awk '{for (i = 1; i < NF; ++i) if ($i == "seconds") print $(i + 1)}' <<<"$out")
  allocations=$(awk '{for (i = 1; i < NF; ++i) if ($i == "allocations_per_message") print $(i + 1)}' <<<"$out")
  echo "$name $messages $seconds $allocations" >>"$results"
}

run_small() {
  case $1 in
    ours) measure small_ours "$small_count" "$bin/bench_ours" small "$sink_port" "$small_count" "$work/small.txt" ;;
    async) measure small_async "$small_count" "$bin/bench_async" small "$sink_port" "$small_count" "$work/small.txt" ;;
    curl) measure small_curl "$small_count" "$bin/bench_curl" small "$sink_port" "$small_count" "$work/small.txt" ;;
    pipelined | stepwise) measure "small_send_$1" "$small_count" \
      "$bin/bench_pipeline" "$sink_port" "$small_count" "$work/small.txt" "$1" ;;
    bare) measure small_bare_pipelined "$small_count" \
      "$bin/bench_bare_pipeline" "$sink_port" "$small_count" "$work/small.stuffed" ;;
    trace_loaded) measure small_trace_loaded "$small_count" \
      env FV_BENCH_TRACE=loaded "$bin/bench_ours" small "$sink_port" "$small_count" "$work/small.txt" ;;
    trace_on) rm -f "$work/trace.log"
      measure small_trace_on "$small_count" \
        env FV_BENCH_TRACE="$work/trace.log" "$bin/bench_ours" small "$sink_port" "$small_count" "$work/small.txt" ;;
    chunked) measure small_send_chunked "$small_count" \
      "$bin/bench_pipeline" "$data_port" "$small_count" "$work/small.txt" chunked ;;
    curl_sink) measure small_curl_sink "$small_count" "$bin/bench_curl" small "$data_port" "$small_count" "$work/small.txt" ;;
    smtplib) measure small_smtplib "$small_count" \
      "$python" "$top/bench/bench_smtplib.py" "$sink_port" "$small_count" "$work/small.txt" ;;
  esac
}

run_large() {
  case $1 in
    convert) measure large_ours_convert 1 "$bin/bench_ours" big "$data_port" "$work/large.txt" convert ;;
    convert_trace_loaded) measure large_trace_loaded 1 \
      env FV_BENCH_TRACE=loaded "$bin/bench_ours" big "$data_port" "$work/large.txt" convert ;;
    raw) measure large_ours_raw 1 "$bin/bench_ours" big "$data_port" "$work/large.stuffed" raw ;;
    append) measure large_ours_append 1 "$bin/bench_ours" big "$data_port" "$work/large.txt" append ;;
    bdat) measure large_ours_bdat 1 "$bin/bench_ours" big "$data_port" "$work/large.txt" bdat ;;
    bdat_raw) measure large_ours_bdat_raw 1 "$bin/bench_ours" big "$data_port" "$work/large.txt" bdat_raw ;;
    curl) measure large_curl 1 "$bin/bench_curl" big "$data_port" "$work/large.txt" ;;
    tcp) measure large_tcp 1 "$bin/bench_limits" tcp "$discard_port" "$work/large.stuffed" ;;
    onewrite) measure large_onewrite 1 "$bin/bench_limits" onewrite "$data_port" "$work/large.stuffed" ;;
    ceiling) measure large_ceiling4096 1 "$bin/bench_limits" ceiling "$data_port" "$work/large.stuffed" ;;
  esac
}

run_tls() {
  case $1 in
    ours) measure tls_ours_convert 1 env SSL_CERT_FILE="$work/tls.crt" "$bin/bench_tls" big "$tls_port" "$work/large.txt" ;;
    curl) measure tls_curl 1 "$bin/bench_curl_tls" big "$tls_port" "$work/large.txt" "$work/tls.crt" ;;
    bare) measure tls_bare16k 1 "$bin/bench_limits" tls "$tls_port" "$work/large.stuffed" "$work/tls.crt" ;;
    hs_ours) measure hs_ours "$handshakes" \
      env SSL_CERT_FILE="$work/tls.crt" "$bin/bench_tls" handshakes "$tls_port" "$handshakes" ;;
    hs_curl) measure hs_curl "$handshakes" "$bin/bench_curl_tls" handshakes "$tls_port" "$handshakes" "$work/tls.crt" ;;
  esac
}

run_login() {
  measure "login_$1" "$logins" "$bin/bench_login" "$1" "$login_port" "$logins" bench "$login_password"
}

small_clients=(ours async curl smtplib trace_loaded trace_on pipelined stepwise bare chunked curl_sink)
large_clients=(convert raw append curl tcp onewrite ceiling convert_trace_loaded bdat bdat_raw)
tls_clients=(ours curl bare hs_ours hs_curl)
login_clients=(plain scram)
echo "== $reps repetitions: $small_count messages of 1 KiB, one message of $large_size bytes"
for ((rep = 0; rep < reps; ++rep)); do
  for ((i = 0; i < ${#small_clients[@]}; ++i)); do
    run_small "${small_clients[(i + rep) % ${#small_clients[@]}]}"
  done
  for ((i = 0; i < ${#large_clients[@]}; ++i)); do
    run_large "${large_clients[(i + rep) % ${#large_clients[@]}]}"
  done
  for ((i = 0; i < ${#tls_clients[@]}; ++i)); do
    run_tls "${tls_clients[(i + rep) % ${#tls_clients[@]}]}"
  done
  for ((i = 0; i < ${#login_clients[@]}; ++i)); do
    run_login "${login_clients[(i + rep) % ${#login_clients[@]}]}"
  done
  echo "   repetition $((rep + 1)) done"
done

"$python" - "$results" "$large_size" <<'EOF'
import statistics
import sys

path, large_size = sys.argv[1], int(sys.argv[2])
runs, allocations = {}, {}
for line in open(path):
    fields = line.split()
    runs.setdefault(fields[0], []).append((int(fields[1]), float(fields[2])))
    if len(fields) > 3:
        allocations.setdefault(fields[0], []).append(float(fields[3]))

def rates(name):
    if name.startswith(("small_", "hs_", "login_")):
        return [messages / seconds for messages, seconds in runs[name]]
    return [large_size / 1e6 / seconds for _, seconds in runs[name]]

def row(label, values, unit):
    print("  %-34s %10.1f %10.1f %10.1f  %s" % (label, min(values), statistics.median(values), max(values), unit))

print("\n== results (min, median, max over %d repetitions)" % len(runs["small_ours"]))
print("  %-34s %10s %10s %10s" % ("", "min", "median", "max"))
for name, label in [("small_ours", "1 KiB, library"), ("small_async", "1 KiB, library, asynchronous"),
                    ("small_curl", "1 KiB, libcurl"),
                    ("small_smtplib", "1 KiB, smtplib"),
                    ("small_trace_loaded", "1 KiB, library, trace loaded, off"),
                    ("small_trace_on", "1 KiB, library, trace on"),
                    ("small_send_pipelined", "1 KiB, SmtpSendMessage pipelined"),
                    ("small_send_stepwise", "1 KiB, SmtpSendMessage step by step"),
                    ("small_bare_pipelined", "1 KiB, bare pipelined client"),
                    ("small_send_chunked", "1 KiB, SmtpSendMessage BDAT, bench_sink"),
                    ("small_curl_sink", "1 KiB, libcurl, bench_sink")]:
    row(label, rates(name), "messages/s")
for name, label in [("large_ours_convert", "64 MiB, library convert mode"),
                    ("large_ours_raw", "64 MiB, library raw mode"),
                    ("large_ours_append", "64 MiB, library append from file"),
                    ("large_ours_bdat", "64 MiB, library BDAT chunks"),
                    ("large_ours_bdat_raw", "64 MiB, library BDAT chunks, raw"), ("large_curl", "64 MiB, libcurl"),
                    ("large_tcp", "64 MiB, loopback TCP, one send"),
                    ("large_onewrite", "64 MiB, SMTP, one send"),
                    ("large_ceiling4096", "64 MiB, SMTP, select + 4096 B"),
                    ("large_trace_loaded", "64 MiB, convert, trace loaded, off"),
                    ("tls_ours_convert", "64 MiB TLS 1.3, library convert"), ("tls_curl", "64 MiB TLS 1.3, libcurl"),
                    ("tls_bare16k", "64 MiB TLS 1.3, OpenSSL 16 KiB")]:
    row(label, rates(name), "MB/s")
for name, label in [("hs_ours", "TLS connect+EHLO+QUIT, library"), ("hs_curl", "TLS connect+EHLO+QUIT, libcurl")]:
    row(label, rates(name), "sessions/s")
for name, label in [("login_plain", "connect+EHLO+AUTH PLAIN+QUIT"), ("login_scram", "connect+EHLO+SCRAM-SHA-256+QUIT")]:
    row(label, rates(name), "logins/s")

# Each target: (">=" or ">", value), or None where a line is only shown.
# "ahead" marks the lines where the library must stay ahead of what it is
# compared with.
table = []

def ratio(a, b, label, target=None, note=""):
    # Paired within each repetition, so that drift of the machine cancels.
    pairs = [x / y for x, y in zip(rates(a), rates(b))]
    median = statistics.median(pairs)
    text = "-" if target is None else "%s %g" % target
    print("  %-50s %6.3f  (min %.3f, max %.3f)  target %s" % (label, median, min(pairs), max(pairs), text))
    met = "-"
    if target is not None:
        met = "yes" if (median >= target[1] if target[0] == ">=" else median > target[1]) else "NO"
    table.append((label, median, text + note, met))

print("\n== ratios (median of the paired ratios)")
ratio("small_ours", "small_curl", "small messages: library / libcurl", (">=", 0.85))
ratio("small_ours", "small_smtplib", "small messages: library / smtplib")
ratio("small_async", "small_ours", "small messages: asynchronous / blocking library", (">=", 0.9))
ratio("small_send_pipelined", "small_curl", "small messages: pipelined send / libcurl", (">=", 2.2))
ratio("small_send_pipelined", "small_bare_pipelined", "small messages: pipelined send / bare client", (">=", 0.8))
ratio("small_send_stepwise", "small_curl", "small messages: step by step send / libcurl", (">=", 0.9))
ratio("small_send_pipelined", "small_send_stepwise", "small messages: pipelined / step by step send")
ratio("small_send_chunked", "small_curl_sink", "small messages: pipelined BDAT send / libcurl", (">=", 2.2))
ratio("small_trace_loaded", "small_ours", "small messages: trace loaded and off / no trace", (">=", 0.95), " (noise)")
ratio("small_trace_on", "small_ours", "small messages: trace on, hex dumps / no trace", (">=", 0.85))
ratio("large_trace_loaded", "large_ours_convert", "64 MiB: trace loaded and off / no trace", (">=", 0.95), " (noise)")
ratio("large_ours_convert", "large_ceiling4096", "64 MiB: convert / 4096-byte ceiling", (">=", 0.9))
ratio("large_ours_convert", "large_onewrite", "64 MiB: convert / one send of the stuffed text", (">=", 0.7))
ratio("large_ours_convert", "large_curl", "64 MiB: convert / libcurl", (">", 1), " ahead")
ratio("large_ours_raw", "large_onewrite", "64 MiB: raw / one send", (">=", 0.9), " ahead")
ratio("large_ours_raw", "large_tcp", "64 MiB: raw / loopback TCP")
ratio("large_ours_bdat", "large_onewrite", "64 MiB: BDAT chunks, convert / one send", (">=", 0.95))
ratio("large_ours_bdat_raw", "large_onewrite", "64 MiB: BDAT chunks, raw / one send", (">=", 0.95))
ratio("large_ours_bdat", "large_ours_convert", "64 MiB: BDAT chunks / DATA, both convert")
ratio("large_ours_append", "large_curl", "64 MiB: file append (512-byte blocks) / libcurl")
ratio("large_ours_append", "large_ours_convert", "64 MiB: file append / converted write", (">=", 0.9))
ratio("tls_ours_convert", "tls_curl", "64 MiB TLS: convert / libcurl", (">", 1), " ahead")
ratio("tls_ours_convert", "tls_bare16k", "64 MiB TLS: convert / OpenSSL 16 KiB records", (">=", 0.9))
ratio("hs_ours", "hs_curl", "TLS sessions per second: library / libcurl", (">=", 1), " ahead")
ratio("login_scram", "login_plain", "logins per second: SCRAM-SHA-256 / PLAIN", None, " (PBKDF2, 4096)")
print("\n== heap allocations per message (library, plain connection, after 20 warm-up messages;")
print("   counted by the allocator entry points linked into bench_ours; target 0)")
for name in ("small_ours",):
    print("  %-34s min %.2f, median %.2f, max %.2f" % (name, min(allocations[name]),
                                                      statistics.median(allocations[name]), max(allocations[name])))
median_allocations = statistics.median(allocations["small_ours"])
table.append(("heap allocations per plain message", median_allocations, "0 ahead",
              "yes" if median_allocations == 0 else "NO"))

print("\n== targets (medians over %d repetitions)" % len(runs["small_ours"]))
print("  %-50s %8s  %-16s %s" % ("line", "median", "target", "met"))
for label, median, target, met in table:
    print("  %-50s %8.3f  %-16s %s" % (label, median, target, met))
EOF
