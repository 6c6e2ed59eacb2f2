# The qvpack program as an admin runs it: pack a module, print its file
# line, sign it with the release key, verify the package against the line,
# and refuse a tampered package, an unsigned line (when the tool holds
# release keys), a signature under another key and a wrong command line;
# sign a master's S line and a host record's M line; refuse to pack an agent
# or client library as another version than the one it reports.
#   cmake -DQVPACK=<program> -DMODULE=<file> -DWORK=<dir> -DKEY=<private key file>
#         -DSIGNING=<0|1> -DAGENT_VERSION=<N> -DCLIENT=<client library> -DCLIENT_VERSION=<N>
#         [-DEMULATOR=<wine>] -P qvpack_cli.cmake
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

# Signed: the same six fields, then the strong digest and the signature.
qvpack(0 signed pack --kind A --version 2 --key ${KEY} ${MODULE} ${WORK}/wa000002.htm)
if(NOT signed MATCHES "^${line} [0-9A-F]+ [0-9A-F]+$")
  message(FATAL_ERROR "pack --key printed \"${signed}\", expected \"${line}\" and two fields")
endif()
string(REGEX REPLACE "^.* ([0-9A-F]+) ([0-9A-F]+)$" "\\1" strong "${signed}")
string(REGEX REPLACE "^.* ([0-9A-F]+) ([0-9A-F]+)$" "\\2" signature "${signed}")
string(LENGTH "${strong}" strong_length)
string(LENGTH "${signature}" signature_length)
if(NOT strong_length EQUAL 64 OR NOT signature_length EQUAL 128)
  message(FATAL_ERROR "strong digest of ${strong_length} and signature of ${signature_length} characters")
endif()
qvpack(0 signed_line line --kind A --version 2 --key ${KEY} ${MODULE})
if(NOT signed_line STREQUAL signed)
  message(FATAL_ERROR "line --key printed \"${signed_line}\", pack --key printed \"${signed}\"")
endif()
qvpack(0 reference_key pubkey ${KEY})

qvpack(0 verified verify ${WORK}/wa000002.htm "${signed}" --public-key ${reference_key})
if(SIGNING)
  qvpack(0 verified verify ${WORK}/wa000002.htm "${signed}")
  qvpack(1 refused verify ${WORK}/wa000002.htm "${line}")
  if(NOT refused MATCHES "not signed")
    message(FATAL_ERROR "an unsigned line was not refused: ${refused}")
  endif()
else()
  qvpack(0 verified verify ${WORK}/wa000002.htm "${line}")
endif()

# Another key: its public key does not verify the reference signature, and
# its signature does not verify under the reference key.
qvpack(0 other_key keygen ${WORK}/other.key)
qvpack(1 refused keygen ${WORK}/other.key)
qvpack(0 other_again pubkey ${WORK}/other.key)
if(NOT other_key STREQUAL other_again OR other_key STREQUAL reference_key)
  message(FATAL_ERROR "keygen printed ${other_key}, pubkey ${other_again}, reference ${reference_key}")
endif()
qvpack(1 refused verify ${WORK}/wa000002.htm "${signed}" --public-key ${other_key})
qvpack(0 other_signed line --kind A --version 2 --key ${WORK}/other.key ${MODULE})
qvpack(1 refused verify ${WORK}/wa000002.htm "${other_signed}" --public-key ${reference_key})
# During a rotation either key verifies.
qvpack(0 verified verify ${WORK}/wa000002.htm "${other_signed}" --public-key ${reference_key} --public-key ${other_key})
# The signature binds the version: the same signature for version 3 fails.
string(REPLACE " F A W 2 " " F A W 3 " other_version "${signed}")
qvpack(1 refused verify ${WORK}/wa000002.htm "${other_version}" --public-key ${reference_key})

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
qvpack(1 refused verify ${WORK}/tampered.htm "${signed}" --public-key ${reference_key})
if(NOT refused MATCHES "does not verify")
  message(FATAL_ERROR "a tampered package was not refused: ${refused}")
endif()

# A line of another size does not verify.
string(REPLACE " ${size_hex} " " 1${size_hex} " wrong_size "${line}")
qvpack(1 refused verify ${WORK}/wa000002.htm "${wrong_size}")
string(REPLACE " ${size_hex} " " 1${size_hex} " wrong_size "${signed}")
qvpack(1 refused verify ${WORK}/wa000002.htm "${wrong_size}" --public-key ${reference_key})

qvpack(2 usage pack --kind X --version 2 ${MODULE} ${WORK}/x.htm)
qvpack(2 usage line --kind A --version 0 ${MODULE})
qvpack(2 usage verify ${WORK}/wa000002.htm "not a line")
qvpack(2 usage verify ${WORK}/wa000002.htm "${signed}" --public-key 00)
qvpack(1 refused pack --kind A --version 2 --key ${WORK}/missing.key ${MODULE} ${WORK}/x.htm)

# The version rule: a module that reports another version is neither packed
# nor given a line; one whose version cannot be read here (not a library) is
# packed with a note; the right version passes.
math(EXPR wrong_agent "${AGENT_VERSION} + 1")
math(EXPR wrong_client "${CLIENT_VERSION} + 1")
foreach(case
    "pack|A|${wrong_agent}|${MODULE}|1|reports version ${AGENT_VERSION}, not ${wrong_agent}"
    "line|A|${wrong_agent}|${MODULE}|1|reports version ${AGENT_VERSION}, not ${wrong_agent}"
    "pack|C|${wrong_client}|${CLIENT}|1|reports version ${CLIENT_VERSION}, not ${wrong_client}"
    "pack|C|${AGENT_VERSION}|${MODULE}|0|was not read (it has no entry cb); it must report ${AGENT_VERSION}"
    "pack|A|${wrong_agent}|${KEY}|0|was not read (it does not load here); it must report ${wrong_agent}"
    "pack|C|${CLIENT_VERSION}|${CLIENT}|0|")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 command)
  list(GET fields 1 kind)
  list(GET fields 2 version)
  list(GET fields 3 file)
  list(GET fields 4 expect_rc)
  list(LENGTH fields count)
  set(expect_err "")
  if(count GREATER 5)
    list(GET fields 5 expect_err)
  endif()
  set(package ${WORK}/versioned.htm)
  file(REMOVE ${package})
  set(target)
  if(command STREQUAL "pack")
    set(target ${package})
  endif()
  execute_process(COMMAND ${run} ${command} --kind ${kind} --version ${version} ${file} ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" err "${err}")
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "${command} --kind ${kind} --version ${version} ${file}: exit ${rc}, expected ${expect_rc}\n${out}\n${err}")
  endif()
  if(expect_err STREQUAL "" AND NOT err STREQUAL "")
    message(FATAL_ERROR "${command} --kind ${kind} --version ${version} ${file} said: ${err}")
  endif()
  string(FIND "${err}" "${expect_err}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${command} --kind ${kind} --version ${version} ${file} said \"${err}\", not \"${expect_err}\"")
  endif()
  if(expect_rc EQUAL 1 AND (NOT out STREQUAL "" OR EXISTS ${package}))
    message(FATAL_ERROR "${command} --kind ${kind} --version ${version} ${file} refused, yet printed \"${out}\" or wrote the package")
  endif()
  if(expect_rc EQUAL 0 AND NOT out MATCHES "^<p> F ${kind} W ${version} ")
    message(FATAL_ERROR "${command} --kind ${kind} --version ${version} ${file} printed \"${out}\"")
  endif()
endforeach()

# Master and host lines: the signature is appended; each key signs its own;
# a wrong command line is refused.
qvpack(0 master_line sign --key ${KEY} "<p> S 7 127.0.0.1 1716 0")
if(NOT master_line MATCHES "^<p> S 7 127.0.0.1 1716 0 [0-9A-F]+$")
  message(FATAL_ERROR "a signed S line reads ${master_line}")
endif()
string(LENGTH "${master_line}" master_length)
math(EXPR signature_length "${master_length} - 25")
if(NOT signature_length EQUAL 128)
  message(FATAL_ERROR "the S line's signature has ${signature_length} characters")
endif()
qvpack(0 host_line sign --key ${KEY} --master 7 "<p> M backup.example 1717")
if(NOT host_line MATCHES "^<p> M backup.example 1717 [0-9A-F]+$")
  message(FATAL_ERROR "a signed M line reads ${host_line}")
endif()
qvpack(0 other_master sign --key ${WORK}/other.key "<p> S 7 127.0.0.1 1716 0")
if(other_master STREQUAL master_line)
  message(FATAL_ERROR "two keys made the same signature")
endif()
qvpack(2 usage sign --key ${KEY} "<p> M backup.example 1717")
qvpack(2 usage sign --key ${KEY} --master 7 "<p> S 7 127.0.0.1 1716 0")
qvpack(2 usage sign --key ${KEY} "${master_line}")
qvpack(2 usage sign --key ${KEY} "<p> S seven 127.0.0.1 1716 0")
qvpack(2 usage sign "<p> S 7 127.0.0.1 1716 0")
qvpack(1 refused sign --key ${WORK}/missing.key "<p> S 7 127.0.0.1 1716 0")
message(STATUS "qvpack: ${signed}")
