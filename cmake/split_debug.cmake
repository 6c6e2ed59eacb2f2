# cmake/split_debug.cmake -- moves a linked library's debug information to
# <file>.debug and leaves a debug link to it in the library.
#   cmake -DOBJCOPY=<objcopy> -DFILE=<library> -P split_debug.cmake
# objcopy writes a fresh time stamp into a PE image it rewrites, taken from
# SOURCE_DATE_EPOCH when that is set: 0 keeps the stamp off, as the linker
# left it, so the library's bytes do not depend on the builder's clock or
# environment.
cmake_minimum_required(VERSION 3.25)
set(ENV{SOURCE_DATE_EPOCH} 0)
get_filename_component(dir "${FILE}" DIRECTORY)
foreach(step "--only-keep-debug;${FILE};${FILE}.debug"
             "--strip-unneeded;--add-gnu-debuglink=${FILE}.debug;${FILE}")
  execute_process(COMMAND ${OBJCOPY} ${step} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJCOPY} ${step} failed")
  endif()
endforeach()
