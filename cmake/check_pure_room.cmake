# Fails unless every file of a room (and every project header it reaches) includes only headers
# that do no I/O: the room's own, the allowed project headers and the standard library's values,
# containers and text. Run as: cmake -DROOT=<source dir> -DROOM=<folder below ROOT>
# [-DSTAMP=<file written on success>] -P check_pure_room.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT OR NOT ROOM)
  message(FATAL_ERROR "ROOT and ROOM are required")
endif()
# Project headers outside the room that are values only.
set(allowed_project platform/platform_error.h)
set(allowed_system
  algorithm array bit cassert charconv chrono cmath compare concepts cstddef cstdint cstring deque expected
  functional initializer_list iosfwd iterator limits list map memory numeric optional ranges set span
  stdexcept string string_view system_error tuple type_traits unordered_map unordered_set utility variant vector
  fmt/format.h nlohmann/json.hpp)

file(GLOB queue RELATIVE ${ROOT} ${ROOT}/${ROOM}/*.h ${ROOT}/${ROOM}/*.cpp)
list(FILTER queue EXCLUDE REGEX "_test\\.(cpp|h)$|_fuzz\\.cpp$")
if(NOT queue)
  message(FATAL_ERROR "${ROOM}: no files")
endif()
set(seen)
set(faults)
while(queue)
  list(POP_FRONT queue file)
  if(file IN_LIST seen)
    continue()
  endif()
  list(APPEND seen ${file})
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(header ${CMAKE_MATCH_2})
    if(CMAKE_MATCH_1 STREQUAL "<")
      if(NOT header IN_LIST allowed_system)
        list(APPEND faults "${file}: <${header}>")
      endif()
    elseif(header MATCHES "^${ROOM}/" OR header IN_LIST allowed_project)
      list(APPEND queue ${header})
    else()
      list(APPEND faults "${file}: \"${header}\"")
    endif()
  endforeach()
endwhile()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${ROOM} decides without I/O, so it includes only the headers of values, containers "
                      "and text; these are not:\n  ${text}")
endif()
if(STAMP)
  file(WRITE ${STAMP} "${seen}\n")
endif()
