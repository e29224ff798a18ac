# toolchain-i686-linux-gnu.cmake - 32-bit x86 Linux programs with the Debian
# cross compiler (package g++-i686-linux-gnu):
#   cmake -S . -B build-i386 --toolchain cmake/toolchain-i686-linux-gnu.cmake
# The compiler's defaults are Debian's i386 baseline: an i686 without SSE2,
# so doubles are computed on the x87 unit. An x86-64 kernel runs the programs
# and the test suites directly, with the 32-bit C and C++ libraries of
# packages libc6-i386 and lib32stdc++6.
set(JSON_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-gnu.cmake)
