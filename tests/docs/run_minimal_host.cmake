# Runs the minimal host of the host integration guide (built from the
# guide's own code block) against the built client library in fresh game
# directories, and compares its output with the output blocks that the guide
# shows after the code, line for line.
#
#   cmake -DGUIDE=<host-integration.md> -DHOST=<program> -DLIBRARY=<library>
#         -DWORK=<directory> [-DEMULATOR=<runner>] -P run_minimal_host.cmake
#
# The first ```text block after the code is the output of a run in a game
# directory that holds only qvclgame.cfg with cl_quorvane 1, as the guide
# says; afterwards that directory must hold the client directory qv/ that
# the client creates below the home directory (here the current directory).
# The second is the output of a run in an empty directory, where the client
# stays disabled; that directory must stay empty.

foreach(v GUIDE HOST LIBRARY WORK)
  if(NOT ${v})
    message(FATAL_ERROR "run_minimal_host.cmake: ${v} is not set")
  endif()
endforeach()

# The expected outputs: the first two ```text blocks after the minimal host.
file(READ "${GUIDE}" text)
string(FIND "${text}" "```c\n/* minimal_host.c" code_at)
if(code_at EQUAL -1)
  message(FATAL_ERROR "${GUIDE}: the minimal host is missing")
endif()
string(SUBSTRING "${text}" ${code_at} -1 text)
set(expected_blocks "")
foreach(which enabled disabled)
  string(FIND "${text}" "```text\n" output_at)
  if(output_at EQUAL -1)
    message(FATAL_ERROR "${GUIDE}: no ```text block with the output of the ${which} run after the minimal host")
  endif()
  math(EXPR output_at "${output_at} + 8")
  string(SUBSTRING "${text}" ${output_at} -1 text)
  string(FIND "${text}" "```" end)
  string(SUBSTRING "${text}" 0 ${end} expected_${which})
  math(EXPR end "${end} + 3")
  string(SUBSTRING "${text}" ${end} -1 text)
endforeach()

set(library "${LIBRARY}")
if(EMULATOR)
  # A Windows program under the emulator gets a Windows path.
  find_program(WINEPATH winepath)
  if(WINEPATH)
    execute_process(COMMAND ${WINEPATH} -w "${LIBRARY}" OUTPUT_VARIABLE library OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
  if(NOT library)
    string(REPLACE "/" "\\" library "Z:${LIBRARY}")
  endif()
endif()

string(RANDOM LENGTH 10 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)
set(faults "")
set(kept "")
foreach(which enabled disabled)
  set(game "${WORK}/minimal-host-${tag}-${which}")
  file(REMOVE_RECURSE "${game}")
  file(MAKE_DIRECTORY "${game}")
  if(which STREQUAL "enabled")
    file(WRITE "${game}/qvclgame.cfg" "cl_quorvane 1\r\n")
  endif()

  execute_process(COMMAND ${EMULATOR} "${HOST}" "${library}"
                  WORKING_DIRECTORY "${game}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  TIMEOUT 300)  # a second's work, but Wine beside a full test run can take minutes
  string(REPLACE "\r" "" output "${output}")

  set(run_faults "")
  if(NOT status EQUAL 0)
    string(APPEND run_faults "the minimal host exited with ${status}: ${errors}\n")
  endif()
  if(NOT output STREQUAL expected_${which})
    string(APPEND run_faults "its output differs from the guide's.\n---- the guide shows\n${expected_${which}}---- the host printed\n${output}----\n")
  endif()
  if(which STREQUAL "enabled" AND NOT IS_DIRECTORY "${game}/qv")
    string(APPEND run_faults "the client did not create its directory qv/ below the home directory\n")
  endif()
  if(which STREQUAL "disabled")
    file(GLOB left RELATIVE "${game}" "${game}/*")
    if(left)
      string(APPEND run_faults "the disabled client left files in the game directory: ${left}\n")
    endif()
  endif()
  if(run_faults)
    string(APPEND faults "the ${which} run (the game directory is kept: ${game}):\n${run_faults}")
  else()
    file(REMOVE_RECURSE "${game}")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "${faults}")
endif()
message(STATUS "the minimal host prints what the guide shows, with the client switched on and off")
