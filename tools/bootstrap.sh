#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine. Safe to run again: each step
# checks before it installs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# First, what this script cannot install: the page build needs the Node.js (with npm) that
# web/package.json names under "engines". Debian 12's own nodejs package is 18, too old: the bundler
# would only fail deep inside the build, so the set-up stops here, before installing anything.
node_needed=$(sed -n 's/^ *"node": *">=\([0-9.]*\)".*/\1/p' "$here/web/package.json" | head -1)
node_found=$(node --version 2>/dev/null | sed 's/^v//' || true)
if [ -z "$node_found" ] || [ "$(printf '%s\n%s\n' "$node_needed" "$node_found" | sort -V | head -1)" != "$node_needed" ]; then
  echo "bootstrap: the page build needs Node.js $node_needed or later; found ${node_found:-none}." >&2
  echo "bootstrap: Debian 12's nodejs package is 18; install Node.js $node_needed or later (with npm) and run again." >&2
  exit 1
fi
if ! command -v npm >/dev/null; then
  echo "bootstrap: the page build needs npm beside Node.js $node_found; npm not found." >&2
  exit 1
fi

apt_packages=(
  build-essential ccache cmake ninja-build lld pkg-config git ca-certificates file xxd zip unzip python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libsodium-dev libcurl4-openssl-dev libbrotli-dev
  libqrcodegencpp-dev
  minisign openssl
  libheif-dev libde265-dev libjpeg62-turbo-dev libpng-dev libwebp-dev libgif-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev webkit2gtk-driver xvfb xauth
  mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 llvm wine64 wine libz-mingw-w64-dev dpkg-dev
  unicode-data imagemagick
  clang libclang-rt-14-dev afl++ libvips-tools libjpeg-turbo-progs webp libheif-examples linux-perf
  chromium-headless-shell fonts-wqy-microhei
)

# tools/winlibs/build.sh compiles the Windows build's libraries from Debian's source packages.
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
# The source entries mirror the machine's own Debian entries, so they come from the same place.
src_list=/etc/apt/sources.list.d/tolvane-src.sources
src_added=0
if [ ! -f "$src_list" ] && [ ! -f "${src_list%.sources}.list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | grep -v '^#' | $sudo_cmd tee "$src_list" >/dev/null
  else
    grep -hE '^deb[[:space:]]' /etc/apt/sources.list 2>/dev/null | sed -E 's/^deb/deb-src/' \
      | $sudo_cmd tee "${src_list%.sources}.list" >/dev/null
  fi
  src_added=1
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ "$src_added" -eq 1 ]; then
  $sudo_cmd apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's packages, exactly as locked.
if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/web/package-lock.json" "$stamp"
  fi
fi
