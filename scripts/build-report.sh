#!/usr/bin/env bash
# The cost of the build in a build folder, from its .ninja_log: the compile and link steps' time
# summed (each step runs on one core, so the sum is the build's CPU time; a step's wall time is
# close to its CPU time when the machine has a core free for it), for everything and for the
# program alone, against the cold-build targets, then the slowest units.
# The figures are those of a cold build only when every step really ran: a fresh build folder
# with the compiler cache empty or off (CCACHE_DISABLE=1).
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
# Targets for a cold build, in CPU-minutes: everything scripts/test.sh builds, and the program
# scripts/run.sh starts (with what it needs to run: the script engine, the asset embedder).
all_target_min=60
program_target_min=20
program=quillmark-tallowby

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Every output the build has now, with the rule that makes it: compile and link rules count,
# custom commands (npm, vite, embedding the interface) do not. Later lines of the log replace
# earlier ones for the same output; outputs the build no longer has are left out.
ninja -C "$build" -t targets all 2>/dev/null | sed -n 's/^\(.*\): \([^ ]*\)$/\2 \1/p' \
  | awk '$1 ~ /(COMPILER|LINKER)/ { sub(/^[^ ]* /, ""); print }' >"$work/steps" || true
ninja -C "$build" -t inputs "$program" 2>/dev/null >"$work/program" || true
echo "$program" >>"$work/program"

awk -v n="$count" -v steps="$work/steps" -v prog="$work/program" -v prog_name="$program" \
    -v all_target="$all_target_min" -v prog_target="$program_target_min" '
  BEGIN {
    while ((getline line < steps) > 0) { step[line] = 1 }
    while ((getline line < prog) > 0) { in_prog[line] = 1 }
  }
  /^#/ { next }
  ($4 in step) { secs[$4] = ($2 - $1) / 1000.0; edge[$4] = $1 " " $2 " " $5 }
  END {
    for (o in step) if (!(o in secs)) { missing++; if (o in in_prog) missing_prog++ }
    # An edge with several outputs is logged once per output: count it once.
    for (o in secs) {
      e = edge[o]
      if (!(e in seen)) { seen[e] = 1; total += secs[o]; steps_all++
                          if (o in in_prog) { prog_total += secs[o]; steps_prog++ } }
    }
    verdict_all = total / 60 <= all_target ? (missing ? "met so far (partial)" : "met") : "missed"
    verdict_prog = prog_total / 60 <= prog_target ? (missing_prog ? "met so far (partial)" : "met") : "missed"
    printf "build-report: %d compile and link steps, %.1f CPU-minutes in all (target for a cold build: <= %d): %s\n", \
           steps_all, total / 60, all_target, verdict_all
    printf "build-report: the program (%s) alone: %d steps, %.1f CPU-minutes (target for a cold build: <= %d): %s\n", \
           prog_name, steps_prog, prog_total / 60, prog_target, verdict_prog
    if (missing)
      printf "build-report: %d steps (%d of the program'"'"'s) have not been built yet: the figures are partial\n", \
             missing, missing_prog
    printf "build-report: the %d slowest units:\n", n
    cmd = "sort -rn | head -n " n
    for (o in secs) {
      if (o !~ /\.(o|gch)$/) continue
      name = o
      sub(/CMakeFiles\/[^\/]+\.dir\//, "", name)
      sub(/\.o$/, "", name)
      printf "%8.1f s  %s\n", secs[o], name | cmd
    }
    close(cmd)
  }' "$log"
