#!/usr/bin/env bash
# Installs the build and test dependencies on Debian 12. Idempotent: only missing
# packages are installed. Safe to run repeatedly.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  # The linker the build prefers (CMakeLists.txt)
  lld
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev
  libssl-dev libcurl4-openssl-dev libre2-dev
  zlib1g-dev libbrotli-dev libzstd-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-cpp-dev
  libzip-dev
  libjemalloc-dev
  libmozjs-102-dev
  libsecret-1-dev libsystemd-dev
  dbus gnome-keyring libsecret-tools
  curl python3
  python3-botocore
  tcl xz-utils
  chromium
  sqlite3
  xterm xvfb
  # The native windows (GTK 3 with WebKit views), and what their tests drive them with under Xvfb
  libgtk-3-dev libwebkit2gtk-4.1-dev xdotool x11-utils
  # A window manager and a compositor, for the quick panel's drawing with and without compositing
  openbox xcompmgr
  apache2-bin apache2-utils
  # An HTTP and a SOCKS5 proxy for the IP diagnosis tests (started on loopback ports by the tests)
  tinyproxy microsocks
  # Holds one file's system calls in the kernel, for the tests of a file that does not answer
  strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "bootstrap: all packages present"
fi

# The web step (npm ci, vite build) and the browser tests need Node.js 20 or newer with npm;
# Debian 12's own nodejs is older, so the machine's Node.js is used and only checked here.
# Without them, configure with -DTALLOWBY_BUILD_WEB=OFF for C++-only work.
node_major="$(node --version 2>/dev/null | sed -n 's/^v\([0-9]*\).*/\1/p')"
if [ -z "$node_major" ] || [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null 2>&1; then
  echo "bootstrap: the web interface needs Node.js >= 20 and npm (found: $(node --version 2>/dev/null || echo none))" >&2
  if [ "${TALLOWBY_BUILD_WEB:-ON}" != "OFF" ]; then
    exit 1
  fi
fi

# The S3 client tests talk to s3rver (Debian packages no S3-compatible server that runs alone),
# pinned by the lock file in tests/s3rver and installed from the npm registry with `npm ci`
# whenever that lock file changes.
s3rver_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/s3rver"
s3rver_stamp="$s3rver_dir/node_modules/.tallowby-lock.sha256"
s3rver_lock_sum="$(sha256sum "$s3rver_dir/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$s3rver_stamp" 2>/dev/null)" != "$s3rver_lock_sum" ]; then
  if command -v npm >/dev/null 2>&1; then
    echo "bootstrap: installing s3rver for the S3 tests (npm ci in tests/s3rver)"
    (cd "$s3rver_dir" && npm ci --no-audit --no-fund --loglevel=error) \
      || { echo "bootstrap: npm ci in tests/s3rver failed" >&2; exit 1; }
    echo "$s3rver_lock_sum" >"$s3rver_stamp"
  else
    echo "bootstrap: npm is missing: the S3 tests against s3rver will fail until it is installed" >&2
  fi
fi

# SQLite 3.46 (FTS5 contentless_delete, the 3.45 arithmetic) is built from the source package
# of Debian's next release. The package lists live in a private cache folder: the system's apt
# sources are never touched. The amalgamation is made once and reused.
sqlite_version="3.46.1"
cache="${TALLOWBY_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tallowby-build}"
sqlite_dir="$cache/sqlite-$sqlite_version"
if [ ! -f "$sqlite_dir/sqlite3.c" ]; then
  echo "bootstrap: fetching the SQLite $sqlite_version source package"
  apt_dir="$cache/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
  cat >"$apt_dir/sources.list" <<'SRC'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
SRC
  apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o "APT::Get::List-Cleanup=0")
  fail() { echo "bootstrap: cannot fetch the SQLite $sqlite_version sources: $1" >&2; exit 1; }
  apt-get update -qq "${apt_opts[@]}" >/dev/null 2>&1 || fail "apt-get update of the private source list failed"
  (cd "$apt_dir/src" && apt-get source --download-only -qq "${apt_opts[@]}" sqlite3 >/dev/null 2>&1) \
    || fail "apt-get source sqlite3 failed"
  tarball="$(ls "$apt_dir/src"/sqlite3_"$sqlite_version".orig.tar.* 2>/dev/null | head -n1)"
  [ -n "$tarball" ] || fail "the source package is not SQLite $sqlite_version"
  work="$cache/sqlite-build"
  rm -rf "$work" && mkdir -p "$work"
  tar -xf "$tarball" -C "$work"
  srcdir="$(ls -d "$work"/sqlite3-* | head -n1)"
  mkdir -p "$srcdir/bld"
  (cd "$srcdir/bld" && ../configure --disable-tcl >/dev/null && make -j"$(nproc)" sqlite3.c >/dev/null) \
    || fail "building the amalgamation failed"
  mkdir -p "$sqlite_dir.tmp"
  cp "$srcdir/bld/sqlite3.c" "$srcdir/bld/sqlite3.h" "$sqlite_dir.tmp/"
  rm -rf "$sqlite_dir" && mv "$sqlite_dir.tmp" "$sqlite_dir"
  rm -rf "$work"
  echo "bootstrap: SQLite amalgamation ready in $sqlite_dir"
fi
