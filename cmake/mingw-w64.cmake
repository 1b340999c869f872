# Cross-compiles for Windows x64 with Debian's mingw-w64 (posix threads, which
# std::thread needs). Every binary carries its C++ runtime, libgcc and
# winpthread: it needs only Windows' own DLLs.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DGW_OPENSSL_ROOT=$(node scripts/mingw.js openssl)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(GW_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${GW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GW_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${GW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs (WSAPoll, inet_pton, WaitOnAddress).
# windows.h without wincrypt.h, whose X509_NAME and friends clash with
# OpenSSL's names, and without the min and max macros.
set(GW_WIN_DEFS "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
set(CMAKE_C_FLAGS_INIT "${GW_WIN_DEFS}")
set(CMAKE_CXX_FLAGS_INIT "${GW_WIN_DEFS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
