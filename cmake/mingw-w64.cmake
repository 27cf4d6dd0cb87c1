# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A unity batch of test sources outgrows COFF's 32k sections; the big-object format has room.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh")

# The third-party libraries, cross-built from Debian's source packages by tools/winlibs/build.sh
# into a prefix outside the clone named by the script's hash (built here on first use).
file(SHA256 "${CMAKE_CURRENT_LIST_DIR}/../tools/winlibs/build.sh" _tolvane_winlibs_sha)
string(SUBSTRING "${_tolvane_winlibs_sha}" 0 16 _tolvane_winlibs_key)
# Read as the script reads them: a variable set empty counts as unset.
if(NOT "$ENV{TOLVANE_WINLIBS_CACHE}" STREQUAL "")
  set(_tolvane_winlibs_cache "$ENV{TOLVANE_WINLIBS_CACHE}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_tolvane_winlibs_cache "$ENV{XDG_CACHE_HOME}/tolvane")
else()
  set(_tolvane_winlibs_cache "$ENV{HOME}/.cache/tolvane")
endif()
set(TOLVANE_WINLIBS "${_tolvane_winlibs_cache}/winlibs-${_tolvane_winlibs_key}")
if(NOT EXISTS "${TOLVANE_WINLIBS}/.complete")
  execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../tools/winlibs/build.sh"
                  OUTPUT_VARIABLE _tolvane_winlibs_out RESULT_VARIABLE _tolvane_winlibs_rc)
  if(NOT _tolvane_winlibs_rc EQUAL 0)
    message(FATAL_ERROR "tools/winlibs/build.sh failed")
  endif()
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH "${TOLVANE_WINLIBS}")
set(ENV{PKG_CONFIG_LIBDIR} "${TOLVANE_WINLIBS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
