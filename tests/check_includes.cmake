# Reads every #include line of the client, the protocol, the server and the
# host kit and fails on one that runs against the layers:
#
#   src/client/base/util      includes only base/util
#   src/client/base/platform  base/util, base/platform, the public header
#   src/client/base           base, protocol, the public header
#   src/client/features       base, features, protocol, the public header
#                             (commands, serverlink, cvarchecks, screenshots, modules)
#   src/client/top            everything of the client, protocol, the public header
#   src/protocol              protocol only
#   src/server                server, protocol, the public header
#   src/master                master, protocol, the server's MD5
#   tools/hostkit             hostkit, the tools' <windows.h>, the public header
#   tools/qvpack              qvpack, protocol, the server's MD5, the tools' command-line rules
#                             and <windows.h>, the public header (it asks modules their version)
#   tools/common              common only
#   tools/agent               the public header
#
# and on an operating-system header in the client outside src/client/base/platform.
# Inside features a folder may include another's headers, but the arrows run
# one way: an include that closes a circle of feature folders (two that
# include each other, or a longer ring) fails with the line that makes it.
# Usage: cmake -DROOT=<source tree> -P check_includes.cmake

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_includes.cmake")
endif()

# The allowed prefixes of quoted includes, by the folder a file lives in
# ("folder|prefix,prefix").  The most specific folder comes first.
set(rules
  "src/client/base/util/|base/util/"
  "src/client/base/platform/|base/util/,base/platform/,quorvane/"
  "src/client/base/|base/,protocol/,quorvane/"
  "src/client/features/|base/,features/,protocol/,quorvane/"
  "src/client/top/|base/,features/,top/,protocol/,quorvane/"
  "src/client/probe/|base/util/,base/platform/,quorvane/"
  "src/client/|"
  "src/protocol/|protocol/"
  "src/server/|server/,protocol/,quorvane/"
  "src/master/|master/,protocol/,server/digest.h"
  "tools/hostkit/|hostkit/,common/win32.h,quorvane/"
  "tools/qvpack/|qvpack/,protocol/,server/digest.h,common/options.h,common/win32.h,quorvane/"
  "tools/common/|common/"
  "tools/agent/|quorvane/")

# System headers that only the platform layer may include.
set(os_headers windows.h winsock2.h ws2tcpip.h ddraw.h unistd.h dlfcn.h pthread.h netdb.h
    sys/ arpa/ netinet/ X11/)

# Recursive globs never follow links; if() knows IN_LIST.
cmake_policy(SET CMP0009 NEW)
cmake_policy(SET CMP0057 NEW)
file(GLOB_RECURSE files RELATIVE ${ROOT}
  ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tools/hostkit/*.h ${ROOT}/tools/hostkit/*.cpp
  ${ROOT}/tools/qvpack/*.h ${ROOT}/tools/qvpack/*.cpp ${ROOT}/tools/agent/*.h ${ROOT}/tools/agent/*.cpp
  ${ROOT}/tools/common/*.h ${ROOT}/tools/common/*.cpp)
list(SORT files)

set(faults 0)
set(feature_folders "")
foreach(file IN LISTS files)
  set(allowed "")
  set(matched FALSE)
  foreach(rule IN LISTS rules)
    string(FIND "${rule}" "|" bar)
    string(SUBSTRING "${rule}" 0 ${bar} folder)
    string(FIND "${file}" "${folder}" at)
    if(at EQUAL 0)
      string(LENGTH "${folder}" n)
      string(SUBSTRING "${rule}" ${n} -1 tail)
      string(SUBSTRING "${tail}" 1 -1 allowed_text)
      string(REPLACE "," ";" allowed "${allowed_text}")
      string(REPLACE "," ", " allowed_text "${allowed_text}")
      set(matched TRUE)
      break()
    endif()
  endforeach()
  if(NOT matched)
    continue()
  endif()
  string(FIND "${file}" "src/client/base/platform/" in_platform)
  string(FIND "${file}" "src/client/" in_client)
  set(from_feature "")
  if(file MATCHES "^src/client/features/([^/]+)/")
    set(from_feature "${CMAKE_MATCH_1}")
  endif()

  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(target "${CMAKE_MATCH_1}")
      set(ok FALSE)
      foreach(prefix IN LISTS allowed)
        string(FIND "${target}" "${prefix}" p)
        if(p EQUAL 0)
          set(ok TRUE)
          break()
        endif()
      endforeach()
      if(NOT ok)
        message(SEND_ERROR "${file}: ${line}  -- a file here may include only: ${allowed_text}")
        math(EXPR faults "${faults} + 1")
      elseif(from_feature AND target MATCHES "^features/([^/]+)/")
        # An arrow between two feature folders; the first line that makes it
        # stands for it.
        set(to_feature "${CMAKE_MATCH_1}")
        if(NOT to_feature STREQUAL from_feature AND NOT DEFINED arrow_${from_feature}_${to_feature})
          set(arrow_${from_feature}_${to_feature} "${file}: ${line}")
          list(APPEND arrows_${from_feature} ${to_feature})
          list(APPEND feature_folders ${from_feature} ${to_feature})
        endif()
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>" AND in_client EQUAL 0 AND NOT in_platform EQUAL 0)
      set(target "${CMAKE_MATCH_1}")
      foreach(h IN LISTS os_headers)
        string(FIND "${target}" "${h}" p)
        if(p EQUAL 0)
          message(SEND_ERROR "${file}: ${line}  -- operating-system headers belong in src/client/base/platform")
          math(EXPR faults "${faults} + 1")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

# Every folder a feature folder reaches through its arrows; an arrow from a
# to b closes a circle when b reaches a back.
list(REMOVE_DUPLICATES feature_folders)
foreach(a IN LISTS feature_folders)
  set(reach_${a} ${arrows_${a}})
endforeach()
set(grew TRUE)
while(grew)
  set(grew FALSE)
  foreach(a IN LISTS feature_folders)
    foreach(b IN LISTS reach_${a})
      foreach(c IN LISTS reach_${b})
        if(NOT c IN_LIST reach_${a})
          list(APPEND reach_${a} ${c})
          set(grew TRUE)
        endif()
      endforeach()
    endforeach()
  endforeach()
endwhile()
foreach(a IN LISTS feature_folders)
  foreach(b IN LISTS arrows_${a})
    if(a IN_LIST reach_${b})
      message(SEND_ERROR "${arrow_${a}_${b}}  -- features/${a} and features/${b} include each other "
                         "(directly or through other feature folders): the arrows between feature folders run one way")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files checked)
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include line(s) run against the layers")
endif()
message(STATUS "includes: ${checked} files follow the layers")
