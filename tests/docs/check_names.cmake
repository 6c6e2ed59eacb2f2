# Checks that a page about the code names what the code has: every text in
# single backticks outside code blocks must be a file or folder of the tree
# (as written, or below src/client/, src/client/features/ or src/), or occur
# in the sources of src/, tools/, include/ or in CMakeLists.txt (test names).
# A call written as name(arguments) needs the name only.  So a renamed
# function or a moved file fails the check, which names the stale word.
#
# With -DCOMPLETE=ON it checks the other way too: every folder and every
# header under src/ must be named in backticks outside code blocks, by a
# path that leads to it from one of the same places (a folder with or
# without its closing slash), or a header by its bare file name when no
# other header under src/ has that name.  So a new folder or header that
# the page leaves out fails the check, which names it.
#
#   cmake -DROOT=<source tree> -DPAGE=<file.md> [-DCOMPLETE=ON] -P check_names.cmake

if(NOT ROOT OR NOT PAGE)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -DPAGE=<file.md> -P check_names.cmake")
endif()

# Recursive globs never follow links (a build tree may hold links to /).
cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE sources ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp
     ${ROOT}/include/*.h)
if(EXISTS ${ROOT}/CMakeLists.txt)
  list(APPEND sources ${ROOT}/CMakeLists.txt)
endif()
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

if(NOT COMPLETE)
  return()
endif()

# What the page names, as paths below src/ (a bare file name stays as it is).
set(named "")
foreach(q IN LISTS quoted)
  string(REGEX REPLACE "^`(.*)`$" "\\1" word "${q}")
  string(REGEX REPLACE "/$" "" path "${word}")
  if(path STREQUAL "")
    continue()
  endif()
  list(APPEND named "${path}")
  foreach(prefix "src/" "client/" "client/features/" "")
    set(full "${prefix}${path}")
    string(REGEX REPLACE "^src/" "" full "${full}")
    if(EXISTS "${ROOT}/src/${full}")
      list(APPEND named "${full}")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE headers RELATIVE ${ROOT}/src ${ROOT}/src/*.h)
file(GLOB_RECURSE everything LIST_DIRECTORIES true RELATIVE ${ROOT}/src ${ROOT}/src/*)
set(folders "")
foreach(entry IN LISTS everything)
  if(IS_DIRECTORY "${ROOT}/src/${entry}")
    list(APPEND folders "${entry}")
  endif()
endforeach()
# A bare file name stands for a header only when no other header has it.
set(leaf_names "")
foreach(h IN LISTS headers)
  get_filename_component(leaf "${h}" NAME)
  list(APPEND leaf_names "${leaf}")
endforeach()

set(unnamed "")
foreach(folder IN LISTS folders)
  list(FIND named "${folder}" at)
  if(at EQUAL -1)
    string(APPEND unnamed "  src/${folder}/\n")
    message(NOTICE "not named: src/${folder}/")
  endif()
endforeach()
foreach(h IN LISTS headers)
  list(FIND named "${h}" at)
  if(at EQUAL -1)
    get_filename_component(leaf "${h}" NAME)
    set(same "${leaf_names}")
    list(FILTER same INCLUDE REGEX "^${leaf}$")
    list(LENGTH same uses)
    list(FIND named "${leaf}" bare)
    if(bare EQUAL -1 OR uses GREATER 1)
      string(APPEND unnamed "  src/${h}\n")
      message(NOTICE "not named: src/${h}")
    endif()
  endif()
endforeach()
list(LENGTH folders folder_count)
list(LENGTH headers header_count)
if(unnamed)
  message(FATAL_ERROR "${PAGE} leaves out what the code has:\n${unnamed}")
endif()
message(STATUS "${PAGE} names all ${folder_count} folders and ${header_count} headers under src/")
