# Shared build rules: warnings, sanitizers, backend selection and test registration.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(TOLVANE_SANITIZE)
  # Without the vptr check: WebKit's JavaScriptCore is built without RTTI and releases its shared
  # pointers through our instantiation of the standard library's control block, whose dynamic type
  # the check then cannot tell, and the window dies on a false report as its page's VM goes away.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TOLVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(TOLVANE_TEST_HOOKS)
  add_compile_definitions(TOLVANE_TEST_HOOKS=1)
endif()
# The standard library's own checks (an empty optional read, an index out of range, front() of an
# empty container) abort the test that reaches them instead of letting it read past what is there.
option(TOLVANE_LIBRARY_ASSERTIONS "Compile with the standard library's assertions (_GLIBCXX_ASSERTIONS)" OFF)
if(TOLVANE_LIBRARY_ASSERTIONS)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
# A time-out only ends a test that already failed to finish; sanitizer builds run 5-15x slower
# (ThreadSanitizer most), and a loaded 2-core machine slower again, so theirs are five times longer.
set(TOLVANE_TIMEOUT_FACTOR 1)
if(TOLVANE_SANITIZE OR TOLVANE_TSAN)
  set(TOLVANE_TIMEOUT_FACTOR 5)
endif()
# A window test's CTest properties: its label and time-out, and in the ASan build the option that
# leaves the GUI libraries' memory still held at exit out of the report (a memory fault still ends
# the run; our own leaks are the other tests' to find).
function(tolvane_gui_test_properties name)
  math(EXPR timeout "300 * ${TOLVANE_TIMEOUT_FACTOR}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS gui ${ARGN})
  if(TOLVANE_SANITIZE)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()
# A window test program's rows, one entry each (<program>.<row>, running <suite>.<row>), each on a
# display of its own.
#   tolvane_gui_test_rows(<program> SUITE <suite> ROWS <row>...)
function(tolvane_gui_test_rows program)
  cmake_parse_arguments(A "" "SUITE" "ROWS" ${ARGN})
  foreach(row IN LISTS A_ROWS)
    add_test(NAME ${program}.${row}
      COMMAND xvfb-run -a -s "-screen 0 1280x800x24" $<TARGET_FILE:${program}> --gtest_filter=${A_SUITE}.${row})
    tolvane_gui_test_properties(${program}.${row})
  endforeach()
endfunction()
if(WIN32)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # One self-contained .exe per program: Wine and the installer need no MinGW runtime DLLs beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Under C++23 GCC 12 emits std::type_info::operator== inline wherever a template reaches it
  # (make_shared, std::regex, std::function, nlohmann::json's dump), and mingw-w64's static libstdc++
  # defines the same function once more; the linker keeps the first of the two identical copies.
  add_link_options(-Wl,--allow-multiple-definition)
endif()

# A Windows program's version resource, application manifest and icon.
#   tolvane_windows_resources(<target> DESCRIPTION <text> ICON <png>)
function(tolvane_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(A "" "DESCRIPTION;ICON" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(TOLVANE_RC_NAME ${target})
  set(TOLVANE_RC_DESCRIPTION "${A_DESCRIPTION}")
  set(TOLVANE_RC_VERSION_DOTTED "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(TOLVANE_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(TOLVANE_RC_ICON ${dir}/app.ico)
  set(TOLVANE_RC_MANIFEST ${dir}/app.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/win/app.manifest ${dir}/app.manifest @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/win/app.rc.in ${dir}/app.rc @ONLY)
  # One icon in every size Explorer and the taskbar ask for at any scale, 32 bits a pixel, each
  # scaled down from the one source image (the largest is kept as PNG, as Windows reads it). No
  # date is written into it: the build stays the same from one day to the next.
  find_program(TOLVANE_IMAGEMAGICK NAMES magick convert-im6.q16 convert-im6 REQUIRED)
  add_custom_command(OUTPUT ${dir}/app.ico
    COMMAND ${TOLVANE_IMAGEMAGICK} ${A_ICON} -strip -define png:exclude-chunks=date,time
            -define icon:auto-resize=256,128,96,64,48,40,32,24,20,16 ${dir}/app.ico
    DEPENDS ${A_ICON} VERBATIM)
  set_source_files_properties(${dir}/app.rc PROPERTIES OBJECT_DEPENDS "${dir}/app.ico;${dir}/app.manifest")
  target_sources(${target} PRIVATE ${dir}/app.rc)
endfunction()

function(tolvane_find_gtest)
  if(CMAKE_CROSSCOMPILING)
    # No Windows build of GoogleTest is packaged: compile Debian's shipped source.
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
    # Model-based property tests (random interleavings against a small model, shrunk on failure).
    # Only Debian's native build is packaged: the Windows tier runs fixed seed lists instead.
    find_package(rapidcheck REQUIRED)
  endif()
endfunction()

# Sources of a folder: every .cpp except tests, fuzzers, program mains (with their backend halves
# main_host.cpp and main_win.cpp) and the other backend's files.
#   tolvane_sources(<out-var> [DIR <dir>])
function(tolvane_sources out)
  cmake_parse_arguments(A "" "DIR" "" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB all CONFIGURE_DEPENDS "${A_DIR}/*.cpp")
  set(result)
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME_WE)
    if(n MATCHES "_test$|_fuzz$|_main$|^main$|^main_(host|win)$")
      continue()
    endif()
    if(WIN32 AND n MATCHES "_host$")
      continue()
    endif()
    if(NOT WIN32 AND n MATCHES "_win$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Test sources of a folder, with the same backend rule (*_win_test.cpp / *_host_test.cpp).
function(tolvane_test_sources out)
  cmake_parse_arguments(A "" "DIR" "" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB all CONFIGURE_DEPENDS "${A_DIR}/*_test.cpp")
  set(result)
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME_WE)
    if(WIN32 AND n MATCHES "_host_test$")
      continue()
    endif()
    if(NOT WIN32 AND n MATCHES "_win_test$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Programs a target needs built before it links: the ones a test program starts while it runs, or
# one a program places beside itself. A target-level dependency would order them the same but also
# hold back the compile of every source of the target until they are linked (CMake's Ninja generator
# orders a target's objects after the targets it depends on), which left the largest test sources
# of each build to its end.
#   tolvane_link_after(<target> <program target>...)
function(tolvane_link_after test)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# Paths a test program needs (the programs it starts, its data, its tools), as macros of the given
# names that stand for `const char*` texts. They are defined in one generated source of the program's
# own rather than on the compile line of all its sources, where a clone at another path would make
# every source of the program new to ccache.
#   tolvane_test_paths(<target> <NAME> <path> [<NAME> <path>]...)
function(tolvane_test_paths target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
  set(declared "// Generated by tolvane_test_paths: the paths of ${target}, defined in ${target}_paths.cpp.\n#pragma once\n")
  set(defined "#include \"${target}_paths.h\"\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    string(APPEND declared "extern \"C\" const char tolvane_path_${name}[];\n#define ${name} tolvane_path_${name}\n")
    string(APPEND defined "extern \"C\" const char tolvane_path_${name}[] = \"${path}\";\n")
  endwhile()
  file(GENERATE OUTPUT ${dir}/${target}_paths.h CONTENT "${declared}")
  file(GENERATE OUTPUT ${dir}/${target}_paths.cpp CONTENT "${defined}")
  target_sources(${target} PRIVATE ${dir}/${target}_paths.cpp)
  set_source_files_properties(${dir}/${target}_paths.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${dir}/${target}_paths.h>")
endfunction()

# One GoogleTest executable per library. Natively every test case becomes its own CTest entry;
# cross-built executables run whole under the emulator (Wine), since discovery would have to run
# them at build time, or as SHARDS entries that each run every n-th case (GoogleTest's own sharding),
# so that a long program does not hold the end of the run on a machine with cores to spare.
# COST puts a program's cases ahead of those of programs without one: a fresh build has no record of
# how long its tests took, and CTest would start the long ones last, in the order they were added.
#   tolvane_add_gtest(<name> SOURCES ... LIBS ... [TIMEOUT s] [SHARDS n] [COST c] [LABELS ...] [ENVIRONMENT ...])
function(tolvane_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;SHARDS;COST" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${TOLVANE_TIMEOUT_FACTOR}")
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_COST)
    list(APPEND props COST ${A_COST})
  endif()
  if(CMAKE_CROSSCOMPILING)
    list(APPEND A_LABELS wine)
  endif()
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Whole (one pass of the loop, no shard variables), or as SHARDS entries of every n-th case.
    set(shards 1)
    if(A_SHARDS GREATER 1)
      set(shards ${A_SHARDS})
    endif()
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      set(entry ${name})
      set(environment ${A_ENVIRONMENT})
      if(shards GREATER 1)
        math(EXPR number "${index} + 1")
        set(entry ${name}.shard${number}of${shards})
        list(APPEND environment GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index})
      endif()
      add_test(NAME ${entry} COMMAND ${name})
      set_tests_properties(${entry} PROPERTIES TIMEOUT ${A_TIMEOUT})
      if(A_COST)
        set_tests_properties(${entry} PROPERTIES COST ${A_COST})
      endif()
      # One call per list-valued property: spread into one PROPERTIES call, their items would pair up.
      if(A_LABELS)
        set_tests_properties(${entry} PROPERTIES LABELS "${A_LABELS}")
      endif()
      if(environment)
        set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${environment}")
      endif()
    endforeach()
  else()
    include(GoogleTest)
    # The listing runs when the tests start, beside them: on a loaded machine a sanitizer build's
    # program has taken longer than CTest's default 5 s to list its cases.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES ${props})
  endif()
endfunction()

# A fuzz target: <name>_fuzz.cpp defines LLVMFuzzerTestOneInput.
# Normally it is linked with our own mutational driver (tools/fuzz/fuzz_driver.cpp), because the
# packaged clang cannot compile the C++23 library we use, and the test runs the seeds (regression
# fixtures included) and then mutated variants; under the asan preset that is a sanitizer-checked run.
# With TOLVANE_FUZZ (the fuzz preset: afl++'s GCC-plugin compilers, ASan) it is linked with afl++'s
# persistent-mode driver instead, built by the `fuzzers` target, and the test is a coverage-guided
# campaign of TOLVANE_FUZZ_SECONDS from the seeds that fails on any crash or hang it saves.
#   tolvane_add_fuzzer(<name> SOURCES ... LIBS ... [SEEDS <dir or file>] [ITERATIONS n])
option(TOLVANE_FUZZ "Link fuzz targets with afl++'s driver and run them as short campaigns" OFF)
if(TOLVANE_FUZZ)
  set(TOLVANE_FUZZ_SECONDS 20 CACHE STRING "Length of each fuzz target's campaign, in seconds")
  find_program(TOLVANE_AFL_FUZZ afl-fuzz REQUIRED)
  find_file(TOLVANE_AFL_DRIVER libAFLDriver.a PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH REQUIRED)
  add_custom_target(fuzzers)
endif()

function(tolvane_add_fuzzer name)
  cmake_parse_arguments(A "" "SEEDS;ITERATIONS" "SOURCES;LIBS" ${ARGN})
  if(NOT TOLVANE_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(TOLVANE_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} ${TOLVANE_AFL_DRIVER})
    add_dependencies(fuzzers ${name})
    file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    add_test(NAME ${name}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tools/fuzz/afl_campaign.sh $<TARGET_FILE:${name}>
                     ${CMAKE_CURRENT_BINARY_DIR}/${name}.afl ${TOLVANE_FUZZ_SECONDS} ${where}/${name} ${A_SEEDS})
    math(EXPR timeout "${TOLVANE_FUZZ_SECONDS} + 180")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz
                         ENVIRONMENT "TOLVANE_AFL_FUZZ=${TOLVANE_AFL_FUZZ}")
    return()
  endif()
  if(NOT A_ITERATIONS)
    set(A_ITERATIONS 20000)
  endif()
  # The driver is compiled once for every target of the build rather than once in each.
  if(NOT TARGET tolvane_fuzz_driver)
    add_library(tolvane_fuzz_driver OBJECT ${PROJECT_SOURCE_DIR}/tools/fuzz/fuzz_driver.cpp)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} tolvane_fuzz_driver)
  set(args --iterations=${A_ITERATIONS})
  if(A_SEEDS)
    list(APPEND args ${A_SEEDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  math(EXPR timeout "300 * ${TOLVANE_TIMEOUT_FACTOR}")
  # Among the longest tests of a build: started first (see COST above).
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz COST 60)
endfunction()
