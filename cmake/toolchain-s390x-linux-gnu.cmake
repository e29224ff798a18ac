# toolchain-s390x-linux-gnu.cmake - s390x Linux programs with the Debian cross
# compiler (package g++-s390x-linux-gnu), big-endian:
#   cmake -S . -B build-s390x --toolchain cmake/toolchain-s390x-linux-gnu.cmake
# The test suites built here run under qemu-user (package qemu-user), which
# takes the target's C and C++ libraries from /usr/s390x-linux-gnu.
set(JSON_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-gnu.cmake)
