# Compiles and links every C block of the README, each a complete program,
# against the library of the build tree, so that the examples stay programs
# a caller can copy. They are not run: they need a gateway.
#   cmake -DSOURCE_DIR= -DBUILD_DIR= -DCC= -P this
cmake_minimum_required(VERSION 3.20)
file(READ ${SOURCE_DIR}/README.md readme)
# CMake's regular expressions have no multi-line mode: the fences are found
# as text, and a block ends at the next fence.
set(dir ${BUILD_DIR}/c-doc-examples)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
set(rest "${readme}")
set(n 0)
while(TRUE)
  string(FIND "${rest}" "\n```c\n" start)
  if(start EQUAL -1)
    break()
  endif()
  math(EXPR start "${start} + 6")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "README.md: a C block without its closing fence")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} code)
  string(SUBSTRING "${rest}" ${end} -1 rest)
  math(EXPR n "${n} + 1")
  file(WRITE ${dir}/example${n}.c "${code}")
  execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror -pthread
                          -I${SOURCE_DIR}/cmd/libgwclient -o ${dir}/example${n} ${dir}/example${n}.c
                          -L${BUILD_DIR} -lgwclient -Wl,-rpath,${BUILD_DIR}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "README.md's C block ${n} does not build:\n${code}\n${err}")
  endif()
endwhile()
if(n EQUAL 0)
  message(FATAL_ERROR "README.md has no C block")
endif()
message(STATUS "${n} C blocks of README.md built")
