# Builds jsbind.node with node-addon-api. Node-API headers come from the npm
# packages node-api-headers and node-addon-api: a checkout's devDependencies,
# or for an installed package what scripts/build.js fetched for the source
# build (on NODE_PATH); never a download from CMake.
#
# OpenSSL is linked statically with every symbol hidden: the node binary
# exports its own OpenSSL, and an addon that imported OpenSSL symbols would be
# bound to node's copy at load time.
find_program(NODE_EXECUTABLE node REQUIRED)
execute_process(
  COMMAND ${NODE_EXECUTABLE} -p "require('node-api-headers').include_dir"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE NODE_API_INCLUDE
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc1)
execute_process(
  COMMAND ${NODE_EXECUTABLE} -p "require('node-addon-api').include_dir"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE NODE_ADDON_API_INCLUDE
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "node-api-headers and node-addon-api must be installed (npm ci in a checkout; "
                      "scripts/build.js fetches them for an installed package)")
endif()
if(NOT IS_ABSOLUTE "${NODE_ADDON_API_INCLUDE}")
  set(NODE_ADDON_API_INCLUDE "${CMAKE_SOURCE_DIR}/${NODE_ADDON_API_INCLUDE}")
endif()

if(WIN32)
  # OpenSSL for mingw is static only (scripts/mingw.js builds it).
  set(GW_SSL_STATIC ${GW_OPENSSL_ROOT}/lib/libssl.a CACHE FILEPATH "")
  set(GW_CRYPTO_STATIC ${GW_OPENSSL_ROOT}/lib/libcrypto.a CACHE FILEPATH "")
  # On Windows an addon binds Node-API by name to node.exe, which exports it:
  # the import library comes from node-api-headers' list of those exports.
  execute_process(
    COMMAND ${NODE_EXECUTABLE} -p "require('node-api-headers').def_paths.node_api_def"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE GW_NODE_API_DEF
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc3)
  if(NOT rc3 EQUAL 0)
    message(FATAL_ERROR "node-api-headers has no node_api.def")
  endif()
  find_program(GW_DLLTOOL NAMES ${GW_MINGW_TRIPLE}-dlltool REQUIRED)
  set(GW_NODE_IMPORT_LIB ${CMAKE_BINARY_DIR}/libnode.a)
  add_custom_command(OUTPUT ${GW_NODE_IMPORT_LIB}
                     COMMAND ${GW_DLLTOOL} -d ${GW_NODE_API_DEF} -l ${GW_NODE_IMPORT_LIB} -D node.exe
                     DEPENDS ${GW_NODE_API_DEF} VERBATIM)
  add_custom_target(gw_node_import_lib DEPENDS ${GW_NODE_IMPORT_LIB})
else()
  find_library(GW_SSL_STATIC NAMES libssl.a REQUIRED)
  find_library(GW_CRYPTO_STATIC NAMES libcrypto.a REQUIRED)
endif()

file(GLOB GW_BINDING_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/binding/*.cc)
# NAME_posix.cc and NAME_win.cc hold a platform's two sides.
list(FILTER GW_BINDING_SOURCES EXCLUDE REGEX "_${GW_OTHER_PLATFORM}\\.cc$")
add_library(jsbind MODULE ${GW_BINDING_SOURCES})
# SYSTEM: the Node-API headers are not held to the project's warning flags.
target_include_directories(jsbind SYSTEM PRIVATE ${NODE_API_INCLUDE} ${NODE_ADDON_API_INCLUDE})
target_include_directories(jsbind PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(jsbind PRIVATE NAPI_VERSION=4 NAPI_CPP_EXCEPTIONS
                                          NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
                                          NODE_ADDON_API_DISABLE_DEPRECATED)
target_compile_options(jsbind PRIVATE ${GW_WARNINGS} -Wno-unused-parameter)
target_link_libraries(jsbind PRIVATE gwcapi ${CMAKE_DL_LIBS})
# libcrypto calls dlopen: the dl library comes after it, so that an older
# glibc, where that is a library of its own, provides it.
set_target_properties(jsbind PROPERTIES GW_OPENSSL_LIBS "${GW_SSL_STATIC};${GW_CRYPTO_STATIC};${CMAKE_DL_LIBS}")
# The C++ runtime is linked in too, hidden like OpenSSL, so that the addon
# needs nothing of the system but its C library: a prebuilt copy then loads
# on any Linux with a glibc as new as the build machine's.
# nodelete: Node unloads an addon that only Workers loaded once the last of
# them ends; the code stays mapped for engine threads that are still ending.
if(WIN32)
  # -static (the toolchain's) brings the C++ runtime, libgcc and winpthread
  # in, so that the addon imports only Windows' DLLs and node.exe; OpenSSL's
  # Windows libraries come after it. Only the module's two entry points are
  # exported (dllexport): nothing of the libraries linked in. Node does not
  # unload it while engine threads end (binding/module_pin_win.cc).
  add_dependencies(jsbind gw_node_import_lib)
  set_target_properties(jsbind PROPERTIES GW_OPENSSL_LIBS "${GW_SSL_STATIC};${GW_CRYPTO_STATIC};ws2_32;crypt32;user32;advapi32")
  target_link_libraries(jsbind PRIVATE ${GW_NODE_IMPORT_LIB})
  target_link_options(jsbind PRIVATE -static -Wl,--exclude-libs,ALL)
else()
  target_link_options(jsbind PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined-version
                      -static-libstdc++ -static-libgcc -Wl,-z,nodelete)
endif()
set_target_properties(jsbind PROPERTIES PREFIX "" SUFFIX ".node" OUTPUT_NAME jsbind
                                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The prebuilt addons are linked against an older C library than the build
# machine's (scripts/prebuild.js); the few symbols that are still newer than
# the oldest glibc they support are bound to older versions here.
option(GW_GLIBC_COMPAT "Bind the addon's newer glibc symbols to the oldest supported versions" OFF)
if(GW_GLIBC_COMPAT)
  include(cmake/GlibcCompat.cmake)
endif()
