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
#   tools/hostkit             hostkit, the public header
#   tools/qvpack              qvpack, protocol, the server's MD5, the public header (it asks modules
#                             their version)
#   tools/agent               the public header
#
# and on an operating-system header in the client outside src/client/base/platform.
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
  "tools/hostkit/|hostkit/,quorvane/"
  "tools/qvpack/|qvpack/,protocol/,server/digest.h,quorvane/"
  "tools/agent/|quorvane/")

# System headers that only the platform layer may include.
set(os_headers windows.h winsock2.h ws2tcpip.h ddraw.h unistd.h dlfcn.h pthread.h netdb.h
    sys/ arpa/ netinet/ X11/)

# Recursive globs never follow links.
cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE files RELATIVE ${ROOT}
  ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tools/hostkit/*.h ${ROOT}/tools/hostkit/*.cpp
  ${ROOT}/tools/qvpack/*.h ${ROOT}/tools/qvpack/*.cpp ${ROOT}/tools/agent/*.h ${ROOT}/tools/agent/*.cpp)
list(SORT files)

set(faults 0)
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

list(LENGTH files checked)
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include line(s) run against the layers")
endif()
message(STATUS "includes: ${checked} files follow the layers")
