# The release archives of scripts/package.sh, taken as a studio takes them
# (tests/package/check_archive.sh).  The plain Linux build runs them for both
# targets: package.sh builds the release presets in trees of its own below
# this build, and the Windows archive's sample is built with mingw-w64 and
# run under Wine.  Label package.
if(NOT WIN32 AND NOT QV_SANITIZE AND NOT QV_FUZZ AND NOT QV_RELEASE)
  set(QV_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
  set(QV_PACKAGE_ENV "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=" "QV_JOBS=4")
  add_test(NAME package_make COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/package.sh
           --build-root ${QV_PACKAGE_DIR}/trees --out ${QV_PACKAGE_DIR}/archives)
  set_tests_properties(package_make PROPERTIES FIXTURES_SETUP qv_package LABELS package TIMEOUT 600
                       ENVIRONMENT "${QV_PACKAGE_ENV}")

  find_program(QV_WINE_PROGRAM wine)
  find_program(QV_MINGW_OBJDUMP i686-w64-mingw32-objdump)
  set(QV_PACKAGE_LINUX_CHECK --archive ${QV_PACKAGE_DIR}/archives/quorvane-client-${QV_PRODUCT_VERSION}-linux-i386.tar.gz
      --source ${CMAKE_SOURCE_DIR} --qvpack $<TARGET_FILE:qvpack> --toolchain ${CMAKE_SOURCE_DIR}/cmake/linux-i386.cmake
      --other-toolchain ${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake --objdump ${CMAKE_OBJDUMP})
  set(QV_PACKAGE_WINDOWS_CHECK --archive ${QV_PACKAGE_DIR}/archives/quorvane-client-${QV_PRODUCT_VERSION}-windows-x86.zip
      --source ${CMAKE_SOURCE_DIR} --qvpack $<TARGET_FILE:qvpack> --toolchain ${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
      --other-toolchain ${CMAKE_SOURCE_DIR}/cmake/linux-i386.cmake --objdump ${QV_MINGW_OBJDUMP}
      --emulator ${QV_WINE_PROGRAM})
  add_test(NAME package_linux COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check_archive.sh ${QV_PACKAGE_LINUX_CHECK})
  add_test(NAME package_windows COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/check_archive.sh ${QV_PACKAGE_WINDOWS_CHECK})
  # The check itself, on copies of the Linux archive with one fault each.
  add_test(NAME package_faults_found COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/faults.sh ${QV_PACKAGE_LINUX_CHECK})
  set_tests_properties(package_linux package_windows package_faults_found PROPERTIES FIXTURES_REQUIRED qv_package
                       LABELS package TIMEOUT 600 ENVIRONMENT "${QV_PACKAGE_ENV}")
  # Both release presets and their archives built from two copies of the tree
  # in different directories give the same bytes (scripts/reproduce.sh).
  add_test(NAME package_reproducible COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/reproduce.sh linux-release windows-release)
  set_tests_properties(package_reproducible PROPERTIES LABELS package TIMEOUT 600 ENVIRONMENT "${QV_PACKAGE_ENV}")
endif()
