#!/usr/bin/env bash
# Builds when needed, then starts the program. Without a display (or with
# --headless) it runs headless and prints the URL to open in a browser.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TALLOWBY_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" --target quillmark-tallowby >&2
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " ${args[*]-} " in *" --headless "*) ;; *) args+=(--headless) ;; esac
fi
exec "$build/src/app/quillmark-tallowby" "${args[@]}"
