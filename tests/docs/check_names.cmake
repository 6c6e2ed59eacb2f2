# Checks that a page about the code names what the code has: every text in
# single backticks outside code blocks must be a file or folder of the tree
# (as written, or below src/client/, src/client/features/ or src/), or occur
# in the sources of src/, tools/, include/ or in CMakeLists.txt (test names).
# A call written as name(arguments) needs the name only.  So a renamed
# function or a moved file fails the check, which names the stale word.
#
#   cmake -DROOT=<source tree> -DPAGE=<file.md> -P check_names.cmake

if(NOT ROOT OR NOT PAGE)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -DPAGE=<file.md> -P check_names.cmake")
endif()

# Recursive globs never follow links (a build tree may hold links to /).
cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE sources ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp
     ${ROOT}/include/*.h)
list(APPEND sources ${ROOT}/CMakeLists.txt)
# The identifiers of the sources, once (a regular expression over all of
# them for every name would take minutes), and the text for the rest.
set(code "")
set(identifiers "")
foreach(f IN LISTS sources)
  file(READ ${f} text)
  string(APPEND code "${text}\n")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" ids "${text}")
  list(APPEND identifiers ${ids})
endforeach()
list(REMOVE_DUPLICATES identifiers)

file(READ ${PAGE} page)
# Without its fenced blocks: the picture of the layers is not a list of names.
string(REGEX REPLACE "```[^`]*```" "" page "${page}")
string(REGEX MATCHALL "`[^`\n]+`" quoted "${page}")
list(REMOVE_DUPLICATES quoted)

set(missing "")
set(checked 0)
foreach(q IN LISTS quoted)
  string(REGEX REPLACE "^`(.*)`$" "\\1" word "${q}")
  math(EXPR checked "${checked} + 1")
  set(found FALSE)
  if(word MATCHES "/" OR word MATCHES "\\.(cpp|h|cmake|sh)$")
    string(REGEX REPLACE "/$" "" path "${word}")
    foreach(base "${ROOT}" "${ROOT}/src/client" "${ROOT}/src/client/features" "${ROOT}/src")
      if(EXISTS "${base}/${path}")
        set(found TRUE)
      endif()
    endforeach()
    if(NOT found AND NOT path MATCHES "/")
      file(GLOB_RECURSE same_name ${ROOT}/src/*/${path} ${ROOT}/tools/*/${path} ${ROOT}/tests/*/${path})
      if(same_name)
        set(found TRUE)
      endif()
    endif()
  else()
    string(REGEX REPLACE "^([A-Za-z_][A-Za-z0-9_]*)\\(.*\\)$" "\\1" name "${word}")
    if(name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      # A whole identifier, not a part of a longer one.
      list(FIND identifiers "${name}" at)
      if(NOT at EQUAL -1)
        set(found TRUE)
      endif()
    else()
      string(FIND "${code}" "${name}" at)
      if(NOT at EQUAL -1)
        set(found TRUE)
      endif()
    endif()
  endif()
  if(NOT found)
    string(APPEND missing "  ${word}\n")
  endif()
endforeach()

if(missing)
  message(FATAL_ERROR "${PAGE} names what the code does not have:\n${missing}")
endif()
message(STATUS "${checked} names of ${PAGE} are in the tree")
