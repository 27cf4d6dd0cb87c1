#!/usr/bin/env bash
# Cross-compiles the third-party libraries of the Windows build from Debian's source packages into a
# prefix outside the clone, keyed by this script's own hash: a changed script builds a fresh prefix,
# an unchanged one is reused. Prints the prefix on stdout (everything else goes to stderr).
#   tools/winlibs/build.sh            build if needed, print the prefix
# Static libraries only, except libheif, which the decoder opens at run time from its own folder, so
# it is a DLL with libde265 and the compiler's runtime linked into it. zlib is Debian's mingw package;
# the header-only libraries (nlohmann-json, toml++) are the Linux packages' headers. libsodium is there
# for the updater's minisign check (Ed25519, BLAKE2b); data protection on Windows is the system's own.
# Two clones building the same prefix at once take turns: the second waits on a lock beside the prefix
# and then uses what the first built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
key=$(sha256sum "$0" | cut -c1-16)
cache=${TOLVANE_WINLIBS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane}
prefix="$cache/winlibs-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# One builder per prefix: another clone building it now holds the lock; once it is ours, the prefix may
# have been completed meanwhile. The lock is released when this script ends (its file stays, harmless).
mkdir -p "$cache"
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "winlibs: another build of $prefix is running; waiting for it" >&2
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

jobs=${TOLVANE_WINLIBS_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
mkdir -p "$cache"
work=$(mktemp -d "$cache/winlibs-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
started=$SECONDS
rm -rf "$prefix"
mkdir -p "$prefix"/{include,lib/pkgconfig,bin,share}
log() { echo "winlibs: $*" >&2; }
cd "$work"

# The source packages, as Debian ships them (orig tarball + Debian's patches).
sources=(brotli libjpeg-turbo libpng1.6 libwebp giflib libde265 libheif qr-code-generator fmtlib libsodium)
(cd "$work" && apt-get source --download-only -qq "${sources[@]}" >&2 2>/dev/null) || true
src() { # package -> unpacked source folder
  local pkg=$1 dsc dir
  dsc=$(ls "$work/${pkg}"_*.dsc 2>/dev/null | head -1)
  if [ -z "$dsc" ]; then
    # A mirror may serve one suite's sources and not another's (a security update's pool, say):
    # then the release's own version.
    local codename suite
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    for suite in "$codename-updates" "$codename"; do
      (cd "$work" && apt-get source --download-only -qq "$pkg/$suite" >&2 2>/dev/null) || true
      dsc=$(ls "$work/${pkg}"_*.dsc 2>/dev/null | head -1)
      [ -n "$dsc" ] && break
    done
    [ -n "$dsc" ] || { echo "winlibs: no source of $pkg could be fetched" >&2; exit 1; }
  fi
  dir=$(ls -d "$work/${pkg}"-*/ 2>/dev/null | head -1)
  if [ -z "$dir" ]; then
    if ! (cd "$work" && dpkg-source -x --no-check "$(basename "$dsc")" >/dev/null 2>&1); then
      # When the mirror lacks the Debian part, the upstream tarball alone (the patches are packaging only).
      local orig; orig=$(ls "$work/${pkg}"_*.orig.tar.* | head -1)
      rm -rf "$work/${pkg}"-*/
      mkdir -p "$work/$pkg-orig" && tar -xf "$orig" -C "$work/$pkg-orig" --strip-components=1
    fi
    dir=$(ls -d "$work/${pkg}"-*/ | head -1)
  fi
  echo "${dir%/}"
}

common_flags="-O2 -g0"
cmake_lib() { # source-dir [cmake args...]
  local dir=$1; shift
  cmake -S "$dir" -B "$dir/_build" -G Ninja -Wno-dev \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$common_flags" -DCMAKE_CXX_FLAGS_RELEASE="$common_flags" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= "$@" >&2
  cmake --build "$dir/_build" -j "$jobs" >&2
  cmake --install "$dir/_build" >&2
}

# A library built by hand from its C/C++ files, for those whose own build brings no static-only path.
hand_lib() { # name compiler flags -- files...
  local name=$1 compiler=$2 flags=$3; shift 3
  local objdir="$work/_obj_$name" objs=() f
  mkdir -p "$objdir"
  for f in "$@"; do objs+=("$objdir/$(basename "$f").o"); done
  for f in "$@"; do echo "$compiler $common_flags $flags -c $f -o $objdir/$(basename "$f").o"; done |
    xargs -P "$jobs" -I{} sh -c '{}' >&2
  $host-ar rcs "$prefix/lib/lib$name.a" "${objs[@]}"
}

pc() { # name version libs [requires] [cflags]
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: $1
Description: $1 (static, Windows)
Version: $2
Requires.private: ${4:-}
Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${5:-}
EOF
}

export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$host/lib/pkgconfig"
export PKG_CONFIG_SYSROOT_DIR=

log "zlib: Debian's mingw package"
cp /usr/$host/include/zlib.h /usr/$host/include/zconf.h "$prefix/include/"
cp /usr/$host/lib/libz.a "$prefix/lib/"
pc zlib "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' /usr/$host/include/zlib.h)" -lz

log "brotli"
d=$(src brotli)
hand_lib brotlicommon $cc "-I$d/c/include" "$d"/c/common/*.c
hand_lib brotlidec $cc "-I$d/c/include" "$d"/c/dec/*.c
hand_lib brotlienc $cc "-I$d/c/include" "$d"/c/enc/*.c
cp -r "$d/c/include/brotli" "$prefix/include/"
pc libbrotlicommon 1.0.9 -lbrotlicommon
pc libbrotlidec 1.0.9 "-lbrotlidec -lbrotlicommon"
pc libbrotlienc 1.0.9 "-lbrotlienc -lbrotlicommon"

log "giflib"
d=$(src giflib)
hand_lib gif $cc "-I$d" "$d"/{dgif_lib,egif_lib,gifalloc,gif_err,gif_font,gif_hash,openbsd-reallocarray,quantize}.c
cp "$d/gif_lib.h" "$prefix/include/"

log "qrcodegen"
d=$(src qr-code-generator)
hand_lib qrcodegencpp $cxx "-std=c++17" "$d/cpp/qrcodegen.cpp"
mkdir -p "$prefix/include/qrcodegen"
cp "$d/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
pc qrcodegencpp 1.8.0 -lqrcodegencpp "" "-I\${includedir}/qrcodegen"

log "libsodium"
# Debian's orig tarball is the release tag, without the generated configure script, so its C files are
# compiled by hand with what configure finds for this target. Portable C only, as for libjpeg-turbo: no
# SIMD or assembler variants (their files compile to nothing without the HAVE_*INTRIN_H switches), and
# the run-time CPU check picks the reference code.
d=$(src libsodium)
sodium_version=$(sed -n 's/^AC_INIT(\[libsodium\],\[\([0-9.]*\)\].*/\1/p' "$d/configure.ac")
sodium_major=$(sed -n 's/^SODIUM_LIBRARY_VERSION_MAJOR=//p' "$d/configure.ac")
sodium_minor=$(sed -n 's/^SODIUM_LIBRARY_VERSION_MINOR=//p' "$d/configure.ac")
[ -n "$sodium_version" ] && [ -n "$sodium_major" ] && [ -n "$sodium_minor" ] ||
  { log "libsodium: no version in $d/configure.ac"; exit 1; }
sed -e "s/@VERSION@/$sodium_version/" -e "s/@SODIUM_LIBRARY_VERSION_MAJOR@/$sodium_major/" \
  -e "s/@SODIUM_LIBRARY_VERSION_MINOR@/$sodium_minor/" -e "s/@SODIUM_LIBRARY_MINIMAL_DEF@//" \
  "$d/src/libsodium/include/sodium/version.h.in" >"$d/src/libsodium/include/sodium/version.h"
mapfile -t sodium_files < <(find "$d/src/libsodium" -name '*.c' | sort)
hand_lib sodium $cc "-DSODIUM_STATIC=1 -DCONFIGURED=1 -DNATIVE_LITTLE_ENDIAN=1 -DHAVE_TI_MODE=1 \
  -DHAVE_INLINE_ASM=1 -DHAVE_CPUID=1 -DCPU_UNALIGNED_ACCESS=1 -DHAVE_ATOMIC_OPS=1 -DHAVE_C_VARARRAYS=1 -DTLS=_Thread_local \
  -I$d/src/libsodium/include/sodium" "${sodium_files[@]}"
mkdir -p "$prefix/include/sodium"
cp "$d/src/libsodium/include/sodium.h" "$prefix/include/"
cp "$d"/src/libsodium/include/sodium/*.h "$prefix/include/sodium/"
# randombytes calls RtlGenRandom (SystemFunction036) in advapi32.
pc libsodium "$sodium_version" "-lsodium -ladvapi32" "" "-DSODIUM_STATIC=1"

log "libjpeg-turbo"
# No SIMD: the build needs no assembler, and the decoder's answers stay the C code's exact output.
cmake_lib "$(src libjpeg-turbo)" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
  -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DCMAKE_INSTALL_BINDIR="$prefix/bin" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include" \
  -DCMAKE_INSTALL_DOCDIR="$prefix/share/doc" -DCMAKE_INSTALL_MANDIR="$prefix/share/man"

log "libpng"
cmake_lib "$(src libpng1.6)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" -DSKIP_INSTALL_PROGRAMS=ON

log "libwebp"
cmake_lib "$(src libwebp)" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
  -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON

log "fmt"
cmake_lib "$(src fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_FUZZ=OFF

log "libde265"
cmake_lib "$(src libde265)" -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF \
  -DCMAKE_C_FLAGS="-DLIBDE265_STATIC_BUILD" -DCMAKE_CXX_FLAGS="-DLIBDE265_STATIC_BUILD"

log "libheif (a DLL, libde265 inside)"
cmake_lib "$(src libheif)" -DBUILD_SHARED_LIBS=ON -DWITH_LIBDE265=ON -DWITH_X265=OFF -DWITH_AOM_DECODER=OFF \
  -DWITH_AOM_ENCODER=OFF -DWITH_DAV1D=OFF -DWITH_RAV1E=OFF -DWITH_SvtEnc=OFF -DWITH_JPEG_DECODER=OFF \
  -DWITH_JPEG_ENCODER=OFF -DWITH_KVAZAAR=OFF -DWITH_FFMPEG_DECODER=OFF -DWITH_OpenJPEG_DECODER=OFF \
  -DWITH_OpenJPEG_ENCODER=OFF -DWITH_EXAMPLES=OFF -DWITH_GDK_PIXBUF=OFF -DENABLE_PLUGIN_LOADING=OFF \
  -DWITH_LIBSHARPYUV=OFF \
  -DCMAKE_C_FLAGS="-DLIBDE265_STATIC_BUILD" -DCMAKE_CXX_FLAGS="-DLIBDE265_STATIC_BUILD" \
  -DCMAKE_SHARED_LINKER_FLAGS="-static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL"

log "header-only: nlohmann-json, toml++ (the Linux packages' headers)"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/include/toml++ "$prefix/include/"
mkdir -p "$prefix/lib/cmake/nlohmann_json" "$prefix/lib/cmake/tomlplusplus"
cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
EOF
cat >"$prefix/lib/cmake/tomlplusplus/tomlplusplusConfig.cmake" <<'EOF'
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
endif()
EOF

# Everything but libheif is static: what a library needs privately, its users link too.
for f in "$prefix"/lib/pkgconfig/*.pc; do
  [ "$(basename "$f")" = libheif.pc ] && continue
  private=$(sed -n 's/^Libs\.private://p' "$f")
  sed -i -e 's/^Requires\.private:/Requires:/' -e "s|^Libs:\(.*\)$|Libs:\1 $private|" "$f"
done
rm -rf "$prefix/share/doc" "$prefix/share/man" "$prefix"/bin/*.exe
touch "$prefix/.complete"
log "built in $((SECONDS - started)) s into $prefix"
echo "$prefix"
