# The qvpack program as an admin runs it: pack a module, print its file
# line, verify the package against the line, and refuse a tampered package
# and a wrong command line.
#   cmake -DQVPACK=<program> -DMODULE=<file> -DWORK=<dir> [-DEMULATOR=<wine>] -P qvpack_cli.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(run ${EMULATOR} ${QVPACK})

function(qvpack expect_rc out_var)
  execute_process(COMMAND ${run} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  string(STRIP "${out}" out)
  if(NOT rc EQUAL ${expect_rc})
    message(FATAL_ERROR "qvpack ${ARGN}: exit ${rc}, expected ${expect_rc}\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

qvpack(0 packed pack --kind A --version 2 ${MODULE} ${WORK}/wa000002.htm)
file(SIZE ${MODULE} module_size)
math(EXPR size_hex "${module_size}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" size_hex "${size_hex}")
string(TOUPPER "${size_hex}" size_hex)
file(MD5 ${MODULE} digest_a)
string(TOUPPER "${digest_a}" digest_a)
if(NOT packed MATCHES "^<p> F A W 2 ${size_hex} ${digest_a} [0-9A-F]+$")
  message(FATAL_ERROR "pack printed \"${packed}\", expected the line for size ${size_hex} and digest ${digest_a}")
endif()
qvpack(0 line line --kind A --version 2 ${MODULE})
if(NOT line STREQUAL packed)
  message(FATAL_ERROR "line printed \"${line}\", pack printed \"${packed}\"")
endif()

qvpack(0 verified verify ${WORK}/wa000002.htm "${line}")

# One data digit changed.
file(READ ${WORK}/wa000002.htm package)
string(FIND "${package}" "\n<p> " second)
math(EXPR at "${second} + 6")
string(SUBSTRING "${package}" ${at} 1 digit)
if(digit STREQUAL "0")
  set(other 1)
else()
  set(other 0)
endif()
math(EXPR after "${at} + 1")
string(SUBSTRING "${package}" 0 ${at} head)
string(SUBSTRING "${package}" ${after} -1 tail)
file(WRITE ${WORK}/tampered.htm "${head}${other}${tail}")
qvpack(1 refused verify ${WORK}/tampered.htm "${line}")
if(NOT refused MATCHES "does not verify")
  message(FATAL_ERROR "a tampered package was not refused: ${refused}")
endif()

# A line of another size does not verify.
string(REPLACE " ${size_hex} " " 1${size_hex} " wrong_size "${line}")
qvpack(1 refused verify ${WORK}/wa000002.htm "${wrong_size}")

qvpack(2 usage pack --kind X --version 2 ${MODULE} ${WORK}/x.htm)
qvpack(2 usage line --kind A --version 0 ${MODULE})
qvpack(2 usage verify ${WORK}/wa000002.htm "not a line")
message(STATUS "qvpack: ${line}")
