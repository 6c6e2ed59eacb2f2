# Every writable object of the client's compiled files is state that a
# reset must put back, or that its file says it keeps: the object's own
# source names it in a QV_STATE_RESET or QV_STATE_KEPT line (see
# src/client/base/util/state_reset.h).  A record added without either, such
# as a subsystem whose reset was never registered, fails here.
#
# The list comes from the compiler's output, not from reading the sources:
# the symbol table of every object (nm), sections .bss, .data and the
# thread-local ones; .data.rel.ro is constant once loaded.  A variable of an
# inline function or a template in a header (a weak or unique symbol that
# any object may hold) is looked up in the headers instead.
#
# Usage: cmake -DROOT=<source tree> -DNM=<nm> -DOBJECTS_FILE=<list of objects> -P check_state.cmake

if(NOT ROOT OR NOT NM OR NOT OBJECTS_FILE)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -DNM=<nm> -DOBJECTS_FILE=<file> -P check_state.cmake")
endif()

# The records a file's QV_STATE_RESET and QV_STATE_KEPT lines name.
function(named_records file out)
  file(READ ${file} text)
  string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "\"\"" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "#define[^\n]*" "" text "${text}")
  # A match ends before its semicolon, which would split the list.
  string(REGEX MATCHALL "QV_STATE_(RESET|KEPT)\\([^;]*\\)" calls "${text}")
  set(names "")
  foreach(call IN LISTS calls)
    string(REGEX MATCH "^QV_STATE_(RESET|KEPT)\\((.*)\\)$" _ "${call}")
    set(kind "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[ \t\r\n]" "" arguments "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" arguments "${arguments}")
    list(LENGTH arguments count)
    if(count LESS 2)
      continue()
    endif()
    if(kind STREQUAL "RESET")
      list(REMOVE_AT arguments 0 1)  # the stage and the reset
    else()
      list(REMOVE_AT arguments 0)  # the reason
    endif()
    foreach(a IN LISTS arguments)
      string(REGEX REPLACE "^.*::" "" a "${a}")
      list(APPEND names "${a}")
    endforeach()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(READ ${OBJECTS_FILE} objects)
string(STRIP "${objects}" objects)
list(LENGTH objects object_count)
if(object_count EQUAL 0)
  message(FATAL_ERROR "no objects in ${OBJECTS_FILE}")
endif()

cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE headers ${ROOT}/src/client/*.h ${ROOT}/src/protocol/*.h)
set(header_names "")
foreach(h IN LISTS headers)
  named_records(${h} n)
  list(APPEND header_names ${n})
endforeach()

set(faults 0)
set(seen 0)
foreach(object IN LISTS objects)
  # .../<target>.dir/src/client/x/y.cpp.o -> src/client/x/y.cpp
  if(NOT object MATCHES "\\.dir/(.+)\\.(o|obj)$")
    message(FATAL_ERROR "cannot tell the source of ${object}")
  endif()
  string(REGEX REPLACE "^(\\./)+" "" source "${CMAKE_MATCH_1}")
  if(NOT EXISTS ${ROOT}/${source})
    message(FATAL_ERROR "${object}: no source ${source} under ${ROOT}")
  endif()
  named_records(${ROOT}/${source} own_names)

  execute_process(COMMAND ${NM} -f sysv -C ${object} OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${object}: ${err}")
  endif()
  string(REPLACE ";" "," table "${table}")
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line IN LISTS lines)
    # name | value | class | type | size | line | section
    string(REPLACE "|" ";" fields "${line}")
    list(LENGTH fields n)
    if(NOT n EQUAL 7)
      continue()
    endif()
    list(GET fields 0 name)
    list(GET fields 2 class)
    list(GET fields 6 section)
    string(STRIP "${name}" name)
    string(STRIP "${class}" class)
    string(STRIP "${section}" section)
    if(NOT section MATCHES "^\\.(bss|data|tbss|tdata|tls)" OR section MATCHES "^\\.data\\.rel\\.ro")
      continue()
    endif()
    if(class STREQUAL "U" OR name MATCHES "^\\." OR name MATCHES "^DW\\.ref\\." OR name MATCHES "^guard variable for ")
      continue()
    endif()
    # What a sanitizer adds beside each global.
    if(name MATCHES "^__(odr_asan|asan|ubsan|sancov|tsan)")
      continue()
    endif()
    # The registration's own records.
    if(name MATCHES "(^|::)qv_state_reset_(entry|linked)$")
      continue()
    endif()
    string(REGEX REPLACE "^.*::" "" record "${name}")
    math(EXPR seen "${seen} + 1")
    if(class MATCHES "^[uVvWw]$" OR section MATCHES "\\$|^\\.gnu\\.linkonce")
      set(names ${header_names})
      set(where "any header")
    else()
      set(names ${own_names})
      set(where "${source}")
    endif()
    list(FIND names "${record}" at)
    if(at LESS 0)
      message("state record without a reset: ${source}: ${name} [${section}] -- register its reset with "
              "QV_STATE_RESET beside it, or name it in QV_STATE_KEPT with the reason (looked in ${where})")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(seen EQUAL 0)
  message(FATAL_ERROR "no writable object in ${object_count} objects: the symbol tables were not read")
endif()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} state record(s) without a registered reset")
endif()
message(STATUS "${seen} state records in ${object_count} objects, each named beside its state")
