#!/usr/bin/env bash
# Writes cmake/hot-text.order, the list of functions the linker places side by side at the start
# of the program's and the benchmarks' code (cmake/hot_text.cmake): the functions the proxy
# benchmark's Claude Code -> Chat road runs in the proxy's process, and those the program runs
# from its start (headless) through starting its proxy, answering requests and shutting down.
# The kernel maps a program's code 64 KiB around each page it runs, so code run on every request
# or once at start, scattered through the whole text, keeps most of the text resident; placed
# together it fills a few such windows.
#
#   scripts/hot-text-order.sh [build-dir]   (default ./build or $TALLOWBY_BUILD_DIR; the build
#                                            must hold bench_proxy and quillmark-tallowby)
#
# The functions are read from callgrind's record of the runs (valgrind), hottest first. The list
# is a plain text file in the repository: names that the code no longer has are ignored by the
# linker, so a stale list costs only locality. Regenerate it after larger changes to the proxy
# road or the start-up, from a build of the current sources.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-${TALLOWBY_BUILD_DIR:-$root/build}}" && pwd -P)"
out="$root/cmake/hot-text.order"
bench="$build/bench/bench_proxy"
program="$build/src/app/quillmark-tallowby"
for f in "$bench" "$program"; do
  [ -x "$f" ] || { echo "missing $f (build bench_proxy and quillmark-tallowby first)" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work="$(mktemp -d)"
program_pid=""
cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then kill "$program_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
grind=(valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no)

# 1. The benchmark road, every case at 1 and 32 connections. The proxy runs in the first process;
# its child (the mock and the load client, started by fork) writes a record of its own.
echo "callgrind: BENCH_ROAD=chat bench_proxy (a few minutes)" >&2
# Under callgrind the road misses its time targets, so the exit status says nothing here; the run
# counts when it reached its last line.
(cd "$work" && BENCH_ROAD=chat "${grind[@]}" --callgrind-out-file="$work/bench.%p" "$bench" \
  >"$work/bench.log" 2>&1) || true
grep -q 'request-log rows written' "$work/bench.log" || {
  tail -20 "$work/bench.log" >&2
  exit 1
}
bench_record="$work/$(ls "$work" | grep -E '^bench\.[0-9]+$' | sort -t. -k2,2n | head -1)"

# 2. The program: headless start in a home of its own, the proxy started over the bridge, three
# requests through it (no provider is set up, so they are answered with an error), then shutdown.
echo "callgrind: quillmark-tallowby --headless" >&2
home="$work/home"
mkdir -p "$home" "$work/run"
chmod 700 "$work/run"
# (valgrind is the started process itself, so that the signal below reaches the program)
TALLOWBY_TEST_HOME="$home" XDG_RUNTIME_DIR="$work/run" "${grind[@]}" \
  --callgrind-out-file="$work/program.%p" "$program" --headless >"$work/program.log" 2>&1 &
program_pid=$!
bridge="$home/.quillmark-tallowby/bridge.json"
for _ in $(seq 1 600); do
  [ -s "$bridge" ] && grep -q '"token"' "$bridge" && break
  kill -0 "$program_pid" 2>/dev/null || { tail -20 "$work/program.log" >&2; exit 1; }
  sleep 0.2
done
[ -s "$bridge" ] || { echo "the program wrote no bridge.json" >&2; exit 1; }
url="$(sed -n 's/.*"url" *: *"\(http:\/\/[^/"]*\).*/\1/p' "$bridge")"
token="$(sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p' "$bridge")"
invoke() {
  curl -s --max-time 60 -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data '{}' "$url/ipc/invoke/$1"
}
started="$(invoke start_proxy_server || true)"
port="$(printf '%s' "$started" | sed -n 's/.*"port" *: *\([0-9][0-9]*\).*/\1/p')"
if [ -n "$port" ]; then
  for _ in 1 2 3; do
    curl -s --max-time 60 -o /dev/null -X POST -H 'Content-Type: application/json' \
      --data '{"model":"claude-x","max_tokens":8,"messages":[{"role":"user","content":"hi"}]}' \
      "http://127.0.0.1:$port/v1/messages" || true
  done
  invoke stop_proxy_server >/dev/null || true
else
  echo "warning: the proxy did not start ($started); the list holds the start-up only" >&2
fi
kill -TERM "$program_pid"
wait "$program_pid" || true
program_pid=""
program_record="$work/$(ls "$work" | grep -E '^program\.[0-9]+$' | sort -t. -k2,2n | head -1)"

# 3. The functions of each binary's own code with their instruction counts (callgrind marks
# recursion levels with a quote and a number; they are one function), summed over both records,
# hottest first; ties by name, so a regenerated list moves only where the runs differ.
functions_of() { # record, binary
  awk -v obj="$2" -v q="'" '
    /^ob=/ { inob = (substr($0, 4) == obj); next }
    /^fn=/ { fn = substr($0, 4); sub(q "[0-9]+$", "", fn); next }
    /^calls=/ { skip = 1; next }
    /^[0-9]/ { if (skip) { skip = 0; next } if (inob && fn != "") cost[fn] += $2; next }
    END { for (f in cost) if (f !~ /^0x/) print cost[f], f }' "$1"
}
{
  echo "# Functions the proxy's road and the program's start-up run, hottest first."
  echo "# Generated by scripts/hot-text-order.sh; read by cmake/hot_text.cmake."
  { functions_of "$bench_record" "$bench"; functions_of "$program_record" "$program"; } |
    awk '{ c[$2] += $1 } END { for (f in c) print c[f], f }' | LC_ALL=C sort -k1,1nr -k2,2 |
    cut -d' ' -f2
} >"$out.tmp"
mv "$out.tmp" "$out"
echo "wrote $out ($(grep -vc '^#' "$out") functions)" >&2
