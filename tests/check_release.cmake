# Checks a release library: no debug information inside, a debug link
# naming <file>.debug whose checksum matches that file, and the debug
# information (with line tables) in that file.
# MAX_SIZE, when given, bounds the stripped library's size in bytes.
#   cmake -DLIBRARY=<path> -DOBJDUMP=<objdump> [-DMAX_SIZE=n] -P check_release.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(dir "${LIBRARY}" DIRECTORY)
get_filename_component(name "${LIBRARY}" NAME)
set(problems "")

execute_process(COMMAND ${OBJDUMP} -h ${name} WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\.debug_[a-z_]+" inside "${sections}")
if(inside)
  list(REMOVE_DUPLICATES inside)
  string(APPEND problems "debug information left in the library: ${inside}\n")
endif()
if(NOT sections MATCHES "\\.gnu_debuglink")
  string(APPEND problems "no .gnu_debuglink section\n")
endif()

# objdump follows the link only when the file's checksum matches the one
# the link records.
execute_process(COMMAND ${OBJDUMP} -Wk ${name} WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE links ERROR_VARIABLE warnings)
if(NOT links MATCHES "Separate debug info file: ${name}\\.debug\n")
  string(APPEND problems "the debug link does not name ${name}.debug:\n${links}\n")
endif()
if(NOT links MATCHES "Found separate debug info file: [^\n]*${name}\\.debug\n")
  string(APPEND problems "the debug link does not lead to ${name}.debug (missing or checksum differs):\n${warnings}\n")
endif()

if(EXISTS ${LIBRARY}.debug)
  execute_process(COMMAND ${OBJDUMP} -h ${name}.debug WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE debug_sections)
  foreach(section .debug_info .debug_line)
    if(NOT debug_sections MATCHES "\\${section} ")
      string(APPEND problems "${name}.debug has no ${section}\n")
    endif()
  endforeach()
endif()

file(SIZE ${LIBRARY} size)
if(DEFINED MAX_SIZE AND size GREATER MAX_SIZE)
  string(APPEND problems "${size} bytes, more than ${MAX_SIZE}\n")
endif()

if(problems)
  message(FATAL_ERROR "${LIBRARY}:\n${problems}")
endif()
file(SIZE ${LIBRARY}.debug debug_size)
message(STATUS "${name}: ${size} bytes, debug information in ${name}.debug (${debug_size} bytes)")
