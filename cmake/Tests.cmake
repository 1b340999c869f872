if(CMAKE_CROSSCOMPILING AND WIN32)
  # GoogleTest built from Debian's source package (googletest) for the
  # target; its tests run under wine (scripts/mingw.js test-engine), not
  # through CTest's discovery, which would start every program at build time.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # It names its targets GTest::gtest, GTest::gmock, GTest::gtest_main itself.
  function(gw_add_tests target)
    add_test(NAME ${target} COMMAND ${target})
  endfunction()
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  function(gw_add_tests target)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
  endfunction()
endif()

# Helpers shared by the C++ tests (emulator process, loopback servers, certs).
file(GLOB GW_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/test/cpp/*.cc)
list(FILTER GW_TEST_SUPPORT EXCLUDE REGEX "_${GW_OTHER_PLATFORM}\\.cc$")
if(WIN32)
  include(cmake/WindowsTests.cmake)
endif()
add_library(gw_testsupport STATIC ${GW_TEST_SUPPORT} ${CMAKE_SOURCE_DIR}/test/cpp/empty.cc)
target_include_directories(gw_testsupport PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(gw_testsupport PUBLIC GW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(gw_testsupport PUBLIC gw_net GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)

# One test program per component: NAME_tests.
foreach(name ${GW_TEST_COMPONENTS})
  if(WIN32)
    gw_windows_test_sources(GW_TESTS_${name})
    if(NOT GW_TESTS_${name})
      continue()
    endif()
  endif()
  add_executable(${name}_tests ${GW_TESTS_${name}})
  target_compile_options(${name}_tests PRIVATE ${GW_WARNINGS} -Wno-conversion)
  target_link_libraries(${name}_tests PRIVATE gw_${name} gw_testsupport GTest::gtest_main)
  set_target_properties(${name}_tests PROPERTIES GW_OPENSSL_LIBS "OpenSSL::SSL;OpenSSL::Crypto")
  gw_add_tests(${name}_tests)
endforeach()

# The C interface's own tests.
file(GLOB GW_CAPI_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmd/libgwclient/*_test.cc)
if(WIN32)
  gw_windows_test_sources(GW_CAPI_TESTS)
endif()
if(GW_CAPI_TESTS)
  add_executable(capi_tests ${GW_CAPI_TESTS})
  target_compile_options(capi_tests PRIVATE -Wall -Wextra)
  target_link_libraries(capi_tests PRIVATE gwcapi gw_testsupport GTest::gtest_main)
  set_target_properties(capi_tests PROPERTIES GW_OPENSSL_LIBS "OpenSSL::SSL;OpenSSL::Crypto")
  gw_add_tests(capi_tests)
endif()

# The public C header must stay strict C.
add_library(gw_header_c_check OBJECT ${CMAKE_SOURCE_DIR}/test/c/header_check.c)
target_include_directories(gw_header_c_check PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(gw_header_c_check PRIVATE -std=c99 -Wall -Wextra -Wpedantic -Werror)

# A C program linked against the shared library.
if(TARGET gwclient)
add_executable(gw_c_smoke ${CMAKE_SOURCE_DIR}/test/c/smoke.c)
target_include_directories(gw_c_smoke PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(gw_c_smoke PRIVATE -std=c99 -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(gw_c_smoke PRIVATE gwclient)
add_test(NAME c_smoke COMMAND gw_c_smoke)

# A C program built against the installed header and library alone, through
# the option records. Not with sanitizers: the program is built without them,
# and an instrumented library cannot be loaded into it.
if(GW_SANITIZE STREQUAL "")
add_test(NAME c_installed
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DPREFIX=${CMAKE_BINARY_DIR}/c-installed -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                 -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR} -DCC=${CMAKE_C_COMPILER}
                 -DSOURCE=${CMAKE_SOURCE_DIR}/test/c/installed.c
                 -DEXPECTED=${CMAKE_SOURCE_DIR}/test/c/installed.out
                 -P ${CMAKE_SOURCE_DIR}/cmake/CInstalledTest.cmake)
endif()
endif()
