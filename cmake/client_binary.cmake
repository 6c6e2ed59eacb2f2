# cmake/client_binary.cmake -- how the client library is linked and shipped:
# its own copies of zlib and libsodium, and (release presets) the stripped
# library with its debug information beside it, built the same in any
# directory.

option(QV_RELEASE "Release build: the client libraries stripped, their debug information in a linked file, no build paths or time stamps" OFF)

# The libraries carry zlib and libsodium inside, with their symbols hidden,
# so a player's machine needs only the C and C++ runtime and a game linking
# another zlib or libsodium cannot collide with ours.  On Windows both are
# static already (qv_zlib, qv_sodium); on Linux Debian's i386 archives are
# position-independent, and `-z text` fails the link if one ever is not.
if(WIN32)
  set(QV_CLIENT_RUNTIME_LIBRARIES qv_zlib qv_sodium)
else()
  find_library(QV_ZLIB_STATIC_LIBRARY NAMES libz.a)
  find_library(QV_SODIUM_STATIC_LIBRARY NAMES libsodium.a)
  if(NOT QV_ZLIB_STATIC_LIBRARY OR NOT QV_SODIUM_STATIC_LIBRARY)
    message(FATAL_ERROR "the static zlib or libsodium is missing (Debian packages zlib1g-dev:i386, libsodium-dev:i386)")
  endif()
  add_library(qv_zlib_static STATIC IMPORTED)
  set_target_properties(qv_zlib_static PROPERTIES IMPORTED_LOCATION ${QV_ZLIB_STATIC_LIBRARY})
  add_library(qv_sodium_static STATIC IMPORTED)
  set_target_properties(qv_sodium_static PROPERTIES IMPORTED_LOCATION ${QV_SODIUM_STATIC_LIBRARY})
  set(QV_CLIENT_RUNTIME_LIBRARIES qv_zlib_static qv_sodium_static)
endif()

# Links a client library (qvcl, the next client, the probe build) with its
# own zlib and libsodium.
function(qv_client_runtime name)
  target_link_libraries(${name} PRIVATE ${QV_CLIENT_RUNTIME_LIBRARIES})
  if(NOT WIN32)
    target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-z,text)
  endif()
endfunction()

if(QV_RELEASE)
  # No build paths in the binaries: file names in the debug information and
  # in __FILE__ are relative to the source tree, the build tree is "build".
  # The build tree's map comes last, so it wins where the build tree lies
  # inside the source tree.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  # Archives without time stamps, owners or modes.
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
  endforeach()
  # A PE image records its link time unless told not to.
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "a release build needs objcopy for the target")
  endif()
endif()

# Release builds: moves the library's debug information to <file>.debug
# beside it and leaves in the library a debug link naming that file (with
# its checksum), so a crash report from the field can still be read.
function(qv_split_debug name)
  if(NOT QV_RELEASE)
    return()
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DFILE=$<TARGET_FILE:${name}>
            -P ${CMAKE_SOURCE_DIR}/cmake/split_debug.cmake
    COMMENT "Splitting the debug information of $<TARGET_FILE_NAME:${name}>"
    VERBATIM)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/split_debug.cmake)
endfunction()

# Gives a target the headers and definitions of libraries without linking
# them: each program or library that takes the client's objects links its
# own zlib and libsodium (the client libraries their static copies).
function(qv_headers_of name)
  foreach(library IN LISTS ARGN)
    get_target_property(aliased ${library} ALIASED_TARGET)
    if(aliased)
      set(library ${aliased})
    endif()
    target_include_directories(${name} SYSTEM PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()
