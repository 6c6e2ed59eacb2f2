# Runs check_includes.cmake on the fixture tree of include circles and fails
# unless it reports exactly the arrows that close a circle of feature
# folders (a pair that include each other and a ring of three) and no
# one-way arrow.
# Usage: cmake -DCHECK=<check_includes.cmake> -DFIXTURE=<fixture tree> -P check_include_circles.cmake

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps its messages: compare with the blanks folded.
string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with include circles: ${text}")
endif()

set(circle "include each other (directly or through other feature folders)")
set(expected
  "src/client/features/serverlink/control.cpp: #include \"features/modules/install.h\" -- features/serverlink and features/modules ${circle}"
  "src/client/features/modules/transfer.cpp: #include \"features/serverlink/framing.h\" -- features/modules and features/serverlink ${circle}"
  "src/client/features/commands/requests.cpp: #include \"features/screenshots/jobs.h\" -- features/commands and features/screenshots ${circle}"
  "src/client/features/screenshots/jobs.cpp: #include \"features/cvarchecks/cvar_checks.h\" -- features/screenshots and features/cvarchecks ${circle}"
  "src/client/features/cvarchecks/cvar_eval.cpp: #include \"features/commands/interpreter.h\" -- features/cvarchecks and features/commands ${circle}"
  " 5 include line(s) run against the layers")
foreach(line IN LISTS expected)
  string(FIND "${text}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "missing from the check's report: ${line}\nthe report: ${text}")
  endif()
endforeach()
# The arrows into serverlink from commands and screenshots run one way.
foreach(one_way "requests.cpp: #include \"features/serverlink" "jobs.cpp: #include \"features/serverlink")
  string(FIND "${text}" "${one_way}" at)
  if(at GREATER_EQUAL 0)
    message(FATAL_ERROR "a one-way arrow was reported: ${one_way}\nthe report: ${text}")
  endif()
endforeach()
message(STATUS "the check reports the five arrows that close circles of feature folders")
