# Installs the build tree into PREFIX, builds the C program SOURCE against
# what was installed there (nothing of the source tree on its include path)
# and compares its output with EXPECTED.
#   cmake -DBUILD_DIR= -DPREFIX= -DLIBDIR= -DINCLUDEDIR= -DCC= -DSOURCE= -DEXPECTED= -P this
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${PREFIX} failed: ${rc}")
endif()
set(exe ${PREFIX}/c-installed)
execute_process(COMMAND ${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror -I${PREFIX}/${INCLUDEDIR}
                        -o ${exe} ${SOURCE} -L${PREFIX}/${LIBDIR} -lgwclient
                        -Wl,-rpath,${PREFIX}/${LIBDIR}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling ${SOURCE} failed:\n${err}")
endif()
execute_process(COMMAND ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "exit ${rc}\nstdout:\n${out}\nexpected:\n${expected}\nstderr:\n${err}")
endif()
