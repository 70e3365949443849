#pragma once
// A stand-in for agy: a shell script written into a temp folder. Its behaviour comes from
// variables of its environment (set through ScopedEnv):
//   FAKE_AGY_LOG     a file each run appends its arguments to
//   FAKE_AGY_REPORT  the file `--print /usage` prints
//   FAKE_AGY_MODE    "ok" (default), "exit1", "hang" (a grandchild sleeps too, its pid written
//                    to FAKE_AGY_LOG.pid), "close" (closes stdout before any link)
//   FAKE_AGY_LINK    the link line `acp --login` prints after some noise
//   FAKE_AGY_CODE    the file the code read on stdin is written to
//   FAKE_AGY_STORE   a command run with the code as $1 after it was read (the real-keyring
//                    tests store a credential with secret-tool there)

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tallowby::services::accounts::agy_account::testing {

inline std::filesystem::path write_fake_agy(const std::filesystem::path& dir) {
  const auto path = dir / "agy";
  std::ofstream(path) << R"SH(#!/bin/sh
[ -n "$FAKE_AGY_LOG" ] && echo "$*" >> "$FAKE_AGY_LOG"
mode="${FAKE_AGY_MODE:-ok}"
if [ "$mode" = hang ]; then
  sleep 300 &
  echo $! > "$FAKE_AGY_LOG.pid"
  wait
  exit 0
fi
case "$1" in
  acp)
    if [ "$2" = "--help" ]; then
      case "$mode" in
        help-stderr) echo "  --login  sign in" >&2; exit 0 ;;
        exit1) exit 1 ;;
        *) echo "usage: agy acp [--login]"; exit 0 ;;
      esac
    fi
    if [ "$mode" = close ]; then exec 1>&-; sleep 5; exit 0; fi
    echo "Starting Antigravity sign-in..."
    echo "Open this address: not-a-link"
    echo "$FAKE_AGY_LINK"
    read code
    [ -n "$FAKE_AGY_CODE" ] && printf '%s' "$code" > "$FAKE_AGY_CODE"
    [ "$mode" = exit1 ] && exit 1
    if [ -n "$FAKE_AGY_STORE" ]; then sh -c "$FAKE_AGY_STORE" store "$code" || exit 1; fi
    exit 0
    ;;
esac
for a in "$@"; do
  if [ "$a" = "/usage" ]; then
    [ "$mode" = exit1 ] && exit 1
    cat "$FAKE_AGY_REPORT"
    exit 0
  fi
done
exit 2
)SH";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace tallowby::services::accounts::agy_account::testing
