# The command lines of the reference programs and qvpack as a user types
# them: --help prints the usage on standard output and exits 0; an unknown
# option is named as unknown, a known one without its value as needing one,
# and a value out of bounds as bad, each with status 2 and nothing started.
# Then qvserver-ref's admin lines: each wrong one is answered with its usage
# or its reason before the server looks for a client, and nothing is sent.
#   cmake -DHOST=<qvhost-ref> -DSERVER=<qvserver-ref> -DMASTER=<qvmaster-ref>
#         -DQVPACK=<qvpack> -DWORK=<dir> [-DEMULATOR=<wine>] -P tool_options.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

set(failures "")
function(expect program expect_rc pattern stream)
  get_filename_component(name ${program} NAME_WE)
  execute_process(COMMAND ${EMULATOR} ${program} ${ARGN} WORKING_DIRECTORY ${WORK} TIMEOUT 300
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err INPUT_FILE /dev/null)
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\r" "" err "${err}")
  if(stream STREQUAL "out")
    set(text "${out}")
  else()
    set(text "${err}")
  endif()
  if(NOT rc STREQUAL "${expect_rc}" OR NOT text MATCHES "${pattern}")
    set(failures "${failures}\n${name} ${ARGN}: exit ${rc} (want ${expect_rc}), std${stream} does not match \"${pattern}\"\n  stdout: ${out}\n  stderr: ${err}" PARENT_SCOPE)
  endif()
endfunction()

foreach(program IN ITEMS ${HOST} ${SERVER} ${MASTER} ${QVPACK})
  get_filename_component(name ${program} NAME_WE)
  expect(${program} 0 "^usage: ${name} " out --help)
  expect(${program} 0 "^usage: ${name} " out -h)
endforeach()
# The option is named as unknown, never as one that needs a value.
expect(${HOST} 2 "^qvhost-ref: unknown option --bogus\nusage: " err --lib x --bogus)
expect(${SERVER} 2 "^qvserver-ref: unknown option --bogus\nusage: " err --bogus)
expect(${SERVER} 2 "^qvserver-ref: unknown option --bogus\nusage: " err --bogus 1)
expect(${MASTER} 2 "^qvmaster-ref: unknown option --bogus\nusage: " err --db x --bogus)
expect(${QVPACK} 2 "^qvpack: unknown option --bogus\nusage: " err --bogus)
expect(${QVPACK} 2 "^qvpack: unknown option --bogus\nusage: " err pack --bogus --kind A --version 2 m p)
expect(${QVPACK} 2 "^qvpack: unknown option --master\nusage: " err verify p "<p> F A W 2 1 2 3" --master 7)
expect(${QVPACK} 2 "^qvpack: unknown command frob\nusage: " err frob)
# --help after other words still helps.
expect(${SERVER} 0 "^usage: qvserver-ref " out --port 0 --help)
expect(${QVPACK} 0 "^usage: qvpack " out sign --help)
# Known options without their value.
expect(${HOST} 2 "^qvhost-ref: --server needs a value\n" err --lib x --server)
expect(${SERVER} 2 "^qvserver-ref: --port needs a value\n" err --port)
expect(${MASTER} 2 "^qvmaster-ref: --db needs a value\n" err --db)
expect(${QVPACK} 2 "^qvpack: --key needs a value\n" err sign --key)
# Values out of bounds, and what is missing.
expect(${HOST} 2 "^qvhost-ref: bad value for --frames-after-eof: -1 " err --lib x --frames-after-eof -1)
expect(${HOST} 2 "^qvhost-ref: --lib is required\n" err --window)
expect(${HOST} 2 "^qvhost-ref: unexpected argument extra\n" err --lib x extra)
expect(${SERVER} 2 "^qvserver-ref: bad value for --port: 65536 " err --port 65536)
expect(${SERVER} 2 "^qvserver-ref: bad value for --timeout: 10s " err --timeout 10s)
expect(${SERVER} 2 "^qvserver-ref: bad value for --transfer-rate: 0 " err --transfer-rate 0)
expect(${MASTER} 2 "^qvmaster-ref: bad value for --rate: 0 " err --db x --rate 0)
expect(${MASTER} 2 "^qvmaster-ref: bad value for --port: abc " err --db x --port abc)
expect(${MASTER} 2 "^qvmaster-ref: --as names the --send FILE just before it\n" err --db x --as name)
expect(${MASTER} 2 "^qvmaster-ref: --db is required\n" err --port 0)

# The admin lines, with no client: a wrong line gets its usage or reason,
# a right one the answer that no client is there; nothing is sent.
file(WRITE ${WORK}/admin.txt
  "file\nvalue\nlvalue a b\nsay\nsay  \nchallenge 1 2 3\nchallenge 1\nrekey 1 2 3\n"
  "screenshot 99999 1 1 1 7\nscreenshot 640 480 50 50 3\nscreenshot 640 480 101 0\nnames please\n"
  "agent 40 \"x\"\nrequire client\nsay hello\nfile gamedata0.pak\nfrob\nquit\n")
execute_process(COMMAND ${EMULATOR} ${SERVER} --port 0 WORKING_DIRECTORY ${WORK} TIMEOUT 300
                INPUT_FILE ${WORK}/admin.txt RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r" "" out "${out}")
set(want
  "qvserver-ref: usage: file NAME"
  "qvserver-ref: usage: value NAME"
  "qvserver-ref: usage: lvalue NAME"
  "qvserver-ref: usage: say TEXT"
  "qvserver-ref: usage: say TEXT"
  "qvserver-ref: usage: challenge X Y"
  "qvserver-ref: usage: challenge X Y"
  "qvserver-ref: usage: rekey K1 K2 K3 K4"
  "qvserver-ref: screenshot: W is 99999; it must be from 10 to 8192 pixels"
  "qvserver-ref: screenshot: STEP is 3; it must be 1, 2 or 4"
  "qvserver-ref: screenshot: X is 101; it must be from 0 to 100 (percent)"
  "qvserver-ref: usage: names"
  "qvserver-ref: agent: the text cannot hold a double quote"
  "qvserver-ref: usage: require client|agent N"
  "qvserver-ref: no client has announced itself yet"
  "qvserver-ref: no client has announced itself yet"
  "qvserver-ref: unknown command frob")
string(REGEX MATCHALL "qvserver-ref: (usage|screenshot|agent|no client|unknown command)[^\n]*" got "${out}")
if(NOT rc EQUAL 0 OR NOT got STREQUAL want)
  string(REPLACE ";" "\n  " want_text "${want}")
  string(REPLACE ";" "\n  " got_text "${got}")
  set(failures "${failures}\nqvserver-ref admin lines: exit ${rc}\n want:\n  ${want_text}\n got:\n  ${got_text}\n${err}")
endif()
if(out MATCHES "send [EP]:")
  set(failures "${failures}\nqvserver-ref sent a message for a refused line:\n${out}")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "tool options: every program and admin line as expected")
