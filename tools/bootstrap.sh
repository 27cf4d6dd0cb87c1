#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine. Safe to run again: each step
# checks before it installs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential ccache cmake ninja-build pkg-config git ca-certificates file xxd zip unzip python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libsodium-dev libcurl4-openssl-dev libbrotli-dev
  libqrcodegencpp-dev
  libheif-dev libde265-dev libjpeg62-turbo-dev libpng-dev libwebp-dev libgif-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev webkit2gtk-driver xvfb xauth
  mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine libz-mingw-w64-dev dpkg-dev
  unicode-data
  clang libclang-rt-14-dev afl++ libvips-tools
  chromium fonts-wqy-microhei nodejs
)

# tools/winlibs/build.sh compiles the Windows build's libraries from Debian's source packages.
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
src_list=/etc/apt/sources.list.d/tolvane-src.sources
src_added=0
if [ ! -f "$src_list" ]; then
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $sudo_cmd tee "$src_list" >/dev/null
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
