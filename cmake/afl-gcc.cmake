# Native build through afl++'s GCC-plugin compilers (afl-gcc-fast / afl-g++-fast) in its ASan mode,
# for coverage-guided fuzzing. The compilers are reached through small wrappers in the build tree
# that point afl++ at a copy of its object folder in which its GCC pass is loaded through
# tools/fuzz/afl_gcc_pass_shim.c: Debian's pass was built against the same GCC release before a
# rebuild that changed only its package version, and refuses to load without it.
find_program(TOLVANE_AFL_GXX afl-g++-fast REQUIRED)
find_program(TOLVANE_AFL_GCC afl-gcc-fast REQUIRED)
find_program(TOLVANE_HOST_GCC gcc REQUIRED)
find_file(TOLVANE_AFL_PASS afl-gcc-pass.so PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH REQUIRED)

# try_compile projects read this file again with their own binary dir; they share the first one's.
if(DEFINED ENV{TOLVANE_AFL_DIR})
  set(afl_dir "$ENV{TOLVANE_AFL_DIR}")
else()
  set(afl_dir "${CMAKE_BINARY_DIR}/afl")
  set(ENV{TOLVANE_AFL_DIR} "${afl_dir}")
endif()

set(shim_source "${CMAKE_CURRENT_LIST_DIR}/../tools/fuzz/afl_gcc_pass_shim.c")
# afl++ adds "-g -O3 -funroll-loops" after the build's own flags unless AFL_DONT_OPTIMIZE is set: its
# -g undid the preset's -g0, and the debug information of the optimized, instrumented objects took a
# fifth of the fuzz build's compile time. The wrappers give the same optimization themselves, ahead
# of the build's flags (so that a build tree configured before keeps it too).
set(afl_switches "AFL_USE_ASAN=1 AFL_QUIET=1 AFL_DONT_OPTIMIZE=1")
set(afl_optimization "-O3 -funroll-loops")
set(afl_wrapper_env "AFL_PATH='${afl_dir}' ${afl_switches}")
set(afl_wrapper_stale FALSE)
if(EXISTS "${afl_dir}/afl-g++")
  file(READ "${afl_dir}/afl-g++" afl_wrapper_text)
  string(FIND "${afl_wrapper_text}" "${afl_wrapper_env} exec '${TOLVANE_AFL_GXX}' ${afl_optimization} " afl_wrapper_at)
  if(afl_wrapper_at EQUAL -1)
    set(afl_wrapper_stale TRUE)
  endif()
endif()
if(NOT EXISTS "${afl_dir}/afl-g++" OR afl_wrapper_stale OR "${shim_source}" IS_NEWER_THAN "${afl_dir}/afl-gcc-pass.so")
  file(MAKE_DIRECTORY "${afl_dir}")
  get_filename_component(afl_objects "${TOLVANE_AFL_PASS}" DIRECTORY)
  file(GLOB objects "${afl_objects}/*")
  foreach(object IN LISTS objects)
    get_filename_component(object_name "${object}" NAME)
    if(NOT object_name STREQUAL "afl-gcc-pass.so")
      file(CREATE_LINK "${object}" "${afl_dir}/${object_name}" SYMBOLIC)
    endif()
  endforeach()
  execute_process(
    COMMAND "${TOLVANE_HOST_GCC}" -O2 -shared -fPIC "-DAFL_GCC_PASS=\"${TOLVANE_AFL_PASS}\"" -o
            "${afl_dir}/afl-gcc-pass.so" "${shim_source}" -ldl
    RESULT_VARIABLE shim_result)
  if(NOT shim_result EQUAL 0)
    message(FATAL_ERROR "cannot build the afl++ GCC pass loader")
  endif()
  foreach(pair "afl-gcc;${TOLVANE_AFL_GCC}" "afl-g++;${TOLVANE_AFL_GXX}")
    list(GET pair 0 wrapper)
    list(GET pair 1 compiler)
    file(WRITE "${afl_dir}/${wrapper}"
         "#!/bin/sh\n${afl_wrapper_env} exec '${compiler}' ${afl_optimization} \"$@\"\n")
    file(CHMOD "${afl_dir}/${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endif()

set(CMAKE_C_COMPILER "${afl_dir}/afl-gcc")
set(CMAKE_CXX_COMPILER "${afl_dir}/afl-g++")

# ccache knows a compiler by its file's time and size, and the wrappers above are written anew in
# every build tree: each clone's fuzz build would compile every source afresh. What decides the
# objects is afl++'s compilers, its GCC pass (and the loader of it) and the GCC they drive; ccache is
# told those instead.
find_program(TOLVANE_CCACHE ccache)
find_program(TOLVANE_HOST_GXX g++)
if(TOLVANE_CCACHE AND TOLVANE_HOST_GXX)
  set(afl_identity "")
  foreach(part "${TOLVANE_AFL_GXX}" "${TOLVANE_AFL_GCC}" "${TOLVANE_AFL_PASS}" "${shim_source}")
    file(SHA256 "${part}" part_hash)
    string(APPEND afl_identity "${part_hash};")
  endforeach()
  string(APPEND afl_identity "${afl_switches} ${afl_optimization};")
  foreach(compiler "${TOLVANE_HOST_GCC}" "${TOLVANE_HOST_GXX}")
    execute_process(COMMAND "${compiler}" --version OUTPUT_VARIABLE compiler_version)
    string(APPEND afl_identity "${compiler_version};")
  endforeach()
  string(SHA256 afl_identity "${afl_identity}")
  set(CMAKE_C_COMPILER_LAUNCHER env "CCACHE_COMPILERCHECK=string:${afl_identity}" "${TOLVANE_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()
