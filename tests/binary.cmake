# tests/binary.cmake -- checks of the built client libraries as shipped
# (included from the top-level CMakeLists.txt beside the exports test).

# A sanitizer build needs its sanitizers' runtimes too.
set(QV_ALSO_NEEDED "")
if(QV_SANITIZE)
  set(QV_ALSO_NEEDED "libasan\\.so\\.[0-9]+|libubsan\\.so\\.[0-9]+")
endif()

# The second client build is shipped as an update: the same checks as qvcl.
add_test(NAME exports_next COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:qvcl_next> -DOBJDUMP=${CMAKE_OBJDUMP}
         -DKIND=${QV_BINARY_KIND} "-DALSO_NEEDED=${QV_ALSO_NEEDED}" -P ${CMAKE_SOURCE_DIR}/tests/check_binary.cmake)

# The binary check fails on a library with a text relocation and a shared
# zlib: each is named.
if(NOT WIN32 AND NOT QV_SANITIZE)
  add_library(qv_textrel_fixture SHARED tests/fixtures/textrel_fixture.c)
  set_target_properties(qv_textrel_fixture PROPERTIES POSITION_INDEPENDENT_CODE OFF
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/fixtures)
  target_compile_options(qv_textrel_fixture PRIVATE -fno-pic)
  target_link_options(qv_textrel_fixture PRIVATE -Wl,-z,notext)
  target_link_libraries(qv_textrel_fixture PRIVATE qv_zlib)
  add_test(NAME exports_fixture_fails COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:qv_textrel_fixture>
           -DOBJDUMP=${CMAKE_OBJDUMP} -DKIND=elf -P ${CMAKE_SOURCE_DIR}/tests/check_binary.cmake)
  set_tests_properties(exports_fixture_fails PROPERTIES PASS_REGULAR_EXPRESSION
    "beyond the C and C\\+\\+ runtime: libz\\.so\\.1.*text relocations.*exports must be exactly ca;cb, found: qv_textrel_bump")
endif()

# Release builds: no debug information inside the libraries, each linked to
# its debug file; the stripped qvcl.dll stays under 1 MB.
if(QV_RELEASE)
  foreach(target qvcl qvcl_next)
    add_test(NAME release_${target} COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}>
             -DOBJDUMP=${CMAKE_OBJDUMP} -DMAX_SIZE=1000000 -P ${CMAKE_SOURCE_DIR}/tests/check_release.cmake)
  endforeach()
  # The same sources built in two other directories give the same bytes
  # (scripts/reproduce.sh, for this target's release preset).
  if(WIN32)
    set(qv_release_preset windows-release)
  else()
    set(qv_release_preset linux-release)
  endif()
  add_test(NAME reproducible COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/reproduce.sh ${qv_release_preset})
  set_tests_properties(reproducible PROPERTIES TIMEOUT 600 ENVIRONMENT "QV_JOBS=4")
endif()

# The public headers compile as C89, C99, C11, C++98 and C++20 with the
# preset's compilers, with -mrtd (stdcall by default) too, and with clang in
# MSVC mode, where GNU attributes do not exist.
separate_arguments(qv_c_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
separate_arguments(qv_cxx_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
set(qv_header_test ${CMAKE_SOURCE_DIR}/tests/headers/host_headers.c)
set(qv_header_flags -I${CMAKE_SOURCE_DIR}/include -Wall -Wextra -Werror -pedantic-errors -fsyntax-only)
foreach(mode c89 c99 c11 c99_mrtd)
  string(REPLACE "_mrtd" ";-mrtd" args "-std=${mode}")
  add_test(NAME headers_${mode} COMMAND ${CMAKE_C_COMPILER} ${qv_c_flags} ${args} ${qv_header_flags} ${qv_header_test})
endforeach()
foreach(mode c++98 c++20 c++20_mrtd)
  string(REPLACE "_mrtd" ";-mrtd" args "-std=${mode}")
  string(REPLACE "+" "x" name "${mode}")
  add_test(NAME headers_${name} COMMAND ${CMAKE_CXX_COMPILER} ${qv_cxx_flags} -x c++ ${args} ${qv_header_flags} ${qv_header_test})
endforeach()
find_program(QV_CLANG clang)
if(QV_CLANG)
  foreach(mode c89 c11 c99_mrtd c++98 c++20_mrtd)
    string(REPLACE "_mrtd" ";-mrtd" args "-std=${mode}")
    if(mode MATCHES "\\+")
      list(PREPEND args -x c++)
    endif()
    string(REPLACE "+" "x" name "${mode}")
    add_test(NAME headers_msvc_${name} COMMAND ${QV_CLANG} --target=i686-pc-windows-msvc ${args} ${qv_header_flags} ${qv_header_test})
  endforeach()
endif()
