# toolchain-i686-w64-mingw32.cmake - 32-bit Windows programs with the Debian
# cross compiler (package g++-mingw-w64-i686):
#   cmake -S . -B build-win32 --toolchain cmake/toolchain-i686-w64-mingw32.cmake
# The posix thread model gives the C++ threads the tests use; everything is
# linked statically, so the .exe files need no DLL beside the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Doubles computed in SSE2 registers, rounded to 53 bits at every step as on
# x86-64; the x87 unit's wider registers would round twice and move exact
# conversions (a quotient of two doubles) by one unit in the last place.
# Every x86 processor since the Pentium 4 has SSE2, and Windows 8 needs it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# The static runtime: libgcc, libstdc++ and winpthreads go into each .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs built here run through Wine on the build machine.
find_program(MINGW_WINE wine)
if(MINGW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MINGW_WINE})
endif()
