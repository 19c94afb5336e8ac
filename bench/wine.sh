#!/usr/bin/env bash
# bench/wine.sh - the Windows build against the Linux build, in one run on
# the same machine and the same sink: 1 KiB messages over one connection to
# smtp-sink, bench_ours of the Linux Release build, fvwin_bench_ours (the
# same source on FVMAIL32.DLL) under Wine and fvwin_bench_bare_winsock (the
# same conversation on plain Winsock calls, waiting in select, no library)
# under Wine, alternating within each repetition (the order rotating), and
# their paired ratios: the DLL against the Linux build, and against the bare
# client, which shows how much of the first ratio is Wine's own cost per
# socket call. The Wine processes are started once per repetition: their
# start-up is outside the timed loop, which each client measures itself.
# Settings: FV_BENCH_BUILD_DIR (build-bench), FV_WIN_BUILD_DIR (build-win32,
# made by scripts/build-windows.sh), FV_BENCH_REPS (7), FV_BENCH_SMALL_COUNT
# (2000).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${FV_BENCH_BUILD_DIR:-$top/build-bench}
winbuild=${FV_WIN_BUILD_DIR:-$top/build-win32}
reps=${FV_BENCH_REPS:-7}
small_count=${FV_BENCH_SMALL_COUNT:-2000}

sink_program=$(command -v smtp-sink || true)
[ -n "$sink_program" ] || [ ! -x /usr/sbin/smtp-sink ] || sink_program=/usr/sbin/smtp-sink
[ -n "$sink_program" ] || { echo "wine.sh: smtp-sink is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v wine >/dev/null || { echo "wine.sh: wine is missing (scripts/install-windows-deps.sh)" >&2; exit 1; }
[ -f "$winbuild/build.ninja" ] || { echo "wine.sh: no Windows build in $winbuild (scripts/build-windows.sh)" >&2; exit 1; }
python=$(command -v python3)

echo "== building (Release) in $build and the Windows client in $winbuild"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFV_TESTS=OFF -DFV_BENCH=ON >/dev/null
cmake --build "$build" --target fvmail32 wsock32 bench_ours bench_gen >/dev/null
cmake --build "$winbuild" --target fvwin_bench_ours fvwin_bench_bare_winsock >/dev/null
bin=$build/bin

export WINEPREFIX=$winbuild/wineprefix WINEARCH=win32 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d)
sink_pid=
cleanup() {
  [ -z "$sink_pid" ] || kill "$sink_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true # one may already serve the prefix
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i >/dev/null 2>&1
fi

"$bin/bench_gen" 1024 "$work/small.txt" "$work/small.stuffed"
sink_port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sink_user=()
[ "$(id -u)" -ne 0 ] || sink_user=(-u nobody)
timeout -k 5 1800 "$sink_program" "${sink_user[@]}" "127.0.0.1:$sink_port" 64 >"$work/smtp-sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && break
  sleep 0.05
done

results=$work/results
: >"$results"
run() {
  local out seconds
  case $1 in
    linux) out=$(timeout 600 "$bin/bench_ours" small "$sink_port" "$small_count" "$work/small.txt") ;;
    wine) out=$(timeout 600 wine "$winbuild/bin/fvwin_bench_ours.exe" small "$sink_port" "$small_count" \
      "Z:$work/small.txt" | tr -d '\r') ;;
    bare) out=$(timeout 600 wine "$winbuild/bin/fvwin_bench_bare_winsock.exe" select "$sink_port" "$small_count" \
      "Z:$work/small.stuffed" | tr -d '\r') ;;
  esac
  seconds=$(awk '{for (i = 1; i < NF; ++i) if ($i == "seconds") print $(i + 1)}' <<<"$out")
  [ -n "$seconds" ] || { echo "wine.sh: the $1 client said: $out" >&2; exit 1; }
  echo "$1 $small_count $seconds" >>"$results"
}

clients=(linux wine bare)
echo "== $reps repetitions: $small_count messages of 1 KiB each"
for ((rep = 0; rep < reps; ++rep)); do
  for ((i = 0; i < ${#clients[@]}; ++i)); do
    run "${clients[(i + rep) % ${#clients[@]}]}"
  done
  echo "   repetition $((rep + 1)) done"
done

"$python" - "$results" <<'PYEOF'
import statistics
import sys

runs = {}
for line in open(sys.argv[1]):
    name, messages, seconds = line.split()
    runs.setdefault(name, []).append(int(messages) / float(seconds))

print("\n== results (min, median, max over %d repetitions)" % len(runs["linux"]))
for name, label in [("linux", "1 KiB, Linux build"), ("wine", "1 KiB, FVMAIL32.DLL under Wine"),
                    ("bare", "1 KiB, bare Winsock under Wine")]:
    v = runs[name]
    print("  %-34s %10.1f %10.1f %10.1f  messages/s" % (label, min(v), statistics.median(v), max(v)))
pairs = [w / l for w, l in zip(runs["wine"], runs["linux"])]
print("\n== ratio (median of the paired ratios)")
print("  %-50s %6.3f  (min %.3f, max %.3f)" % ("1 KiB messages: DLL under Wine / Linux build", statistics.median(pairs),
                                               min(pairs), max(pairs)))
pairs = [w / b for w, b in zip(runs["wine"], runs["bare"])]
print("  %-50s %6.3f  (min %.3f, max %.3f)" % ("1 KiB messages: DLL / bare Winsock, both under Wine",
                                               statistics.median(pairs), min(pairs), max(pairs)))
PYEOF
