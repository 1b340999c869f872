# The C++ tests on Windows (cross-built, run under wine): the test files that
# need Linux are left out of the build here, each with its reason, in this one
# place; scripts/mingw.js test-engine prints the list with the counts.
#
# GW_WINDOWS_SKIPPED: pairs of a file (relative to the source dir) and why.
set(_emulator "runs the gateway emulator, a node process started with posix_spawn and pipes")
set(GW_WINDOWS_SKIPPED
  test/cpp/emulator_process.cc "${_emulator}"
  cmd/libgwclient/leak_test.cc "${_emulator}"
  cmd/libgwclient/libgwclient_test.cc "${_emulator}"
  cmd/libgwclient/options_test.cc "${_emulator}"
  internal/gwclient/gateway-client_test.cc "${_emulator}"
  internal/gwclient/gwclientconn/gateway_client_conn_test.cc "${_emulator}"
  internal/gwclient/socks5-handler_test.cc "${_emulator}"
  pkg/proxyutils/flow_test.cc "reads queue sizes with ioctl and writes into an AF_UNIX SOCK_SEQPACKET pair"
  pkg/socks5/server_test.cc "tees standard error through pipe and dup2 (stderr_tee_test.h)"
  internal/net/splice_test.cc "splice(2) and pipes exist on Linux only"
  internal/net/dial_race_test.cc "starts its helper with posix_spawn and uses socketpair"
  internal/llog/log_test.cc "captures standard error through pipe and dup2"
  internal/gwclient/proxy_router_test.cc "takes a closed listener that is still open for a refusing port, which on Windows still accepts until released"
  internal/net/system_roots_test.cc "makes bundles with mkdtemp at Linux's bundle paths"
)
list(LENGTH GW_WINDOWS_SKIPPED _n)
set(GW_WINDOWS_SKIPPED_FILES "")
set(_i 0)
while(_i LESS _n)
  list(GET GW_WINDOWS_SKIPPED ${_i} _f)
  list(APPEND GW_WINDOWS_SKIPPED_FILES ${CMAKE_SOURCE_DIR}/${_f})
  math(EXPR _i "${_i} + 2")
endwhile()
list(REMOVE_ITEM GW_TEST_SUPPORT ${GW_WINDOWS_SKIPPED_FILES})

# Removes the skipped files from the list variable `var`.
function(gw_windows_test_sources var)
  set(files ${${var}})
  if(files)
    list(REMOVE_ITEM files ${GW_WINDOWS_SKIPPED_FILES})
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# The list for the test runner.
set(_out "")
set(_i 0)
while(_i LESS _n)
  list(GET GW_WINDOWS_SKIPPED ${_i} _f)
  math(EXPR _j "${_i} + 1")
  list(GET GW_WINDOWS_SKIPPED ${_j} _why)
  string(APPEND _out "${_f}\t${_why}\n")
  math(EXPR _i "${_i} + 2")
endwhile()
file(WRITE ${CMAKE_BINARY_DIR}/windows-skipped-tests.tsv "${_out}")
