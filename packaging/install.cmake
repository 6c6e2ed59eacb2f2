# The install rules of the client's SDK: what a studio gets in a release
# archive (scripts/package.sh), and what `cmake --install` puts in a prefix.
# Components: library (the client library), debug (its separate debug
# information, in builds that split it), sdk (headers, CMake package config,
# pkg-config file), sample (the guide's minimal host with its CMakeLists.txt)
# and docs (the guides for a studio).
#
# The host never links the client: it compiles against the headers and loads
# the library at run time from a copy next to itself.  The package config says
# so with two targets, Quorvane::headers to link and Quorvane::client, an
# imported module whose file is the library to copy.
include(CMakePackageConfigHelpers)

# The product version as the client prints it: 1056 is 1.056.
math(EXPR QV_VERSION_MAJOR "${QV_CLIENT_VERSION} / 1000")
math(EXPR QV_VERSION_MINOR "${QV_CLIENT_VERSION} % 1000")
string(LENGTH "${QV_VERSION_MINOR}" qv_minor_digits)
while(qv_minor_digits LESS 3)
  string(PREPEND QV_VERSION_MINOR "0")
  string(LENGTH "${QV_VERSION_MINOR}" qv_minor_digits)
endwhile()
set(QV_PRODUCT_VERSION "${QV_VERSION_MAJOR}.${QV_VERSION_MINOR}")

if(WIN32)
  set(QV_INSTALL_LIBRARY_DIR bin)
  set(QV_PACKAGE_PLATFORM windows-x86)
  set(QV_PACKAGE_FOR_WINDOWS TRUE)
else()
  set(QV_INSTALL_LIBRARY_DIR lib)
  set(QV_PACKAGE_PLATFORM linux-i386)
  set(QV_PACKAGE_FOR_WINDOWS FALSE)
endif()
set(QV_INSTALL_CONFIG_DIR lib/cmake/Quorvane)
if(WIN32)
  set(QV_LIBRARY_FILE_NAME qvcl.dll)
else()
  set(QV_LIBRARY_FILE_NAME libqvcl.so)
endif()
set(QV_DEBUG_FILE_NAME ${QV_LIBRARY_FILE_NAME}.debug)

install(FILES include/quorvane/host.h include/quorvane/agent.h DESTINATION include/quorvane COMPONENT sdk)

install(FILES $<TARGET_FILE:qvcl> DESTINATION ${QV_INSTALL_LIBRARY_DIR} COMPONENT library
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Release builds (QV_RELEASE, cmake/client_binary.cmake) strip the library
# and keep its debug information in a file beside it that the library's
# debug link names; debuggers look for it in the library's directory.
if(QV_RELEASE)
  install(FILES $<TARGET_FILE:qvcl>.debug DESTINATION ${QV_INSTALL_LIBRARY_DIR} COMPONENT debug)
endif()

# The package config, found by find_package(Quorvane) under <prefix>/lib/cmake.
configure_package_config_file(packaging/QuorvaneConfig.cmake.in ${CMAKE_BINARY_DIR}/packaging/QuorvaneConfig.cmake
  INSTALL_DESTINATION ${QV_INSTALL_CONFIG_DIR} NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# Any later client serves a host built for an earlier one (the interface is
# fixed); a 64-bit project is refused, as the header would refuse it.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/QuorvaneConfigVersion.cmake
  VERSION ${QV_PRODUCT_VERSION} COMPATIBILITY AnyNewerVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/QuorvaneConfig.cmake ${CMAKE_BINARY_DIR}/packaging/QuorvaneConfigVersion.cmake
        DESTINATION ${QV_INSTALL_CONFIG_DIR} COMPONENT sdk)

# The pkg-config file: relative to its own place, so the unpacked archive
# works wherever it lies.  Libs is what loading needs (dlopen on Linux).
if(WIN32)
  set(QV_PC_LIBS "")
else()
  set(QV_PC_LIBS "-ldl")
endif()
configure_file(packaging/quorvane-client.pc.in ${CMAKE_BINARY_DIR}/packaging/quorvane-client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvane-client.pc DESTINATION lib/pkgconfig COMPONENT sdk)

# The minimal host: its source is the guide's code block, taken out of the
# guide when installing, so the sample is always the code the guide shows.
configure_file(packaging/minimal_host/CMakeLists.txt.in ${CMAKE_BINARY_DIR}/packaging/minimal_host/CMakeLists.txt @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/minimal_host/CMakeLists.txt DESTINATION sample/minimal_host COMPONENT sample)
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -DGUIDE=${CMAKE_SOURCE_DIR}/docs/host-integration.md
                -DNAME=minimal_host.c -DOUTPUT=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sample/minimal_host/minimal_host.c
                -P ${CMAKE_SOURCE_DIR}/tests/docs/extract_code.cmake COMMAND_ERROR_IS_FATAL ANY)
              message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sample/minimal_host/minimal_host.c\")"
        COMPONENT sample)

# The guides a studio reads: integrating the client, running a server with
# it, deploying it and signing its modules.
foreach(page host-integration server-admin deployment signing)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/${page}.md)
    install(FILES docs/${page}.md DESTINATION docs COMPONENT docs)
  endif()
endforeach()
