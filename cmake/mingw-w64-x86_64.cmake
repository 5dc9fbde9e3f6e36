# Cross-compiles for 64-bit Windows with Debian's mingw-w64, on the libraries that
# scripts/windows-deps.sh builds: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# -DCORVANE_WINDOWS_DEPS=<the folder it prints>. The programs it makes run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: Debian's default win32 model has no std::thread or std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT CORVANE_WINDOWS_DEPS)
  set(CORVANE_WINDOWS_DEPS "$ENV{CORVANE_WINDOWS_DEPS}")
endif()
if(NOT CORVANE_WINDOWS_DEPS OR NOT EXISTS "${CORVANE_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "CORVANE_WINDOWS_DEPS must name the folder that scripts/windows-deps.sh "
                      "prints (got '${CORVANE_WINDOWS_DEPS}')")
endif()
set(CORVANE_WINDOWS_DEPS "${CORVANE_WINDOWS_DEPS}" CACHE PATH "The Windows libraries' folder")
# try_compile projects read this file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${CORVANE_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    "${CORVANE_WINDOWS_DEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR "${CORVANE_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Test discovery and ctest run the Windows programs through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
