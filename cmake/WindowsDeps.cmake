# The engine's dependencies when cross-compiling for Windows: OpenSSL built
# for mingw (scripts/mingw.js, GW_OPENSSL_ROOT) and always linked statically,
# and nlohmann json, header-only, from the build machine.
set(GW_OPENSSL_ROOT "" CACHE PATH "OpenSSL for mingw: include/ and lib/libssl.a, lib/libcrypto.a")
if(NOT GW_OPENSSL_ROOT OR NOT EXISTS "${GW_OPENSSL_ROOT}/lib/libssl.a")
  message(FATAL_ERROR "GW_OPENSSL_ROOT must name OpenSSL built for mingw "
                      "(node scripts/mingw.js openssl prints it)")
endif()
set(OPENSSL_INCLUDE_DIR "${GW_OPENSSL_ROOT}/include")
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${GW_OPENSSL_ROOT}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
  # What libcrypto itself calls on Windows.
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${GW_OPENSSL_ROOT}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Only nlohmann/ is exposed: the build machine's /usr/include must stay out of
# a Windows build's search path.
find_path(GW_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH REQUIRED)
set(GW_NLOHMANN_INCLUDE ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${GW_NLOHMANN_INCLUDE})
file(CREATE_LINK ${GW_NLOHMANN_DIR}/nlohmann ${GW_NLOHMANN_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${GW_NLOHMANN_INCLUDE}
  INTERFACE_INCLUDE_DIRECTORIES ${GW_NLOHMANN_INCLUDE})
