#!/usr/bin/env bash
# Prints the slowest translation units of the last build of each, from the build folder's
# .ninja_log (wall seconds; run with few jobs on an idle machine for figures close to CPU time).
# Usage: build-report.sh [build-dir] [count]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${TALLOWBY_BUILD_DIR:-$root/build}}"
count="${2:-20}"
log="$build/.ninja_log"
if [ ! -f "$log" ]; then
  echo "build-report: no $log" >&2
  exit 0
fi
# Later lines of the log replace earlier ones for the same output; outputs the build no longer
# has (removed or renamed sources) are left out.
targets="$(mktemp)"
trap 'rm -f "$targets"' EXIT
ninja -C "$build" -t targets all 2>/dev/null | sed 's/: [^:]*$//' >"$targets" || true
awk -v n="$count" -v list="$targets" '
  BEGIN { while ((getline line < list) > 0) { current[line] = 1 }; have = length(current) > 0 }
  /^#/ { next }
  have && !($4 in current) { next }
  $4 ~ /\.(o|gch)$/ { t[$4] = ($2 - $1) / 1000.0 }
  END {
    total = 0
    for (k in t) { total += t[k]; units++ }
    printf "build-report: %d units, %.0f s in all; the %d slowest:\n", units, total, n
    cmd = "sort -rn | head -n " n
    for (k in t) {
      name = k
      sub(/CMakeFiles\/[^\/]+\.dir\//, "", name)
      sub(/\.o$/, "", name)
      printf "%8.1f s  %s\n", t[k], name | cmd
    }
    close(cmd)
  }' "$log"
