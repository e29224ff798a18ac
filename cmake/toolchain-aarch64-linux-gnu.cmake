# toolchain-aarch64-linux-gnu.cmake - arm64 Linux programs with the Debian cross
# compiler (package g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-aarch64-linux-gnu.cmake
# The test suites built here run under qemu-user (package qemu-user), which
# takes the target's C and C++ libraries from /usr/aarch64-linux-gnu.
set(JSON_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-gnu.cmake)
