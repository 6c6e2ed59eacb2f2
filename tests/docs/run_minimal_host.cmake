# Runs the minimal host of the host integration guide (built from the
# guide's own code block) against the built client library in a fresh game
# directory, and compares its output with the output block that the guide
# shows after the code, line for line.
#
#   cmake -DGUIDE=<host-integration.md> -DHOST=<program> -DLIBRARY=<library>
#         -DWORK=<directory> [-DEMULATOR=<runner>] -P run_minimal_host.cmake
#
# The game directory holds only qvclgame.cfg with cl_quorvane 1, as the
# guide says; afterwards it must hold the client directory qv/ that the
# client creates below the home directory (here the current directory).

foreach(v GUIDE HOST LIBRARY WORK)
  if(NOT ${v})
    message(FATAL_ERROR "run_minimal_host.cmake: ${v} is not set")
  endif()
endforeach()

# The expected output: the first ```text block after the minimal host.
file(READ "${GUIDE}" text)
string(FIND "${text}" "```c\n/* minimal_host.c" code_at)
if(code_at EQUAL -1)
  message(FATAL_ERROR "${GUIDE}: the minimal host is missing")
endif()
string(SUBSTRING "${text}" ${code_at} -1 text)
string(FIND "${text}" "```text\n" output_at)
if(output_at EQUAL -1)
  message(FATAL_ERROR "${GUIDE}: no ```text block with the output after the minimal host")
endif()
math(EXPR output_at "${output_at} + 8")
string(SUBSTRING "${text}" ${output_at} -1 text)
string(FIND "${text}" "```" end)
string(SUBSTRING "${text}" 0 ${end} expected)

string(RANDOM LENGTH 10 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)
set(game "${WORK}/minimal-host-${tag}")
file(REMOVE_RECURSE "${game}")
file(MAKE_DIRECTORY "${game}")
file(WRITE "${game}/qvclgame.cfg" "cl_quorvane 1\r\n")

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

execute_process(COMMAND ${EMULATOR} "${HOST}" "${library}"
                WORKING_DIRECTORY "${game}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                TIMEOUT 120)
string(REPLACE "\r" "" output "${output}")

set(faults "")
if(NOT status EQUAL 0)
  string(APPEND faults "the minimal host exited with ${status}: ${errors}\n")
endif()
if(NOT output STREQUAL expected)
  string(APPEND faults "its output differs from the guide's.\n---- the guide shows\n${expected}---- the host printed\n${output}----\n")
endif()
if(NOT IS_DIRECTORY "${game}/qv")
  string(APPEND faults "the client did not create its directory qv/ below the home directory\n")
endif()

if(faults)
  message(FATAL_ERROR "${faults}(the game directory is kept: ${game})")
endif()
file(REMOVE_RECURSE "${game}")
message(STATUS "the minimal host prints what the guide shows")
