#!/usr/bin/env bash
# Configures and builds everything into ./build (or $TALLOWBY_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TALLOWBY_BUILD_DIR:-$root/build}"
bash "$root/scripts/bootstrap.sh" >/dev/null
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
# Paths inside the checkout are hashed relative to it, and the working folder is left out of
# the hash, so a second clone on the same machine reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALLOWBY_BUILD_WEB="${TALLOWBY_BUILD_WEB:-ON}" >/dev/null
fi
# The build's cost is printed only when this build ran a step (the log grew by more than the
# check of the globbed folders, which runs every time).
log_lines() {
  if [ -f "$build/.ninja_log" ]; then grep -vc 'verify_globs' "$build/.ninja_log" || true; else echo 0; fi
}
before="$(log_lines)"
status=0
cmake --build "$build" -j "${TALLOWBY_JOBS:-$(nproc)}" "$@" || status=$?
if [ "$(log_lines)" != "$before" ]; then
  bash "$root/scripts/build-report.sh" "$build"
fi
exit "$status"
