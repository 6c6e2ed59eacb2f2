# Copies one fenced code block of a guide into a source file, so that the
# build compiles exactly the code the guide shows.  The block is the one
# whose first line begins with "/* NAME"; there must be exactly one.
#
#   cmake -DGUIDE=<file.md> -DNAME=<file name> -DOUTPUT=<source file> -P extract_code.cmake

if(NOT GUIDE OR NOT NAME OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DGUIDE=<file.md> -DNAME=<name> -DOUTPUT=<file> -P extract_code.cmake")
endif()

file(READ "${GUIDE}" text)
set(opening "```c\n/* ${NAME}")
string(FIND "${text}" "${opening}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${GUIDE}: no ```c block that begins with /* ${NAME}")
endif()
string(FIND "${text}" "${opening}" last REVERSE)
if(NOT last EQUAL start)
  message(FATAL_ERROR "${GUIDE}: more than one ```c block begins with /* ${NAME}")
endif()

math(EXPR start "${start} + 5")  # past the opening fence and its line end
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${GUIDE}: the block of ${NAME} is not closed")
endif()
string(SUBSTRING "${rest}" 0 ${end} code)

# Written only when it changed, so that an edit elsewhere in the guide does
# not rebuild the program.
file(WRITE "${OUTPUT}.new" "${code}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
